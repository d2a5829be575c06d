// Placeholder bodies until this file is written.
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

bool Server::noDisc(bool) {
    notBuilt("noDisc");
}

void Server::readATIP() {
    notBuilt("readATIP");
}

void Server::readTOC() {
    notBuilt("readTOC");
}

void Server::msinfo() {
    notBuilt("msinfo");
}

void Server::readISOHeader() {
    notBuilt("readISOHeader");
}

bool Server::isMediumOK() {
    notBuilt("isMediumOK");
}

void Server::openTray() {
    notBuilt("openTray");
}

void Server::closeTray() {
    notBuilt("closeTray");
}

void Server::ejectSource() {
    notBuilt("ejectSource");
}

bool ServerPro::isMediumOK() {
    notBuilt("isMediumOK");
}

void ServerPro::readTOC() {
    notBuilt("readTOC");
}
