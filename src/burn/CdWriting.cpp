// Placeholder bodies until this file is written.
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

void Server::run_cdrecord() {
    notBuilt("run_cdrecord");
}

void Server::run_cdrecord2() {
    notBuilt("run_cdrecord2");
}

void Server::run_cdrecordBlank(const String&) {
    notBuilt("run_cdrecordBlank");
}

void Server::run_cdrecordCopy() {
    notBuilt("run_cdrecordCopy");
}
