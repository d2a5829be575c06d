#include "spool/FileHashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool below(const std::string& path, const std::string& prefix) {
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           path[prefix.size()] == '/';
}

// Bytes of a file hashed on the writing thread itself; beyond them a worker
// thread takes the digest beside the writes (a thread per small file would
// cost more than its digest).
constexpr int64_t kInlineBytes = 1 << 20;

}  // namespace

// A thread that feeds blocks to a digest in their order. The bytes pushed are
// gathered into blocks of kBlock bytes taken from a small pool, so that a
// large upload costs one copy and a wake-up of the worker per block, not an
// allocation and a wake-up per piece written.
class HashWorker {
  public:
    HashWorker() : thread_([this] { run(); }) {}
    ~HashWorker() {
        {
            Guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // From now on the blocks go into hash, which the worker then owns until drain.
    void start(Sha256* hash) {
        Guard guard(lock_);
        hash_ = hash;
    }
    void push(const void* data, size_t length) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        while (length > 0) {
            if (filling_.empty()) takeFreeBlock();
            size_t room = kBlock - filled_;
            size_t part = std::min(room, length);
            std::memcpy(filling_.data() + filled_, bytes, part);
            filled_ += part;
            bytes += part;
            length -= part;
            if (filled_ == kBlock) queueFilling();
        }
    }
    // Room for the next bytes in the block being filled (at least one byte),
    // for a caller that reads them there itself; commit() then takes them.
    unsigned char* space(size_t& room) {
        if (filling_.empty()) takeFreeBlock();
        room = kBlock - filled_;
        return filling_.data() + filled_;
    }
    void commit(size_t length) {
        filled_ += length;
        if (filled_ == kBlock) queueFilling();
    }
    // Every block pushed is in the digest, which is the caller's again.
    void drain() {
        if (filled_ > 0) queueFilling();
        UniqueGuard guard(lock_);
        changed_.wait(guard, [&] { return queue_.empty() && !busy_; });
        hash_ = nullptr;
    }

  private:
    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kBlocks = 8;  // at most this many bytes wait for the worker

    // Only the pushing thread touches filling_ and filled_.
    void takeFreeBlock() {
        UniqueGuard guard(lock_);
        changed_.wait(guard, [&] { return !free_.empty() || made_ < kBlocks; });
        if (free_.empty()) {
            made_++;
            filling_.resize(kBlock);
        } else {
            filling_ = std::move(free_.back());
            free_.pop_back();
        }
        filled_ = 0;
    }
    void queueFilling() {
        filling_.resize(filled_);
        {
            Guard guard(lock_);
            queue_.push_back(std::move(filling_));
        }
        filling_.clear();
        filled_ = 0;
        changed_.notify_all();
    }
    void run() {
        UniqueGuard guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<unsigned char> block = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            Sha256* hash = hash_;
            guard.unlock();
            hash->update(block.data(), block.size());
            block.resize(kBlock);
            guard.lock();
            busy_ = false;
            free_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    std::vector<unsigned char> filling_;  // the block being filled, empty between blocks
    size_t filled_ = 0;

    Mutex lock_;  // guards all below but the thread
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> queue_;
    std::vector<std::vector<unsigned char>> free_;
    size_t made_ = 0;  // blocks in the pool, queued, in the worker's hand or free
    bool busy_ = false;
    bool stopping_ = false;
    Sha256* hash_ = nullptr;
    std::thread thread_;
};

int64_t modifiedNanoseconds(const struct stat& status) {
    return (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
}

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
    if (line.size() < start + Sha256::kHexLength + 3) return false;
    hex = line.substr(start, Sha256::kHexLength);
    if (!Sha256::isDigest(hex) || line.compare(start + Sha256::kHexLength, 2, "  ") != 0) return false;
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

FileHashes::FileHashes(const String& directory) : journal_(joinPath(directory, kFile)) {
    load();
}

FileHashes::~FileHashes() = default;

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
    forgetLocked(path);
    pending_ += head + escaped(path) + "\n";
    digests_[path] = std::move(digest);
}

void FileHashes::forgetLocked(const std::string& path) {
    auto at = digests_.lower_bound(path);
    if (at != digests_.end() && at->first == path) at = digests_.erase(at);
    while (at != digests_.end() && below(at->first, path)) at = digests_.erase(at);
}

void FileHashes::forget(const std::string& path) {
    Guard guard(lock_);
    auto at = digests_.lower_bound(path);
    bool any = at != digests_.end() && (at->first == path || below(at->first, path));
    if (!any) return;
    forgetLocked(path);
    pending_ += "R " + escaped(path) + "\n";
}

void FileHashes::start(const std::string& path) {
    forget(path);
    if (!taking()) return;
    open_ = path;
    openBytes_ = 0;
    if (!running_) running_ = std::make_unique<Sha256>();
}

void FileHashes::add(const void* data, size_t length) {
    if (!open_) return;
    openBytes_ += (int64_t)length;
    if (openBytes_ <= kInlineBytes) {
        running_->update(data, length);
        return;
    }
    if (!handedOver_) {
        if (!worker_) worker_ = std::make_unique<HashWorker>();
        worker_->start(running_.get());
        handedOver_ = true;
    }
    worker_->push(data, length);
}

unsigned char* FileHashes::space(size_t& room) {
    if (!open_ || !handedOver_) return nullptr;
    return worker_->space(room);
}

void FileHashes::added(size_t length) {
    openBytes_ += (int64_t)length;
    worker_->commit(length);
}

void FileHashes::takeBack() {
    if (!handedOver_) return;
    worker_->drain();
    handedOver_ = false;
}

void FileHashes::end(int fd) {
    if (!open_) return;
    std::string path = std::move(*open_);
    open_.reset();
    takeBack();
    std::string hex = running_->finish();
    struct stat status;
    if (::fstat(fd, &status) != 0) return;
    record(path, Digest{hex, (int64_t)status.st_size, modifiedNanoseconds(status)});
}

void FileHashes::abandon() {
    if (!open_) return;
    open_.reset();
    takeBack();
    running_->finish();
}

void FileHashes::checkpoint(int fd) {
    if (!open_) return;
    takeBack();
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size != openBytes_) {
        abandon();
        return;
    }
    record(*open_, Digest{running_->peek(), (int64_t)status.st_size, modifiedNanoseconds(status)});
}

void FileHashes::close() {
    abandon();
}

void FileHashes::hashLinked(const std::string& path, const char* target) {
    forget(path);
    if (!taking()) return;
    // A linked tree is read when a receipt lists it: it may be large, or hold
    // links back into itself.
    struct stat status;
    if (::stat(target, &status) != 0 || !S_ISREG(status.st_mode)) return;
    std::optional<std::string> hex = sha256OfFile(target);
    if (hex) record(path, Digest{*hex, (int64_t)status.st_size, modifiedNanoseconds(status)});
}

std::optional<std::string> FileHashes::digestOf(const std::string& path,
                                                const struct stat& status) const {
    Guard guard(lock_);
    auto at = digests_.find(path);
    if (at == digests_.end() || at->second.size != (int64_t)status.st_size ||
        at->second.modified != modifiedNanoseconds(status))
        return std::nullopt;
    return at->second.hex;
}

size_t FileHashes::count() const {
    Guard guard(lock_);
    return digests_.size();
}

void FileHashes::save() {
    Guard guard(lock_);
    if (pending_.empty()) return;
    int fd = ::open(journal_.cString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        serverLog.log(2, TMP.append("cannot write ").append(journal_));
        return;
    }
    bool written = ::write(fd, pending_.data(), pending_.size()) == (ssize_t)pending_.size();
    ::close(fd);
    if (written) pending_.clear();
}
