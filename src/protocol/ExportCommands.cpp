// Commands on the export directory: listing, sizes, links into the session
// and the MD5 report.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "process/AudioToWAV.h"
#include "process/Descriptor.h"
#include "protocol/Server.h"

namespace {

// Entry names other than "." and "..", in directory order.
std::vector<String> entriesOf(DIR* directory) {
    std::vector<String> names;
    // readdir returns null both at the end and on an error, so a read that fails midway gives a
    // shorter list and no exception.
    while (struct dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    return names;
}

// Puts one slash between the parts without looking at either, for real paths and for the names
// reportMD5 shows. A path that already ends in a slash would get a second one.
String child(const String& path, const String& name) {
    String joined(path);
    joined.append('/').append(name);
    return joined;
}

// Rounds up to whole KB: 0 bytes give 0, 1 and 1024 give 1, 1025 give 2.
int64_t kibibytes(int64_t bytes) {
    return (bytes + 1023) / 1024;
}

// One suffix in its two accepted spellings, the tag shown to the client and the reader for its
// length. Mixed case does not match: "a.mp3" and "a.MP3" are audio files, "a.Mp3" is not.
struct AudioKind {
    const char* lower;
    const char* upper;
    const char* tag;
    int (*playSeconds)(const char* path);
};
const AudioKind kAudioKinds[] = {
    {".mp3", ".MP3", "MP3", [](const char* p) { return AudioToWAV::readMP3Info(p).playSeconds(); }},
    {".ogg", ".OGG", "OGG", [](const char* p) { return AudioToWAV::readOggInfo(p).playSeconds(); }},
    {".wav", ".WAV", "WAV", [](const char* p) { return AudioToWAV::readWAVInfo(p).playSeconds(); }},
};

// Whole seconds of an audio file; 0 when its header cannot be read, so that one
// damaged file does not spoil the listing.
int playingTime(const AudioKind& kind, const String& path) {
    try {
        return kind.playSeconds(path.cString());
    } catch (const Exception&) {
        return 0;
    }
}

String exportPath(const String& name) {
    return joinPath(Config::getActiveValue(keys::exportDir), name.cString());
}

}  // namespace

void Server::list(const String& directory) {
    String path = exportPath(directory);
    Directory opened(opendir(path.cString()));
    if (!opened) throw Exception("not a directory");
    for (const String& entry : entriesOf(opened.get())) {
        String full = child(path, entry);
        struct stat status;
        // An entry that stat cannot follow, such as a dangling link, is still listed, as a file of
        // size 0. status is unset in that case, so both uses below test known first.
        bool known = stat(full.cString(), &status) == 0;
        String line(known && S_ISDIR(status.st_mode) ? "d " : "f ");
        line.append((long long)(known ? status.st_size : 0))
            .append(' ')
            .append(encodeName(entry.cString()));
        for (const AudioKind& audio : kAudioKinds) {
            if (entry.endsWith(audio.lower) || entry.endsWith(audio.upper)) {
                line.append(' ').append(audio.tag).append(' ').append(playingTime(audio, full));
                break;
            }
        }
        message("HINT", line);
    }
    ok("list done");
}

void Server::statPath(const String& name) {
    String path = exportPath(name);
    struct stat status;
    if (stat(path.cString(), &status) != 0) throw Exception("does not exist");
    String line(S_ISDIR(status.st_mode) ? "d " : "f ");
    line.append((long long)status.st_size);
    if (S_ISDIR(status.st_mode)) {
        // treeSize only adds to count, so it has to start at 0.
        int32_t count = 0;
        int64_t kib = treeSize(path, count, 0);
        // No space stands between the two numbers. The added 1000000000 keeps the size at ten
        // digits while it is below 9000000000 KB, so the count is what precedes the last ten: 3
        // files with 20 KB give "31000000020".
        line.append(" treeSizeKB ").append(count).append((long long)(kib + 1000000000));
    }
    message("HINT", line);
    ok(String());
}

// Adds up the files below path, each rounded up by itself, so three files of one byte make 3 KB.
// The sizes of the directories themselves are left out, and whatever cannot be read adds 0. stat
// follows links, so the depth limit is also what ends a link cycle; entries at depth 10 are
// neither counted nor measured. A directory stays open while its children are walked, which means
// up to ten open at once.
int64_t Server::treeSize(const String& path, int32_t& count, int depth) {
    struct stat status;
    if (depth >= 10 || stat(path.cString(), &status) != 0) return 0;
    if (!S_ISDIR(status.st_mode)) {
        count++;
        return kibibytes(status.st_size);
    }
    Directory opened(opendir(path.cString()));
    if (!opened) return 0;
    int64_t sum = 0;
    for (const String& entry : entriesOf(opened.get()))
        sum += treeSize(child(path, entry), count, depth + 1);
    return sum;
}

// The session and both names are checked by the command table.
void Server::linkFile(const CommandLine& command) {
    const String& source = command.argument(1);
    const String& name = command.argument(2);
    String path = exportPath(source);
    if (!pathExists(path)) {
        int slash = source.lastIndexOf("/");
        // Only the part after the last slash is compared, so "tools/MD5Verify.jar" also falls back
        // to the copy in binDir.
        if (!source.substring(slash + 1).equals("MD5Verify.jar"))
            throw Exception(
                TMP.append("The file ").append(source).append(" does not exist on the server"));
        path = joinPath(Config::getActiveValue(keys::binDir), "MD5Verify.jar");
        if (!pathExists(path))
            throw Exception(
                TMP.append("The file ").append(path).append(" does not exist on the server"));
    }
    // The link comes before the report: if linkSessionFile throws, no checksum is sent. If the
    // report throws, the client gets an error although this call has returned.
    linkSessionFile(path, name);
    if (command.has(3) && command.argument(3).equalsIgnoreCase("md5")) {
        // Trailing slashes go because child() adds its own: "music//" becomes "music" and its
        // entries "music/a". A name made only of slashes becomes empty, and its entries "/a" lose
        // that slash before they are shown.
        int end = name.length();
        while (end > 0 && name.charAt(end - 1) == '/') end--;
        reportMD5(path, name.substring(0, end));
    }
    ok("file linked");
}

// Sends one 710 line for a file and calls itself for the entries of a directory. path is what is
// read, name is what the client sees, and the two grow in step. ancestors holds the directories
// between the starting point and this one.
void Server::reportMD5(const String& path, const String& name,
                       std::vector<std::pair<uint64_t, uint64_t>>* ancestors) {
    if (isDirectory(path)) {
        struct stat st;
        if (::stat(path.cString(), &st) != 0)
            throw Exception(
                TMP.append("Cannot read the directory ").append(path).append(" on the server"));
        // The outermost call brings no list and lends its own, which outlives the calls below it.
        std::vector<std::pair<uint64_t, uint64_t>> walked;
        if (!ancestors) ancestors = &walked;
        // Device and inode identify a directory whatever path or link led to it.
        std::pair<uint64_t, uint64_t> id{(uint64_t)st.st_dev, (uint64_t)st.st_ino};
        for (const auto& seen : *ancestors)
            if (seen == id) return;  // a link cycle: every file below is reported already
        Directory opened(opendir(path.cString()));
        if (!opened)
            throw Exception(
                TMP.append("Cannot read the directory ").append(path).append(" on the server"));
        // The directory is on the list only while its entries are walked. One reached through two
        // sibling links is therefore reported twice, and only a return into itself is skipped. An
        // exception misses the pop, but it ends the whole walk and the list with it.
        ancestors->push_back(id);
        for (const String& entry : entriesOf(opened.get()))
            reportMD5(child(path, entry), child(name, entry), ancestors);
        ancestors->pop_back();
        return;
    }
    Descriptor file(::open(path.cString(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen())
        throw Exception(TMP.append("Cannot read ").append(path).append(" on the server"));
    int descriptor = file.get();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1)
        throw Exception("reportMD5: no MD5 digest");
    constexpr int kBlock = 65536;
    auto block = std::make_unique<unsigned char[]>(kBlock);
    int64_t count = 0;
    for (;;) {
        ssize_t n = ::read(descriptor, block.get(), kBlock);
        // A signal arrived before any data was read; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw Exception(TMP.append("Cannot read ").append(path).append(" on the server"));
        if (n == 0) break;
        EVP_DigestUpdate(digest.get(), block.get(), (size_t)n);
        // Each read is rounded up by itself. Sixteen full blocks of 64 KB reach 1024, which sends
        // a progress line and starts again at 0, so the lines carry increments and not a total: a
        // file of 1.5 MB, read in full blocks, gives 1024 KB, then 512 KB.
        count += kibibytes(n);
        if (count >= 1024) {
            numbered(711, TMP.append((long long)count).append(" KB"), 10);
            count = 0;
        }
    }
    // The remainder is sent even when it is 0, so an empty file gets a progress line too.
    numbered(711, TMP.append((long long)count).append(" KB"), 10);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value, &length);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each call writes two digits and a terminator that the next call overwrites; the 16 bytes of
    // MD5 make 32 digits.
    for (unsigned int i = 0; i < length; i++) std::snprintf(hex + 2 * i, 3, "%02x", value[i]);
    hex[2 * length] = 0;
    String shown = name.startsWith("/") ? name.substring(1) : name;
    // Logged here because level 10 keeps the line below out of the log in sendInfo. The log has
    // the plain name, the client the encoded one.
    serverLog.log(5, TMP.append(hex).append("  ").append(shown));
    numbered(710, TMP.append(hex).append("  ").append(encodeName(shown.cString())), 10);
}
