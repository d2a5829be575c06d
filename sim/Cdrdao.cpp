// cdrdao-dummy: cdrdao's "copy" from one virtual writer to another, disc at once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Disc.h"
#include "Output.h"
#include "Phrases.h"
#include "Programs.h"
#include "Writer.h"

namespace sim {
namespace {

// Plays a disc-at-once copy between two virtual writers, printing progress and errors as it goes.
// Arguments are parsed first, then both writers are looked up, locked and asked which fault, if
// any, this operation is to suffer. The media are checked next, and only then does the first
// session flow from the source's disc file through one buffer to the destination's, with Pace told
// of each chunk. The destination's recorded state changes at the end, or when an injected write
// fault strikes. A simulation runs the same path but neither opens nor writes the destination's
// disc.
constexpr int kFailed = 1;

// Returns the failure code so that a caller can print the help and leave in one statement. A null
// problem prints the help alone.
int usage(const char* problem) {
    if (problem) complain("ERROR: %s", problem);
    complain("Usage: cdrdao copy [options]");
    complain("  --device <x,y,z>        - sets SCSI device of CD-writer");
    complain("  --source-device <x,y,z> - sets SCSI device of CD-ROM reader");
    complain("  --driver <id>           - force usage of specified driver");
    complain("  --source-driver <id>    - force usage of specified driver for source device");
    complain("  --simulate              - just perform a copy simulation");
    complain("  --speed <writing-speed> - selects writing speed");
    complain("  --on-the-fly            - perform on-the-fly copy, no image file is created");
    complain("  --eject                 - ejects cd after writing or simulation");
    complain("  -n                      - no warning messages about running with root rights");
    complain("  -v <verbose level>      - sets verbose level");
    return kFailed;
}

// Turns a block count into minutes, seconds and frames at 75 frames a second, so 4500 make a
// minute. 11325 gives 02:31:00, followed by the count itself padded to six places.
std::string msf(long long blocks) {
    char text[64];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld(%6lld)", blocks / 4500, blocks / 75 % 60,
             blocks % 75, blocks);
    return text;
}

void printDevice(const std::string& address, const Writer& w, const char* driver) {
    say("%s: %s %s\tRev: %s", address.c_str(), w.vendor().c_str(), w.product().c_str(),
        w.revision().c_str());
    say("Using driver: %s (options 0x0000)", driver);
    say("%s", "");
}

}  // namespace

int cdrdaoMain(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "copy") != 0) return usage("only the copy command is known");
    std::string device, source;
    bool simulate = false, eject = false, noPause = false;
    int speed = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last matches none of the value branches and ends
        // up as an illegal option.
        bool hasValue = i + 1 < argc;
        long long v;
        if (a == "--device" && hasValue) {
            device = argv[++i];
        } else if (a == "--source-device" && hasValue) {
            source = argv[++i];
        } else if (a == "--speed" && hasValue) {
            // The range is checked before the narrowing to int. 0 is accepted and later counts as
            // no speed given.
            if (!parseLong(argv[++i], v) || v < 0 || v > 100) return usage("invalid speed");
            speed = (int)v;
        } else if ((a == "-v" || a == "--driver" || a == "--source-driver" || a == "--buffers" ||
                    a == "--paranoia-mode" || a == "--session" || a == "--datafile") &&
                   hasValue) {
            // Accepted without effect, but the value must be skipped or the next round would take
            // it for an option.
            ++i;
        } else if (a == "--simulate") {
            simulate = true;
        } else if (a == "--eject") {
            eject = true;
        } else if (a == "-n") {
            noPause = true;
        } else if (a == "--on-the-fly" || a == "--fast-toc" || a == "--read-raw" ||
                   a == "--keepimage" || a == "--force" || a == "--overburn" || a == "--multi") {
        } else {
            return usage(("Illegal option: " + a).c_str());
        }
    }
    say("%s", phrase::kCdrdaoVersion);
    say("%s", "");
    if (device.empty() || source.empty())
        return usage("a source and a destination device are needed");
    // Both lookups finish before either is tested; if both fail, the destination is the one named.
    std::optional<Writer> dst = writerByDevice(device), src = writerByDevice(source);
    if (!dst || !src) {
        say("ERROR: Cannot setup device %s.", !dst ? device.c_str() : source.c_str());
        return kFailed;
    }
    if (dst->number == src->number) {
        say("ERROR: Source and destination device are the same.");
        return kFailed;
    }
    FileLock dstBusy(dst->path("busy"), false), srcBusy(src->path("busy"), false);
    WriterState ds, ss;
    // Both operations begin even when a lock was not obtained; begin is told so through its last
    // argument. The results are judged below in a fixed order: busy first, then a missing device,
    // then the medium.
    std::string writeFault = dst->begin(Operation::Write, ds, dstBusy.held());
    std::string readFault = src->begin(Operation::Read, ss, srcBusy.held());
    if (!dstBusy.held() || !srcBusy.held()) {
        say("ERROR: Cannot open SCSI device '%s': Device or resource busy",
            !dstBusy.held() ? device.c_str() : source.c_str());
        return kFailed;
    }
    if (writeFault == "no-such-device" || readFault == "no-such-device") {
        say("ERROR: Cannot open SCSI device '%s': %s",
            writeFault == "no-such-device" ? device.c_str() : source.c_str(),
            phrase::kNoSuchDevice);
        return kFailed;
    }
    printDevice(source, *src, "Generic SCSI-3/MMC - Version 2.0");
    printDevice(device, *dst, "Generic SCSI-3/MMC - Version 2.0");
    // Must come before the type() checks below, which dereference the medium's type.
    if (!ss.mediumReady() || readFault == "no-medium" || !ds.mediumReady() ||
        writeFault == "no-medium") {
        say("ERROR: Unit not ready, giving up.");
        return kFailed;
    }
    if (ss.type()->dvd || ss.blank()) {
        say("ERROR: Cannot read disk toc.");
        return kFailed;
    }
    if (ds.type()->dvd) {
        say("ERROR: Medium in recorder is not a CD-R or CD-RW.");
        return kFailed;
    }
    if (!ds.blank()) {
        say("%s", phrase::kCdrdaoNotEmpty);
        return kFailed;
    }
    // The first session of the master, track by track.
    std::vector<Track> tracks;
    // Later sessions are left out of the copy, the totals and the state recorded at the end. The
    // code below relies on at least one track being found, since it calls tracks.back().
    for (const Track& t : ss.tracks)
        if (t.session == 1) tracks.push_back(t);
    long long end = tracks.back().end();
    say("Track   Mode    Flags  Start                Length");
    say("------------------------------------------------------------");
    int n = 1;
    for (const Track& t : tracks)
        say("%2d      %-5s   %d      %s     %s", n++, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4,
            msf(t.start).c_str(), msf(t.length).c_str());
    say("Leadout %-5s   %d      %s", tracks.back().audio ? "AUDIO" : "DATA",
        tracks.back().audio ? 0 : 4, msf(end).c_str());
    say("%s", "");
    // Compares the end position, not the sum of the track lengths, so gaps between tracks count
    // towards the capacity too.
    if (end > ds.capacity) {
        say("ERROR: Length of toc exceeds capacity of medium.");
        return kFailed;
    }
    long long total = 0;
    // Counted in bytes because audio and data sectors differ in size; the halfway point of the
    // faults and the progress figures rest on it.
    for (const Track& t : tracks) total += t.length * (t.audio ? kAudioSector : kSector);
    int totalMB = (int)(total / (1024 * 1024));
    // Without a requested speed, 99 stands in so that the writer's own limit normally decides. A
    // request for 48 on a writer that does 24 gives 24, and the result is at least 1.
    int useSpeed = std::max(1, std::min(speed > 0 ? speed : 99, dst->speed("write.CD-R")));
    say("Starting write %sat speed %d...", simulate ? "simulation " : "", useSpeed);
    if (!noPause) {
        say("Pausing 10 seconds - hit CTRL-C to abort.");
        Pace::pause(10000);
    }
    say("Process can be aborted with QUIT signal (usually CTRL-\\).");
    say("Turning BURN-Proof on");
    // Strikes before either disc is opened, so the destination's state stays as it was.
    if (writeFault == "power-calibration") {
        say("ERROR: Write command failed: power calibration area error");
        say("%s", phrase::kCdrdaoWriteFailed);
        return kFailed;
    }
    Disc in, out;
    // The source is opened first and the destination only for a real write. The source's
    // descriptor tells the message which of the two failed.
    if (!in.open(src->discPath()) || (!simulate && !out.open(dst->discPath()))) {
        say("ERROR: Cannot open the disc of %s.", in.fd() < 0 ? source.c_str() : device.c_str());
        return kFailed;
    }
    Pace pace;
    std::vector<char> buffer(64 * 1024);
    long long done = 0;
    // Starts below any real count so that the first chunk already prints a 0 MB line.
    int shown = -1;
    n = 1;
    for (const Track& t : tracks) {
        say("Writing track %02d (mode %s)...", n++, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1 ");
        long long sectorSize = t.audio ? kAudioSector : kSector;
        // The same byte offset serves reading and writing, so each track lands where it lay on the
        // master.
        long long offset = t.start * sectorSize, bytes = t.length * sectorSize;
        for (long long pos = 0; pos < bytes;) {
            // The last chunk of a track may be short: 150000 bytes go as 65536, 65536 and 18928.
            long long want = std::min<long long>((long long)buffer.size(), bytes - pos);
            // Tested before the transfer, so it strikes once at least half of all bytes, across
            // tracks, are copied. A read fault wins over a write fault due at the same point.
            if (readFault == "io-error" && done * 2 >= total) {
                put("\n");
                say("ERROR: Read error at sector %lld: Input/output error",
                    t.start + pos / sectorSize);
                say("%s", phrase::kCdrdaoWriteFailed);
                return kFailed;
            }
            if ((writeFault == "write-error" || writeFault == "io-error") && done * 2 >= total) {
                put("\n");
                say("ERROR: Write command failed: %s", writeFault == "io-error"
                                                           ? phrase::kTargetFailure.text
                                                           : phrase::kWriteError.text);
                say("%s", phrase::kCdrdaoWriteFailed);
                // A failed real write still marks the destination as written, but records no
                // tracks; a simulation leaves it untouched.
                if (!simulate) dst->update([](WriterState& now) { now.written = true; });
                return kFailed;
            }
            if (!in.read(buffer.data(), want, offset + pos) ||
                (!simulate && !out.write(buffer.data(), want, offset + pos))) {
                say("ERROR: Write data failed: %s", strerror(errno));
                return kFailed;
            }
            pos += want;
            done += want;
            pace.advance(want);
            int mb = (int)(done / (1024 * 1024));
            // Prints only when the whole megabyte count changes, not for each chunk. The carriage
            // return lets the next line overwrite this one.
            if (mb != shown) {
                shown = mb;
                put("Wrote %d of %d MB (Buffer %3d%%).\r", mb, totalMB, 100);
                // Since the first chunk always prints, a hang strikes right after it.
                if (writeFault == "hang" || readFault == "hang") hangForever();
            }
        }
    }
    // Ends the progress line, which has no newline of its own.
    put("\n");
    say("Flushing cache...");
    Pace fixation;
    // This wait applies to simulations as well.
    fixation.advanceWait(11250 * kSector);
    say("Writing finished successfully.");
    // A simulation touches the state only to open the tray. After a real write, tracks, closed and
    // written are set in a single update.
    if (!simulate || eject)
        dst->update([&](WriterState& now) {
            if (!simulate) {
                now.tracks = tracks;
                now.closed = true;
                now.written = true;
            }
            if (eject) now.openTray();
        });
    // Reached only on success, and for a simulation too.
    src->masterCopied();
    return 0;
}

}  // namespace sim
