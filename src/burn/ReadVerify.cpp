// Reading media back: readcd runs before a verification and into an image
// track, and the verification of a written medium with the verify program.
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/BufferInputStream.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "burn/DVDplusRW.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/ToolWords.h"
#include "queue/Reservation.h"
#include "queue/WriterQueues.h"
#include "spool/Session.h"

namespace {

// Longest silence allowed from readcd, both for its message lines and for its data; past it the
// child is stopped and the run fails.
constexpr int kLineTimeoutSeconds = 120;
constexpr int32_t kKeysPerConnection = 100;  // queue keys: connection number * 100 + writer index
constexpr int kSector = 2048;
// The first sectors of a medium: the system area and the volume descriptors
// from sector 16 on.
constexpr int kDescriptorSectors = 32;
// Scratch reads stay below the spool directory, which only the daemon writes.
constexpr char kScratchDirectory[] = ".scratch";

// ISO 9660 primary volume descriptor: type byte, standard identifier, fields.
constexpr unsigned char kPrimaryDescriptor = 1;
constexpr char kStandardID[] = "CD001";
// Offsets count from the first byte of the descriptor sector, type byte included.
constexpr int kVolumeIDOffset = 40;
constexpr int kVolumeIDLength = 32;
constexpr int kVolumeSizeOffset = 80;  // 32 bits, little-endian first
constexpr int kBlockSizeOffset = 128;  // 16 bits, little-endian first

// Each byte is widened to unsigned 32 bits before its shift; as a plain int, a fourth byte of 0x80
// or more would be shifted into the sign bit. Bytes 00 01 00 00 give 256.
uint32_t littleEndian32(const unsigned char* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

uint32_t littleEndian16(const unsigned char* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8;
}

// Needs at least six readable bytes. The "- 1" leaves out the string's terminating zero, which the
// sector does not hold after the identifier.
bool isPrimaryDescriptor(const unsigned char* sector) {
    return sector[0] == kPrimaryDescriptor &&
           std::memcmp(sector + 1, kStandardID, sizeof kStandardID - 1) == 0;
}

// The status table and the configured drive table share one index, so an entry leads straight to
// its drive.
const Drive& driveOf(const WriterStatus& entry) {
    return Config::instance().drives[(size_t)entry.index()];
}

// readcd of the writer: its cdrecord address and its reading speed for CDs.
void addReadcdDevice(Process& readcd, const Drive& drive) {
    CdrecordWords::addDevice(readcd, drive.deviceAddress);
    readcd.addArg("speed=%d", (int)drive.speeds[0]);
}

// Takes the writer number counted from 1, so callers pass index() + 1; the first writer gets the
// file "CD-1-S0". The directory is made here because readcd is handed the path and opens the file
// itself.
String scratchPath(int writerNumber) {
    String directory = joinPath(Config::getActiveValue(keys::spoolDir), kScratchDirectory);
    String path =
        joinPath(directory, TMP.append("CD-").append(writerNumber).append("-S0").cString());
    makeParentDirectories(path.cString());
    return path;
}

// The device file a copy was read from (sourceDrive is its drive table index).
const String& sourceDeviceFile(int32_t sourceDrive) {
    // The index is checked on both sides before it is used, so a job that never recorded a source
    // drive ends in an exception and not in a read outside the table.
    Config& config = Config::instance();
    if (sourceDrive < 0 || sourceDrive >= config.writerCount)
        throw Exception("Internal error: Has no source drive");
    return config.drives[(size_t)sourceDrive].rawDevice;
}

}  // namespace

// Reads the start of the current writer's medium into a scratch file whose content is not looked
// at here: what counts is whether readcd succeeds. verify() calls it so that an unreadable medium
// ends the job before the verify program starts. With simulation set nothing is run.
void DVDplusRW::run_readcd() {
    if (Config::getActiveBoolean(keys::simulation)) return;
    serverLog.log(2, "Server::run_readcd");
    WriterStatus& entry = currentWriterStatus();
    Process readcd(Config::getToolPath("readcd"));
    addReadcdDevice(readcd, driveOf(entry));
    readcd.addArg("sectors=0-1");
    readcd.addArg(TMP.append("f=").append(scratchPath(entry.index() + 1)));
    readcd.setLogFile(nextChildLogName().cString());
    readcd.logCommand();
    readcd.start(nullptr, false);
    try {
        // The lines themselves are not needed, but they must be taken until readcd closes its
        // output, and each wait for one is limited by the timeout.
        while (readcd.nextLine(kLineTimeoutSeconds)) {
        }
    } catch (const Exception&) {
        // The child is stopped before the exception leaves, so that it does not keep the drive
        // busy after the job has failed.
        readcd.stop();
        throw Exception("readcd timeout");
    }
    if (!readcd.getResult().succeeded()) throw Exception("readcd failed");
}

// Works in two modes. With count above 0 it stores each sector in the session's current track and
// returns 0. With count 0 it looks for the primary volume descriptor among the first sectors and
// returns the volume size found there, or 0 when there is none. readImage() calls it first in the
// second mode to learn the size, then in the first mode to copy. With simulation set it returns 0
// at once.
int32_t DVDplusRW::run_readcd(int32_t start, int32_t count) {
    if (Config::getActiveBoolean(keys::simulation)) return 0;
    serverLog.log(
        2, TMP.append("Server::run_readcd(").append(start).append(", ").append(count).append(")"));
    WriterStatus& entry = currentWriterStatus();
    if (count > 0) requireSession();
    Process readcd(Config::getToolPath("readcd"));
    addReadcdDevice(readcd, driveOf(entry));
    // For a start and count of 0 the range is 0-32, which takes in sector 16, where the volume
    // descriptors begin.
    readcd.addArg("sectors=0-%d", (int)(start + (count > 0 ? count : kDescriptorSectors)));
    // The data comes through standard output, so nothing but sector bytes may be expected there;
    // messages arrive on the error descriptor.
    readcd.addArg("f=-");
    readcd.setLogFile(nextChildLogName().cString());
    readcd.logCommand();
    readcd.start(nullptr, true);

    // Holds one sector while it is being put together; "filled" tells how many of its bytes have
    // arrived.
    BufferInputStream sector(kSector);
    int filled = 0;
    int32_t volumeSize = 0;
    bool found = false;
    int32_t sectorsDone = 0;
    double lastSent = 0;
    // Runs once for each complete sector, before the buffer is used again, so whatever is needed
    // from the data must be taken here.
    auto takeSector = [&] {
        const unsigned char* data = sector.data();
        if (count > 0) {
            session->storeTrackData(sector, kSector);
            sectorsDone++;
            double percent = sectorsDone * 100.0 / count;
            if (percent >= lastSent) {
                message("HINT", "percentDone %f", percent);
                lastSent = percent;
            }
        } else if (!found && isPrimaryDescriptor(data)) {
            // The first primary descriptor wins; the flag keeps a later copy from replacing its
            // size.
            found = true;
            volumeSize = (int32_t)littleEndian32(data + kVolumeSizeOffset);
            // Computed in 64 bits, since a DVD passes the 32-bit range: 2295104 blocks of 2048
            // bytes are 4700372992 bytes. The log line turns bytes into KB by way of sectors, so
            // 1000 blocks of 2048 bytes show as 2000 KB.
            int64_t bytes = (int64_t)volumeSize * littleEndian16(data + kBlockSizeOffset);
            serverLog.log(
                3, TMP.append("size = ").append((long long)(bytes / kSector * 2)).append(" KB"));
            // The field has a fixed length and need not end in a zero byte, so the length is
            // bounded by strnlen.
            const char* id = reinterpret_cast<const char*>(data + kVolumeIDOffset);
            serverLog.log(
                3,
                TMP.append("volume ID = ").append(String(id, (int)strnlen(id, kVolumeIDLength))));
        }
    };

    // Both pipes are watched together. If only the data were read, readcd could fill the error
    // pipe, block on it and stop sending data.
    struct pollfd wanted[2] = {{readcd.outputDescriptor(), POLLIN, 0},
                               {readcd.errorDescriptor(), POLLIN, 0}};
    for (bool outputEnded = false; !outputEnded;) {
        int ready;
        do {
            // A signal only interrupts the wait; it is then started again with the full timeout.
            ready = ::poll(wanted, 2, Clock::scaledMillis(kLineTimeoutSeconds * 1000LL));
        } while (ready < 0 && errno == EINTR);
        // Zero means that neither pipe had anything in time. Any other poll error takes the same
        // way out.
        if (ready <= 0) {
            readcd.stop();
            throw Exception("readcd timeout");
        }
        if (wanted[0].revents != 0) {
            // Reads until the pipe is empty (EAGAIN) or ended. A read may return any part of a
            // sector: 1500 bytes and then 548 make one call of takeSector(), after which filling
            // begins again at 0.
            for (;;) {
                ssize_t n = readcd.readOutput(sector.data() + filled, (size_t)(kSector - filled));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) break;
                // Zero is the end of the output. Another error ends the loop too, and the exit
                // status checked below then decides about success.
                if (n <= 0) {
                    outputEnded = true;
                    break;
                }
                filled += (int)n;
                if (filled == kSector) {
                    takeSector();
                    filled = 0;
                }
            }
        }
        if (wanted[1].fd >= 0 && wanted[1].revents != 0) {
            // The lines only go to the child log.
            if (!readcd.nextLine(0)) {
                // poll skips a negative descriptor. Left in place, the closed pipe would be
                // reported as ready on every round and the loop would spin.
                wanted[1].fd = -1;
            } else {
                while (readcd.lineWaiting()) readcd.nextLine(0);
            }
        }
    }
    // The end of the data alone proves nothing, since a readcd that gave up also closes its
    // output.
    if (!readcd.getResult().succeeded()) throw Exception("readcd failed");
    return count > 0 ? 0 : volumeSize;
}

// Opens the image track, queues for a writer, then reads the medium in two passes: the size, then
// the data. Any failure after queueing must give back both the writer and the queue key, which is
// the task of the catch block.
void DVDplusRW::readImage() {
    requireSession();
    session->newTrack(String("iso"), true);
    const int32_t key = connectionNumber * kKeysPerConnection;
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    // Stays null until a device is reserved, so the catch block can tell whether there is a writer
    // to free or only a queue key to remove.
    WriterStatus* entry = nullptr;
    try {
        queues->queueForMedium(key, options.medium, 1);
        entry = &writerStatus[reserveDevice(*this, key)];
        entry->job = WriterStatus::kReadJob;
        job.cancelled = false;
        waitForMedium();
        readTOC();
        message("HINT", "cdrecord started");
        entry->state = WriterStatus::kReading;
        // In simulation this returns 0, which the check below lets pass; the second call then
        // returns at once as well.
        int32_t size = run_readcd(0, 0);
        // A medium without a volume descriptor would give an empty image.
        if (size <= 0 && !Config::getActiveBoolean(keys::simulation))
            throw Exception("readcd failed");
        run_readcd(0, size);
        entry->percentDone = 100;
        openTray();
        serverLog.log(3, "readcd success");
        ok("readcd success");
        // The writer becomes free before the key leaves the queue, in the same order as after a
        // failure.
        entry->state = WriterStatus::kFree;
        queues->remove(key);
    } catch (...) {
        if (entry) {
            try {
                // A tray error is only logged, so that the writer is still freed and the client
                // gets the exception that ended the reading.
                if (!noDisc(false) && Config::getActiveBoolean(keys::ejectOnDone)) openTray();
            } catch (const Exception& e) {
                serverLog.log(3, TMP.append("Server::readImage: ").append(e.message));
            }
            entry->state = WriterStatus::kFree;
        }
        queues->remove(key);
        throw;
    }
}

// Compares the written medium with its source: the session's first track, which is an image file
// or a directory, or the source drive when the job is a disc copy without a session. It returns
// silently when nothing was really written, for audio, and after a cancel; a failed comparison
// throws.
void DVDplusRW::verify() {
    serverLog.log(3, "Server::verify()");
    if (options.laserOff || !Config::instance().laser) return;
    std::optional<String> firstTrack;
    bool directorySession = false;
    if (session) {
        const std::vector<String>& tracks = sessionTracks();
        if (!tracks.empty()) firstTrack = tracks[0];
        directorySession = firstTrack && isDirectory(*firstTrack);
        // Audio is not verified.
        if (!firstTrack || (!directorySession && firstTrack->indexOf(".iso") < 0)) return;
    }

    WriterStatus& entry = currentWriterStatus();
    const Drive& drive = driveOf(entry);
    entry.percentDone = 0;
    entry.state = WriterStatus::kVerifying;
    message("HINT", "verifying");
    // A job that starts with this flag off skips the reload once; the else branch sets it, so the
    // next verification of the same job does reload.
    if (job.reloadBeforeVerify) {
        message("HINT", "reload medium");
        try {
            // A tray that does not open is tolerated, but a failure of closeTray() below ends the
            // verification.
            openTray();
        } catch (const Exception&) {
        }
        closeTray();
        message("HINT", "reload medium done");
    } else {
        job.reloadBeforeVerify = true;
    }
    run_readcd();

    Process verifier(Config::getToolPath("verify"));
    VerifyWords::addVerification(verifier, drive.speeds[0],
                                 firstTrack ? *firstTrack : sourceDeviceFile(job.sourceDrive),
                                 drive.rawDevice);
    verifier.setLogFile(nextChildLogName().cString());
    verifier.logCommand();
    verifier.start(nullptr, false);

    // KB just written, until the program tells its own total.
    const MediumInfo& medium = entry.medium;
    // Blocks are turned into units of 512 bytes and then into KB: 1000 blocks of 2048 bytes are
    // 4000 units, so 2000 KB. It stays 0 when the counts give no written size, and then no
    // percentage is sent.
    int64_t expected = 0;
    if (medium.blocksCurrent > medium.blocksRemaining)
        expected = (int64_t)(medium.blocksCurrent - medium.blocksRemaining) *
                   (medium.sectorSize / 512) / 2;
    int32_t errorCount = 0;
    String lastLine;
    bool verifyCancelled = false;
    const bool logErrors = Config::getActiveInt(keys::logLevel) <= 4;
    while (const char* line = verifier.nextLine(0)) {
        if (*line) {
            String text(line);
            message("ORVverify", text);
            int megabytes, second;
            // The position must be above 0, because the number stands in front of the word. A
            // total of 0 MB is taken as 1024 KB, which keeps the division below possible.
            if (text.indexOf(VerifyWords::megabytesTotal) > 0 &&
                std::sscanf(line, "%d", &megabytes) == 1) {
                expected = (int64_t)megabytes * 1024;
                if (expected == 0) expected = 1024;
            } else if (std::sscanf(line, VerifyWords::progressLine, &megabytes, &second) == 2) {
                if (expected > 0) {
                    // Megabytes times 1024 times 100, over the expected KB: 350 MB of 716800 KB is
                    // 50. An estimate that is too low can give more than 100, which is halved
                    // until it fits, so 150 shows as 75.
                    int64_t percent = (int64_t)megabytes * 102400 / expected;
                    while (percent > 100) percent /= 2;
                    message("HINT", "percentDone %d", (int)percent);
                    entry.percentDone = (int)percent;
                }
            } else if (text.startsWith(VerifyWords::errorPrefix)) {
                if (logErrors) serverLog.log(2, text);
                lastLine = text;
                errorCount++;
            } else {
                // The last line that is not progress is kept, because it becomes the text of the
                // exception if the program fails.
                lastLine = text;
            }
        }
        // A line the client sent before stays for the command loop.
        if (!verifyCancelled && !linePending && isCommandCancelled()) {
            serverLog.log(5, "cancelling ORVverify...");
            // The loop goes on after this until the program closes its output; the flag keeps the
            // cancel from being sent twice.
            verifier.cancelHelper();
            verifyCancelled = true;
        }
    }
    // For a directory the counted errors decide, and they are reported even after a cancel. For an
    // image or a disc copy the exit status below decides.
    if (errorCount > 0 && directorySession)
        throw Exception(TMP.append(errorCount).append(" verify errors"));
    // A missing medium is treated like a cancel: the method returns without an error.
    if (lastLine.indexOf(VerifyWords::noMediumFound) >= 0) verifyCancelled = true;
    if (verifyCancelled) return;
    if (!verifier.getResult().succeeded()) throw Exception(lastLine);
}
