// Writing CDs with cdrecord: sessions, blanking and data CD copies.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "burn/WriterStatus.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/ToolWords.h"
#include "protocol/Server.h"
#include "queue/Reservation.h"
#include "spool/Session.h"

namespace {

// Arguments of a write.
constexpr char kTAO[] = "-tao";
constexpr char kBurnFree[] = "driveropts=burnfree";
constexpr char kDummy[] = "-dummy";
constexpr char kMulti[] = "-multi";
constexpr char kWaitForInput[] = "-waiti";
constexpr char kData[] = "-data";
constexpr char kStandardInput[] = "-";
constexpr char kPad[] = "-pad";
constexpr char kDAO[] = "-dao";
constexpr char kCDText[] = "-text";
constexpr char kUseInfo[] = "-useinfo";
constexpr char kImagePadding[] = "padsize=64s";
// A session written on the fly is padded to at least this many sectors.
constexpr int kMinimumOnTheFlySectors = 512;

// Lines of cdrecord.
constexpr char kFixationTime[] = "Fixating time:";
constexpr char kDeviceGone[] = "No such device or address.";
constexpr char kCommandNotSent[] = "Cannot send SCSI cmd via ioctl";
constexpr int kRescanLine = 11;  // of lines saying both: the bus is rescanned
constexpr int kGiveUpLine = 12;  // the output counts as ended
constexpr int kFixationTicks = 600;
constexpr int kDefaultFixationSeconds = 240;
constexpr int kSilenceSeconds = 3600;
constexpr int kWriteAttempts = 3;
constexpr char kPowerCalibration[] = "power calibration area error";
constexpr char kRestartWithoutMulti[] = "restartWithoutMulti";

constexpr int kCdrecordOutput = 1;
constexpr int kMkisofsOutput = 2;

bool startsWith(const char* line, const char* text) {
    return std::strncmp(line, text, std::strlen(text)) == 0;
}

bool isTimeout(const Exception& e) {
    return e.message.equals("timeout");
}

void addGracetime(Process& cdrecord) {
    int32_t gracetime = Config::getActiveInt("gracetime");
    if (!Config::instance().findConfigItem("gracetime")->fileValueIsDefault())
        cdrecord.addArg("gracetime=%d", gracetime);
}

void addSpeed(Process& cdrecord, const Options& options) {
    cdrecord.addArg("speed=%d",
                    options.speed > 0 ? options.speed : Config::getActiveInt("defaultSpeed"));
}

// Burnfree, simulation, grace time, multisession, speed and verbosity, as every
// write and copy has them.
void addWriteOptions(Process& cdrecord, const WriterStatus& entry, const Options& options) {
    if (Config::getActiveBoolean("useBurnFree") && entry.burnfreeCapable.load())
        cdrecord.addArg(String(kBurnFree));
    if (options.laserOff || !Config::instance().laser) cdrecord.addArg(String(kDummy));
    addGracetime(cdrecord);
    if (!options.closeCD) cdrecord.addArg(String(kMulti));
    addSpeed(cdrecord, options);
    cdrecord.addArg(String(CdrecordWords::verbose));
}

String fileName(const String& path) {
    int slash = path.lastIndexOf("/");
    return slash < 0 ? path : path.substring(slash + 1);
}

// The track arguments of the session; true when the data are to come from
// mkisofs on standard input.
bool addTracks(Process& cdrecord, const std::vector<String>& tracks, const String& imageFile,
               const MediumInfo& medium, const Options& options) {
    if (tracks.empty()) throw Exception("empty session");
    const String& first = tracks[0];
    if (isDirectory(first)) {
        if (!Config::getActiveBoolean("imageOnTheFly")) {
            cdrecord.addArg(String(kData));
            cdrecord.addArg(imageFile);
            return false;
        }
        cdrecord.addArg("tsize=%ds", medium.totalExtents);
        cdrecord.addArg(String(kWaitForInput));
        int padding = kMinimumOnTheFlySectors - medium.totalExtents;
        if (padding > 0) cdrecord.addArg("padsize=%ds", padding);
        cdrecord.addArg(String(kData));
        cdrecord.addArg(String(kStandardInput));
        return true;
    }
    if (fileName(first).indexOf(".wav") >= 0) {
        cdrecord.addArg(String(kPad));
        if (options.DAO) cdrecord.addArg(String(kDAO));
        if (options.trackInformation) {
            cdrecord.addArg(String(kCDText));
            cdrecord.addArg(String(kUseInfo));
        }
    } else {
        cdrecord.addArg(String(kData));
        cdrecord.addArg(String(kImagePadding));
    }
    for (const String& track : tracks) cdrecord.addArg(track);
    return false;
}

// Round-robin real time for mkisofs, so that cdrecord's fifo never runs dry;
// through the root gate when this process may not do it itself.
void setRealTimeScheduling(int pid) {
    sched_param priority{};
    priority.sched_priority = 97;
    if (::sched_setscheduler(pid, SCHED_RR, &priority) == 0) return;
    try {
        Process gate(Config::getActiveValue("rootGatePath"));
        RootGateWords::addSetScheduler(gate, pid);
        gate.logCommand();
        if (gate.run() == 0) return;
    } catch (const Exception& e) {
        serverLog.log(2, TMP.append("setScheduler: ").append(e.message));
    }
    serverLog.log(2, TMP.append("Cannot set mkisofs scheduler to RR ").append(97));
}

// Which of the two children has output within the wait (mkisofs may be null).
int waitForOutput(Process& cdrecord, Process* mkisofs, int seconds) {
    int ready = (cdrecord.lineWaiting() ? kCdrecordOutput : 0) |
                (mkisofs && mkisofs->lineWaiting() ? kMkisofsOutput : 0);
    if (ready) return ready;
    pollfd wanted[2] = {{cdrecord.outputDescriptor(), POLLIN, 0},
                        {mkisofs ? mkisofs->errorDescriptor() : -1, POLLIN, 0}};
    using SteadyClock = std::chrono::steady_clock;
    auto deadline =
        SteadyClock::now() + std::chrono::milliseconds(Clock::scaledMillis(seconds * 1000LL));
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        int count = ::poll(wanted, 2, (int)std::clamp<long long>(left.count(), 0, 0x7fffffff));
        if (count == 0) return 0;
        if (count > 0) break;
        if (errno != EINTR) return kCdrecordOutput;  // the read that follows reports the fault
    }
    if (wanted[0].revents) ready |= kCdrecordOutput;
    if (wanted[1].revents) ready |= kMkisofsOutput;
    return ready;
}

// The next line of a child with output to read, null at the end of its
// output; false while the line is still incomplete after a second (the rest
// is then waited for like any output).
bool takeLine(Process& child, const char*& line) {
    try {
        line = child.nextLine(1);
        return true;
    } catch (const Exception& e) {
        if (!isTimeout(e)) throw;
        return false;
    }
}

// Sizes in KB from a block-count line.
void reportCapacity(Server& server, const MediumInfo& medium) {
    long long factor = medium.sectorSize / 512;
    int overhead = medium.blocksCurrent == medium.blocksTotal ? 11250 : 6750;
    long long free = std::max(0, medium.blocksRemaining - overhead);
    server.message("HINT", "capacity %d %d %d", (int)(medium.blocksTotal * factor / 2),
                   (int)(medium.blocksCurrent * factor / 2), (int)(free * factor / 2));
}

void reportProgress(Server& server, const Cdrecord& cdrecord, WriterStatus& entry) {
    int written = 0, total = 0;
    cdrecord.getProgress(written, total);
    server.message("HINT", "Track 01: %d of %d", written, total);
    entry.percentDone = total == 0 ? 100 : written * 100 / total;
    entry.bufferPercent = cdrecord.fifoPercent;
}

int fixationEstimate(const Cdrecord& cdrecord) {
    return cdrecord.fixationSeconds > 0 ? cdrecord.fixationSeconds : kDefaultFixationSeconds;
}

// Seconds a blanking is expected to take.
int blankingEstimate(const String& mode, const MediumInfo& medium) {
    int speed = medium.speed > 0 ? medium.speed : 1;
    int seconds = 4800;
    if (mode.indexOf("fast") >= 0)
        seconds = 240 / speed + 9;
    else if (medium.blocksTotal > 0)
        seconds = medium.blocksTotal / 75 / speed + 9;
    return seconds * 12 / 10;
}

// The common start of a write, a blanking or a copy.
void beginWriting(WriterStatus& entry, int state, const char* operation) {
    entry.writeStartTime = Clock::now();
    entry.percentDone = 0;
    entry.state = state;
    serverLog.trace("cdrecord", operation);
}

[[noreturn]] void throwFailure(const Cdrecord& cdrecord) {
    const char* text = cdrecord.firstErrorText();
    throw Exception(String(text && *text ? text : "unknown cdrecord error"));
}

// After cdrecord's output ended: done, or the failure it reported.
void finishWriting(Server& server, Cdrecord& cdrecord, const WriterStatus& entry) {
    if (cdrecord.getResult() != 0) throwFailure(cdrecord);
    if (entry.medium.singleSession) server.message("HINT", "CD was closed");
}

}  // namespace

void Server::startWriterTool(Process& process) {
    process.logCommand();
    process.setLogFile(nextChildLogName().cString());
    process.start(nullptr, false);
}

int32_t Server::sourceDriveIndex() const {
    int32_t index = sourceDrive;  // burnCopy keeps the reader's index there
    if (index < 0 || index >= WriterStatus::kCount || index >= Config::kMaxDrives ||
        Config::instance().drives[index].deviceAddress.isEmpty())
        throw Exception("Internal error: Has no source drive");
    return index;
}

void Server::run_cdrecord() {
    for (int attempt = 1;; attempt++) {
        bool cycleTray = false;
        try {
            run_cdrecord2();
            return;
        } catch (const Exception& e) {
            if (e.message.indexOf(kPowerCalibration) >= 0 && attempt < kWriteAttempts)
                cycleTray = true;
            else if (!e.message.equals(kRestartWithoutMulti) || attempt != 1)
                throw;
        }
        if (cycleTray) {
            openTray();
            closeTray();
        } else {
            options.closeCD = 1;
        }
        serverLog.log(3, TMP.append("Server::run_cdrecord() retry ").append(attempt));
    }
}

void Server::run_cdrecord2() {
    WriterStatus& entry = currentWriterStatus();
    // The image the size pass started, if any; it dies with this attempt.
    std::unique_ptr<Process> mkisofs = std::move(earlyImage[entry.index()]);
    requireSession();
    beginWriting(entry, WriterStatus::kWriting, "Server::run_cdrecord2");
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArgs(Config::getActiveValue("cdrecordArgs"));
    if (options.overburn) {
        cdrecord.addArgs(Config::getActiveValue("overburnSupportArgs"));
        cdrecord.ignoreSizeWarning = true;
    } else if (!options.DAO && Config::getActiveBoolean("cdrecordWantsTAO")) {
        cdrecord.addArg(String(kTAO));
    }
    addWriteOptions(cdrecord, entry, options);
    const Drive& drive = Config::instance().drives[entry.index()];
    bool onTheFly = addTracks(cdrecord, sessionTracks(), drive.image, entry.medium, options);

    if (!onTheFly) {
        mkisofs.reset();
    } else {
        if (!mkisofs) {
            mkisofs = std::make_unique<Process>(Config::getToolPath("mkisofs"));
            startMkisofs(*mkisofs);
        }
        setRealTimeScheduling(mkisofs->pid());
        int image = ::fcntl(mkisofs->outputDescriptor(), F_DUPFD_CLOEXEC, 3);
        if (image < 0) throw Exception("Cannot pass the image of mkisofs to cdrecord");
        // A larger pipe lets both sides move the image in bigger steps; best
        // effort (1 MiB is the system's default limit for any process).
        ::fcntl(image, F_SETPIPE_SZ, 1 << 20);
        cdrecord.setStdinDescriptor(image);
    }
    startWriterTool(cdrecord);

    int ticks = 0;
    int lostDeviceLines = 0;
    int cdrecordLines = 0;
    int mkisofsLines = 0;
    bool mkisofsOpen = mkisofs != nullptr;
    // Fixation prints nothing for minutes: its progress is estimated once a second.
    auto silence = [&] {
        if (entry.state != WriterStatus::kFixating || ticks >= kFixationTicks)
            throw Exception("cdrecord timeout");
        ticks++;
        int percent = std::min(100, ticks * 100 / fixationEstimate(cdrecord));
        entry.percentDone = percent;
        message("HINT", "percentDone %d", percent);
        if (percent > 99)
            serverLog.log(5, TMP.append("Fixating percent = ").append(percent));
        else
            serverLog.trace("fixating", TMP.append("percent = ").append(percent));
    };
    // False when the output is to count as ended.
    auto interpret = [&](const char* line) {
        if (cdrecord.lineKind == Cdrecord::blockCountLine) {
            reportCapacity(*this, entry.medium);
        } else if (cdrecord.lineKind == Cdrecord::trackProgressLine) {
            reportProgress(*this, cdrecord, entry);
        } else if (startsWith(line, CdrecordWords::fixating)) {
            entry.bufferPercent = 100;
            entry.percentDone = 0;
            entry.state = WriterStatus::kFixating;
            message("HINT", "fixating");
        } else if (startsWith(line, kFixationTime)) {
            entry.percentDone = 100;
            message("HINT", "percentDone %d", 100);
            serverLog.log(5, TMP.append("Fixating speed = ")
                                 .append(entry.medium.speed)
                                 .append(entry.medium.erasable ? ", RW" : "")
                                 .append(entry.medium.blank == 1 ? ", first session" : "")
                                 .append(", estimated = ")
                                 .append(fixationEstimate(cdrecord)));
        } else if (std::strstr(line, kDeviceGone) && std::strstr(line, kCommandNotSent)) {
            lostDeviceLines++;
            if (lostDeviceLines == kRescanLine) scsiRescan();
            if (lostDeviceLines == kGiveUpLine) return false;
        }
        return true;
    };

    for (bool reading = true; reading;) {
        bool fixationWait = entry.state == WriterStatus::kFixating && entry.percentDone <= 99;
        int seconds = fixationWait ? 1 : kSilenceSeconds;
        Process* watched = mkisofsOpen && !fixationWait ? mkisofs.get() : nullptr;
        int ready = waitForOutput(cdrecord, watched, seconds);
        if (ready == 0) {
            silence();
            continue;
        }
        const char* line = nullptr;
        if (ready & kMkisofsOutput) {
            while (takeLine(*mkisofs, line)) {
                if (!line) {
                    mkisofsOpen = false;
                    break;
                }
                serverLog.tracef("imageOTF", "mkisofs %d", ++mkisofsLines);
                if (!mkisofs->lineWaiting()) break;
            }
        }
        if (!(ready & kCdrecordOutput)) continue;
        while (reading && takeLine(cdrecord, line)) {
            if (!line) {
                reading = false;
                break;
            }
            serverLog.tracef("imageOTF", "cdrecord %d", ++cdrecordLines);
            message("CDRECORD", String(line));
            reading = interpret(line);
            if (!cdrecord.lineWaiting()) break;
        }
    }
    finishWriting(*this, cdrecord, entry);
}

void Server::run_cdrecordBlank(const String& mode) {
    WriterStatus& entry = currentWriterStatus();
    beginWriting(entry, WriterStatus::kBlanking, "Server::run_cdrecordBlank");
    time_t started = entry.writeStartTime;
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArg(TMP.append(CdrecordWords::blankPrefix).append(mode));
    addGracetime(cdrecord);
    addSpeed(cdrecord, options);
    cdrecord.addArg(String(CdrecordWords::verbose));
    startWriterTool(cdrecord);
    // Blanking prints nothing until it ends: the progress is estimated.
    int estimate = blankingEstimate(mode, entry.medium);
    for (;;) {
        const char* line = nullptr;
        try {
            line = cdrecord.nextLine(1);
        } catch (const Exception& e) {
            if (!isTimeout(e)) throw;
            double percent = (double)(Clock::now() - started) * 100.0 / estimate;
            if (percent >= 100) percent = 99.0;
            message("HINT", "percentDone %f", percent);
            entry.percentDone = (int)percent;
            continue;
        }
        if (!line) break;
        message("CDRECORD", String(line));
    }
    if (cdrecord.getResult() != 0) throwFailure(cdrecord);
    message("HINT", "percentDone %f", 100.0);
    entry.percentDone = 100;
    entry.medium.blank = 1;
}

void Server::run_cdrecordCopy() {
    WriterStatus& entry = currentWriterStatus();
    int32_t source = sourceDriveIndex();
    WriterStatus& sourceEntry = writerStatus[source];
    beginWriting(entry, WriterStatus::kWriting, "Server::run_cdrecordCopy");
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArgs(Config::getActiveValue("cdrecordArgs"));
    addWriteOptions(cdrecord, entry, options);
    cdrecord.addArg(String(CdrecordWords::isosize));
    cdrecord.addArg(Config::instance().drives[source].rawDevice);
    startWriterTool(cdrecord);
    while (const char* line = cdrecord.nextLine(0)) {
        message("CDRECORD", String(line));
        if (cdrecord.lineKind == Cdrecord::blockCountLine) {
            reportCapacity(*this, entry.medium);
        } else if (cdrecord.lineKind == Cdrecord::trackProgressLine) {
            reportProgress(*this, cdrecord, entry);
            sourceEntry.percentDone = entry.percentDone.load();
        } else if (startsWith(line, CdrecordWords::fixating)) {
            entry.state = WriterStatus::kFixating;
            message("HINT", "fixating");
        }
    }
    finishWriting(*this, cdrecord, entry);
}
