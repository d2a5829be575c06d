// Placeholder bodies until this file is written.
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

void Server::run_readcd() {
    notBuilt("run_readcd");
}

int32_t Server::run_readcd(int32_t, int32_t) {
    notBuilt("run_readcd");
}

void Server::readImage() {
    notBuilt("readImage");
}

void Server::verify() {
    notBuilt("verify");
}
