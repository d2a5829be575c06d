#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Lock.h"
#include "base/Sha256.h"
#include "base/String.h"

class HashWorker;

// A line as sha256sum writes it and "sha256sum -c" reads it: a name with a
// backslash or a line feed is escaped, and the line then starts with "\".
std::string checksumLine(const std::string& hex, const std::string& name);
// The reverse; false for a line of another kind (comments included).
bool parseChecksumLine(const std::string& line, std::string& hex, std::string& name);

// The digests of a session's files, taken while their bytes are written, kept
// in a journal beside the info file so that a reopened session (also after a
// restart) still has them. Paths are relative to the session directory. A
// digest counts only while the file keeps the size and time it had when the
// digest was taken: anything else is read again.
//
// The writing thread (the owner) only hands bytes and events on: a thread of
// the session's own takes the digests and keeps the records, in the order the
// owner gave them, so that neither a large file nor thousands of small ones
// wait for their digests. Reading a digest waits for what is handed on.
class FileHashes {
  public:
    static constexpr const char* kFile = "ORVserver.sha256";

    // Whether digests are taken (uploads and images); off only as the
    // benchmarks' baseline: ORV_NO_DIGESTS in the environment, or set here.
    static bool taking();
    static void setTaking(bool on);

    struct Digest {
        std::string hex;
        int64_t size = 0;
        int64_t modified = 0;  // nanoseconds
    };

    explicit FileHashes(const String& directory);
    ~FileHashes();
    FileHashes(const FileHashes&) = delete;
    FileHashes& operator=(const FileHashes&) = delete;

    // ---- the owner's
    // A file is being written anew at path; what was recorded at or below it goes.
    void start(const std::string& path);
    void add(const void* data, size_t length);
    // Where the open file's next bytes (at most room) may be read into, so
    // that they are not copied again; added() then counts them in. Null
    // without an open file.
    unsigned char* space(size_t& room);
    void added(size_t length);
    // The open file is complete as fd now holds it.
    void end(int fd);
    // The open file's bytes are not all known (a failed write).
    void abandon();
    // The open file as fd holds it now is recorded, and it stays open for
    // more bytes (a track sent in several parts).
    void checkpoint(int fd);
    // The open file is complete as last recorded.
    void close();
    // path and everything below it are gone.
    void forget(const std::string& path);
    // path is a link to target; a file of the server is read once.
    void hashLinked(const std::string& path, const char* target);
    // The journal gets what is recorded so far, and soon what is handed on:
    // nothing waits for the digests.
    void saveSoon();

    // ---- any thread's
    // The recorded digest of path, when status still matches it.
    std::optional<std::string> digestOf(const std::string& path, const struct stat& status) const;
    size_t count() const;
    // Appends everything handed on to the journal.
    void save();

  private:
    friend class HashWorker;
    struct Event;

    // On the digests' thread, in the owner's order.
    void apply(Event& event, Sha256& running);
    void record(const std::string& path, Digest digest);
    void forgetLocked(const std::string& path);
    void writeJournal();
    void load();

    String journal_;
    mutable Mutex lock_;  // guards digests_ and pending_
    std::map<std::string, Digest> digests_;
    std::string pending_;              // journal lines not yet appended
    std::optional<std::string> open_;  // the owner's: path of the file being written
    int64_t openBytes_ = 0;
    // Last, so that it ends (and hands on its last records) first.
    std::unique_ptr<HashWorker> worker_;
};

// The modification time of status in nanoseconds.
int64_t modifiedNanoseconds(const struct stat& status);
