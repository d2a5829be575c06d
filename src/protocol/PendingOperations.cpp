// Operations of Server whose bodies belong to subsystems that are not part of
// this build yet (burning jobs, medium inspection, DVD writing). Each answers
// the client with a clear error; the owning subsystem replaces its entries
// here with the real bodies.
#include "base/Exception.h"
#include "burn/DVDplusRW.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notSupported(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

// ---- burning jobs and medium inspection -------------------------------------

void Server::burnSession(const String&) {
    notSupported("burnSession");
}

void Server::burnCopy() {
    notSupported("burnCopy");
}

void Server::blank(const String&) {
    notSupported("blank");
}

void Server::createISOImage() {
    notSupported("createImage");
}

void Server::readImage() {
    notSupported("readImage");
}

void Server::closeTray() {
    notSupported("closeTray");
}

bool Server::isMediumOK() {
    notSupported("isMediumOK");
}

void Server::readTOC() {
    notSupported("readTOC");
}

void Server::run_cdrecordBlank(const String&) {
    notSupported("run_cdrecordBlank");
}

// ---- DVD writing ----------------------------------------------------------------

void DVDplusRW::run_cdrecordBlank(const String&) {
    notSupported("run_cdrecordBlank");
}

void DVDplusRW::writeDVD() {
    notSupported("writeDVD");
}

bool ServerPro::isMediumOK() {
    notSupported("isMediumOK");
}

void ServerPro::readTOC() {
    notSupported("readTOC");
}
