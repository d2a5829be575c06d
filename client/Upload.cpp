/*
 * Collects local files and folders and sends them to the server. TreeScan turns the given paths
 * into one flat list and refuses clashing names before anything is sent. Uploader::upload goes
 * through such a list: folders and small files go out ahead of their replies, within a window
 * (inFlight_, inFlightBytes_), while large files and placeholders wait until drain has emptied it.
 * Replies are matched to commands by order alone, so a command that waits for its own reply needs
 * an empty window. uploadTrack sends a single file in pieces, without the window.
 */
#include "Upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "Connection.h"
#include "Failure.h"
#include "Messages.h"
#include "Progress.h"

namespace {

constexpr uint64_t kTrackChunk = 64 << 20;  // bytes per putTrack

[[noreturn]] void unusable(const std::string& path, const char* why) {
    throw Failure("cannot read " + path + ": " + why, kLocalInput);
}

// Only the permission bits go out: the mode 0100644 of a regular file gives "644".
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", (unsigned)(mode & 07777));
    return text;
}

// Times outside the protocol's 32-bit numbers are brought to its edge.
std::string seconds(int64_t time) {
    return std::to_string(std::clamp<int64_t>(time, INT32_MIN, INT32_MAX));
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", (double)bytes / (1 << 20));
    return text;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

// Walks the roots one after another into a single list. names_ spans all roots, so a clash between
// two trees is found; ancestors_ holds just the folders from the current root down to the one
// being walked.
class TreeScan {
  public:
    std::vector<LocalEntry> entries;

    void root(const std::string& path) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) unusable(path, std::strerror(errno));
        if (S_ISDIR(status.st_mode)) {
            walk(path, "", status);
        } else if (S_ISREG(status.st_mode)) {
            // Without a slash find_last_of gives npos, and npos + 1 is 0: "a.txt" stays whole,
            // while "dir/a.txt" becomes "a.txt".
            std::string name = path.substr(path.find_last_of('/') + 1);
            add(path, name, status, false);
        } else {
            unusable(path, "neither a directory nor a regular file");
        }
    }

  private:
    void walk(const std::string& path, const std::string& name, const struct stat& status) {
        std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
        if (!directory) unusable(path, std::strerror(errno));
        std::pair<dev_t, ino_t> self(status.st_dev, status.st_ino);
        ancestors_.insert(self);
        std::vector<std::string> names;
        while (dirent* entry = readdir(directory.get())) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        // Closed before the descent, so that a deep tree does not keep one descriptor open per
        // level.
        directory.reset();
        // readdir promises no order; sorting makes the upload order the same on each run.
        std::sort(names.begin(), names.end());
        for (const std::string& child : names) {
            std::string childPath = path + "/" + child;
            std::string childName = name.empty() ? child : name + "/" + child;
            struct stat childStatus;
            if (stat(childPath.c_str(), &childStatus) != 0) {
                struct stat link;
                if (lstat(childPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
                    warn(childPath, "a link to nothing");
                    continue;
                }
                unusable(childPath, std::strerror(errno));
            }
            if (S_ISDIR(childStatus.st_mode)) {
                // stat follows links, so a link to a parent folder would be walked without end.
                // Device and inode recognise the folder whatever path leads to it. A link to a
                // folder that is no ancestor is walked like a real one.
                if (ancestors_.count({childStatus.st_dev, childStatus.st_ino})) {
                    warn(childPath, "a link back to a folder that holds it");
                    continue;
                }
                walk(childPath, childName, childStatus);
            } else if (S_ISREG(childStatus.st_mode)) {
                add(childPath, childName, childStatus, false);
            } else {
                warn(childPath, "not a regular file");
            }
        }
        // Taken out again, since another link may lead to this folder later without forming a
        // loop.
        ancestors_.erase(self);
        // A folder follows its contents in the list. The root has no name on the disc and gets no
        // entry, so its children land at the top.
        if (!name.empty()) add(path, name, status, true);
    }

    void add(const std::string& path, const std::string& name, const struct stat& status,
             bool directory) {
        if (!directory) {
            // Opened only to learn now, not halfway through the upload, that the file cannot be
            // read.
            int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) unusable(path, std::strerror(errno));
            ::close(descriptor);
        }
        auto [known, added] = names_.emplace(name, std::make_pair(path, directory));
        if (!added) {
            // The entry of the first tree stays, with its mode and time; the contents of both
            // folders are merged, and files of the same name in them still clash.
            if (directory && known->second.second) return;  // the same folder in two trees
            throw Failure("two files would have the name " + name +
                              " on the disc: " + known->second.first + " and " + path,
                          kLocalInput);
        }
        LocalEntry entry;
        entry.path = path;
        entry.name = name;
        entry.directory = directory;
        entry.size = directory ? 0 : (uint64_t)status.st_size;
        entry.mode = status.st_mode;
        entry.modified = status.st_mtime;
        entries.push_back(std::move(entry));
    }

    static void warn(const std::string& path, const char* why) {
        std::fprintf(stderr, "orvclient: leaving out %s: %s\n", path.c_str(), why);
    }

    std::set<std::pair<dev_t, ino_t>> ancestors_;
    std::map<std::string, std::pair<std::string, bool>> names_;  // name -> path, directory
};

class OpenFile {
  public:
    explicit OpenFile(const LocalEntry& entry)
        : descriptor_(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (descriptor_ < 0) unusable(entry.path, std::strerror(errno));
    }
    ~OpenFile() { ::close(descriptor_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int descriptor() const { return descriptor_; }

  private:
    int descriptor_;
};

}  // namespace

std::vector<LocalEntry> scanTrees(const std::vector<std::string>& roots) {
    TreeScan scan;
    for (const std::string& root : roots) scan.root(root);
    return std::move(scan.entries);
}

LocalEntry localFile(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) unusable(path, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) unusable(path, "not a regular file");
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) unusable(path, std::strerror(errno));
    ::close(descriptor);
    LocalEntry entry;
    entry.path = path;
    entry.name = path.substr(path.find_last_of('/') + 1);
    entry.size = (uint64_t)status.st_size;
    entry.mode = status.st_mode;
    entry.modified = status.st_mtime;
    return entry;
}

Uploader::Uploader(Connection& connection, Progress& progress)
    : connection_(connection), progress_(progress) {}

void Uploader::sent(uint64_t bytes) {
    done_ += bytes;
    // With nothing but folders and empty files there is no total to divide by.
    if (total_ == 0) return;
    progress_.percent(0, 100.0 * (double)done_ / (double)total_);
    progress_.detail(0, megabytes(done_) + " of " + megabytes(total_) + " MB");
}

void Uploader::upload(const std::vector<LocalEntry>& entries, bool placeholders) {
    total_ = done_ = 0;
    for (const LocalEntry& entry : entries) total_ += entry.size;
    progress_.phase(0, "uploading");
    for (const LocalEntry& entry : entries) {
        if (failed_) break;
        std::string name = Connection::encode(entry.name);
        if (entry.directory) {
            makeRoom(0);
            connection_.queueLine("mkdir " + name + " " + octal(entry.mode) + " " +
                                  seconds(entry.modified));
            inFlight_.push_back({"creating the folder " + entry.name, 0});
        } else if (placeholders && entry.size >= kPlaceholder && entry.size <= INT32_MAX) {
            // The reply to putDummy is awaited at once, so the replies still owed to earlier
            // commands have to be read first.
            drain();
            if (!failed_) sendPlaceholder(entry);
        } else {
            sendFile(entry);
        }
    }
    // Needed after a failure too: commands already sent still get their replies, and an unread one
    // would be taken for the answer to a later command.
    drain();
    if (failed_) {
        Failure failure = *failed_;
        failed_.reset();
        throw failure;
    }
    // Shows the final numbers: a file that shrank to nothing since the scan lowers total_ without
    // any call of sent.
    sent(0);
}

// Reads the reply to the oldest command in the window, which must not be empty. The front of
// inFlight_ tells what that command was and how many bytes it frees.
void Uploader::collect() {
    InFlight first = std::move(inFlight_.front());
    inFlight_.pop_front();
    inFlightBytes_ -= first.bytes;
    Reply reply = connection_.finalReply();
    // Later files of the window are stored all the same; the first failure is reported.
    if (reply.kind == Reply::error && !failed_)
        failed_ = Failure(first.what + ": " + explain(reply.text), kRefused);
}

// Collects replies until one more command with this many bytes fits. An empty window ends the loop
// whatever the size, so a command larger than the window's bytes still goes out, alone.
void Uploader::makeRoom(uint64_t bytes) {
    while (!inFlight_.empty() &&
           (inFlight_.size() >= kWindowFiles || inFlightBytes_ + bytes > kWindowBytes))
        collect();
}

void Uploader::drain() {
    while (!inFlight_.empty()) collect();
}

void Uploader::sendContent(int descriptor, const LocalEntry& entry, uint64_t count) {
    static char block[kChunk];
    while (count > 0) {
        size_t want = (size_t)std::min<uint64_t>(count, sizeof block);
        ssize_t n;
        do {
            n = ::read(descriptor, block, want);
        } while (n < 0 && errno == EINTR);
        // A read error counts like the end of the file. If 100 bytes were announced and the file
        // ends after 60, 40 zero bytes follow, and shortened_ makes the caller report the file.
        if (n <= 0) {
            // The announced bytes must follow whatever happens, or the server
            // would read the rest of the upload as commands.
            shortened_ = entry.path;
            std::memset(block, 0, want);
            n = (ssize_t)want;
        }
        connection_.queueBytes(block, (size_t)n);
        count -= (uint64_t)n;
        sent((uint64_t)n);
    }
}

void Uploader::sendFile(const LocalEntry& entry) {
    OpenFile file(entry);
    struct stat status;
    // The size is taken afresh from the open file, as it may have changed since the scan and the
    // announced number must match the bytes sent.
    uint64_t size = fstat(file.descriptor(), &status) == 0 ? (uint64_t)status.st_size : entry.size;
    // Unsigned arithmetic wraps, so this also works downwards: 100 bytes at the scan and 60 now
    // lower total_ by 40.
    total_ += size - entry.size;
    std::string name = Connection::encode(entry.name);
    std::string what = "uploading " + entry.path;
    std::string mode = octal(entry.mode), time = seconds(entry.modified);
    if (size <= kWholeFile) {
        // The line and the bytes leave together, and the reply is read while
        // the files after it are already on their way.
        makeRoom(size);
        connection_.queueLine("putFile " + name + " " + std::to_string(size) + " " + mode + " " +
                              time);
        sendContent(file.descriptor(), entry, size);
        inFlight_.push_back({what, size});
        inFlightBytes_ += size;
    } else {
        // A large file gets a reply to each step, so the window must be empty first; after a
        // refusal the file is not started at all.
        drain();
        if (failed_) return;
        std::string start = "putFileStart " + name;
        // A server on this host may link to the file instead of storing a copy.
        std::string local = connection_.peerIsLocal() && entry.path[0] == '/'
                                ? " " + Connection::encode(entry.path)
                                : "";
        // The path is only an offer to the server. If it makes the line too long it is dropped,
        // and the contents are sent in either case.
        if (start.size() + local.size() > Connection::kMaxLine) local.clear();
        connection_.require(what, start + local);
        for (uint64_t left = size; left > 0;) {
            // Each piece is announced, sent and confirmed before the next; the last one holds what
            // remains.
            uint64_t piece = std::min(left, kChunk);
            connection_.sendLine("putFileContinue " + std::to_string(piece));
            sendContent(file.descriptor(), entry, piece);
            connection_.expect(what);
            left -= piece;
        }
        connection_.require(what, "putFileEnd " + mode + " " + time);
    }
    // Recorded rather than thrown, because replies may still be in flight; upload throws it after
    // drain. An earlier failure takes precedence.
    if (!shortened_.empty() && !failed_)
        failed_ = Failure(shortened_ + " became shorter while it was uploaded", kLocalInput);
}

void Uploader::sendPlaceholder(const LocalEntry& entry) {
    // The tags run f1, f2 and so on by the size of the map, so they stay unique only as long as
    // nothing is removed from placeholders_.
    std::string tag = "f" + std::to_string(placeholders_.size() + 1);
    placeholders_[tag] = entry;
    connection_.require("uploading " + entry.path, "putDummy " + Connection::encode(entry.name) +
                                                       " " + std::to_string(entry.size) + " " +
                                                       octal(entry.mode) + " " +
                                                       seconds(entry.modified) + " " + tag);
    // No contents were sent, but the size is part of total_ and has to be counted for the progress
    // to reach 100 percent.
    sent(entry.size);
}

void Uploader::uploadTrack(const LocalEntry& entry, const std::string& kind) {
    OpenFile file(entry);
    total_ = entry.size;
    done_ = 0;
    progress_.phase(0, "uploading " + entry.name);
    std::string what = "uploading " + entry.path;
    uint64_t left = entry.size;
    bool first = true;
    // A file of 150 MiB goes as 64, 64 and 22 MiB, the first with the kind and the others with
    // "continue". The test stands at the end so that an empty file still sends one putTrack, with
    // 0 bytes.
    do {
        uint64_t piece = std::min(left, kTrackChunk);
        connection_.sendLine("putTrack " + (first ? kind : std::string("continue")) + " " +
                             std::to_string(piece));
        sendContent(file.descriptor(), entry, piece);
        connection_.expect(what);
        left -= piece;
        first = false;
    } while (left > 0);
    if (!shortened_.empty())
        throw Failure(shortened_ + " became shorter while it was uploaded", kLocalInput);
}

// Looks up by the tag given in sendPlaceholder, such as "f1", not by the entry's name; nullptr for
// an unknown tag. The pointer stays valid while the Uploader keeps the entry, as a std::map does
// not move its elements.
const LocalEntry* Uploader::placeholder(const std::string& name) const {
    auto found = placeholders_.find(name);
    return found == placeholders_.end() ? nullptr : &found->second;
}
