/*
 * Compares a medium with the directory, image or drive it was written from, or hashes its contents
 * against a receipt, and answers with printed lines and an exit status: 0 for a match, 1 for a
 * failure, 2 for wrong usage, 3 for a cancel. run opens the drives through the Drives object,
 * calls settle, and then opens the source files or the receipt. Data sectors pass through readAt,
 * SessionTree maps file names to sectors, and audio samples come from Drives::readAudio. Progress
 * counts the bytes handled and turns a cancel request or too many errors into an exception.
 */
#include "Verifier.h"

#include <cdio/bytesex.h>
#include <cdio/ds.h>
#include <cdio/iso9660.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace verify {
namespace {

// A data sector holds 2048 bytes, so the byte offset of a file is its sector number times this.
constexpr long long kSector = 2048;
constexpr long long kMB = 1024 * 1024;
constexpr int kMaxErrors = 50;
// Bounds the recursion of both walk and collect, so a damaged medium or a very deep source tree
// cannot exhaust the stack.
constexpr int kMaxDepth = 64;
// Directory sizes are taken from the medium itself; copySectors checks them against this limit
// before it allocates a buffer of that size.
constexpr long long kMaxDirectoryBytes = 16 * kMB;
constexpr int kUsage = 2;

// Set by the SIGTERM handler and polled by cancelRequested. The handler does no more than set it,
// because printing or throwing inside a signal handler is not permitted.
volatile sig_atomic_t terminated = 0;

void onTerm(int) {
    terminated = 1;
}

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    // Output to a pipe is buffered in blocks, so without the flush a reading program would see the
    // progress lines late.
    fflush(stdout);
}

// The two exceptions end at different levels: Cancelled passes through the verify and check
// functions up to run, which returns 3, while TooManyErrors is caught next to the comparison and
// leads to the ordinary failure result.
struct Cancelled {};
struct TooManyErrors {};

// A cancel arrives either as SIGTERM or as the mere existence of the cancel file; its content is
// not read.
bool cancelRequested() {
    if (terminated) return true;
    struct stat st;
    return stat(cancelFilePath().c_str(), &st) == 0;
}

// Counts bytes compared, prints the progress lines and the errors, and notices a cancel.
class Progress {
  public:
    explicit Progress(long long total) : total_(total) { line("%lld MB total", total / kMB); }
    // Called after a block has been handled and also for bytes that are given up, so that the
    // count still reaches the total. A line is printed when the count of whole megabytes changes:
    // sixteen blocks of 64 KB give one line. Cancels are noticed here, so a long loop that does
    // not call this cannot be cancelled.
    void advance(long long bytes, const Medium& medium) {
        done_ += bytes;
        long long mb = done_ / kMB;
        if (mb != shown_) {
            shown_ = mb;
            line("%lld MB, %d errors", mb, errors_);
        }
        // With hang set, the check stands still and looks for a cancel ten times a second;
        // Cancelled is the way out of this loop.
        if (medium.hang) {
            for (;;) {
                if (cancelRequested()) throw Cancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (cancelRequested()) throw Cancelled();
    }
    // Prints and counts one error; the call that reaches kMaxErrors does not return but throws, so
    // statements after a call to this may be skipped. Text beyond 1023 characters is cut off.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        line("error: %s", text);
        if (++errors_ >= kMaxErrors) {
            line("error: too many errors, giving up");
            throw TooManyErrors();
        }
    }
    int errors() const { return errors_; }
    long long done() const { return done_; }

  private:
    long long total_;
    long long done_ = 0;
    // No real count is -1, so the first advance prints a line even when less than one megabyte is
    // done.
    long long shown_ = -1;
    int errors_ = 0;
};

// Reads from a medium; a failing read gives the system's error number.
int readAt(const Medium& m, void* buffer, long long bytes, long long offset, long long& got) {
    // got is valid on failure too: it holds the bytes read before the error, from which callers
    // work out the failing sector. A return of 0 with got below bytes means the end of the medium,
    // so callers must test both.
    got = 0;
    // A negative failAtByte turns this off. With 4096, a read of 2048 bytes at offset 2048 still
    // succeeds, and one byte more gives EIO without any read.
    if (m.failAtByte >= 0 && offset + bytes > m.failAtByte) return EIO;
    char* p = static_cast<char*>(buffer);
    // pread may deliver less than was asked, so the loop goes on until the request is filled, the
    // end is reached or a real error occurs. An interrupted call is repeated; a SIGTERM that
    // caused it is noticed at the next advance.
    while (got < bytes) {
        ssize_t n = pread(m.fd, p + got, (size_t)(bytes - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += n;
    }
    return 0;
}

// Opens a file the caller names; a FIFO, a device or a socket is refused without waiting
// for a writer or touching the device. -1 with errno set (EINVAL for the wrong kind).
int openRegular(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself; openError relies on EINVAL to name the
        // wrong kind of file.
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK was needed just for opening without a wait; later reads are to block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

const char* openError(int error) {
    return error == EINVAL ? "not a regular file, an image or an optical drive" : strerror(error);
}

int readFileAt(int fd, void* buffer, long long bytes, long long offset, long long& got) {
    // The descriptor is lent to a temporary Medium so that readAt can be used. It must be taken
    // back before the return, because the destructor of Medium closes it and the caller goes on
    // using it.
    Medium m;
    m.fd = fd;
    int r = readAt(m, buffer, bytes, offset, got);
    m.fd = -1;
    return r;
}

// Compares bytes of a source with the medium; reports the first difference of each block.
// Returns false when the rest of this item was given up.
bool compare(int source, long long sourceOffset, const Medium& medium, long long mediumOffset,
             long long length, const std::string& what, bool wholeItem, Progress& progress) {
    // wholeItem selects how a difference is treated. For a file, the first one ends the comparison
    // and the remaining bytes are counted as done; for an image or a drive, the comparison goes on
    // with the next block, so one bad place costs one error per 64 KB block. A source that cannot
    // be read ends the comparison in both cases.
    constexpr long long kBlock = 64 * 1024;
    std::vector<char> a(kBlock), b(kBlock);
    for (long long pos = 0; pos < length;) {
        long long n = std::min(kBlock, length - pos);
        long long gotA, gotB;
        if (int e = readFileAt(source, a.data(), n, sourceOffset + pos, gotA); e || gotA < n) {
            progress.error("%s: cannot read %s at byte %lld: %s", what.c_str(),
                           wholeItem ? "the file" : "the source", pos,
                           e ? strerror(e) : "end of file");
            progress.advance(length - pos, medium);
            return false;
        }
        int e = readAt(medium, b.data(), n, mediumOffset + pos, gotB);
        // corrupt forces one difference: the first byte read is inverted and the flag cleared, so
        // later blocks are compared as they are.
        if (medium.corrupt && gotB > 0) {
            b[0] = (char)~b[0];
            medium.corrupt = false;
        }
        if (e || gotB < n) {
            progress.error("read error at sector %lld: %s", (mediumOffset + pos + gotB) / kSector,
                           e ? strerror(e) : "end of medium");
            if (wholeItem) {
                progress.advance(length - pos, medium);
                return false;
            }
        } else if (memcmp(a.data(), b.data(), (size_t)n) != 0) {
            // memcmp found a difference within the n bytes, so this search stops inside the block.
            long long at = 0;
            while (a[at] == b[at]) ++at;
            if (wholeItem) {
                progress.error("%s differs from the medium at byte %lld", what.c_str(), pos + at);
                progress.advance(length - pos, medium);
                return false;
            }
            // For example, with the medium compared from offset 0, a difference at byte 70000 has
            // pos 65536 and at 4464, and 70000 / 2048 gives sector 34.
            progress.error("sector %lld differs from %s at byte %lld",
                           (mediumOffset + pos + at) / kSector, what.c_str(), pos + at);
        }
        pos += n;
        progress.advance(n, medium);
    }
    return true;
}

// Size of the volume according to its primary descriptor, or -1 when the sector is not one. The
// block count is widened before the multiplication, since large volumes exceed 32 bits: 350000
// blocks of 2048 bytes are 716800000 bytes, but a DVD holds several times that.
long long volumeBytes(const iso9660_pvd_t& pvd) {
    if (iso9660_get_pvd_type(&pvd) != ISO_VD_PRIMARY ||
        strncmp(iso9660_get_pvd_id(&pvd), ISO_STANDARD_ID, strlen(ISO_STANDARD_ID)) != 0)
        return -1;
    return (long long)iso9660_get_pvd_space_size(&pvd) * iso9660_get_pvd_block_size(&pvd);
}

// The files of the medium's last session, read with libiso9660. The library reads its
// volume descriptors at sector 16, so it is given a sparse view of the medium: the last
// session's descriptors at 16, and each directory at its own sector as it is reached.
class SessionTree {
  public:
    // lsn counts from the start of the medium, not of the session, so users multiply it by kSector
    // without adding sessionStart.
    struct Entry {
        long long lsn;
        long long size;
    };

    explicit SessionTree(const Medium& m) : medium_(m) {}
    // The file goes before its directory, as rmdir removes empty directories only. Empty paths
    // mark what was not created, so a read that failed halfway is cleaned up as well.
    ~SessionTree() {
        if (view_ >= 0) close(view_);
        if (!viewPath_.empty()) unlink(viewPath_.c_str());
        if (!viewDir_.empty()) rmdir(viewDir_.c_str());
    }

    // Must succeed before find is used; find itself does not touch the medium, it searches the
    // maps filled here.
    bool read(std::string& error);
    const Entry* find(const std::string& path) const;

  private:
    bool copySectors(long long lsn, long long bytes);
    void walk(iso9660_t* iso, const std::string& path, int depth, bool& rockRidge,
              std::string& error);

    const Medium& medium_;
    int view_ = -1;
    std::string viewDir_, viewPath_;
    // Keys are paths without a leading slash, such as "docs/a.txt", the same form collect gives to
    // the source files.
    std::map<std::string, Entry> files_;
    // From the folded path to the key in files_, used by find when the exact name is absent.
    std::map<std::string, std::string> folded_;
    // Sectors of directories already queued for a visit; a directory record that points back to an
    // ancestor would otherwise send walk round in a circle.
    std::set<long long> seen_;
    bool plainNames_ = false;
};

// Letters become upper case, digits stay, and any other character becomes an underscore, the dot
// included: "read-me.txt" gives "READ_ME_TXT".
std::string folded(const std::string& name) {
    std::string f;
    for (char c : name)
        f += std::isalnum((unsigned char)c) ? (char)std::toupper((unsigned char)c) : '_';
    return f;
}

// A path with every component folded the way plain ISO 9660 names are made.
std::string foldedPath(const std::string& path) {
    // The loop runs one step past the end so that the last component is folded like the others. A
    // version suffix and trailing dots are dropped first: "docs/read me.txt;1" becomes
    // "DOCS/READ_ME_TXT". Both sides of a lookup go through this function, so they agree even
    // where folding loses detail.
    std::string out, part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string p = part;
            size_t semi = p.rfind(';');
            if (semi != std::string::npos) p.erase(semi);
            while (!p.empty() && p.back() == '.') p.pop_back();
            out += (out.empty() ? "" : "/") + folded(p);
            part.clear();
        } else {
            part += path[i];
        }
    }
    return out;
}

// Copies a directory from the medium into the view at the same offset, so the sector numbers
// stored in the ISO 9660 structures are valid in the view too. A size of zero, below zero or above
// the limit is refused.
bool SessionTree::copySectors(long long lsn, long long bytes) {
    if (bytes <= 0 || bytes > kMaxDirectoryBytes) return false;
    // Rounds up to whole sectors: 2049 bytes become 4096.
    long long length = (bytes + kSector - 1) / kSector * kSector;
    std::vector<char> buffer(length);
    long long got;
    if (readAt(medium_, buffer.data(), length, lsn * kSector, got) || got < length) return false;
    return pwrite(view_, buffer.data(), length, lsn * kSector) == (ssize_t)length;
}

bool SessionTree::read(std::string& error) {
    // The library reads by path. The view is a file of the caller's own, in a directory only
    // the caller can enter, made after the drives were opened and root rights given up.
    char dir[] = "/tmp/ORVverify-XXXXXX";
    if (mkdtemp(dir)) {
        viewDir_ = dir;
        viewPath_ = viewDir_ + "/view";
        view_ = open(viewPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Without this the destructor would unlink a path this object did not create.
        if (view_ < 0) viewPath_.clear();
    }
    if (view_ < 0) {
        error = std::string("cannot make a view of the medium: ") + strerror(errno);
        return false;
    }
    // The volume descriptor set of the last session, up to its terminator.
    std::vector<long long> roots;  // extent, size pairs of the primary and Joliet trees
    bool primary = false, joliet = false;
    // Descriptor i of the last session goes to sector 16 + i of the view: with sessionStart 12000,
    // sector 12016 is written at 16. The limit of 64 ends the loop on a medium without a
    // terminator. A read error fails the whole call, but the end of the medium after the first
    // descriptor just ends the set.
    for (int i = 0; i < 64; ++i) {
        char sector[kSector];
        long long got;
        long long lsn = medium_.sessionStart + 16 + i;
        if (int e = readAt(medium_, sector, kSector, lsn * kSector, got); e || got < kSector) {
            if (e || i == 0) {
                error = "read error at sector " + std::to_string(lsn) + ": " +
                        (e ? strerror(e) : "end of medium");
                return false;
            }
            break;
        }
        // Written before the type is looked at, so that the terminator reaches the view as well.
        if (pwrite(view_, sector, kSector, (16 + i) * kSector) != kSector) break;
        unsigned char type = (unsigned char)sector[0];
        if (memcmp(sector + 1, ISO_STANDARD_ID, 5) != 0 || type == ISO_VD_END) break;
        if (type == ISO_VD_PRIMARY || type == ISO_VD_SUPPLEMENTARY) {
            const iso9660_pvd_t* vd = reinterpret_cast<const iso9660_pvd_t*>(sector);
            const iso9660_dir_t& root = vd->root_directory_record;
            // The extents are absolute sector numbers on the medium, hence copySectors gets them
            // without sessionStart added.
            roots.push_back(from_733(root.extent));
            roots.push_back(from_733(root.size));
            if (type == ISO_VD_PRIMARY)
                primary = true;
            else
                joliet = true;
        }
    }
    if (!primary) {
        error = "no ISO 9660 file system in the last session";
        return false;
    }
    // The root directories must be in the view before the library lists them; walk copies a
    // directory just for its subdirectories, not for the one it starts in.
    for (size_t i = 0; i < roots.size(); i += 2)
        if (!copySectors(roots[i], roots[i + 1])) {
            error = "cannot read the root directory at sector " + std::to_string(roots[i]);
            return false;
        }
    const std::string& path = viewPath_;
    bool rockRidge = false;
    iso9660_t* iso = iso9660_open_ext(path.c_str(), ISO_EXTENSION_NONE);
    if (!iso) {
        error = "cannot read the ISO 9660 file system";
        return false;
    }
    // The first walk takes the primary tree. Besides filling files_ it finds out whether Rock
    // Ridge entries are present, which decides if its names are kept.
    walk(iso, "", 0, rockRidge, error);
    iso9660_close(iso);
    if (!error.empty()) return false;
    // The second walk starts with empty maps: the primary tree's short names must not mix with the
    // Joliet ones, and its visited sectors must not hide directories from the new walk.
    if (!rockRidge && joliet) {
        // Without Rock Ridge the Joliet tree holds the real names.
        files_.clear();
        seen_.clear();
        iso = iso9660_open_ext(path.c_str(), ISO_EXTENSION_JOLIET);
        if (iso) {
            bool unused = false;
            if (iso9660_ifs_get_joliet_level(iso) > 0) walk(iso, "", 0, unused, error);
            iso9660_close(iso);
        }
        if (!error.empty()) return false;
    } else if (!rockRidge) {
        plainNames_ = true;
    }
    // Two names may fold to one key, as "a-b.txt" and "a_b.txt" do; emplace keeps the first in map
    // order, here "a-b.txt". An exact lookup still finds both.
    for (const auto& [name, entry] : files_) folded_.emplace(foldedPath(name), name);
    return true;
}

void SessionTree::walk(iso9660_t* iso, const std::string& path, int depth, bool& rockRidge,
                       std::string& error) {
    if (depth > kMaxDepth) return;
    CdioList_t* list = iso9660_ifs_readdir(iso, path.empty() ? "/" : path.c_str());
    if (!list) return;
    struct Dir {
        std::string path;
        long long lsn, size;
    };
    // Subdirectories are gathered first and visited after the list is freed, so the recursion does
    // not hold a library list for each level.
    std::vector<Dir> subdirs;
    for (CdioListNode_t* node = _cdio_list_begin(list); node; node = _cdio_list_node_next(node)) {
        auto* st = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
        std::string name = st->filename;
        if (name == "." || name == ".." || name.empty()) continue;
        if (st->rr.b3_rock == yep) rockRidge = true;
        std::string full = path + "/" + name;
        if (st->type == iso9660_stat_s::_STAT_DIR) {
            // insert reports false for a sector met before, and such a directory is not entered a
            // second time.
            if (seen_.insert(st->lsn).second) subdirs.push_back({full, st->lsn, st->size});
        } else {
            // full starts with a slash, which is cut off to give the key form that find expects.
            files_[full.substr(1)] = Entry{st->lsn, st->size};
        }
    }
    iso9660_filelist_free(list);
    for (const Dir& d : subdirs) {
        // The library can list this directory only after its sectors are in the view, so the copy
        // has to precede the recursive call. The first directory that fails stops the whole walk
        // through error.
        if (!copySectors(d.lsn, d.size)) {
            error = "cannot read the directory " + d.path + " at sector " + std::to_string(d.lsn);
            return;
        }
        walk(iso, d.path, depth + 1, rockRidge, error);
        if (!error.empty()) return;
    }
}

// The exact name wins; the folded one serves media with plain names, where "Read Me.txt" may be
// stored as "READ_ME.TXT". The pointer leads into files_ and is valid while the tree exists and
// read is not called again.
const SessionTree::Entry* SessionTree::find(const std::string& path) const {
    auto it = files_.find(path);
    if (it != files_.end()) return &it->second;
    auto f = folded_.find(foldedPath(path));
    if (f != folded_.end()) return &files_.at(f->second);
    return nullptr;
}

struct SourceFile {
    std::string relative;
    std::string full;
    long long size;
};

// Lists the regular files below dir, with paths relative to the top. stat follows symbolic links,
// so linked files count as files and linked directories are entered; other kinds, such as a FIFO,
// are left out.
void collect(const std::string& dir, const std::string& relative, int depth,
             std::set<std::pair<dev_t, ino_t>>& seen, std::vector<SourceFile>& files) {
    if (depth > kMaxDepth) return;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no fixed order; sorting makes the order of checks and messages
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string full = dir + "/" + n, rel = relative.empty() ? n : relative + "/" + n;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) continue;  // a dangling link is not written either
        if (S_ISDIR(st.st_mode)) {
            // Device and inode identify a directory whatever path leads to it, which ends loops
            // made by symbolic links.
            if (seen.insert({st.st_dev, st.st_ino}).second)
                collect(full, rel, depth + 1, seen, files);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back({rel, full, st.st_size});
        }
    }
}

int verifyDirectory(const std::string& dir, const Medium& medium) {
    std::vector<SourceFile> files;
    std::set<std::pair<dev_t, ino_t>> seen;
    collect(dir, "", 0, seen, files);
    // The tree is read before Progress is created, so an unreadable file system is reported
    // without a progress count.
    long long total = 0;
    for (const SourceFile& f : files) total += f.size;
    SessionTree tree(medium);
    std::string problem;
    if (!tree.read(problem)) {
        line("error: %s: %s", medium.name.c_str(), problem.c_str());
        line("verify failed: the medium cannot be read");
        return 1;
    }
    Progress progress(total);
    try {
        // Each way through this loop accounts for f.size bytes, either by advance here or inside
        // compare, so the count ends at the total. Cancelled is not caught here but passes on to
        // run.
        for (const SourceFile& f : files) {
            const SessionTree::Entry* e = tree.find(f.relative);
            if (!e) {
                progress.error("%s is not on the medium", f.relative.c_str());
                progress.advance(f.size, medium);
                continue;
            }
            // Sizes are compared first, so compare may use one length for both sides and a longer
            // file on the medium is not taken for a match. Two empty files match without a read.
            if (e->size != f.size) {
                progress.error("%s has %lld bytes on the medium instead of %lld",
                               f.relative.c_str(), e->size, f.size);
                progress.advance(f.size, medium);
                continue;
            }
            int fd = openRegular(f.full);
            if (fd < 0) {
                progress.error("%s: %s", f.relative.c_str(), openError(errno));
                progress.advance(f.size, medium);
                continue;
            }
            compare(fd, 0, medium, e->lsn * kSector, f.size, f.relative, true, progress);
            close(fd);
        }
    } catch (const TooManyErrors&) {
    }
    if (progress.errors()) {
        line("verify failed: %d error%s", progress.errors(), progress.errors() == 1 ? "" : "s");
        return 1;
    }
    // Rounded up, so a single byte is shown as 1 MB; the total printed at the start is rounded
    // down.
    line("verify OK: %zu files, %lld MB compared", files.size(), (total + kMB - 1) / kMB);
    return 0;
}

// A receipt line ("<hex>  <name>", or "\" first with the name escaped as sha256sum
// escapes it): the digest, the name on the medium and the name as written in the line.
bool receiptLine(const std::string& text, std::string& hex, std::string& name, std::string& shown) {
    bool escaped = !text.empty() && text[0] == '\\';
    size_t start = escaped ? 1 : 0;
    // 64 digits, two spaces and at least one character of name make 67. Other lines, such as a
    // comment, are refused and so skipped by the caller.
    if (text.size() < start + 67 || text.compare(start + 64, 2, "  ") != 0) return false;
    hex = text.substr(start, 64);
    for (char c : hex)
        if (!isxdigit((unsigned char)c)) return false;
    shown = text.substr(start + 66);
    name.clear();
    // In an escaped line, a backslash followed by n gives a line end and a doubled backslash gives
    // one; a lone backslash at the end adds nothing. shown keeps the escaped form, so a name with
    // a line end still prints on one line.
    for (size_t i = 0; i < shown.size(); ++i) {
        if (!escaped || shown[i] != '\\') {
            name += shown[i];
        } else if (++i < shown.size()) {
            name += shown[i] == 'n' ? '\n' : shown[i];
        }
    }
    return true;
}

// Each file line of a receipt's text: its digest in lower case, its name as
// the disc holds it and as it is shown.
template <class Each>
void forEachReceiptLine(const std::string& text, Each each) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // The last line may lack its line end; end then is the text's length, and start moves past
        // it and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string hex, name, shown;
        if (receiptLine(text.substr(start, end - start), hex, name, shown)) {
            // hexOf writes lower case, and digests are compared as plain text.
            for (char& c : hex) c = (char)std::tolower((unsigned char)c);
            each(hex, name, shown);
        }
        start = end + 1;
    }
}

// Finishes the digest, after which the context must be initialised again before more data is
// added. SHA-256 gives 32 bytes and so 64 digits.
std::string hexOf(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned int i = 0; i < length; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

struct Digest {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(context); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    // The digest so far, the context left as it is.
    std::string peek() const {
        // Finishing a digest ends it, so a copy is finished instead and the original can take
        // further sectors.
        Digest copy;
        EVP_MD_CTX_copy_ex(copy.context, context);
        return hexOf(copy.context);
    }
};

void summary(const char* what, size_t count, int ok, int differ, int missing, int unreadable) {
    line("check %s: %zu %s, %d OK, %d differ, %d missing, %d unreadable",
         ok == (int)count ? "OK" : "failed", count, what, ok, differ, missing, unreadable);
}

// The number of a raw track rip's name ("track07.cdda"); 0 for any other name.
int trackNumber(const std::string& name) {
    // The length and digit tests add to sscanf, whose %2u would also take a space or a sign:
    // "track+7.cdda" is refused. "track07.cdda" gives 7, and "track00.cdda" gives 0 like a name
    // that does not fit.
    unsigned number = 0;
    char end = 0;
    if (name.size() != 12 || sscanf(name.c_str(), "track%2u.cdd%c", &number, &end) != 2 ||
        end != 'a' || !isdigit((unsigned char)name[5]) || !isdigit((unsigned char)name[6]))
        return 0;
    return (int)number;
}

// One sector of CD audio: 588 stereo samples of four bytes. It differs from kSector, so audio
// offsets must not be computed with that.
constexpr long long kAudioSector = 2352;
constexpr char kImageLine[] = "# image SHA-256: ";  // the comment line of the image's digest
constexpr long long kAudioBlock = 25;               // sectors read at once

// Every track a receipt names, read back as CD-DA samples and hashed. The table of
// contents counts the pause before the next track to a track, so the samples as
// written are the track's sectors up to some point after which all are silent.
int checkAudio(const std::string& text, const Medium& medium, Drives& drives) {
    struct Wanted {
        std::string hex, shown;
        const DiscTrack* track;
    };
    std::vector<Wanted> tracks;
    long long total = 0;
    forEachReceiptLine(
        text, [&](const std::string& hex, const std::string& name, const std::string& shown) {
            // A name that is no track, a number beyond the table of contents and a data track all
            // give a null track, reported as missing and left out of the total.
            int number = trackNumber(name);
            const DiscTrack* track =
                number > 0 && number <= (int)medium.tracks.size() && medium.tracks[number - 1].audio
                    ? &medium.tracks[number - 1]
                    : nullptr;
            tracks.push_back({hex, shown, track});
            if (track) total += track->sectors * kAudioSector;
        });
    Progress progress(total);
    int ok = 0, differ = 0, missing = 0, unreadable = 0;
    std::vector<char> buffer(kAudioBlock * kAudioSector);
    for (const Wanted& t : tracks) {
        if (!t.track) {
            line("missing: %s", t.shown.c_str());
            missing++;
            continue;
        }
        Digest digest;
        bool matched = false, silentBefore = false;
        long long bad = -1;
        for (long long done = 0; done < t.track->sectors && bad < 0;) {
            long long want = std::min(kAudioBlock, t.track->sectors - done);
            if (drives.readAudio(medium, t.track->start + done, want, buffer.data()) != 0) {
                // The read fails as a block, so the sector named is the first of up to 25, not
                // necessarily the faulty one.
                bad = t.track->start + done;
                break;
            }
            if (medium.corrupt) {
                buffer[0] = (char)~buffer[0];
                medium.corrupt = false;
            }
            for (long long i = 0; i < want; i++) {
                const char* sector = buffer.data() + i * kAudioSector;
                bool silent =
                    std::all_of(sector, sector + kAudioSector, [](char c) { return c == 0; });
                // Tests the samples before the first sector of a silent run. If 150 sectors were
                // written and 150 of pause follow, the digest matches here at sector 150 and stays
                // matched to the end.
                if (silent && !silentBefore && digest.peek() == t.hex) matched = true;
                // Sound after a match means that the digest covered just a part of the track, so
                // the match is withdrawn.
                if (!silent) matched = false;
                EVP_DigestUpdate(digest.context, sector, (size_t)kAudioSector);
                // The written samples may themselves end in silence, so the digest is tested again
                // after each silent sector: two silent sectors at the end of a rip match after the
                // second one.
                if (silent && digest.peek() == t.hex) matched = true;
                silentBefore = silent;
            }
            done += want;
            progress.advance(want * kAudioSector, medium);
        }
        // A track that ends in sound had no silent sector after its last samples, so the full
        // digest is tested here.
        if (!silentBefore && bad < 0 && digest.peek() == t.hex) matched = true;
        if (bad >= 0) {
            line("unreadable sector %lld: %s", bad, t.shown.c_str());
            unreadable++;
        } else if (!matched) {
            line("differs: %s", t.shown.c_str());
            differ++;
        } else {
            line("OK: %s", t.shown.c_str());
            ok++;
        }
    }
    summary("tracks", tracks.size(), ok, differ, missing, unreadable);
    return ok == (int)tracks.size() ? 0 : 1;
}

// Every file a receipt names, read through the medium's file system and hashed: one
// line per file (OK, differs, missing, unreadable sector), then the summary. An
// audio disc's tracks are read as samples.
int checkReceipt(const std::string& receipt, const Medium& medium, Drives& drives) {
    int fd = openRegular(receipt);
    if (fd < 0) {
        line("error: %s: %s", receipt.c_str(), openError(errno));
        return 1;
    }
    std::string text;
    char block[65536];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, (size_t)n);
    close(fd);
    // A data disc's receipt names its image; one of an audio CD names none (a data
    // session written after audio tracks is checked through its file system).
    bool dataReceipt = text.rfind(kImageLine, 0) == 0 ||
                       text.find(std::string("\n") + kImageLine) != std::string::npos;
    if (!dataReceipt && std::any_of(medium.tracks.begin(), medium.tracks.end(),
                                    [](const DiscTrack& t) { return t.audio; }))
        return checkAudio(text, medium, drives);
    SessionTree tree(medium);
    std::string problem;
    if (!tree.read(problem)) {
        line("error: %s: %s", medium.name.c_str(), problem.c_str());
        line("check failed: the medium cannot be read");
        return 1;
    }
    struct Wanted {
        std::string hex, shown;
        const SessionTree::Entry* entry;
    };
    // The entries are pointers into tree, which therefore has to outlive this list.
    std::vector<Wanted> files;
    long long total = 0;
    forEachReceiptLine(
        text, [&](const std::string& hex, const std::string& name, const std::string& shown) {
            const SessionTree::Entry* e = tree.find(name);
            files.push_back({hex, shown, e});
            if (e) total += e->size;
        });
    Progress progress(total);
    int ok = 0, differ = 0, missing = 0, unreadable = 0;
    std::vector<char> buffer(kMB);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    try {
        for (const Wanted& f : files) {
            if (!f.entry) {
                line("missing: %s", f.shown.c_str());
                missing++;
                continue;
            }
            // One context serves all files; this starts it afresh after hexOf finished it for the
            // file before.
            EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
            long long bad = -1;
            for (long long done = 0; done < f.entry->size;) {
                long long want =
                    std::min<long long>((long long)buffer.size(), f.entry->size - done);
                long long offset = f.entry->lsn * kSector + done, got;
                if (readAt(medium, buffer.data(), want, offset, got) || got < want) {
                    // got counts the bytes delivered before the failure: for a file at sector 500,
                    // with 1 MB done and 4096 bytes got, the sector is 500 + 512 + 2 = 1014.
                    bad = (offset + got) / kSector;
                    break;
                }
                if (medium.corrupt && got > 0) {
                    buffer[0] = (char)~buffer[0];
                    medium.corrupt = false;
                }
                EVP_DigestUpdate(context, buffer.data(), (size_t)got);
                done += got;
                progress.advance(got, medium);
            }
            // Called for an unreadable file too, where the result is ignored because bad is tested
            // first.
            std::string hex = hexOf(context);
            if (bad >= 0) {
                line("unreadable sector %lld: %s", bad, f.shown.c_str());
                unreadable++;
            } else if (f.hex != hex) {
                line("differs: %s", f.shown.c_str());
                differ++;
            } else {
                line("OK: %s", f.shown.c_str());
                ok++;
            }
        }
    } catch (...) {
        // Progress::advance throws Cancelled from within the loop. The context has no owner to
        // free it, so it is freed here, and the bare throw keeps the type that run catches.
        EVP_MD_CTX_free(context);
        throw;
    }
    EVP_MD_CTX_free(context);
    summary("files", files.size(), ok, differ, missing, unreadable);
    return ok == (int)files.size() ? 0 : 1;
}

int verifyBytes(int source, long long sourceOffset, long long length, const std::string& what,
                const Medium& medium, long long mediumOffset) {
    // Serves both images and source drives. wholeItem is false, so the comparison goes on after a
    // difference and lists bad sectors until the error limit.
    Progress progress(length);
    try {
        compare(source, sourceOffset, medium, mediumOffset, length, what, false, progress);
    } catch (const TooManyErrors&) {
    }
    if (progress.errors()) {
        line("verify failed: %d error%s", progress.errors(), progress.errors() == 1 ? "" : "s");
        return 1;
    }
    line("verify OK: %lld MB compared", (length + kMB - 1) / kMB);
    return 0;
}

int usage() {
    fprintf(stderr,
            "usage: ORVverify [maxSpeed=N] SOURCE DEVICE\n"
            "       ORVverify -readISOHeader SECTOR DEVICE\n"
            "       ORVverify -checkReceipt RECEIPT DEVICE\n"
            "SOURCE is a data directory, an ISO image or the device of a source drive.\n");
    return kUsage;
}

// Takes digits only: no sign, no space, not an empty text. The upper limit is tested after each
// digit, so a very long number is refused before value can overflow; the lower one has to wait for
// the last digit.
bool parseNumber(const char* text, long long low, long long high, long long& value) {
    if (!*text) return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > high) return false;
    }
    return value >= low;
}

// Returns 0 when the medium is open; otherwise the message has been printed and the caller returns
// the result as its exit status.
int openOrReport(Drives& drives, const std::string& path, Medium& m) {
    std::string error;
    switch (drives.open(path, m, error)) {
        case Opened::Ok:
            return 0;
        case Opened::NoMedium:
            // Not an "error:" line: the server treats a missing medium as a cancelled check.
            line("%s: No medium found", path.c_str());
            return 1;
        case Opened::Failed:
            break;
    }
    line("error: %s: %s", path.c_str(), error.c_str());
    return 1;
}

// sector is the start of a session, whose primary descriptor lies 16 sectors later: 0 reads sector
// 16.
int readISOHeader(Drives& drives, long long sector, const std::string& device) {
    Medium m;
    if (int r = openOrReport(drives, device, m)) return r;
    std::string error;
    if (!drives.settle(error)) {
        line("error: %s", error.c_str());
        return 1;
    }
    iso9660_pvd_t pvd;
    long long got;
    if (readAt(m, &pvd, sizeof pvd, (sector + 16) * kSector, got) || got < (long long)sizeof pvd ||
        volumeBytes(pvd) < 0) {
        line("error: no ISO 9660 primary volume descriptor at sector %lld", sector + 16);
        return 1;
    }
    // The library returns allocated text, or null, which is printed as empty and may be passed to
    // free.
    char* preparer = iso9660_get_preparer_id(&pvd);
    line("preparer ID = %s", preparer ? preparer : "");
    free(preparer);
    return 0;
}

}  // namespace

// Reads audio from a plain file or device in which sectors of 2352 bytes follow one another. A
// short read becomes EIO, so a caller that gets 0 has a full buffer.
int Drives::readAudio(const Medium& medium, long long lba, long long sectors, char* buffer) {
    long long got;
    int e = readAt(medium, buffer, sectors * kAudioSector, lba * kAudioSector, got);
    return e ? e : got < sectors * kAudioSector ? EIO : 0;
}

// A Medium owns its descriptor, so the early returns in run and readISOHeader need no close for
// the drives.
Medium::~Medium() {
    if (fd >= 0) close(fd);
}

// The process id in the name ties the file to this process; run removes the file after a cancel.
std::string cancelFilePath() {
    return "/tmp/ORVcancel-" + std::to_string(getpid());
}

int run(int argc, char** argv, Drives& drives) {
    // No SA_RESTART is set, so SIGTERM may interrupt a system call; readAt repeats its read and
    // the cancel takes effect at the next advance.
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    if (argc >= 2 && !strcmp(argv[1], "-readISOHeader")) {
        long long sector;
        if (argc != 4 || !parseNumber(argv[2], 0, 0x7fffffff, sector)) return usage();
        return readISOHeader(drives, sector, argv[3]);
    }
    if (argc >= 2 && !strcmp(argv[1], "-checkReceipt")) {
        if (argc != 4) return usage();
        Medium medium;
        // The order matters: the drive is opened first, settle gives up the root rights, and
        // checkReceipt opens the receipt path after that, with the caller's own rights.
        if (int r = openOrReport(drives, argv[3], medium)) return r;
        std::string error;
        if (!drives.settle(error)) {
            line("error: %s", error.c_str());
            return 1;
        }
        try {
            return checkReceipt(argv[2], medium, drives);
        } catch (const Cancelled&) {
            unlink(cancelFilePath().c_str());
            line("check cancelled");
            return 3;
        }
    }
    int first = 1;
    long long speed = 0;
    if (argc >= 2 && !strncmp(argv[1], "maxSpeed=", 9)) {
        if (!parseNumber(argv[1] + 9, 1, 1000, speed)) return usage();
        first = 2;
    }
    if (argc - first != 2) return usage();
    std::string source = argv[first], device = argv[first + 1];

    // Both drives have to be opened before settle, since the rights to open them may be gone
    // afterwards. A source that is no drive is left until later and is opened with the caller's
    // rights.
    Medium medium, master;
    if (int r = openOrReport(drives, device, medium)) return r;
    bool copy = drives.isDrive(source);
    if (copy)
        if (int r = openOrReport(drives, source, master)) return r;
    std::string error;
    if (!drives.settle(error)) {
        line("error: %s", error.c_str());
        return 1;
    }
    if (speed > 0) drives.setSpeed(medium, (int)speed);

    int result;
    try {
        if (copy) {
            iso9660_pvd_t pvd;
            long long got;
            // The length to compare comes from the source's volume descriptor, not from the
            // device, which may hold more than the file system. It stays -1 when the descriptor
            // cannot be read in full.
            long long bytes = -1;
            if (!readAt(master, &pvd, sizeof pvd, 16 * kSector, got) &&
                got == (long long)sizeof pvd)
                bytes = volumeBytes(pvd);
            if (bytes < 0) {
                line("error: %s holds no ISO 9660 file system", source.c_str());
                return 1;
            }
            result = verifyBytes(master.fd, 0, bytes, source, medium, 0);
        } else {
            struct stat st;
            if (stat(source.c_str(), &st) != 0) {
                line("error: %s: %s", source.c_str(), strerror(errno));
                return 1;
            }
            if (S_ISDIR(st.st_mode)) {
                result = verifyDirectory(source, medium);
            } else {
                int fd = openRegular(source);
                if (fd < 0) {
                    line("error: %s: %s", source.c_str(), openError(errno));
                    return 1;
                }
                // The size is taken from the opened file, as the path may name another file since
                // the stat above.
                fstat(fd, &st);
                result =
                    verifyBytes(fd, 0, st.st_size, source, medium, medium.sessionStart * kSector);
                close(fd);
            }
        }
    } catch (const Cancelled&) {
        unlink(cancelFilePath().c_str());
        line("verify cancelled");
        return 3;
    }
    return result;
}

}  // namespace verify
