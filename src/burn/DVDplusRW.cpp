// Writing DVD media with growisofs, formatting them with dvd+rw-format and
// probing them with dvd+rw-mediainfo.
#include "burn/DVDplusRW.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "burn/Receipt.h"
#include "burn/ToolArguments.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/ToolText.h"
#include "spool/FileHashes.h"

namespace {

constexpr int kLineTimeoutSeconds = 120;
constexpr int kLeadOutTimeoutSeconds = 300;  // closing a DVD prints nothing for minutes
constexpr int kGrowisofsCalls = 3;           // of a write the device could not be opened for

// growisofs
constexpr char kUnableToOpen64[] = ":-( unable to open64(";
constexpr char kUnableToOpen[] = "unable to open";
constexpr char kSad[] = ":-(";
constexpr char kAborting[] = "aborting...";
constexpr char kSadError[] = ":-( ";
constexpr char kWryError[] = ":-[ ";
constexpr char kFatal[] = "FATAL: ";
constexpr char kUseZ[] = "you most likely want to use -Z option";
constexpr char kReloadingTray[] = "reloading tray";
constexpr char kWritingLeadOut[] = "writing lead-out";
constexpr char kClosingSession[] = "closing session";
constexpr char kMultisession[] = " -C ";
constexpr char kMultisessionForm[] = " -C %d,%d";  // session start, next writable address
constexpr char kProgressForm[] = "%lld/%lld";      // bytes done / bytes total
constexpr char kExtentsWritten[] = " extents written";
// Directory of the empty file system a fast DVD blank writes, below the spool
// directory, which only the daemon writes.
constexpr char kBlankDirectory[] = ".scratch/blank";

// dvd+rw-format
constexpr char kFormattingForm[] = "* formatting %f";

// dvd+rw-mediainfo
constexpr char kNonDVD[] = "non-DVD media mounted";
constexpr char kMountedMedia[] = "Mounted Media:";
constexpr char kDiscStatus[] = "Disc status:";
constexpr char kTrackState[] = "Track State:";
constexpr char kBlank[] = "blank";

// The medium type by the first profile text found on the "Mounted Media:" line.
const struct {
    const char* profile;
    const char* type;
} kProfiles[] = {
    {"1Ah, DVD+RW", "DVD+RW"}, {"1Bh, DVD+R", "DVD+R"}, {"2Bh, DVD+R D", "DVD+R_DL"},
    {"DVD-RAM", "DVD-RAM"},    {"DVD-RW", "DVD-RW"},    {"DVD-R", "DVD-R"},
};

// The program growisofs runs as its mkisofs to take the image's digest on the way.
constexpr char kDigestHelper[] = "ORVmkisofs";
// What the helper is told through its own environment: the mkisofs to run and
// the file for the digest.
constexpr char kHelperMkisofs[] = "ORV_MKISOFS";
constexpr char kHelperDigestFile[] = "ORV_IMAGE_DIGEST";
// The digest files, below the spool directory, which only the daemon writes.
constexpr char kDigestDirectory[] = ".scratch/digests";

// growisofs could not open the writer: the write is tried again at once.
class DeviceNotOpened : public Exception {
  public:
    explicit DeviceNotOpened(String message) : Exception(std::move(message)) {}
};

using ToolText::startsWith;

// The next line of a tool within the time-out, null at the end of its output.
// At the time-out the tool is stopped and timeoutMessage thrown; without one
// the output counts as ended.
const char* nextLineWithin(Process& tool, int seconds, const char* timeoutMessage) {
    try {
        return tool.nextLine(seconds);
    } catch (const Timeout&) {
        tool.stop();
        if (!timeoutMessage) return nullptr;
        throw Exception(String(timeoutMessage));
    }
}

const String& deviceFile(const WriterStatus& entry) {
    return Config::instance().drives[entry.index()].rawDevice;
}

// growisofs runs the mkisofs named by MKISOFS, given to that child alone:
// jobs on other writers run growisofs at the same time.
void setMkisofsVariable(Process& growisofs) {
    growisofs.setEnvironment("MKISOFS", Config::getToolPath("mkisofs"));
}

// The SHA-256 of the image that growisofs writes from mkisofs: the helper
// stands in as its mkisofs, passes the image on and leaves the digest in a
// file of this writer's. Without the helper, or when it fails, the job goes
// on without the digest.
class SessionDigest {
  public:
    explicit SessionDigest(int writer) {
        String helper = joinPath(Config::getActiveValue(keys::binDir), kDigestHelper);
        if (::access(helper.cString(), X_OK) != 0) {
            serverLog.log(2, TMP.append("no image digest: ").append(helper).append(" is missing"));
            return;
        }
        String directory = joinPath(Config::getActiveValue(keys::spoolDir), kDigestDirectory);
        makeParentDirectories(TMP.append(directory).append("/").cString());
        char name[32];
        std::snprintf(name, sizeof name, "writer%d.sha256", writer);
        path_ = joinPath(directory, name);
        ::unlink(path_.cString());
        helper_ = helper;
    }
    ~SessionDigest() {
        if (!path_.isEmpty()) ::unlink(path_.cString());
    }
    SessionDigest(const SessionDigest&) = delete;
    SessionDigest& operator=(const SessionDigest&) = delete;

    // MKISOFS of growisofs: the helper, or else mkisofs itself.
    void prepare(Process& growisofs) const {
        if (helper_.isEmpty()) {
            setMkisofsVariable(growisofs);
            return;
        }
        growisofs.setEnvironment("MKISOFS", helper_.cString());
        growisofs.setEnvironment(kHelperMkisofs, Config::getToolPath("mkisofs"));
        growisofs.setEnvironment(kHelperDigestFile, path_.cString());
    }
    // After the write: the digest the helper left, none when it left none.
    std::optional<std::string> take() const {
        if (helper_.isEmpty()) return std::nullopt;
        char text[Sha256::kHexLength + 2] = {};
        File file(std::fopen(path_.cString(), "re"));
        size_t length = file ? std::fread(text, 1, sizeof text, file.get()) : 0;
        std::string hex(text, std::min<size_t>(length, Sha256::kHexLength));
        // 64 hexadecimal digits and a line feed.
        bool valid = length == sizeof text - 1 && text[Sha256::kHexLength] == '\n' &&
                     Sha256::isDigest(hex);
        if (!valid) {
            serverLog.log(2, TMP.append("no image digest from ").append(helper_));
            return std::nullopt;
        }
        return hex;
    }

  private:
    String helper_;  // empty without the helper
    String path_;
};

void beginDVDWork(WriterStatus& entry, int state, bool capacity) {
    entry.bufferPercent = 100;
    entry.percentDone = 0;
    entry.state = state;
    if (capacity) entry.medium.blocksTotal = entry.medium.blocksCurrent = DVDplusRW::kDVDBlocks;
    entry.writeStartTime = Clock::now();
}

// Blocks of the medium from a figure of growisofs, kept within the medium
// (a wild figure would overflow the arithmetic).
int withinMedium(const MediumInfo& medium, long long blocks) {
    return (int)std::clamp<long long>(blocks, 0, std::max(medium.blocksTotal, 0));
}

// A "bytes done/bytes total" line of growisofs; false for any other line.
bool takeProgress(DVDplusRW& server, WriterStatus& entry, const char* line) {
    long long done = 0, total = 0;
    if (std::sscanf(line, kProgressForm, &done, &total) != 2 || total <= 0) return false;
    long long totalKB = total / 1024;
    // A total below 1 KB leaves nothing to divide by in KB.
    long long percent = totalKB > 0     ? (done / 1024 * 100) / totalKB
                        : done >= total ? 100
                                        : done * 100 / total;
    server.message("HINT", "percentDone %f", (double)percent);
    entry.percentDone = (int)percent;
    entry.medium.blocksRemaining =
        withinMedium(entry.medium, entry.medium.blocksTotal - done / 2048);
    return true;
}

// The output of growisofs while a write runs, and what it leaves.
class GrowisofsOutput {
  public:
    GrowisofsOutput(DVDplusRW& server, WriterStatus& entry) : server_(server), entry_(entry) {}

    int timeoutSeconds() const { return leadOut_ ? kLeadOutTimeoutSeconds : kLineTimeoutSeconds; }
    bool inLeadOut() const { return leadOut_; }
    const String* errorText() const { return hasError_ ? &errorText_ : nullptr; }

    void take(const char* line) {
        MediumInfo& medium = entry_.medium;
        server_.message("MKISOFS", String(line));
        if (startsWith(line, kUnableToOpen64))
            throw DeviceNotOpened(TMP.append(kUnableToOpen).append(' ').append(deviceFile(entry_)));
        if (startsWith(line, kSad) && std::strstr(line + 1, kAborting))
            throw Exception(String(line));
        if (startsWith(line, kSadError) || startsWith(line, kWryError))
            setError(line + std::strlen(kSadError));
        if (startsWith(line, kFatal)) setError(line + std::strlen(kFatal));
        if (std::strstr(line, kUseZ)) throw Exception(String(line));
        if (std::strstr(line, kReloadingTray)) server_.job.reloadBeforeVerify = false;
        if (std::strstr(line, kWritingLeadOut) || std::strstr(line, kClosingSession)) {
            leadOut_ = true;
            entry_.percentDone = 0;
            entry_.state = WriterStatus::kFixating;
            server_.message("HINT", "fixating");
        }
        if (const char* at = std::strstr(line, kMultisession)) {
            int start = 0, next = 0;
            if (std::sscanf(at, kMultisessionForm, &start, &next) == 2) {
                medium.blocksCurrent = withinMedium(medium, (long long)medium.blocksTotal - next);
                base_ = -1;
                serverLog.log(2, TMP.append(next / 512).append(" MB already in use"));
            }
        }
        takeProgress(server_, entry_, line);
        takeNumberLine(line);
    }

  private:
    void setError(const char* text) {
        errorText_ = String(text);
        hasError_ = true;
    }

    // Lines of mkisofs: extents written, KB counts and percentages.
    void takeNumberLine(const char* line) {
        const char* text = line;
        while (*text == ' ') text++;
        int n = 0, consumed = 0;
        if (*text < '0' || *text > '9' || std::sscanf(text, "%d%n", &n, &consumed) != 1) return;
        const char* rest = text + consumed;
        MediumInfo& medium = entry_.medium;
        if (startsWith(rest, kExtentsWritten)) {
            server_.message("HINT", String("percentDone 100"));
            medium.extentsWritten = (int)(2LL * n);
            medium.blocksRemaining = withinMedium(medium, (long long)medium.blocksTotal - n);
            serverLog.log(2, TMP.append("mkisofs extentsWritten = ")
                                 .append(medium.extentsWritten / 1024)
                                 .append(" MB"));
        }
        if (*rest == ' ') {
            server_.message("HINT", "KByte %lld", 2LL * n);
        } else if (*rest == '.') {
            double percent = std::strtod(line, nullptr);
            // After a " -C " line the first percentage counts as 0 and the
            // rest are stretched to reach 100.
            if (base_ < 0) base_ = percent;
            if (base_ < 100) percent = (percent - base_) * 100 / (100 - base_);
            server_.message("HINT", "percentDone %f", percent);
            entry_.percentDone = (int)percent;
            if (server_.job.DVDMode == 0)
                writerStatus[server_.sourceDriveIndex()].percentDone = (int)percent;
        }
    }

    DVDplusRW& server_;
    WriterStatus& entry_;
    bool leadOut_ = false;
    double base_ = 0;
    String errorText_;
    bool hasError_ = false;
};

}  // namespace

GrowisofsWrite growisofsWriteOf(DVDplusRW& server, const WriterStatus& entry) {
    const Options& options = server.options;
    GrowisofsWrite write;
    write.DVDMode = server.job.DVDMode;
    write.blankTOC = options.blankTOC;
    write.format = options.format;
    write.dryRun = options.laserOff || !Config::instance().laser;
    write.overburn = Config::getActiveBoolean(keys::overburnSupport);
    write.speed = options.speed;
    write.mediumBlank = entry.medium.blank == 1;
    write.mediumType = entry.medium.mediumType;
    write.device = deviceFile(entry);
    bool tracks = server.session && !server.sessionTracks().empty();
    if (server.job.DVDMode == 0)
        write.source = Config::instance().drives[server.sourceDriveIndex()].rawDevice;
    else if (server.job.DVDMode == 2 && tracks)
        write.source = server.sessionTracks()[0];
    if (options.DVDVideo && tracks) {
        const String& root = server.sessionTracks()[0];
        write.DVDVideo =
            isDirectory(joinPath(root, "VIDEO_TS")) || isDirectory(joinPath(root, "video_ts"));
    }
    return write;
}

void DVDplusRW::checkDVDSize() {
    if (!session) throw Exception("DVDplusRW::checkDVDSize: session == NULL");
}

void DVDplusRW::checkMediumSupported(const String& medium) {
    if (!Config::getActiveBoolean(keys::DVDSupport))
        throw Exception(TMP.append(medium).append(" support disabled!"));
    String supported = getSupportedMedia();
    supported.append(",");
    if (supported.indexOf(TMP.append(medium).append(",").cString()) < 0)
        throw Exception(TMP.append("No ").append(medium).append(" writer available!"));
}

String DVDplusRW::getSupportedMedia() {
    // Drive speed types from "DVD-R" on, in the order of Drive::kSpeedTypeNames.
    constexpr int kFirstDVDWriteType = 4;
    Config& config = Config::instance();
    String text;
    for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++) {
        for (int type = kFirstDVDWriteType; type < Drive::kSpeedTypes; type++) {
            if (config.drives[i].speeds[type] == 0) continue;
            String entry(Drive::kSpeedTypeNames[type]);
            entry.append(", ");
            if (text.indexOf(entry.cString()) < 0) text.append(entry);
        }
    }
    if (text.length() > 2) text = text.substring(0, text.length() - 2);
    serverLog.log(5, TMP.append("getSupportedMedia(): <").append(text).append(">"));
    return text;
}

void DVDplusRW::writeDVD() {
    WriterStatus& entry = currentWriterStatus();
    const String& type = entry.medium.mediumType;
    if (options.format)
        run_DVDplusRW_format(true);
    else if (entry.medium.blank == 1 && (type.equals("DVD+RW") || type.equals("DVD-RW")))
        run_DVDplusRW_format(false);
    for (int call = 1;; call++) {
        try {
            growisofs();
            return;
        } catch (const DeviceNotOpened&) {
            if (call >= kGrowisofsCalls) throw;
        }
    }
}

void DVDplusRW::growisofs() {
    WriterStatus& entry = currentWriterStatus();
    MediumInfo& medium = entry.medium;
    String firstTrack;
    if (job.DVDMode == 1 || job.DVDMode == 2) {
        checkDVDSize();
        if (sessionTracks().empty()) throw Exception("empty session");
        firstTrack = sessionTracks()[0];
    }
    const String& label = job.DVDMode == 1 || job.DVDMode == 2 ? firstTrack : String("copy");
    beginDVDWork(entry, WriterStatus::kWriting, true);
    message("HINT", "growisofs started");
    serverLog.log(3, TMP.append("ServerPro::growisofs ").append(label));

    imageDigest[entry.index()].reset();
    GrowisofsWrite write = growisofsWriteOf(*this, entry);
    Process growisofs(Config::getToolPath("growisofs"));
    growisofs.addArgs(growisofsArguments(write));
    // A dry run writes no image: it gets no digest.
    bool digest = FileHashes::taking() && !write.dryRun;
    std::optional<SessionDigest> sessionDigest;
    if (job.DVDMode == 1 && digest) {
        sessionDigest.emplace(entry.index());
        sessionDigest->prepare(growisofs);
    } else {
        setMkisofsVariable(growisofs);
    }
    if (job.DVDMode == 1)
        startMkisofs(growisofs);
    else
        startWriterTool(growisofs);

    GrowisofsOutput output(*this, entry);
    // Once the lead-out began, silence only ends the reading: the result decides.
    while (const char* line = nextLineWithin(growisofs, output.timeoutSeconds(),
                                             output.inLeadOut() ? nullptr : "growisofs timeout"))
        output.take(line);
    message("HINT", "capacity %lld %lld %lld", 2LL * medium.blocksTotal, 2LL * medium.blocksCurrent,
            2LL * medium.blocksRemaining);
    serverLog.log(4, TMP.append("blocks0 = ")
                         .append(medium.blocksTotal)
                         .append(", blocks1 = ")
                         .append(medium.blocksCurrent)
                         .append(", blocks2 = ")
                         .append(medium.blocksRemaining));
    ProcessResult result = growisofs.getResult();
    if (!result.succeeded()) {
        serverLog.log(1, TMP.append("result of growisofs = ").append(result.code()));
        if (const String* error = output.errorText())
            throw Exception(TMP.append("growisofs [").append(*error).append("]"));
        if (result.exitedWith(1)) throw Exception("growisofs failed");
    }
    // The image is written as it is: its upload's digest is the disc's.
    if (job.DVDMode == 2 && digest) imageDigest[entry.index()] = uploadedImageDigest(*this);
    if (sessionDigest) imageDigest[entry.index()] = sessionDigest->take();
}

void DVDplusRW::run_DVDplusRW_format(bool force) {
    WriterStatus& entry = currentWriterStatus();
    beginDVDWork(entry, WriterStatus::kWriting, false);
    message("HINT", "dvd-format started");
    serverLog.log(3, "ServerPro::run_DVDplusRW_format");
    Process format(Config::getToolPath("dvd+rw-format"));
    if (force) format.addArg("-force");
    format.addArg(deviceFile(entry));
    startWriterTool(format);
    while (const char* line =
               nextLineWithin(format, kLineTimeoutSeconds, "run_DVDplusRW_format timeout")) {
        message("MKISOFS", String(line));
        float percent = 0;
        if (std::sscanf(line, kFormattingForm, &percent) == 1) {
            message("HINT", "percentDone %f", (double)percent);
            entry.percentDone = (int)percent;
        }
    }
    ProcessResult result = format.getResult();
    if (!result.succeeded())
        serverLog.log(1, TMP.append("result of dvd+rw-format = ").append(result.code()));
}

// With simulation on, the program in the path rule is the virtual writer's,
// which reports its medium as a real drive does.
void DVDplusRW::run_DVDplusRW_mediainfo() {
    WriterStatus& entry = currentWriterStatus();
    MediumInfo& medium = entry.medium;
    serverLog.log(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process mediainfo(Config::getToolPath("dvd+rw-mediainfo"));
    mediainfo.addArg(deviceFile(entry));
    mediainfo.setLogFile(nextChildLogName().cString());
    mediainfo.logCommand();
    mediainfo.start(nullptr, false);
    int blank = 0;
    bool trackSeen = false;
    while (const char* line =
               nextLineWithin(mediainfo, kLineTimeoutSeconds, "run_DVDplusRW_mediainfo timeout")) {
        if (std::strstr(line, kNonDVD)) {
            entry.setMediumType(String("CD-R"));
        } else if (std::strstr(line, kMountedMedia)) {
            for (const auto& profile : kProfiles) {
                if (std::strstr(line, profile.profile)) {
                    entry.setMediumType(String(profile.type));
                    break;
                }
            }
        } else if (std::strstr(line, kDiscStatus)) {
            if (std::strstr(line, kBlank)) blank = 1;
        } else if (std::strstr(line, kTrackState)) {
            if (!trackSeen && std::strstr(line, kBlank)) blank = 1;
            trackSeen = true;
        }
    }
    medium.blank = blank;
    ProcessResult result = mediainfo.getResult();
    if (!result.succeeded())
        serverLog.log(1, TMP.append("result of dvd+rw-mediainfo = ").append(result.code()));
}

void DVDplusRW::run_cdrecordBlank(const String& mode) {
    if (!options.medium.equals("DVD-RW") && !options.medium.equals("DVD+RW")) {
        blankCD(mode);
        return;
    }
    WriterStatus& entry = currentWriterStatus();
    beginDVDWork(entry, WriterStatus::kBlanking, true);
    message("HINT", "growisofs started");
    serverLog.log(3, TMP.append("DVDplusRW::run_cdrecordBlank ").append(mode));

    GrowisofsBlank blank;
    blank.mode = mode;
    blank.device = deviceFile(entry);
    if (!mode.equals("all")) {
        // An empty directory: growisofs writes a minimal empty file system.
        blank.emptyDirectory = joinPath(Config::getActiveValue(keys::spoolDir), kBlankDirectory);
        makeParentDirectories(TMP.append(blank.emptyDirectory).append("/").cString());
    }
    blank.dryRun = options.laserOff || !Config::instance().laser;
    blank.speed = options.speed;
    Process growisofs(Config::getToolPath("growisofs"));
    growisofs.addArgs(growisofsBlankArguments(blank));
    // The empty file system comes from mkisofs too.
    if (!mode.equals("all")) setMkisofsVariable(growisofs);
    startWriterTool(growisofs);
    while (const char* line = nextLineWithin(growisofs, kLineTimeoutSeconds, "growisofs timeout")) {
        message("MKISOFS", String(line));
        takeProgress(*this, entry, line);
    }
    ProcessResult result = growisofs.getResult();
    if (result.succeeded()) return;
    serverLog.log(1, TMP.append("result of growisofs = ").append(result.code()));
    if (result.exitedWith(1)) throw Exception("growisofs failed");
}
