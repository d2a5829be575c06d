// Placeholder bodies until this file is written.
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

void Server::run_cdrdaoCopy() {
    notBuilt("run_cdrdaoCopy");
}
