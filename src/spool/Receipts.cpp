/*
 * Makes the checksum receipts of written discs and reads them back. A receipt comes about in
 * steps: reserve creates an empty file under a new id, fileLines walks the track and the default
 * files for their checksum lines, and fill writes the text into the reserved file. The way back
 * starts from an id: read loads the text and accountOf finds the owner in its leading comment
 * lines.
 */
#include "spool/Receipts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/Exception.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "spool/FileHashes.h"
#include "spool/Session.h"

namespace receipts {

namespace {

constexpr int kMaxIdLength = 48;
constexpr int kMaxSuffix = 1000;
constexpr int kMaxDepth = 64;

struct Walk {
    const Session* session;  // none: every file is read
    std::string sessionPrefix;   // root relative to the session directory
    std::set<std::string> seen;  // names on the disc already listed
    std::set<std::pair<dev_t, ino_t>> open;  // directories being walked: a link back ends there
    std::vector<std::string> lines;
};

void walk(Walk& state, const std::string& path, const std::string& name, int depth) {
    struct stat status;
    if (depth > kMaxDepth || ::stat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
        if (!state.open.insert(key).second) return;
        Directory directory(::opendir(path.c_str()));
        if (!directory) {
            state.open.erase(key);
            return;
        }
        std::vector<std::string> entries;
        while (struct dirent* entry = ::readdir(directory.get()))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.emplace_back(entry->d_name);
        // Closed before the recursion, so a deep tree holds no chain of open descriptors; sorting
        // replaces readdir's arbitrary order with a repeatable one.
        directory.reset();
        std::sort(entries.begin(), entries.end());
        for (const std::string& entry : entries)
            walk(state, path + "/" + entry, name.empty() ? entry : name + "/" + entry, depth + 1);
        // Taken out on leaving, so only a link to a directory above is cut; two links side by side
        // to one directory are both listed.
        state.open.erase(key);
        return;
    }
    // Both walks of fileLines share seen, so a default file whose name root already gave is
    // dropped here, before it is read.
    if (!S_ISREG(status.st_mode) || !state.seen.insert(name).second) return;
    std::optional<std::string> hex;
    if (state.session) hex = state.session->hashes().digestOf(state.sessionPrefix + name, status);
    if (!hex) hex = sha256OfFile(path.c_str());
    if (hex) state.lines.push_back(checksumLine(*hex, name));
}

}  // namespace

String directory() {
    return joinPath(Config::getActiveValue(keys::logDir), kDirectory);
}

// Neither a slash nor a dot passes, so a path built from an accepted id stays inside the receipt
// directory.
bool isId(const String& id) {
    if (id.isEmpty() || id.length() > kMaxIdLength) return false;
    for (char c : id.view())
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

String pathOf(const String& id) {
    String name(id);
    name.append(kSuffix);
    return joinPath(directory(), name.cString());
}

String reserve(const String& stem) {
    String folder = directory();
    ::mkdir(folder.cString(), 0750);
    // O_EXCL makes the creation itself the test, so two jobs cannot get one id. Stem 12-5 is tried
    // as 12-5, then 12-5-2, up to 12-5-1000; errors other than EEXIST end the search at once.
    for (int n = 1; n <= kMaxSuffix; n++) {
        String id(stem);
        if (n > 1) id.append('-').append(n);
        String path = pathOf(id);
        int fd = ::open(path.cString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) throw Exception(TMP.append("cannot write the receipt ").append(path));
        ::close(fd);
        return id;
    }
    throw Exception("cannot write the receipt: too many of one second");
}

void fill(const String& id, const std::string& text) {
    String path = pathOf(id);
    int fd = ::open(path.cString(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size != 0) {
        if (fd >= 0) ::close(fd);
        throw Exception(TMP.append("cannot write the receipt ").append(path));
    }
    bool written = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (::close(fd) != 0) written = false;
    // A short write or a failed close counts as failure, and the file is removed so that no
    // partial receipt stays behind; its id is then free again.
    if (!written) {
        ::unlink(path.cString());
        throw Exception(TMP.append("cannot write the receipt ").append(path));
    }
}

std::optional<std::string> read(const String& id) {
    if (!isId(id)) return std::nullopt;
    return readWholeFile(pathOf(id).cString());
}

std::optional<std::string> accountOf(const std::string& text) {
    size_t length = std::strlen(kAccountLine);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text[start] != '#') break;  // the comments come first
        if (text.compare(start, length, kAccountLine) == 0)
            return text.substr(start + length, end - start - length);
        start = end + 1;
    }
    return std::nullopt;
}

std::string oneLine(std::string_view text) {
    std::string line(text);
    // A line break in a value would begin a line of its own, which accountOf could take for the
    // account. The unsigned comparison leaves bytes above 127 as they are, so UTF-8 text survives.
    for (char& c : line)
        if ((unsigned char)c < ' ' || c == 127) c = '_';
    return line;
}

std::vector<std::string> fileLines(const Session& session, const String& root,
                                   const String& defaults) {
    Walk state;
    state.session = &session;
    std::string prefix(root.view());
    std::string directory(session.directory().view());
    // With session directory /s/7 and root /s/7/track001, substr(5) gives track001. Only lengths
    // are compared, so root has to be the directory or lie below it.
    state.sessionPrefix = prefix.size() > directory.size() ? prefix.substr(directory.size() + 1) + "/" : "";
    walk(state, prefix, "", 0);
    if (!defaults.isEmpty()) {
        state.session = nullptr;
        walk(state, std::string(defaults.view()), "", 0);
    }
    return state.lines;
}

}  // namespace receipts

void ReceiptsMade::add(const String& id) {
    Guard guard(lock_);
    ids_.push_back(id);
}

bool ReceiptsMade::contains(const String& id) const {
    Guard guard(lock_);
    return std::find_if(ids_.begin(), ids_.end(), [&](const String& made) { return made.equals(id); }) !=
           ids_.end();
}
