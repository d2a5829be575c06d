/*
 * Runs the spool directory: admits clients to session slots, deletes old sessions and writes
 * session data within the disk's room and the quota. createSession queues the connection, then
 * registers a Session in a slot under lock_; unregister undoes both. Store::write first charges
 * the length to size_ and lets freeSpace remove inactive sessions, then writes outside the lock
 * while writingBlocks_ holds its room. Removals run under lock_ and pause while a burning writer's
 * buffer is not full. The process-wide store is a shared pointer with a lock of its own, replaced
 * by rebuild.
 */
#include "spool/Store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "accounts/Accounts.h"
#include "base/Clock.h"
#include "base/ConnectionView.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "queue/Reservation.h"
#include "spool/Session.h"
#include "spool/SpoolFiles.h"

namespace {

Mutex currentLock;  // guards currentStore and currentFailure
std::shared_ptr<Store> currentStore;
String currentFailure("no spool store");

std::atomic<Store::StatfsFunction> statfsFunction{nullptr};
std::atomic<int64_t> receivedBytes{0};  // outlives every store: a reload makes a new one

int spoolStatfs(const char* path, struct statfs* result) {
    Store::StatfsFunction function = statfsFunction.load();
    return function ? function(path, result) : ::statfs(path, result);
}

constexpr int64_t kMiB = 1048576;
constexpr int32_t kImageMBytesLimit = 800;  // an image file never holds more

int64_t imageMBytes() {
    return std::min(Config::getActiveInt(keys::maxMBytesPerSession), kImageMBytesLimit);
}

// Speeds 0 and 3 are reading CD and DVD, the others writing.
bool isReadOnly(const Drive& drive) {
    bool reads = drive.speeds[0] > 0 || drive.speeds[3] > 0;
    for (int type : {1, 2, 4, 5, 6, 7, 8, 9})
        if (drive.speeds[type] > 0) return false;
    return reads;
}

// Visits the entry names of a directory other than "." and ".." until visit
// says false; false when the directory cannot be opened.
template <typename Visit>
bool forEachEntry(const String& directory, Visit visit) {
    DIR* dir = ::opendir(directory.cString());
    if (!dir) return false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!visit(entry->d_name)) break;
    }
    ::closedir(dir);
    return true;
}

// Account names are refused when this mapping would change or cut them, so
// that no two accounts share a session.
static_assert(Accounts::kMaxNameLength == Store::kUserPart);

void appendReplaced(char* name, int& length, const char* part, int limit) {
    for (; *part && length < limit; part++)
        name[length++] = *part == '/' || *part == '-' ? '_' : *part;
}

}  // namespace

// ---- the process-wide store -----------------------------------------------------

std::shared_ptr<Store> Store::current() {
    Guard guard(currentLock);
    return currentStore;
}

std::shared_ptr<Store> Store::require() {
    Guard guard(currentLock);
    if (!currentStore) throw Exception(currentFailure);
    return currentStore;
}

void Store::setCurrent(std::shared_ptr<Store> store) {
    Guard guard(currentLock);
    currentStore = std::move(store);
    currentFailure = "no spool store";
}

// The old store is dropped before the new one is built, so a failed build leaves none; sessions
// still open keep the old one alive through their own pointers. setCurrent resets currentFailure,
// hence the reason is stored after it, for require to throw.
void Store::rebuild() {
    if (Config::instance().getErrorLevel() >= 100) return;
    setCurrent(nullptr);
    try {
        setCurrent(std::make_shared<Store>());
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Store: ").append(e.message));
        Guard guard(currentLock);
        currentFailure = e.message;
    }
}

void Store::setStatfs(StatfsFunction function) {
    statfsFunction.store(function);
}

// ---- construction ------------------------------------------------------------------

Store::Store() {
    Config& config = Config::instance();
    spoolDir_ = withoutTrailingSlashes(Config::getActiveValue(keys::spoolDir));
    maxOpenSessions_ = Config::getActiveInt(keys::maxOpenSessions);
    // slots_ and anonymousPeers_ share their index and keep this size for the store's life; a
    // negative limit gives no slots.
    slots_.assign((size_t)std::max(maxOpenSessions_, 0), nullptr);
    anonymousPeers_.assign(slots_.size(), String());

    struct statfs fs;
    if (spoolStatfs(spoolDir_.cString(), &fs) != 0 || fs.f_bsize <= 0)
        throw Exception("spoolDir does not exist");
    blockSize_ = fs.f_bsize;
    // With 4096-byte blocks a reserve of 100 MB is 100 * 1048576 / 4096 = 25600 blocks. The quota
    // on the next line is in KiB instead, so the two are checked separately in freeSpace.
    reservedBlocks_ = (int64_t)Config::getActiveInt(keys::reservedMBytes) * kMiB / blockSize_;
    int64_t maxSize = (int64_t)Config::getActiveInt(keys::maxMBytesInSpoolDir) * 1024;

    if (!Config::getActiveBoolean(keys::imageOnTheFly)) {
        for (int i = 0; i < config.writerCount && i < kMaxWriters; i++) {
            const Drive& drive = config.drives[(size_t)i];
            if (!File(std::fopen(drive.image.cString(), "we")))
                throw Exception("can't create imageFile");
            struct stat imageStatus, spoolStatus;
            if (::stat(drive.image.cString(), &imageStatus) != 0)
                throw Exception("can't stat imageFile");
            if (::stat(spoolDir_.cString(), &spoolStatus) != 0)
                throw Exception("can't stat spoolDir");
            serverLog.log(5, TMP.append("imageFileDevice = ")
                                 .append((unsigned)imageStatus.st_dev)
                                 .append(", spoolDirDevice = ")
                                 .append((unsigned)spoolStatus.st_dev));
            // An image on the spool's device uses up the same disk, so its largest size comes off
            // the quota: a limit of 700 MB takes 716800 KiB, one of 900 is capped at 800 and takes
            // 819200.
            if (imageStatus.st_dev == spoolStatus.st_dev && !isReadOnly(drive)) {
                imageOnSpool_[(size_t)i] = true;
                maxSize -= imageMBytes() * 1024;
            }
        }
    }
    maxSize_ = maxSize;

    int32_t total = 0;
    int64_t size = 0;
    bool opened = forEachEntry(spoolDir_, [&](const char* entry) {
        String path = joinPath(spoolDir_, entry);
        if (Session::isSessionDirectory(path.cString())) {
            total++;
            size += Session::readSessionSize(path.cString());
        }
        return true;
    });
    if (!opened) throw Exception("spoolDir does not exist");
    sessionsTotal_ = total;
    size_ = size;
    serverLog.logf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", (int)total,
                   (long long)size, (long long)reservedBlocks_);
}

Store::~Store() = default;

// User "a-b" and project "x/y" give "a_b-x_y". With both parts mapped, the one "-" left marks
// where the project starts, which listSessions relies on. A user part of 63 characters and the "-"
// fill all 64, leaving no room for the project.
String Store::sessionName(const char* user, const char* project) {
    char name[kNameSize + 1];
    int length = 0;
    appendReplaced(name, length, user, kUserPart);
    name[length++] = '-';
    appendReplaced(name, length, project, kNameSize);
    return String(name, length);
}

String Store::sessionPath(const char* name) const {
    return joinPath(spoolDir_, name);
}

// ---- opening and closing sessions ------------------------------------------------

std::unique_ptr<Session> Store::createSession(ConnectionView& connection, const String& user,
                                              const String& project, bool discard) {
    String name = sessionName(user.cString(), project.cString());
    int32_t id = connection.connectionId();
    // After success the connection keeps its queue entry, so the queue counts slot holders as well
    // as waiting clients; unregister takes it out. On cancelling or failure the catch block does.
    waiting_.add(id);
    try {
        if (waitForService(connection, waiting_, maxOpenSessions_ - 1))
            throw Exception("Waiting for session cancelled.");
        Guard guard(lock_);
        return createSession3(connection, name, discard);
    } catch (...) {
        waiting_.remove(id);
        throw;
    }
}

std::unique_ptr<Session> Store::createSession3(ConnectionView& connection, const String& name,
                                               bool discard) {
    // Under the caller's lock, this check and the slot taken further down act as one step, so two
    // clients cannot both open the same name.
    if (isActive(name.cString())) throw Exception("The session ID is already active.");
    // Anonymous clients of one address may not take every slot and make all
    // others wait. A connection without a network address is not counted.
    String anonymousPeer =
        connection.isLoggedIn() || connection.peerAddress().equals(ConnectionView::kUnknown)
            ? String()
            : connection.peerAddress();
    int32_t perPeer = Config::getActiveInt(keys::maxAnonymousSessionsPerPeer);
    // With perPeer = 2, two slots already holding this address refuse the third. Zero or less
    // switches the limit off, and an empty address, as for logged-in users, skips it.
    if (!anonymousPeer.isEmpty() && perPeer > 0 &&
        std::count_if(anonymousPeers_.begin(), anonymousPeers_.end(),
                      [&](const String& peer) { return peer.equals(anonymousPeer); }) >= perPeer)
        throw Exception(TMP.append("Anonymous sessions from your address are limited to ")
                            .append(perPeer)
                            .append("; log in or close one."));
    String dir = sessionPath(name.cString());
    bool isNew = true;
    if (Session::isSessionDirectory(dir.cString())) {
        if (discard) {
            removeSessionDirectory(name.cString());
        } else {
            // Marks the session as recently used for the clean-up.
            time_t now = Clock::now();
            if (now > 0) {
                struct utimbuf times = {now, now};
                ::utime(dir.cString(), &times);
            }
            isNew = false;
        }
    } else {
        struct stat status;
        if (::stat(dir.cString(), &status) == 0) throw Exception("Cannot get session directory.");
    }
    // The slot is found first: a Session that could not be registered would
    // unregister itself under this lock.
    auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
    if (slot == slots_.end()) throw Exception("internal error in Store::createSession3");
    auto session = std::make_unique<Session>(&connection, shared_from_this(), name, dir);
    if (isNew) sessionsTotal_++;
    *slot = session.get();
    anonymousPeers_[(size_t)(slot - slots_.begin())] = anonymousPeer;
    openCount_++;
    return session;
}

bool Store::isActive(const char* name) const {
    for (Session* session : slots_)
        if (session && std::strcmp(session->id().cString(), name) == 0) return true;
    return false;
}

void Store::removeSession(const String& name) {
    Guard guard(lock_);
    if (isActive(name.cString())) throw Exception("Cannot remove an active session.");
    removeSessionDirectory(name.cString());
}

void Store::saveOpenSessions() {
    // A lock held by a long removal must not keep the daemon from ending.
    UniqueGuard guard(lock_, std::defer_lock);
    for (int attempt = 0; !guard.try_lock(); attempt++) {
        // A hundred pauses of 10 ms add up to about a second; after that it gives up with nothing
        // saved.
        if (attempt == 100) return;
        Clock::sleepMillis(10);
    }
    for (Session* session : slots_)
        if (session) session->saveInfoNow();
}

// The slot is emptied before the queue entry goes: the next client let in by the queue must find a
// free slot, or createSession3 throws its internal error. Clearing the address makes room under
// the per-address limit. The Session itself belongs to the caller of createSession; slots_ only
// points to it, so a pointer left behind would dangle.
void Store::unregister(Session* session) {
    {
        Guard guard(lock_);
        auto slot = std::find(slots_.begin(), slots_.end(), session);
        if (slot != slots_.end()) {
            *slot = nullptr;
            anonymousPeers_[(size_t)(slot - slots_.begin())] = String();
            openCount_--;
        } else {
            serverLog.log(3, "internal error in Store::unregister");
        }
    }
    if (session->owner()) waiting_.remove(session->owner()->connectionId());
}

// ---- removal and space -------------------------------------------------------------

void Store::removeSessionDirectory(const char* name) {
    String dir = sessionPath(name);
    if (Session::isSessionDirectory(dir.cString())) {
        sessionsTotal_--;
        // The size must be read while the directory still exists. The clamp keeps the total from
        // going below 0 when the session's recorded size is larger than what was counted.
        int64_t size = size_ - Session::readSessionSize(dir.cString());
        size_ = std::max<int64_t>(size, 0);
    }
    serverLog.log(3, TMP.append("remove(").append(dir).append(")"));
    // The hook runs with lock_ held, so while it waits for a burning writer, other sessions'
    // writes and openings wait too.
    removeTree(dir, [this] { waitForWriters(); });
    serverLog.log(3, TMP.append("remove(").append(dir).append(")"));
}

void Store::removeOldestSession() {
    String oldest;
    time_t oldestTime = 0;
    bool found = false;
    bool opened = forEachEntry(spoolDir_, [&](const char* entry) {
        if (isActive(entry)) return true;
        String path = sessionPath(entry);
        struct stat status;
        if (!Session::isSessionDirectory(path.cString()) || ::stat(path.cString(), &status) != 0)
            return true;
        // createSession3 refreshes the time of a re-opened session, so the smallest mtime stands
        // for the least recently used one. On equal times the first one read is kept.
        if (!found || status.st_mtime < oldestTime) {
            oldest = entry;
            oldestTime = status.st_mtime;
            found = true;
        }
        return true;
    });
    if (!opened) throw Exception("can't open spoolDir");
    if (!found) throw Exception("out of disk space");
    removeSessionDirectory(oldest.cString());
}

// Rounds up: with 4096-byte blocks, 4096 bytes take 1 and 4097 take 2. Subtracting 1 first avoids
// the overflow that adding blockSize_ - 1 to a huge length could bring.
int64_t Store::blocks(int64_t bytes) const {
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

int64_t Store::imageReservation() const {
    if (Config::getActiveBoolean(keys::imageOnTheFly)) return 0;
    Config& config = Config::instance();
    int64_t reserved = 0;
    for (int i = 0; i < kMaxWriters; i++) {
        if (!imageOnSpool_[(size_t)i]) continue;
        // Only the growth still to come is reserved, since the free blocks already leave out what
        // the file occupies: a 700 MB limit is 179200 blocks of 4096 bytes, and with 100 MB
        // written 153600 remain.
        reserved += blocks(imageMBytes() * kMiB);
        struct stat status;
        if (::stat(config.drives[(size_t)i].image.cString(), &status) == 0)
            reserved -= blocks(status.st_size);
    }
    return reserved;
}

// Each turn asks the disk again and removes a single session, so that no more go than needed. Free
// blocks must be strictly above the reserves: 1000 free with 1000 reserved still removes one. The
// loop ends by returning or through the exception of removeOldestSession when no inactive session
// is left.
bool Store::freeSpace() {
    bool removed = false;
    for (;;) {
        struct statfs fs;
        // A file system that cannot be asked leaves only the quota to check.
        int64_t free =
            spoolStatfs(spoolDir_.cString(), &fs) == 0 ? (int64_t)fs.f_bavail : INT64_MAX;
        int64_t reserved = imageReservation() + reservedBlocks_ + writingBlocks_;
        if (free > reserved && size_ <= maxSize_) return removed;
        serverLog.logf(4, "freeSpace: free = %lld, reserved = %lld", (long long)free,
                       (long long)reserved);
        if (size_ > maxSize_)
            serverLog.logf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld",
                           (long long)size_.load(), (long long)maxSize_.load());
        removeOldestSession();
        removed = true;
    }
}

void Store::waitForWriters() const {
    Config& config = Config::instance();
    for (;;) {
        bool yield = false;
        for (int i = 0; i < config.writerCount && i < WriterStatus::kCount; i++) {
            if (writerStatus[i].state.load() == WriterStatus::kWriting &&
                writerStatus[i].bufferPercent.load() <= 99)
                yield = true;
        }
        // Looks again once a second, with no time limit. A burn with its buffer at 100 percent
        // holds nobody up; at 99 it does.
        if (!yield) return;
        Clock::sleepMillis(1000);
    }
}

int32_t Store::waitingForSlot() {
    // Slot holders stay queued as well: 12 entries with 10 slots mean 2 waiting.
    return std::max(0, waiting_.count() - maxOpenSessions_);
}

int64_t Store::bytesReceived() {
    return receivedBytes.load();
}

void Store::write(const void* buffer, int64_t length, int descriptor) {
    waitForWriters();
    int64_t room = blocks(length);
    {
        Guard guard(lock_);
        // Charged before freeSpace so that the quota check sees this write: 1 byte counts as 1
        // KiB, 1025 bytes as 2.
        if (length > 0) size_ += (length - 1) / 1024 + 1;
        freeSpace();
        writingBlocks_ += room;
    }
    // Gives the room back on every way out, exceptions included. It is created after the room was
    // added, so a throw from freeSpace above has nothing to return.
    struct Writing {
        Store& store;
        int64_t room;
        ~Writing() {
            Guard guard(store.lock_);
            store.writingBlocks_ -= room;
        }
    } writing{*this, room};
    const char* bytes = static_cast<const char*>(buffer);
    while (length > 0) {
        ssize_t written = ::write(descriptor, bytes, (size_t)length);
        // A write may take only part of the data; the loop goes on with the rest. A result of 0
        // leaves error at 0 and ends in the default case instead of looping forever.
        if (written > 0) {
            receivedBytes += written;
            bytes += written;
            length -= written;
            continue;
        }
        int error = written < 0 ? errno : 0;
        switch (error) {
            case EINTR:
                break;
            case EBADF:
                throw Exception("bad file descriptor");
            case EFBIG:
                throw Exception("file to big");
            case EIO:
                throw Exception("hardware error");
            case ENOSPC: {
                // freeSpace returns false when its figures already allow the write, so one session
                // is removed regardless before the retry. If none is left to remove, the exception
                // ends the write; this guard is released before the destructor of Writing takes
                // the lock again.
                Guard guard(lock_);
                // When the disk looked roomy the same write would fail again.
                if (!freeSpace()) removeOldestSession();
                break;
            }
            default:
                throw Exception("unknown error");
        }
    }
}

// ---- listings ------------------------------------------------------------------------

std::vector<String> Store::listSessions(const char* user, int max) const {
    // An empty project gives a prefix such as "ann-", which does not match "ann_b-x" of another
    // user. Projects come back in their mapped form, "a/b" as "a_b".
    String prefix = sessionName(user, "");
    std::vector<String> projects;
    bool opened = forEachEntry(spoolDir_, [&](const char* entry) {
        if ((int)projects.size() >= max) return false;
        if (std::strncmp(entry, prefix.cString(), (size_t)prefix.length()) == 0)
            projects.emplace_back(entry + prefix.length());
        return true;
    });
    if (!opened) throw Exception("can't open spoolDir");
    return projects;
}

SessionInfo Store::getSessionInfo(const char* user, const char* project) const {
    String dir = sessionPath(sessionName(user, project).cString());
    serverLog.log(3, TMP.append("dir = ").append(dir));
    struct stat status;
    if (::stat(dir.cString(), &status) != 0) return {};
    return Session::readSessionInfo(dir.cString());
}
