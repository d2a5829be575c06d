#pragma once

#include <sys/statfs.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Lock.h"
#include "base/String.h"
#include "queue/Queue.h"
#include "spool/SpoolFiles.h"

class ConnectionView;
class Session;

// The spool directory: admits clients to a limited number of open sessions,
// creates, re-opens and removes session directories, keeps the running total
// of what the sessions hold (KiB), and writes every byte of session data,
// making room by removing the least recently used inactive sessions.
//
// One Store exists per configuration; current() reaches it. A Session keeps
// its Store alive.
class Store : public std::enable_shared_from_this<Store> {
  public:
    static constexpr int kMaxWriters = 20;
    static constexpr int kNameSize = 64;  // characters of a session name
    static constexpr int kUserPart = 63;  // characters of the user part

    // Reads the configuration, reserves room for the writers' image files on
    // the spool's device and counts the sessions already there.
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The process-wide store; null while there is none.
    static std::shared_ptr<Store> current();
    // The current store, or the reason there is none as an Exception.
    static std::shared_ptr<Store> require();
    // A new store for the active configuration (start-up, reload); while the
    // configuration is in an error state the previous one stays.
    static void rebuild();
    static void setCurrent(std::shared_ptr<Store> store);

    // User part (63 characters at most), "-", project part, 64 characters in
    // all; "/" and "-" of both parts become "_".
    static String sessionName(const char* user, const char* project);

    // newSession (discard) and openSession: waits for a session slot (the
    // client hears its rank and may cancel), then creates or re-opens the
    // session. The caller owns the result.
    std::unique_ptr<Session> createSession(ConnectionView& connection, const String& user,
                                           const String& project, bool discard);
    // The part of createSession under the lock.
    std::unique_ptr<Session> createSession3(ConnectionView& connection, const String& name, bool discard);

    // A registered session has exactly this name. Lock held by the caller.
    bool isActive(const char* name) const;
    // Throws "Cannot remove an active session." for an open session.
    void removeSession(const String& name);

    // The only way session data reaches the disk: counts length (rounded up to
    // KiB) into the spool's size, makes room, writes it all to descriptor.
    // The counting and the room are settled under the lock, the write itself
    // runs outside it, so that the writes of different sessions overlap.
    void write(const void* buffer, int64_t length, int descriptor);

    // The counters of every open session into their info files, for a
    // daemon that is ending.
    void saveOpenSessions();

    // From the Session destructor: frees its slot and lets the next waiting
    // client in.
    void unregister(Session* session);

    // Project parts of this user's session directory names, at most max.
    std::vector<String> listSessions(const char* user, int max) const;
    // From the session's info file; all 0 when the session does not exist.
    SessionInfo getSessionInfo(const char* user, const char* project) const;

    // Figures for the status pages.
    int32_t openCount() const { return openCount_.load(); }
    int32_t sessionsTotal() const { return sessionsTotal_.load(); }
    int64_t sizeInKBytes() const { return size_.load(); }
    int64_t maxSizeInKBytes() const { return maxSize_.load(); }
    int32_t maxOpenSessions() const { return maxOpenSessions_; }
    // Clients waiting for a session slot (beyond those that hold one).
    int32_t waitingForSlot();
    // Bytes of session data written by every store since start-up.
    static int64_t bytesReceived();
    const String& spoolDirectory() const { return spoolDir_; }

    // Replaces statfs(2) for the space checks; null restores it. For tests
    // that need a disk to look fuller or emptier than it is.
    using StatfsFunction = int (*)(const char*, struct statfs*);
    static void setStatfs(StatfsFunction function);

  private:
    String sessionPath(const char* name) const;
    // Lock held from here on.
    void removeSessionDirectory(const char* name);
    void removeOldestSession();
    // Makes room until the disk (less what running writes still add) and the
    // quota allow the next write; true when a session was removed for it.
    bool freeSpace();
    int64_t imageReservation() const;
    int64_t blocks(int64_t bytes) const;
    // Yields to writers burning with a fifo that is not full.
    void waitForWriters() const;

    Mutex lock_;  // guards the slots, the counters, the room for every write, and removals
    String spoolDir_;
    int32_t maxOpenSessions_ = 0;
    std::atomic<int32_t> openCount_{0};
    std::atomic<int32_t> sessionsTotal_{0};
    std::vector<Session*> slots_;         // empty slots are null; never compacted
    std::vector<String> anonymousPeers_;  // by slot: an anonymous owner's address, or empty
    Queue waiting_;  // connections that hold or wait for a slot, in arrival order
    int64_t blockSize_ = 0;
    int64_t reservedBlocks_ = 0;
    int64_t writingBlocks_ = 0;        // of writes running outside the lock
    std::atomic<int64_t> maxSize_{0};  // KiB
    std::atomic<int64_t> size_{0};     // KiB
    std::array<bool, kMaxWriters> imageOnSpool_{};
};
