// The session commands of a connection: opening and closing sessions through
// the spool store, and every upload into the open session.
#include <cstdio>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "spool/SpoolFiles.h"
#include "spool/Store.h"

// Server.h only forward-declares Session, so the deletion has to happen here, where
// spool/Session.h makes the type complete and its destructor known.
void Server::SessionCloser::operator()(Session* session) const {
    delete session;
}

namespace {

// The owner part of the connection's session names.
String sessionOwner(const Server& server) {
    // The colon keeps the sessions of a connection without login apart from those of a logged-in
    // user with the same account name.
    return server.isLoggedIn() ? server.account : TMP.append(':').append(server.account);
}

}  // namespace

// The old session is closed before the store is asked for the new one. If createSession throws, no
// session is open, while sessionKey and options still hold their previous values.
void Server::openSession(const String& name, bool discard) {
    // Connection 42 gives "0042"; the longest int32_t takes 11 characters, so 16 bytes always
    // suffice.
    char number[16];
    std::snprintf(number, sizeof number, "%04d", (int)connectionNumber);
    bool named = !name.isEmpty();
    // Without login a session is always named after the connection.
    String project = named && isLoggedIn() ? name : String(number);
    closeSession();
    std::unique_ptr<Session> opened =
        Store::require()->createSession(*this, sessionOwner(*this), project, discard);
    // The member has its own deleter type, so ownership cannot be moved over directly and is
    // handed across as a raw pointer.
    session.reset(opened.release());
    // An earlier remembered session is removed from the store, unless the store returned that same
    // id: removing it then would delete the session just opened.
    if (sessionKey && !sessionKey->equals(session->id())) releaseSessionKey();
    // A named session of a logged-in user is not remembered here, so a later releaseSessionKey
    // does not remove it.
    if (!isLoggedIn() || !named) sessionKey = session->id();
    // A session that may be resumed reports what it already holds, and does so before the final
    // reply closes the command.
    if (!discard) {
        message("HINT", "files %d", (int)session->files());
        message("HINT", "tracks %d", (int)session->tracks());
    }
    // The reset comes first, since it would otherwise wipe the volume ID set from the project
    // name.
    options.reset();
    if (named) options.volumeID = Options::cutKey(project.cString());
    ok(String());
    sessionStartTime = Clock::now();
}

// The key is cleared before the removal is tried, so a failing store is logged once and not asked
// again for the same key. Without a current store the key is just forgotten.
void Server::releaseSessionKey() {
    if (!sessionKey) return;
    String key = *sessionKey;
    sessionKey.reset();
    if (std::shared_ptr<Store> store = Store::current()) {
        try {
            store->removeSession(key);
        } catch (const Exception& e) {
            serverLog.log(3, TMP.append("Server::releaseSessionKey: ").append(e.message));
        }
    }
}

void Server::listSessions() {
    for (const String& project : Store::require()->listSessions(account.cString(), 100))
        message("HINT", project);
    ok(String());
}

// The lookup uses the same owner string as openSession, so a connection without login finds the
// sessions it created itself.
void Server::sessionInfo(const String& project, int32_t& files, int32_t& tracks, int32_t& kib) {
    SessionInfo info =
        Store::require()->getSessionInfo(sessionOwner(*this).cString(), project.cString());
    files = info.files;
    tracks = info.tracks;
    kib = info.sizeInKBytes;
}

// This and the operations below use session unchecked, so one must be open before they are called.
void Server::putFile(const String& name, int32_t size, int32_t mode, int32_t time) {
    session->putFile(input, name, size, mode, time);
}

void Server::putDummy(const String& header, const String& name, int32_t size, int32_t mode,
                      int32_t time) {
    session->putDummy(header, name, size, mode, time);
}

void Server::putTrack(const String& kind, int32_t size) {
    // "continue" appends to the track begun last; any other kind starts a new track first.
    if (!kind.equals("continue")) {
        try {
            session->newTrack(kind, false);
        } catch (...) {
            // The client sends the track data whether or not the track could be created. The bytes
            // must be consumed before rethrowing, or the command loop would read them as command
            // lines.
            skipStream(input, size);
            throw;
        }
        if (kind.equals("inf")) options.trackInformation = 1;
    }
    session->storeTrackData(input, size);
}

void Server::makeDirectory(const String& name, int32_t mode, int32_t time) {
    session->mkdir(name, mode, time);
}

void Server::removeFile(const String& name) {
    session->remove(name);
}

void Server::linkSessionFile(const String& path, const String& name) {
    session->linkFile(path, name);
}

void Server::checkUploadSize(int64_t length) {
    session->checkUpload(length);
}

void Server::linkUploadedFile(const String& path, const String& name, int64_t length) {
    session->linkUpload(path, name, length);
}

void Server::linkTrack(const String& path, const String& kind) {
    session->linkTrack(path, kind);
}

// Sends no reply, unlike the stream form putFileContinue below, which answers each block itself.
void Server::continueSessionFile(const unsigned char* bytes, int32_t length) {
    session->putFileContinue(bytes, length);
}

void Server::putFileStart(const String& name, const String&) {
    session->putFileStart(name);
}

void Server::putFileContinue(InputStream& stream, int32_t length) {
    session->putFileContinue(stream, length);
    ok("file continued");
}

void Server::putFileEnd(int32_t mode, int32_t time) {
    session->putFileEnd(mode, time);
}
