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
#include "burn/ImageRelay.h"
#include "burn/Receipt.h"
#include "burn/ServerPro.h"
#include "burn/ToolArguments.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/ToolText.h"
#include "process/ToolWords.h"
#include "queue/Reservation.h"
#include "spool/FileHashes.h"
#include "spool/Session.h"

namespace {

// Lines of cdrecord.
constexpr char kFixationTime[] = "Fixating time:";
constexpr char kDeviceGone[] = "No such device or address.";
constexpr char kCommandNotSent[] = "Cannot send SCSI cmd via ioctl";
constexpr int kRescanLine = 11;  // of lines saying both: the bus is rescanned
constexpr int kGiveUpLine = 12;  // the output counts as ended
constexpr int kFixationTicks = 600;
constexpr int kDefaultFixationSeconds = 240;
constexpr int kSilenceSeconds = 3600;
// Counts the first run too, so at most two retries follow a calibration failure.
constexpr int kWriteAttempts = 3;
constexpr char kPowerCalibration[] = "power calibration area error";

// These are bits: waitForOutput() returns 3 when both children have output and 0 when the time ran
// out.
constexpr int kCdrecordOutput = 1;
constexpr int kMkisofsOutput = 2;

using ToolText::startsWith;

// Round-robin real time for mkisofs, so that cdrecord's fifo never runs dry;
// through the root gate when this process may not do it itself.
void setRealTimeScheduling(int pid) {
    sched_param priority{};
    priority.sched_priority = 97;
    if (::sched_setscheduler(pid, SCHED_RR, &priority) == 0) return;
    // A failure here is only logged. The burn goes on with normal scheduling for mkisofs.
    try {
        Process gate(Config::getActiveValue(keys::rootGatePath));
        RootGateWords::addSetScheduler(gate, pid);
        gate.logCommand();
        if (gate.run().succeeded()) return;
    } catch (const Exception& e) {
        serverLog.log(2, TMP.append("setScheduler: ").append(e.message));
    }
    serverLog.log(2, TMP.append("Cannot set mkisofs scheduler to RR ").append(97));
}

// Which of the two children has output within the wait (mkisofs may be null).
int waitForOutput(Process& cdrecord, Process* mkisofs, int seconds) {
    // Lines already waiting are asked for first, since poll() sees only the descriptors and would
    // miss text that has been read from them.
    int ready = (cdrecord.lineWaiting() ? kCdrecordOutput : 0) |
                (mkisofs && mkisofs->lineWaiting() ? kMkisofsOutput : 0);
    if (ready) return ready;
    // The standard output of mkisofs carries the image, so its messages are watched on the error
    // descriptor. poll() skips an entry whose descriptor is -1, which covers a missing mkisofs.
    pollfd wanted[2] = {{cdrecord.outputDescriptor(), POLLIN, 0},
                        {mkisofs ? mkisofs->errorDescriptor() : -1, POLLIN, 0}};
    using SteadyClock = std::chrono::steady_clock;
    // The deadline is fixed once, so a wait interrupted by a signal resumes with the time left
    // instead of starting over.
    auto deadline =
        SteadyClock::now() + std::chrono::milliseconds(Clock::scaledMillis(seconds * 1000LL));
    for (;;) {
        // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait that ends early. The
        // clamp below matters as well, because poll() takes a negative time as no limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        int count = ::poll(wanted, 2, (int)std::clamp<long long>(left.count(), 0, 0x7fffffff));
        if (count == 0) return 0;
        if (count > 0) break;
        if (errno != EINTR) return kCdrecordOutput;  // the read that follows reports the fault
    }
    // Tests for any event, not just POLLIN, so that a hangup also counts as output and the reader
    // gets to see the end.
    if (wanted[0].revents) ready |= kCdrecordOutput;
    if (wanted[1].revents) ready |= kMkisofsOutput;
    return ready;
}

// The next line of a child with output to read, null at the end of its
// output; false while the line is still incomplete after a second (the rest
// is then waited for like any output).
bool takeLine(Process& child, const char*& line) {
    // On false the line keeps its earlier value, so callers must test the result before looking at
    // it.
    try {
        line = child.nextLine(1);
        return true;
    } catch (const Timeout&) {
        return false;
    }
}

// Sizes in KB from a block-count line.
void reportCapacity(DVDplusRW& server, const MediumInfo& medium) {
    // The factor converts blocks to units of 512 bytes, and halving gives KB. With 2048-byte
    // sectors the factor is 4, so 100000 remaining blocks less an overhead of 6750 leave 93250,
    // reported as 186500 KB. When the overhead exceeds what remains, the free size is 0 and not
    // negative.
    long long factor = medium.sectorSize / 512;
    int overhead = medium.blocksCurrent == medium.blocksTotal ? 11250 : 6750;
    long long free = std::max(0, medium.blocksRemaining - overhead);
    server.message("HINT", "capacity %d %d %d", (int)(medium.blocksTotal * factor / 2),
                   (int)(medium.blocksCurrent * factor / 2), (int)(free * factor / 2));
}

void reportProgress(DVDplusRW& server, const Cdrecord& cdrecord, WriterStatus& entry) {
    int written = 0, total = 0;
    cdrecord.getProgress(written, total);
    server.message("HINT", "Track 01: %d of %d", written, total);
    // A total of 0 would divide by zero and counts as done. Otherwise 350 of 700 gives 50.
    entry.percentDone = total == 0 ? 100 : written * 100 / total;
    entry.bufferPercent = cdrecord.fifoPercent;
}

int fixationEstimate(const Cdrecord& cdrecord) {
    // The result is positive in both cases, which the progress calculation relies on when it
    // divides by it.
    return cdrecord.fixationSeconds > 0 ? cdrecord.fixationSeconds : kDefaultFixationSeconds;
}

// Seconds a blanking is expected to take.
int blankingEstimate(const String& mode, const MediumInfo& medium) {
    // An unknown speed counts as 1, which also avoids a division by zero. A fast blanking at speed
    // 4 takes 240 / 4 + 9 = 69 seconds, and the margin of a fifth makes it 82. A full one of
    // 360000 blocks gives 4800 / 4 + 9 = 1209, then 1450. Without a block count the result is
    // 5760.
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

// cdrecord could not calibrate the laser: worth another try after the tray
// went out and in.
class PowerCalibrationFailure : public Exception {
  public:
    explicit PowerCalibrationFailure(const char* text) : Exception(String(text)) {}
};

// Turns cdrecord's first error text into an exception. The calibration text selects the subclass
// that run_cdrecord() catches for another try; a null or empty text becomes a general message.
[[noreturn]] void throwFailure(const Cdrecord& cdrecord) {
    const char* text = cdrecord.firstErrorText();
    if (text && std::strstr(text, kPowerCalibration)) throw PowerCalibrationFailure(text);
    throw Exception(String(text && *text ? text : "unknown cdrecord error"));
}

// After cdrecord's output ended: done, or the failure it reported.
void finishWriting(DVDplusRW& server, Cdrecord& cdrecord, const WriterStatus& entry) {
    // The failure must be thrown first, so that a client is not told of a closed CD after a failed
    // write.
    if (!cdrecord.getResult().succeeded()) throwFailure(cdrecord);
    if (entry.medium.singleSession) server.message("HINT", "CD was closed");
}

}  // namespace

CdrecordJob cdrecordJobOf(DVDplusRW& server, const WriterStatus& entry) {
    Config& config = Config::instance();
    CdrecordJob job;
    job.extraArgs = Config::getActiveValue(keys::cdrecordArgs);
    job.overburnArgs = Config::getActiveValue(keys::overburnSupportArgs);
    job.wantsTAO = Config::getActiveBoolean(keys::cdrecordWantsTAO);
    job.useBurnFree = Config::getActiveBoolean(keys::useBurnFree);
    job.laser = config.laser;
    int32_t gracetime = Config::getActiveInt(keys::gracetime);
    // The value is handed on only when the configuration file departs from the default. Otherwise
    // job.gracetime keeps its initial value.
    if (!config.findConfigItem(keys::gracetime)->fileValueIsDefault()) job.gracetime = gracetime;
    job.defaultSpeed = Config::getActiveInt(keys::defaultSpeed);
    job.imageOnTheFly = Config::getActiveBoolean(keys::imageOnTheFly);
    const Options& options = server.options;
    job.overburn = options.overburn;
    job.DAO = options.DAO;
    job.laserOff = options.laserOff;
    job.closeCD = options.closeCD;
    job.trackInformation = options.trackInformation;
    job.speed = options.speed;
    job.burnfreeCapable = entry.burnfreeCapable.load();
    job.imageFile = config.drives[entry.index()].image;
    // Blanking and copying also come through here and do not require a session, so tracks may stay
    // empty. A session counts as data when its first track is a directory; the emptiness test has
    // to come before that access.
    if (server.session) {
        job.tracks = server.sessionTracks();
        job.dataSession = !job.tracks.empty() && isDirectory(job.tracks[0]);
    }
    job.totalExtents = entry.medium.totalExtents;
    return job;
}

void DVDplusRW::startWriterTool(Process& process) {
    // Logged before the start, so the command can be found in the log even when starting it fails.
    process.logCommand();
    process.setLogFile(nextChildLogName().cString());
    process.start(nullptr, false);
}

int32_t DVDplusRW::sourceDriveIndex() const {
    int32_t index = job.sourceDrive;  // burnCopy keeps the reader's index there
    // The index is used for both the writer table and the configured drives, so it has to fit both
    // limits before the drive's address may be looked up.
    if (index < 0 || index >= WriterStatus::kCount || index >= Config::kMaxDrives ||
        Config::instance().drives[index].deviceAddress.isEmpty())
        throw Exception("Internal error: Has no source drive");
    return index;
}

void DVDplusRW::run_cdrecord() {
    // Repeats the write for two recoverable failures. A calibration failure cycles the tray and
    // may be tried until the third attempt, whose failure goes to the caller. RestartWithoutMulti
    // is accepted on the first attempt only; a later one is passed on.
    for (int attempt = 1;; attempt++) {
        bool cycleTray = false;
        try {
            run_cdrecord2();
            return;
        } catch (const PowerCalibrationFailure&) {
            if (attempt >= kWriteAttempts) throw;
            cycleTray = true;
        } catch (const RestartWithoutMulti&) {
            if (attempt != 1) throw;
        }
        if (cycleTray) {
            openTray();
            closeTray();
        } else {
            // Stays set in the options, where cdrecordJobOf() picks it up for the next attempt.
            options.closeCD = 1;
        }
        serverLog.log(3, TMP.append("Server::run_cdrecord() retry ").append(attempt));
    }
}

void DVDplusRW::run_cdrecord2() {
    WriterStatus& entry = currentWriterStatus();
    // The image the size pass started, if any; it dies with this attempt.
    std::unique_ptr<Process> mkisofs = std::move(earlyImage[entry.index()]);
    // Comes after the early image process was taken over, so a throw from here on ends that
    // process as well. A retry finds the slot empty and starts its own mkisofs.
    requireSession();
    beginWriting(entry, WriterStatus::kWriting, "Server::run_cdrecord2");
    CdrecordJob job = cdrecordJobOf(*this, entry);
    if (job.tracks.empty()) throw Exception("empty session");
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArgs(cdrecordWriteArguments(job));
    cdrecord.ignoreSizeWarning = job.overburn;
    bool onTheFly = job.dataSession && job.imageOnTheFly;
    // Cleared before writing, so a failed attempt does not leave the digest of an earlier burn
    // behind.
    imageDigest[entry.index()].reset();
    std::unique_ptr<ImageRelay> relay;

    if (!onTheFly) {
        // The image comes from a file or the tracks are not data, so a process started early has
        // no reader and is dropped.
        mkisofs.reset();
        // The image file was just written: read once more, from the page cache.
        if (job.dataSession && !job.imageFile.isEmpty() && FileHashes::taking())
            imageDigest[entry.index()] = sha256OfFile(job.imageFile.cString());
    } else {
        if (!mkisofs) {
            mkisofs = std::make_unique<Process>(Config::getToolPath("mkisofs"));
            startMkisofs(*mkisofs);
        }
        setRealTimeScheduling(mkisofs->pid());
        if (FileHashes::taking()) {
            // The image passes through the daemon, which takes its digest for the receipt.
            relay = std::make_unique<ImageRelay>(mkisofs->outputDescriptor());
            cdrecord.setStdinDescriptor(relay->takeInput());
        } else {
            // cdrecord gets a duplicate numbered 3 or higher, clear of the standard streams.
            // Close-on-exec keeps other programs started meanwhile from inheriting it and holding
            // the pipe open.
            int image = ::fcntl(mkisofs->outputDescriptor(), F_DUPFD_CLOEXEC, 3);
            if (image < 0) throw Exception("Cannot pass the image of mkisofs to cdrecord");
            // A larger pipe lets both sides move the image in bigger steps; best
            // effort (1 MiB is the system's default limit for any process).
            ::fcntl(image, F_SETPIPE_SZ, 1 << 20);
            cdrecord.setStdinDescriptor(image);
        }
    }
    // Must follow the choice of standard input above, which the child receives when it starts.
    startWriterTool(cdrecord);

    int ticks = 0;
    int lostDeviceLines = 0;
    int cdrecordLines = 0;
    int mkisofsLines = 0;
    // Turns false when the messages of mkisofs end. A descriptor at its end would otherwise make
    // every poll() return at once.
    bool mkisofsOpen = mkisofs != nullptr;
    // Fixation prints nothing for minutes: its progress is estimated once a second.
    auto silence = [&] {
        // Outside fixation, silence for the whole of kSilenceSeconds ends the write with an
        // exception.
        if (entry.state != WriterStatus::kFixating || ticks >= kFixationTicks)
            throw Exception("cdrecord timeout");
        ticks++;
        // With the default estimate of 240 seconds, tick 60 gives 25 percent. Fixation may outlast
        // the estimate, so the value is capped at 100.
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
        // The kind is read from cdrecord and not from the line, so interpret() has to run before
        // the next line is taken.
        if (cdrecord.lineKind == Cdrecord::blockCountLine) {
            reportCapacity(*this, entry.medium);
        } else if (cdrecord.lineKind == Cdrecord::trackProgressLine) {
            reportProgress(*this, cdrecord, entry);
        } else if (startsWith(line, CdrecordWords::fixating)) {
            entry.bufferPercent = 100;
            // Must fall back from the track's 100, because the main loop uses one-second waits
            // only while fixating with at most 99 percent.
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
            // Other lines in between do not reset the count; it covers the whole attempt.
            lostDeviceLines++;
            if (lostDeviceLines == kRescanLine) scsiRescan();
            if (lostDeviceLines == kGiveUpLine) return false;
        }
        return true;
    };

    // One round waits for either child, empties the messages of mkisofs first and then handles the
    // lines of cdrecord. Only the end of cdrecord's output, or a false from interpret(), ends the
    // loop; the end of mkisofs does not.
    for (bool reading = true; reading;) {
        bool fixationWait = entry.state == WriterStatus::kFixating && entry.percentDone <= 99;
        int seconds = fixationWait ? 1 : kSilenceSeconds;
        // During estimated fixation mkisofs is not watched, so its messages cannot cut short the
        // waits that silence() counts as seconds.
        Process* watched = mkisofsOpen && !fixationWait ? mkisofs.get() : nullptr;
        int ready = waitForOutput(cdrecord, watched, seconds);
        if (ready == 0) {
            silence();
            continue;
        }
        const char* line = nullptr;
        if (ready & kMkisofsOutput) {
            // The text is not interpreted. Reading it keeps the error pipe from filling up, which
            // would block mkisofs and starve the burn.
            while (takeLine(*mkisofs, line)) {
                if (!line) {
                    mkisofsOpen = false;
                    break;
                }
                serverLog.tracef("imageOTF", "mkisofs %d", ++mkisofsLines);
                // Asking for another line now could wait up to a second while cdrecord has output
                // to handle.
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
            // Sent before interpret(), so the client sees the raw line ahead of the hints derived
            // from it.
            message("CDRECORD", String(line));
            reading = interpret(line);
            if (!cdrecord.lineWaiting()) break;
        }
    }
    // Throws when cdrecord failed, so a digest is recorded below only for a completed write.
    finishWriting(*this, cdrecord, entry);
    if (relay)
        imageDigest[entry.index()] = relay->finish();
    else if (!job.dataSession)
        imageDigest[entry.index()] = uploadedImageDigest(*this);
}

void DVDplusRW::blankCD(const String& mode) {
    WriterStatus& entry = currentWriterStatus();
    beginWriting(entry, WriterStatus::kBlanking, "Server::run_cdrecordBlank");
    time_t started = entry.writeStartTime;
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArgs(cdrecordBlankArguments(cdrecordJobOf(*this, entry), mode));
    startWriterTool(cdrecord);
    // Blanking prints nothing until it ends: the progress is estimated.
    int estimate = blankingEstimate(mode, entry.medium);
    for (;;) {
        const char* line = nullptr;
        try {
            // The one-second limit drives the estimate: each timeout sends a new percentage, and a
            // line that arrives is passed on at once.
            line = cdrecord.nextLine(1);
        } catch (const Timeout&) {
            double percent = (double)(Clock::now() - started) * 100.0 / estimate;
            // The full 100 is kept for the real end. With an estimate of 82 seconds, 41 seconds
            // give 50 percent, and anything from 82 on shows 99.
            if (percent >= 100) percent = 99.0;
            message("HINT", "percentDone %f", percent);
            entry.percentDone = (int)percent;
            continue;
        }
        if (!line) break;
        message("CDRECORD", String(line));
    }
    if (!cdrecord.getResult().succeeded()) throwFailure(cdrecord);
    message("HINT", "percentDone %f", 100.0);
    entry.percentDone = 100;
    // Reached only after success, since throwFailure() does not return. A failed blanking leaves
    // the recorded medium state alone.
    entry.medium.blank = 1;
}

void DVDplusRW::run_cdrecordCopy() {
    WriterStatus& entry = currentWriterStatus();
    // Checked before beginWriting(), so a missing source drive leaves the writer's status
    // untouched.
    int32_t source = sourceDriveIndex();
    WriterStatus& sourceEntry = writerStatus[source];
    beginWriting(entry, WriterStatus::kWriting, "Server::run_cdrecordCopy");
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.addArgs(cdrecordCopyArguments(cdrecordJobOf(*this, entry),
                                           Config::instance().drives[source].rawDevice));
    startWriterTool(cdrecord);
    while (const char* line = cdrecord.nextLine(0)) {
        message("CDRECORD", String(line));
        if (cdrecord.lineKind == Cdrecord::blockCountLine) {
            reportCapacity(*this, entry.medium);
        } else if (cdrecord.lineKind == Cdrecord::trackProgressLine) {
            reportProgress(*this, cdrecord, entry);
            // The reading drive takes part in the same job, so its status shows the same progress.
            sourceEntry.percentDone = entry.percentDone.load();
        } else if (startsWith(line, CdrecordWords::fixating)) {
            // No progress is estimated here during fixation; percentDone keeps the value of the
            // last progress line.
            entry.state = WriterStatus::kFixating;
            message("HINT", "fixating");
        }
    }
    finishWriting(*this, cdrecord, entry);
}
