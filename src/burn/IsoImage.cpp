// ISO 9660 images of a session: the mkisofs option list, the image file (or
// its size) before a write, and the image streamed to the client.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Lock.h"
#include "base/Product.h"
#include "burn/DVDplusRW.h"
#include "burn/ToolArguments.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "process/Process.h"
#include "process/ToolText.h"
#include "spool/Session.h"

namespace {

constexpr int kLineTimeoutSeconds = 120;
constexpr int kSectorSize = 2048;
constexpr int kMaxLabel = 128;  // preparer and publisher texts
constexpr const char* kSyslinuxLoader = "/usr/lib/syslinux/isolinux.bin";
// An isolinux.bin is some 40 KB; a larger source is not copied.
constexpr off_t kMaxLoaderBytes = 16 << 20;
// The header of a putDummy file, at the start of its first sector.
constexpr char kPlaceholderMark[] = "///... ";
constexpr int kPlaceholderMarkLength = sizeof kPlaceholderMark - 1;

// Guards the store-back of the volume ID: the writers of a parallel job build
// their option lists at the same time.
Mutex volumeIDLock;

String cut(const String& text, int length) {
    return text.length() > length ? text.substring(0, length) : text;
}

String localTimeText(time_t when, const char* format) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return String(text);
}

bool isSymbolicLink(const String& path) {
    struct stat status;
    return ::lstat(path.cString(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A directory of the image tree itself: every component below root is a real
// directory, none a symbolic link to somewhere else.
bool isTreeDirectory(const String& root, const char* relative) {
    String path(root);
    const char* p = relative;
    while (*p) {
        const char* slash = std::strchr(p, '/');
        int length = slash ? (int)(slash - p) : (int)std::strlen(p);
        path.append('/').append(std::string_view(p, (size_t)length));
        struct stat status;
        if (::lstat(path.cString(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
        p += length;
        if (*p == '/') p++;
    }
    return true;
}

// Repeats a read or write step from offset 0 until total bytes have moved,
// the end or an error; the bytes moved.
template <class Step>
size_t allBytes(size_t total, Step step) {
    size_t done = 0;
    while (done < total) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    return done;
}

// The whole content of a regular file (a link is followed), at most
// kMaxLoaderBytes; nothing when it cannot be read. size is the file's size.
std::optional<std::string> readLoader(const char* path, off_t& size) {
    size = -1;
    // Non-blocking: a link to a FIFO must not hang the job.
    int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat status;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        size = status.st_size;
        if (size <= kMaxLoaderBytes) {
            std::string bytes((size_t)size, '\0');
            bytes.resize(allBytes(bytes.size(), [&](size_t done) {
                return ::read(descriptor, bytes.data() + done, bytes.size() - done);
            }));
            content = std::move(bytes);
        }
    }
    ::close(descriptor);
    return content;
}

// Bytes written of a new regular file at path; a file already there is left alone.
long writeNewFile(const String& path, const std::string& bytes) {
    int descriptor =
        ::open(path.cString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) return 0;
    size_t done = allBytes(bytes.size(), [&](size_t offset) {
        return ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
    });
    ::close(descriptor);
    return (long)done;
}

// Mode 0644 for a regular file at path (never through a link); false when
// there is none.
bool makeReadable(const String& path) {
    int descriptor = ::open(path.cString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status;
    bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (regular) (void)::fchmod(descriptor, 0644);
    ::close(descriptor);
    return regular;
}

// An isolinux tree of the session made ready to boot: its prefix ("" or
// "boot/"), nothing when there is none. mkisofs writes the boot information
// table into isolinux.bin, so a link there is replaced by a copy of its own,
// and a tree reached through a link is left alone.
std::optional<String> prepareIsolinux(const String& root) {
    const char* prefix = "";
    String candidate = joinPath(root, "isolinux");
    if (!pathExists(candidate)) {
        prefix = "boot/";
        candidate = joinPath(root, "boot/isolinux");
    }
    String config = joinPath(candidate, "isolinux.cfg");
    if (!isDirectory(candidate) || !pathExists(config)) return std::nullopt;
    serverLog.log(5, TMP.append("boot: ").append(config).append(" found"));
    if (!isTreeDirectory(root, *prefix ? "boot/isolinux" : "isolinux")) {
        serverLog.log(5, TMP.append("boot: ").append(candidate).append(" is a link"));
        return std::nullopt;
    }

    String loader = joinPath(candidate, "isolinux.bin");
    bool link = isSymbolicLink(loader);
    if (link || !pathExists(loader)) {
        off_t size;
        std::optional<std::string> bytes =
            readLoader(link ? loader.cString() : kSyslinuxLoader, size);
        if (bytes) {
            if (link) ::unlink(loader.cString());  // the link itself, not its target
            long written = writeNewFile(loader, *bytes);
            serverLog.log(5, TMP.append("boot: ")
                                 .append(loader)
                                 .append(' ')
                                 .append(written)
                                 .append(" of ")
                                 .append((long long)size)
                                 .append(" bytes"));
        }
    }
    if (!makeReadable(loader) || ::access(loader.cString(), W_OK) != 0) return std::nullopt;
    serverLog.log(5, TMP.append("boot: ").append(loader).append(" OK"));
    return String(prefix);
}

// The volume ID passed to mkisofs; the connection keeps it.
String volumeID(DVDplusRW& server) {
    Guard guard(volumeIDLock);
    String id = server.options.volumeID;
    if (id.isEmpty()) id = localTimeText(Clock::now(), "%Y-%m-%d %H:%M");
    if (server.options.HFS) id = id.replace(':', '_');
    id = Options::cutKey(id.cString());
    if (!id.equals(server.options.volumeID)) server.options.volumeID = id;
    return id;
}

// The root of the image: the session's first track, its data tree. Named
// rather than walked, since the writers of a parallel job ask at once.
String imageRoot(DVDplusRW& server) {
    server.requireSession();
    return joinPath(server.session->directory(), "track001");
}

// The writer an image is made for; none for an image sent to a connection
// without one.
WriterStatus* imageWriter(bool toStandardOutput) {
    return toStandardOutput ? findWriterStatus() : &currentWriterStatus();
}

bool onCD(const WriterStatus* entry) {
    return entry && entry->medium.mediumType.startsWith("CD-R");
}

// startMkisofs. toStandardOutput: the image goes to standard output beside
// separated standard error, never into the writer's image file, and a
// connection without a writer gets the image of a blank medium.
void launchMkisofs(DVDplusRW& server, Process& process, bool toStandardOutput) {
    MkisofsImage image = mkisofsImageOf(server, toStandardOutput);
    process.setLogFile(server.nextChildLogName().cString());
    process.addArgs(mkisofsArguments(image));
    process.logCommand();
    bool onTheFly = Config::getActiveBoolean(keys::imageOnTheFly);
    process.start(imageRoot(server).cString(),
                  toStandardOutput || (onTheFly && onCD(imageWriter(toStandardOutput))));
}

using ToolText::readsAsNumber;

// One output line of a mkisofs run that makes the image file or measures it.
void takeMkisofsLine(DVDplusRW& server, WriterStatus& entry, const char* line) {
    server.message("MKISOFS", String(line));
    int total;
    if (std::sscanf(line, "Total extents scheduled to be written = %d", &total) == 1)
        entry.medium.totalExtents = total;
    int n, consumed = 0;
    if (std::sscanf(line, "%d%n", &n, &consumed) != 1) return;
    const char* rest = line + consumed;
    if (ToolText::startsWith(rest, " extents written")) {
        entry.medium.extentsWritten = 2 * n;
        serverLog.tracef("mkisofs", "mkisofs extentsWritten = %d MB",
                         entry.medium.extentsWritten / 1024);
    }
    if (*rest == ' ') server.message("HINT", "KByte %d", 2 * n);
    double percent;
    if (*rest == '.' && readsAsNumber(line, percent)) {
        server.message("HINT", "percentDone %f", percent);
        entry.percentDone = (int)percent;
    }
}

// The text of a placeholder's first sector up to its name ("length name"),
// and the length; nothing for an ordinary sector.
std::optional<String> placeholder(const unsigned char* sector, long long& length) {
    const char* text = reinterpret_cast<const char*>(sector);
    if (std::memcmp(text, kPlaceholderMark, kPlaceholderMarkLength) != 0) return std::nullopt;
    int p = kPlaceholderMarkLength;
    length = 0;
    while (p < kSectorSize && text[p] >= '0' && text[p] <= '9') {
        if (length < (1LL << 40)) length = length * 10 + (text[p] - '0');
        p++;
    }
    if (p == kPlaceholderMarkLength || p >= kSectorSize || text[p] != ' ') return std::nullopt;
    int name = ++p;
    while (p < kSectorSize && text[p] != ' ' && text[p] != 0) p++;
    if (p == name || p + 1 >= kSectorSize || text[p] != ' ' || text[p + 1] != '*')
        return std::nullopt;
    return String(text + kPlaceholderMarkLength, p - kPlaceholderMarkLength);
}

// The raw bytes of a sector after its 701 line.
void sendSector(DVDplusRW& server, const unsigned char* sector) {
    if (server.repliesOff) return;
    Guard guard(server.sendLock);
    if (server.socket.writeData(sector, kSectorSize) != kSectorSize)
        throw Exception("Unexpected end of outStream");
}

}  // namespace

MkisofsImage mkisofsImageOf(DVDplusRW& server, bool toStandardOutput) {
    WriterStatus* entry = imageWriter(toStandardOutput);
    String root = imageRoot(server);
    MediumInfo* medium = entry ? &entry->medium : nullptr;
    bool cd = onCD(entry);
    if (cd && (medium->lastSessionStart < 0 || medium->nextWritableAddress < 0) &&
        medium->blank != 1)
        server.msinfo();

    Config& config = Config::instance();
    const Options& options = server.options;
    MkisofsImage image;
    image.extraArgs = Config::getActiveValue(keys::mkisofsArgs);
    image.bootImage = options.bootImage;
    if (!image.bootImage.isEmpty()) {
        String path(root);
        path.append('/').append(image.bootImage);
        struct stat status;
        if (::stat(path.cString(), &status) == 0) image.bootImageSize = status.st_size;
    } else {
        image.isolinuxPrefix = prepareIsolinux(root);
    }
    image.HFS = options.HFS;
    image.Joliet = options.Joliet;
    image.RockRidge = options.RockRidge;
    // Names arrive as UTF-8 when mkisofs takes them (argument decoding);
    // genisoimage refuses UTF-8 input for HFS.
    image.utf8Names = config.mkisofsWithUTF8 && !options.HFS;
    if (!Config::getActiveBoolean(keys::imageOnTheFly) && cd && !toStandardOutput)
        image.imageFile = config.drives[entry->index()].image;
    image.volumeID = volumeID(server);
    image.preparer = cut(server.preparerText(TMP.append(Product::kName)
                                                 .append(Product::kEdition)
                                                 .append(' ')
                                                 .append(Product::kVersion)),
                         kMaxLabel);
    time_t started = server.job.jobStartTime ? server.job.jobStartTime : Clock::now();
    image.publisher = cut(TMP.append(dateTimeText(started))
                              .append(", User: ")
                              .append(server.userName)
                              .append(", Org: ")
                              .append(config.organization),
                          kMaxLabel);
    if (cd && medium->nextWritableAddress > 0) {
        image.multisession = true;
        image.lastSessionStart = medium->lastSessionStart;
        image.nextWritableAddress = medium->nextWritableAddress;
        if (!options.blankTOC && !options.hideContents)
            image.multisessionDevice = config.drives[entry->index()].deviceAddress;
    }
    String defaults = withoutTrailingSlashes(Config::getActiveValue(keys::defaultFilesDir));
    if (!defaults.isEmpty() && pathExists(defaults)) image.defaultFiles = defaults;
    return image;
}

void DVDplusRW::startMkisofs(Process& process) {
    launchMkisofs(*this, process, false);
}

void DVDplusRW::run_mkisofs(bool startImage) {
    WriterStatus& entry = currentWriterStatus();
    entry.percentDone = 0;
    entry.state = WriterStatus::kCreatingImage;
    serverLog.log(2, TMP.append("Server::run_mkisofs ").append(imageRoot(*this)));

    bool onTheFly = Config::getActiveBoolean(keys::imageOnTheFly);
    earlyImage[entry.index()].reset();
    Process mkisofs(Config::getToolPath("mkisofs"));
    if (onTheFly) mkisofs.addArg("-print-size");
    startMkisofs(mkisofs);
    // Walking a tree of many files is most of mkisofs's work: the image itself
    // walks it now too and waits in its full pipe for cdrecord. Any failure
    // before it is handed over kills it.
    std::unique_ptr<Process> image;
    if (onTheFly && startImage) {
        image = std::make_unique<Process>(Config::getToolPath("mkisofs"));
        startMkisofs(*image);
    }
    try {
        while (const char* line = mkisofs.nextLine(kLineTimeoutSeconds))
            takeMkisofsLine(*this, entry, line);
    } catch (const Timeout&) {
        mkisofs.stop();
        throw Exception("mkisofs timeout");
    }
    if (!mkisofs.getResult().succeeded()) throw Exception("can't make CD-image");
    earlyImage[entry.index()] = std::move(image);
}

void DVDplusRW::createISOImage() {
    serverLog.log(2, TMP.append("Server::createISOImage() ").append(imageRoot(*this)));
    message("HINT", "writer reserved");
    message("HINT", "CD detected");
    message("HINT", "making image");

    Process mkisofs(Config::getToolPath("mkisofs"));
    launchMkisofs(*this, mkisofs, true);
    int32_t limitMB = Config::getActiveInt(keys::transferLimitMB);
    long long limitKB = (long long)limitMB * 1024;

    unsigned char sector[kSectorSize];
    int filled = 0;
    int32_t sectors = 0;
    long long skipping = 0;  // sectors of a placeholder still to pass over
    bool errorOpen = true;
    for (;;) {
        pollfd wanted[2] = {{mkisofs.outputDescriptor(), POLLIN, 0},
                            {errorOpen ? mkisofs.errorDescriptor() : -1, POLLIN, 0}};
        int ready = ::poll(wanted, 2, Clock::scaledMillis(kLineTimeoutSeconds * 1000LL));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Exception("poll failed");
        }
        if (ready == 0) {
            mkisofs.stop();
            throw Exception("mkisofs timeout");
        }
        if (wanted[0].revents) {
            ssize_t n = mkisofs.readOutput(sector + filled, (size_t)(kSectorSize - filled));
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) mkisofs.stop();  // no image without its output
            if (n <= 0) break;
            filled += (int)n;
        }
        if (filled == kSectorSize) {
            filled = 0;
            long long length = 0;
            std::optional<String> dummy;
            if (skipping > 0) {
                skipping--;
            } else if ((dummy = placeholder(sector, length))) {
                numbered(702, *dummy, 5);
                skipping = length > 0 ? (length - 1) / kSectorSize : 0;
            } else {
                if (limitKB <= 0)
                    throw Exception(TMP.append("The transfer of image files is currently")
                                        .append(" limited by the owner of the server to ")
                                        .append(limitMB)
                                        .append(" MB!"));
                limitKB -= 2;
                numbered(701, TMP.append("sector ").append(sectors + 1), 10);
                sendSector(*this, sector);
            }
            sectors++;
        }
        if (errorOpen && wanted[1].revents) {
            do {
                const char* line = mkisofs.nextLine(0);
                if (!line) {
                    errorOpen = false;
                    break;
                }
                message("MKISOFS", String(line));
                double percent;
                if (readsAsNumber(line, percent)) message("HINT", "percentDone %f", percent);
            } while (mkisofs.lineWaiting());
        }
    }
    serverLog.log(3, TMP.append("sectors = ").append(sectors));
    // Standard output ends when mkisofs does; a failed run is no image.
    if (!mkisofs.getResult().succeeded()) throw Exception("can't make CD-image");
    serverLog.log(3, "image complete");
    ok("cdrecord success");
}
