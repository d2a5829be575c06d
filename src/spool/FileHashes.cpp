/*
 * Computes SHA-256 digests of files as they are written, on a background thread, and keeps them in
 * an append-only journal. The owner's calls turn into bytes and events that HashWorker packs in
 * order into pooled batches; its thread feeds the bytes to one running digest and hands each event
 * to FileHashes::apply, which updates the digests_ map and the pending_ journal lines. Readers
 * drain the worker first and then look in the map. The worker's lock covers the batches, the
 * FileHashes lock the map and pending lines.
 */
#include "spool/FileHashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Files.h"
#include "config/Paths.h"
#include "log/Log.h"

namespace {

// Journal lines: "H <hex> <size> <nanoseconds> <name>" records a digest,
// "R <name>" removes a name and everything below it; names escaped as
// sha256sum escapes them.
std::string escaped(const std::string& name) {
    std::string text;
    text.reserve(name.size());
    for (char c : name) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

// Fails on a lone backslash at the end and on an escape other than the two that escaped writes;
// name then holds just the part read so far.
bool unescaped(const std::string& text, std::string& name) {
    name.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        if (text[i] == '\\')
            name += '\\';
        else if (text[i] == 'n')
            name += '\n';
        else
            return false;
    }
    return true;
}

// The slash check keeps siblings apart: "a/b" is below "a", but "ab" and "a" itself are not.
bool below(const std::string& path, const std::string& prefix) {
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           path[prefix.size()] == '/';
}

}  // namespace

// What happens to the digests, as the owner tells it.
struct FileHashes::Event {
    enum Kind { kForget, kEnd, kCheckpoint, kAbandon, kLinked };
    explicit Event(Kind kind_, std::string path_ = {}, std::string target_ = {})
        : kind(kind_), path(std::move(path_)), target(std::move(target_)) {}
    Kind kind;
    std::string path;
    std::string target;  // kLinked: the server's file
    int64_t size = 0;
    int64_t modified = 0;
    size_t at = 0;  // bytes of its batch before it
};

// The digests' thread. The owner's bytes and events are gathered in batches of
// at most kBlock bytes from a small pool: a large upload costs a wake-up of the
// thread per block, and a thousand small files share one.
class HashWorker {
  public:
    explicit HashWorker(FileHashes& owner) : owner_(owner) {}
    // Order matters: drain hands over the last batch and waits for it, and only then is the thread
    // told to stop and joined. The thread uses owner_, so it must end while the owner's other
    // members still exist.
    ~HashWorker() {
        drain();
        {
            Guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void push(FileHashes::Event event) {
        UniqueGuard guard(lock_);
        Batch& batch = filling(guard);
        // Marks the event's place in the byte stream. With 300 bytes, an end event and 200 more
        // bytes, at is 300: the thread digests 300 bytes, applies the event, and counts the 200
        // toward what follows.
        event.at = batch.filled;
        batch.events.push_back(std::move(event));
        // Events without bytes never fill a block, so their number limits a batch as well.
        if (batch.events.size() >= kEvents) queueFilling(guard);
    }
    void push(const void* data, size_t length) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        UniqueGuard guard(lock_);
        // Splits data at block borders: with 1,000,000 bytes in the batch, a push of 100,000 puts
        // 48,576 there, queues it, and puts 51,424 into the next.
        while (length > 0) {
            Batch& batch = filling(guard);
            size_t part = std::min(kBlock - batch.filled, length);
            std::memcpy(batch.bytes.get() + batch.filled, bytes, part);
            batch.filled += part;
            bytes += part;
            length -= part;
            if (batch.filled == kBlock) queueFilling(guard);
        }
    }
    // Room for the next bytes in the batch being filled (at least one byte),
    // lent to a caller that reads them there itself; commit() takes them.
    unsigned char* space(size_t& room) {
        UniqueGuard guard(lock_);
        Batch& batch = filling(guard);
        // The caller writes to this memory without the lock. While lent_ is set, hasFilling is
        // false, so a drain or flush on another thread cannot queue the batch under it.
        lent_ = true;
        room = kBlock - batch.filled;
        return batch.bytes.get() + batch.filled;
    }
    // Must follow space() with no other owner call between, and length must not exceed the room
    // given.
    void commit(size_t length) {
        UniqueGuard guard(lock_);
        lent_ = false;
        filling_->filled += length;
        if (filling_->filled == kBlock) queueFilling(guard);
    }
    // The batch being filled goes to the thread, which writes the journal when
    // it has nothing more to do.
    void flush() {
        UniqueGuard guard(lock_);
        // A client that waits keeps one free batch of the pool, no more.
        while (free_.size() > 1) {
            free_.pop_back();
            made_--;
        }
        saveWanted_ = true;
        if (hasFilling()) {
            queueFilling(guard);
            return;
        }
        // A thread still at work finds saveWanted_ set when its queue runs empty, so the caller
        // need not write.
        if (!queue_.empty() || busy_) return;
        saveWanted_ = false;
        // With the thread idle, the caller writes the journal itself, without holding up the
        // batches during the file access.
        guard.unlock();
        owner_.writeJournal();
    }
    // Everything handed on is applied (bytes lent to a reader excepted).
    void drain() {
        UniqueGuard guard(lock_);
        if (hasFilling()) queueFilling(guard);
        // An empty queue is not enough: the thread takes a batch off before applying it, and busy_
        // covers that time.
        changed_.wait(guard, [&] { return queue_.empty() && !busy_; });
    }

  private:
    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kBlocks = 8;  // at most this many bytes wait for the thread
    static constexpr size_t kEvents = 4096;

    struct Batch {
        std::unique_ptr<unsigned char[]> bytes =
            std::make_unique_for_overwrite<unsigned char[]>(kBlock);
        size_t filled = 0;
        std::vector<FileHashes::Event> events;
    };

    bool hasFilling() const {
        return filling_ && !lent_ && (filling_->filled > 0 || !filling_->events.empty());
    }
    // Any call of the owner but commit() ends a loan of space().
    Batch& filling(UniqueGuard& guard) {
        lent_ = false;
        if (filling_) return *filling_;
        // This is where the owner is slowed down: with all eight batches made and none free, it
        // waits until the thread returns one. The wait releases the lock meanwhile.
        changed_.wait(guard, [&] { return !free_.empty() || made_ < kBlocks; });
        if (free_.empty()) {
            made_++;
            filling_ = std::make_unique<Batch>();
        } else {
            filling_ = std::move(free_.back());
            free_.pop_back();
        }
        return *filling_;
    }
    // Leaves filling_ null, so the next filling() fetches another batch. The thread starts with
    // the first batch queued; a session that hands nothing on has none.
    void queueFilling(UniqueGuard&) {
        queue_.push_back(std::move(filling_));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }
    void run() {
        // Lives across batches, since a file may span many of them.
        Sha256 running;
        UniqueGuard guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping_ is set, so batches still queued are
            // worked off before the thread ends.
            if (queue_.empty()) return;
            std::unique_ptr<Batch> batch = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // Digesting runs unlocked, which lets the owner fill the next batch in the meantime.
            guard.unlock();
            size_t done = 0;
            for (FileHashes::Event& event : batch->events) {
                running.update(batch->bytes.get() + done, event.at - done);
                done = event.at;
                owner_.apply(event, running);
            }
            // Bytes after the last event belong to a file that is still open; its end event comes
            // in a later batch.
            running.update(batch->bytes.get() + done, batch->filled - done);
            batch->filled = 0;
            batch->events.clear();
            guard.lock();
            // Journal writing waits for the last queued batch, so a run of small files costs one
            // append rather than one per batch.
            bool save = saveWanted_ && queue_.empty();
            if (save) {
                saveWanted_ = false;
                guard.unlock();
                owner_.writeJournal();
                guard.lock();
            }
            // Cleared only after the journal is written, so that drain also waits for a save in
            // progress.
            busy_ = false;
            free_.push_back(std::move(batch));
            changed_.notify_all();
        }
    }

    FileHashes& owner_;
    Mutex lock_;  // guards all below but the thread
    std::condition_variable changed_;
    std::unique_ptr<Batch> filling_;  // the owner's, until queued
    bool lent_ = false;
    std::deque<std::unique_ptr<Batch>> queue_;
    std::vector<std::unique_ptr<Batch>> free_;
    size_t made_ = 0;  // batches in the pool, filling, queued, in the thread's hand or free
    bool busy_ = false;
    bool saveWanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

int64_t modifiedNanoseconds(const struct stat& status) {
    return (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
}

// A plain name gives digest, two blanks, name. If the name has a backslash or line feed, the whole
// line gets a leading backslash, which tells parseChecksumLine to undo the escapes.
std::string checksumLine(const std::string& hex, const std::string& name) {
    bool escape = name.find_first_of("\\\n") != std::string::npos;
    std::string line = escape ? "\\" : "";
    line += hex;
    line += "  ";
    line += escape ? escaped(name) : name;
    return line;
}

bool parseChecksumLine(const std::string& line, std::string& hex, std::string& name) {
    bool escape = !line.empty() && line[0] == '\\';
    size_t start = escape ? 1 : 0;
    // The shortest valid line has the digest, two blanks and one character of name, after the
    // optional backslash.
    if (line.size() < start + Sha256::kHexLength + 3) return false;
    hex = line.substr(start, Sha256::kHexLength);
    if (!Sha256::isDigest(hex) || line.compare(start + Sha256::kHexLength, 2, "  ") != 0)
        return false;
    std::string rest = line.substr(start + Sha256::kHexLength + 2);
    if (!escape) {
        name = rest;
        return true;
    }
    return unescaped(rest, name);
}

// ---- FileHashes ------------------------------------------------------------------------

namespace {
std::atomic<bool> digestsTaken{std::getenv("ORV_NO_DIGESTS") == nullptr};
}

bool FileHashes::taking() {
    return digestsTaken;
}

void FileHashes::setTaking(bool on) {
    digestsTaken = on;
}

// load fills the map directly and needs no thread: the worker starts one only when a batch is
// queued.
FileHashes::FileHashes(const String& directory)
    : journal_(joinPath(directory, kFile)), worker_(std::make_unique<HashWorker>(*this)) {
    load();
}

// Defined here, where HashWorker is complete, as the unique_ptr must be able to delete it.
FileHashes::~FileHashes() = default;

// Replays the journal from top to bottom, so a later line for a name overrides an earlier one. A
// missing file means an empty map, and lines that do not parse are skipped.
void FileHashes::load() {
    File file(std::fopen(journal_.cString(), "re"));
    if (!file) return;
    Guard guard(lock_);
    size_t lines = 0;
    char* text = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&text, &capacity, file.get())) > 0) {
        std::string line(text, (size_t)length);
        if (line.back() != '\n') break;  // cut off by an ending daemon
        line.pop_back();
        lines++;
        std::string name;
        if (line.compare(0, 2, "R ") == 0) {
            if (unescaped(line.substr(2), name)) forgetLocked(name);
            continue;
        }
        char hex[Sha256::kHexLength + 1];
        long long size, modified;
        int consumed = 0;
        // One blank before the name, which may begin with blanks itself.
        if (std::sscanf(line.c_str(), "H %64s %lld %lld%n", hex, &size, &modified, &consumed) < 3 ||
            consumed == 0 || (size_t)consumed >= line.size() || line[(size_t)consumed] != ' ' ||
            !Sha256::isDigest(hex) || !unescaped(line.substr((size_t)consumed + 1), name))
            continue;
        forgetLocked(name);
        digests_[name] = Digest{hex, size, modified};
    }
    std::free(text);
    // A journal of many replaced files is written anew, compact.
    if (lines > 2 * digests_.size() + 64) {
        std::string compact;
        for (const auto& [name, digest] : digests_) {
            char head[128];
            std::snprintf(head, sizeof head, "H %s %lld %lld ", digest.hex.c_str(),
                          (long long)digest.size, (long long)digest.modified);
            compact += head + escaped(name) + "\n";
        }
        String fresh(journal_);
        // The new text goes to a second file that is renamed over the journal only when completely
        // written; otherwise it is deleted and the old journal stays.
        fresh.append(".new");
        int fd = ::open(fresh.cString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool written = ::write(fd, compact.data(), compact.size()) == (ssize_t)compact.size();
            ::close(fd);
            if (!written || ::rename(fresh.cString(), journal_.cString()) != 0)
                ::unlink(fresh.cString());
        }
    }
}

void FileHashes::record(const std::string& path, Digest digest) {
    char head[128];
    std::snprintf(head, sizeof head, "H %s %lld %lld ", digest.hex.c_str(), (long long)digest.size,
                  (long long)digest.modified);
    Guard guard(lock_);
    // Needs no "R" line of its own, since load makes the same call when it meets an "H" line.
    forgetLocked(path);
    pending_ += head + escaped(path) + "\n";
    digests_[path] = std::move(digest);
}

// The caller holds lock_. Only the map changes here; journaling a removal is up to the caller.
void FileHashes::forgetLocked(const std::string& path) {
    auto at = digests_.lower_bound(path);
    if (at != digests_.end() && at->first == path) at = digests_.erase(at);
    while (at != digests_.end() && below(at->first, path)) at = digests_.erase(at);
}

// ---- the owner's side

void FileHashes::start(const std::string& path) {
    // An earlier file left open is abandoned first, so its bytes cannot run into this one's
    // digest. The old record is dropped even when digests are switched off, as the file is about
    // to change.
    abandon();
    forget(path);
    if (!taking()) return;
    open_ = path;
    openBytes_ = 0;
}

void FileHashes::add(const void* data, size_t length) {
    // Without an open file the bytes are ignored, so a writer may call this whether or not digests
    // are taken.
    if (!open_) return;
    openBytes_ += (int64_t)length;
    worker_->push(data, length);
}

unsigned char* FileHashes::space(size_t& room) {
    if (!open_) return nullptr;
    return worker_->space(room);
}

// Valid only after space() returned a pointer, as open_ is not checked again here.
void FileHashes::added(size_t length) {
    openBytes_ += (int64_t)length;
    worker_->commit(length);
}

void FileHashes::end(int fd) {
    if (!open_) return;
    Event event{Event::kEnd, std::move(*open_)};
    open_.reset();
    struct stat status;
    // Size and time are taken now, by the owner, not when the thread gets to the event: a later
    // change to the file then no longer matches the record.
    if (::fstat(fd, &status) == 0) {
        event.size = (int64_t)status.st_size;
        event.modified = modifiedNanoseconds(status);
    } else {
        event.kind = Event::kAbandon;
    }
    worker_->push(std::move(event));
}

void FileHashes::abandon() {
    if (!open_) return;
    open_.reset();
    worker_->push(Event{Event::kAbandon});
}

void FileHashes::checkpoint(int fd) {
    if (!open_) return;
    struct stat status;
    // The digest covers openBytes_ bytes, so it is recorded only for a file of just that size. If
    // 5000 bytes were added but the file holds 4096, digesting stops and later add calls do
    // nothing.
    if (::fstat(fd, &status) != 0 || status.st_size != openBytes_) {
        abandon();
        return;
    }
    Event event{Event::kCheckpoint, *open_};
    event.size = (int64_t)status.st_size;
    event.modified = modifiedNanoseconds(status);
    worker_->push(std::move(event));
}

void FileHashes::close() {
    // Abandoning ends only the running digest; what the last checkpoint recorded stays in the map.
    abandon();
}

void FileHashes::forget(const std::string& path) {
    worker_->push(Event{Event::kForget, path});
}

void FileHashes::hashLinked(const std::string& path, const char* target) {
    forget(path);
    if (!taking()) return;
    worker_->push(Event{Event::kLinked, path, target});
}

void FileHashes::saveSoon() {
    worker_->flush();
}

// ---- the digests' thread

void FileHashes::apply(Event& event, Sha256& running) {
    switch (event.kind) {
        case Event::kForget: {
            Guard guard(lock_);
            auto at = digests_.lower_bound(event.path);
            if (at == digests_.end() || !(at->first == event.path || below(at->first, event.path)))
                return;
            forgetLocked(event.path);
            // Journaled as well, or the next load would bring the digest back.
            pending_ += "R " + escaped(event.path) + "\n";
            return;
        }
        case Event::kEnd:
            record(event.path, Digest{running.finish(), event.size, event.modified});
            return;
        case Event::kCheckpoint:
            // Unlike finish at the end of a file, peek is followed by more bytes of the same file
            // into running.
            record(event.path, Digest{running.peek(), event.size, event.modified});
            return;
        case Event::kAbandon:
            // The result is dropped; the call closes off the unfinished file before the next one's
            // bytes go into the same object.
            running.finish();
            return;
        case Event::kLinked: {
            // A linked tree is read when a receipt lists it: it may be large,
            // or hold links back into itself.
            struct stat status;
            // Taken before the file is read: if it changes during the reading, the record keeps
            // the older time and digestOf rejects it.
            if (::stat(event.target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
            std::optional<std::string> hex = sha256OfFile(event.target.c_str());
            if (hex)
                record(event.path,
                       Digest{*hex, (int64_t)status.st_size, modifiedNanoseconds(status)});
            return;
        }
    }
}

// ---- any thread's

std::optional<std::string> FileHashes::digestOf(const std::string& path,
                                                const struct stat& status) const {
    // Must come before lock_ is taken: the thread needs that lock to apply its events, so draining
    // with it held would never end.
    worker_->drain();
    Guard guard(lock_);
    auto at = digests_.find(path);
    if (at == digests_.end() || at->second.size != (int64_t)status.st_size ||
        at->second.modified != modifiedNanoseconds(status))
        return std::nullopt;
    return at->second.hex;
}

size_t FileHashes::count() const {
    worker_->drain();
    Guard guard(lock_);
    return digests_.size();
}

void FileHashes::save() {
    worker_->drain();
    // Written on the calling thread, so the append has been attempted when save returns.
    writeJournal();
}

void FileHashes::writeJournal() {
    // Held during the append, because the digests' thread, flush and save all come here and must
    // not write the same pending lines twice.
    Guard guard(lock_);
    if (pending_.empty()) return;
    int fd =
        ::open(journal_.cString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The lines stay in pending_, so the next call tries them again.
    if (fd < 0) {
        serverLog.log(2, TMP.append("cannot write ").append(journal_));
        return;
    }
    bool written = ::write(fd, pending_.data(), pending_.size()) == (ssize_t)pending_.size();
    ::close(fd);
    if (written) pending_.clear();
}
