// Operations of Server whose bodies belong to subsystems that are not part of
// this build yet (spool store and sessions, burning jobs, medium inspection,
// DVD writing). Each answers the client with a clear error;
// the owning subsystem replaces its entries here with the real bodies.
#include "base/Exception.h"
#include "burn/DVDplusRW.h"
#include "burn/ServerPro.h"
#include "protocol/Server.h"

namespace {

[[noreturn]] void notSupported(const char* operation) {
    throw Exception(TMP.append(operation).append(": not supported by this server"));
}

}  // namespace

// ---- spool store and sessions ---------------------------------------------

// No Session can exist before the spool store does.
void Server::SessionCloser::operator()(Session*) const {}

void Server::openSession(const String&, bool discard) {
    notSupported(discard ? "newSession" : "openSession");
}

void Server::listSessions() {
    notSupported("listSessions");
}

void Server::sessionInfo(const String&, int32_t&, int32_t&, int32_t&) {
    notSupported("session information");
}

void Server::releaseSessionKey() {}

void Server::putFile(const String&, int32_t, int32_t, int32_t) {
    notSupported("putFile");
}

void Server::putDummy(const String&, const String&, int32_t, int32_t, int32_t) {
    notSupported("putDummy");
}

void Server::putTrack(const String&, int32_t) {
    notSupported("putTrack");
}

void Server::makeDirectory(const String&, int32_t, int32_t) {
    notSupported("mkdir");
}

void Server::removeFile(const String&) {
    notSupported("remove");
}

void Server::linkSessionFile(const String&, const String&) {
    notSupported("linkFile");
}

void Server::linkTrack(const String&, const String&) {
    notSupported("linkTrack");
}

void Server::continueSessionFile(const unsigned char*, int32_t) {
    notSupported("putFileContinue");
}

void Server::putFileStart(const String&, const String&) {
    notSupported("putFileStart");
}

void Server::putFileContinue(InputStream&, int32_t) {
    notSupported("putFileContinue");
}

void Server::putFileEnd(int32_t, int32_t) {
    notSupported("putFileEnd");
}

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
