// Placeholder bodies until this file is written.
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

void Server::burnSession(const String&) {
    notBuilt("burnSession");
}

void Server::burnCopy() {
    notBuilt("burnCopy");
}

void Server::blank(const String&) {
    notBuilt("blank");
}

void Server::burnOnWriter(int32_t) {
    notBuilt("burnOnWriter");
}

void Server::waitForMedium() {
    notBuilt("waitForMedium");
}
