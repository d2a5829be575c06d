// growisofs-dummy, dvd+rw-format-dummy and dvd+rw-mediainfo-dummy on virtual DVD writers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

constexpr long long kOverburnSlack = 16384;            // blocks a DVD takes beyond its nominal size
constexpr long long kCloseBytes = 16LL * 1024 * 1024;  // time of lead-out or border, as data

// The medium in a DVD writer as the DVD tools find it; prints their complaint and gives
// the exit status when it is not usable (0 when it is).
struct Found {
    // Filled by findWriter. A zero return still allows a non-empty fault, which each tool has to
    // act out at the step where it belongs.
    std::optional<Writer> writer;
    WriterState state;
    std::string fault;
};

// Resolves the device, takes the busy lock if asked, then begins the operation on the writer. A
// non-zero return is an errno value for the tool's exit status, and its message has already been
// printed.
int findWriter(const std::string& device, Operation op, Found& f, bool lockBusy,
               std::optional<FileLock>& busy) {
    f.writer = writerByDevice(device);
    if (!f.writer) {
        say(phrase::kUnableToOpen, device.c_str(), strerror(ENOENT));
        return ENOENT;
    }
    // The lock is built in the caller's optional, so it outlives this function and is held until
    // the caller's scope ends.
    if (lockBusy) busy.emplace(f.writer->path("busy"), false);
    // begin() runs even when the lock was not obtained and is told so. That lets a missing device
    // be reported ahead of a busy one below.
    f.fault = f.writer->begin(op, f.state, !lockBusy || busy->held());
    if (f.fault == "no-such-device") {
        say(phrase::kUnableToOpen, device.c_str(), strerror(ENXIO));
        return ENXIO;
    }
    if (lockBusy && !busy->held()) {
        say(phrase::kUnableToOpen, device.c_str(), strerror(EBUSY));
        return EBUSY;
    }
    // This fault only costs time: after the pause it is cleared and the caller carries on as if
    // there had been none.
    if (f.fault == "not-ready") {
        Pace::pause(2000);
        f.fault.clear();
    }
    return 0;
}

// Profile number for the complaint about an unsuitable medium. For DVD types strtol reads the
// leading hexadecimal digits of the profile text and stops at the first other character; a null
// type gives 0.
int profileOf(const MediumType* t) {
    if (!t) return 0;
    if (!t->dvd) return t->erasable ? 0x0A : 0x09;
    return (int)strtol(t->profile, nullptr, 16);
}

// ---------------------------------------------------------------- growisofs

struct GrowOptions {
    // Zero until -Z or -M is seen, which is how growParse notices a second one or none at all.
    char mode = 0;  // 'Z' or 'M'
    std::string device, source;
    bool dryRun = false, overburn = false, dvdCompat = false, noTray = false;
    // Zero means no speed was asked for.
    int speed = 0;
    std::vector<std::string> mkisofs;
};

// Returns the exit status along with printing the text, so callers can return its result directly.
int growUsage() {
    complain(
        "- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] [-dry-run] "
        "-[ZM] /dev/dvd <mkisofs options>");
    complain("  for <mkisofs options> see 'mkisofs -help'");
    complain("- or growisofs -Z /dev/dvd=image.iso");
    return EINVAL;
}

// Sorts the command line into growisofs options and words for mkisofs. A false result means the
// usage text is due; o may then be partly filled.
bool growParse(int argc, char** argv, GrowOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-Z" || a == "-M") {
            // Refuses a second -Z or -M, and one with no device after it.
            if (o.mode || i + 1 >= argc) return false;
            o.mode = a[1];
            std::string target = argv[++i];
            // Splits at the first '=': "/dev/dvd=image.iso" gives device "/dev/dvd" and source
            // "image.iso". Without '=' the whole word is the device and the source stays empty,
            // which later selects a mkisofs session.
            size_t eq = target.find('=');
            o.device = target.substr(0, eq);
            if (eq != std::string::npos) o.source = target.substr(eq + 1);
        } else if (a == "-dry-run") {
            o.dryRun = true;
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a == "-dvd-compat") {
            o.dvdCompat = true;
        } else if (a.rfind("-speed=", 0) == 0) {
            long long v;
            if (!parseLong(a.substr(7), v) || v < 1 || v > 100) return false;
            o.speed = (int)v;
        } else if (a.rfind("-use-the-force-luke", 0) == 0) {
            // Any word with this prefix is accepted, but only "notray" within it has an effect.
            if (a.find("notray") != std::string::npos) o.noTray = true;
        } else if (a == "-poor-man") {
        } else {
            // Everything not recognised above goes to mkisofs in its original order, so a mistyped
            // option is not rejected here.
            o.mkisofs.push_back(a);
        }
    }
    return o.mode && !o.device.empty();
}

// For display only: words are not quoted, so the result cannot be split back reliably. The child
// gets the vector itself.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// The mkisofs child that feeds a session.
struct Feeder {
    pid_t pid = -1;
    int fd = -1;
    // Covers early returns in the middle of a session: the pipe is closed and the child is stopped
    // and reaped, so no mkisofs is left behind. After finish() both fields are -1 and nothing
    // happens here.
    ~Feeder() {
        if (fd >= 0) close(fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    bool start(const std::vector<std::string>& argv) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the executed program; the copy that dup2 makes
        // on descriptor 1 does not inherit the flag and survives.
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        std::vector<char*> args;
        // The pointers refer into argv's strings, which stay alive until execvp in the child has
        // used them.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(p[1], 1);
            execvp(args[0], args.data());
            const char* e = strerror(errno);
            (void)!write(2, ":-( unable to execute mkisofs: ", 31);
            (void)!write(2, e, strlen(e));
            (void)!write(2, "\n", 1);
            // _exit skips exit handlers and the stdio buffers copied from the parent, which would
            // otherwise be printed twice. The parent sees 127 from finish().
            _exit(127);
        }
        // The parent has to drop its write end, or reading would never reach end of file after the
        // child exits.
        close(p[1]);
        fd = p[0];
        return true;
    }
    // Closes the read end before waiting, so a child still writing gets a broken pipe instead of
    // blocking on a full one while the parent waits for it.
    int finish() {
        if (fd >= 0) close(fd);
        fd = -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        // Death by a signal is mapped the way shells do it: signal 9 gives 137. Any non-zero
        // result therefore means failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A session's size in sectors as growisofs learns it before writing, from
// mkisofs -print-size with the session's own options; -1 when none comes.
long long sessionSectors(std::vector<std::string> command) {
    // Inserted right after the program name, ahead of the session's own options. The vector is a
    // by-value copy, so the command used for the real run keeps its original words.
    command.insert(command.begin() + 1, {"-quiet", "-print-size"});
    Feeder sizing;
    if (!sizing.start(command)) return -1;
    std::string out;
    char block[256];
    // Reads to end of file before finish(), so the child can write all its output and its exit
    // status is meaningful.
    for (ssize_t n; (n = read(sizing.fd, block, sizeof block)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(block, (size_t)n);
    }
    if (sizing.finish() != 0) return -1;
    char* end = nullptr;
    long long sectors = std::strtoll(out.c_str(), &end, 10);
    // Output without leading digits leaves end at the start and counts as no size, as does zero or
    // a negative number. "12345\n" gives 12345.
    return end != out.c_str() && sectors > 0 ? sectors : -1;
}

void senseFailure(const char* what, long long lba, const phrase::Sense& s) {
    say(":-[ %s@LBA=%llxh failed with SK=%Xh/ASC=%02Xh/ACQ=%02Xh]: Input/output error", what, lba,
        s.key, s.code, s.qualifier);
}

// Copies a session's volume descriptor set, up to its terminator, to sector 16.
void copyDescriptors(Disc& disc, long long sessionStart) {
    char sector[kSector];
    // At most 32 sectors are looked at, so a set without a terminator cannot run on. For a session
    // at 1000, sector 1016 goes to 16, 1017 to 17 and so on.
    for (int i = 0; i < 32; ++i) {
        if (!disc.read(sector, kSector, (sessionStart + 16 + i) * kSector)) return;
        // ISO 9660 descriptors carry "CD001" from byte 1; the first sector without it ends the
        // copy.
        if (memcmp(sector + 1, "CD001", 5) != 0) return;
        disc.write(sector, kSector, (16 + i) * kSector);
        // Type 255 is the set terminator. It is tested after the write, so the terminator is
        // copied too.
        if ((unsigned char)sector[0] == 255) return;
    }
}

// Checks medium, source and free space first, then streams the data into the disc file, and
// records the new track only after everything was written. Faults set on the writer are played out
// on the way, at the stage each belongs to.
int growisofs(GrowOptions& o) {
    std::optional<FileLock> busy;
    Found f;
    // A dry run writes nothing and so does not take the busy lock.
    if (int r = findWriter(o.device, Operation::Write, f, !o.dryRun, busy)) return r;
    const Writer& w = *f.writer;
    const WriterState& s = f.state;
    if (!s.mediumReady() || f.fault == "no-medium") {
        say(":-[ READ DVD STRUCTURE#0 failed with SK=2h/MEDIUM NOT PRESENT]: %s",
            phrase::kNoMedium);
        return ENOMEDIUM;
    }
    const MediumType* type = s.type();
    if (!type->dvd || !w.writes(*type)) {
        say(phrase::kNotRecordableDVD, o.device.c_str(), profileOf(type));
        return EMEDIUMTYPE;
    }

    // What is written: a session from mkisofs, zeros, an image, or another drive's medium.
    enum {
        Session,
        Zeros,
        Image
    } kind = o.source.empty()          ? Session
             : o.source == "/dev/zero" ? Zeros
                                       : Image;
    int sourceFd = -1;
    long long size = -1;  // bytes, -1 while unknown
    std::optional<Writer> master;  // the virtual writer a copy reads from
    if (kind == Session && o.mkisofs.empty()) return growUsage();
    // Zeros fill exactly the nominal capacity; overburn raises the limit but not this size.
    if (kind == Zeros) size = s.capacity * kSector;
    if (kind == Image) {
        std::string path = o.source;
        long long used = -1;
        // The source may itself be a virtual writer's device. Its disc file is then read directly,
        // and only up to the end of the used area, whatever the size of that file.
        if (auto src = writerByDevice(o.source)) {
            WriterState ss = src->current();
            if (!ss.mediumReady()) {
                say(":-( unable to open64(\"%s\",O_RDONLY): %s", o.source.c_str(),
                    phrase::kNoMedium);
                return ENOMEDIUM;
            }
            used = ss.usedEnd() * kSector;
            path = src->discPath();
            // Remembered so that the source writer can be told once the copy has succeeded.
            master = src;
        }
        sourceFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (sourceFd < 0) {
            int e = errno;
            say(":-( unable to open64(\"%s\",O_RDONLY): %s", o.source.c_str(), strerror(e));
            return e;
        }
        struct stat st;
        fstat(sourceFd, &st);
        size = used >= 0 ? used : st.st_size;
    }
    // Appending works only with a mkisofs session; images and zeros need -Z.
    if (o.mode == 'M' && kind != Session) return growUsage();

    long long start = 0, sessionStart = 0;
    if (o.mode == 'M') {
        if (s.blank()) {
            say(phrase::kUseZ, o.device.c_str());
            return EINVAL;
        }
        // Start sector of the new session; a negative value means that nothing can be appended.
        start = s.nextWritable();
        if (start < 0) {
            say(phrase::kNotAppendable, o.device.c_str());
            return ENOSPC;
        }
        sessionStart = s.lastSessionStart();
    } else if (!type->overwrite && !s.blank()) {
        say(phrase::kNotBlank, o.device.c_str());
        return EINVAL;
    }
    long long limit = s.capacity + (o.overburn ? kOverburnSlack : 0);
    // Catches images and zeros before a byte is written. A session's size is still -1 here, so it
    // is checked further down.
    if (size >= 0 && start + sectorsFor(size, kSector) > limit) {
        say(":-( %s: %lld blocks are free, %lld to be written!", o.device.c_str(), limit - start,
            sectorsFor(size, kSector));
        return ENOSPC;
    }

    std::vector<std::string> command;
    if (kind == Session) {
        // An empty MKISOFS counts as unset.
        const char* mk = std::getenv("MKISOFS");
        command.push_back(mk && *mk ? mk : "mkisofs");
        if (o.mode == 'M') {
            command.push_back("-C");
            // mkisofs takes the last session's start and the new one's as a pair: with sessions at
            // 0 and 12000 it is "0,12000". The disc file after -M lets it merge the existing files
            // into the new tree.
            command.push_back(std::to_string(sessionStart) + "," + std::to_string(start));
            command.push_back("-M");
            command.push_back(w.discPath());
        }
        command.insert(command.end(), o.mkisofs.begin(), o.mkisofs.end());
        long long sectors = sessionSectors(command);
        // When mkisofs gives no size the run goes on, and the check in the copy loop is what stops
        // an oversized session.
        if (sectors > 0 && start + sectors > limit) {
            say(":-( %s: %lld blocks are free, %lld to be written!", o.device.c_str(), limit - start,
                sectors);
            return ENOSPC;
        }
        // seek counts 32 KB blocks of 16 sectors, so start sector 32000 is shown as 2000.
        say("Executing '%s | builtin_dd of=%s obs=32k seek=%lld'", joined(command).c_str(),
            o.device.c_str(), start / 16);
    } else {
        say("Executing 'builtin_dd if=%s of=%s obs=32k seek=0'", o.source.c_str(),
            o.device.c_str());
    }
    // A dry run has passed the same medium and space checks as a real one, including the sizing
    // run of mkisofs, but has not opened the disc file.
    if (o.dryRun) return 0;
    // The writer's own speed caps the request: asking for 16 on a writer with 8 gives 8. With no
    // request 99 stands in, and the result is at least 1.
    int speed = std::max(
        1, std::min(o.speed > 0 ? o.speed : 99, w.speed(std::string("write.") + type->speedKey)));
    say("%s: \"Current Write Speed\" is %.1fx1352KBps.", o.device.c_str(), (double)speed);

    // Comes before mkisofs is started and the disc file is opened, so the medium keeps its state.
    if (f.fault == "power-calibration") {
        senseFailure("PERFORM OPC", 0, phrase::kPowerCalibration);
        return EIO;
    }
    Feeder feeder;
    if (kind == Session) {
        if (!feeder.start(command)) {
            say(":-( unable to start mkisofs: %s", strerror(errno));
            return errno;
        }
        // Borrowed from the feeder, which remains the owner and closes it.
        sourceFd = feeder.fd;
    }
    Disc disc;
    if (!disc.open(w.discPath())) {
        say(":-( unable to open64(\"%s\",O_RDWR): %s", w.discPath().c_str(), strerror(errno));
        return EIO;
    }
    if (type->overwrite && o.mode == 'Z' && kind == Zeros) w.emptyDisc();

    Pace pace;
    std::vector<char> buffer(32 * 1024);
    long long done = 0, nextReport = 0;
    // Gives about 200 progress lines for large sources but none closer than 1 MiB: 4,000,000,000
    // bytes are reported every 20,000,000, while 100 MB would give 500 KB and is raised to 1 MiB.
    long long step = size > 0 ? std::max<long long>(1 << 20, size / 200) : 1 << 20;
    // Common end of a failed write. The address comes from the bytes done so far: 1 MiB is 512
    // sectors past start. The medium is marked as written, but no track is added for the
    // incomplete data.
    auto fail = [&](const phrase::Sense& sense) {
        senseFailure("WRITE", start + done / kSector, sense);
        say("%s", phrase::kWriteFailedEIO);
        w.update([](WriterState& now) { now.written = true; });
        return EIO;
    };
    for (;;) {
        long long n;
        if (kind == Zeros) {
            if (done >= size) break;
            n = std::min<long long>(size - done, 1 << 20);
            if (!disc.zero(start * kSector + done, n)) return fail(phrase::kWriteError);
        } else {
            long long want = (long long)buffer.size();
            // Caps the read at what is left of an image. With a session the size is unknown, so
            // full buffers are requested until the pipe ends.
            if (size >= 0) want = std::min(want, size - done);
            if (want <= 0) break;
            n = read(sourceFd, buffer.data(), (size_t)want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(phrase::kTargetFailure);
            // An image that ends before its expected size simply stops the loop, and the sectors
            // recorded later come from done, not size.
            if (n == 0) break;
            // Checked ahead of the write, so nothing lands beyond the limit even if the size was
            // unknown or announced too small.
            if (start + sectorsFor(done + n, kSector) > limit) {
                say(phrase::kNoSpace, o.device.c_str());
                return ENOSPC;
            }
            // A pipe may deliver odd amounts; since offsets count bytes, short reads still join up
            // without gaps.
            if (!disc.write(buffer.data(), n, start * kSector + done))
                return fail(phrase::kWriteError);
        }
        done += n;
        pace.advance(n);
        // These faults strike only after at least 1 MiB, so a partly written disc is left. Shorter
        // data gets past this point and fails after the loop.
        if ((f.fault == "write-error" || f.fault == "io-error") && done >= (1 << 20))
            return fail(f.fault == "io-error" ? phrase::kTargetFailure : phrase::kWriteError);
        if (kind != Session && done >= nextReport) {
            nextReport = done + step;
            double percent = size > 0 ? 100.0 * (double)done / (double)size : 100.0;
            // Scales the time spent by what remains: 60 seconds for a quarter of the data gives
            // 180, shown as 3:00.
            long long left =
                pace.seconds() > 0 && done > 0
                    ? (long long)(pace.seconds() * (double)(size - done) / (double)done)
                    : 0;
            say("%11lld/%lld (%4.1f%%) @%.1fx, remaining %lld:%02lld RBU 100.0%% UBU 100.0%%", done,
                size, percent, (double)speed, left / 60, left % 60);
        }
        // Tested after the first piece has been written, so the process hangs in mid-write while
        // holding the busy lock.
        if (f.fault == "hang") hangForever();
    }
    if (kind == Session) {
        // finish() closes this same descriptor, so the variable is dropped to avoid using it
        // again.
        sourceFd = -1;
        int status = feeder.finish();
        // A crashed mkisofs ends the pipe just like a successful one; only the exit status tells
        // them apart. The data already written stays, so the medium is marked as written without a
        // track.
        if (status != 0) {
            say(":-( mkisofs has failed: %d", status);
            w.update([](WriterState& now) { now.written = true; });
            return 1;
        }
    } else if (sourceFd >= 0) {
        close(sourceFd);
    }
    // Makes data of less than 1 MiB fail as well, before any track is recorded.
    if (f.fault == "write-error" || f.fault == "io-error")
        return fail(f.fault == "io-error" ? phrase::kTargetFailure : phrase::kWriteError);
    long long sectors = sectorsFor(done, kSector);
    say("builtin_dd: %lld*2KB out @ average %.1fx1352KBps", sectors, (double)speed);
    say("%s: flushing cache", o.device.c_str());
    if (type->overwrite) {
        say("%s: writing lead-out", o.device.c_str());
    } else {
        say("%s: closing track", o.device.c_str());
        say("%s: closing %s", o.device.c_str(), o.dvdCompat || kind == Zeros ? "disc" : "session");
    }
    Pace fixation;
    fixation.advanceWait(kCloseBytes);

    // A new session's volume descriptors go to sector 16 of a restricted-overwrite medium,
    // where readers look.
    if (type->overwrite && kind != Zeros && o.mode == 'M' && start > 0)
        copyDescriptors(disc, start);
    // An overwritable medium ends up with one track from 0 to the end of the new data: start 1000
    // with 500 sectors gives length 1500, and after zeros there is none. A write-once medium gains
    // a track in a new session and is closed by -dvd-compat or zeros.
    w.update([&](WriterState& now) {
        now.written = true;
        if (type->overwrite) {
            now.tracks.clear();
            if (kind != Zeros) now.tracks.push_back(Track{1, 0, start + sectors, false});
        } else {
            now.tracks.push_back(Track{now.sessions() + 1, start, sectors, false});
            now.closed = o.dvdCompat || kind == Zeros;
        }
    });
    // Reached only after a complete copy; failed and dry runs return earlier.
    if (master) master->masterCopied();
    if (!o.noTray) say("%s: reloading tray", o.device.c_str());
    return 0;
}

}  // namespace

int growisofsMain(int argc, char** argv) {
    if (argc == 2 && (!strcmp(argv[1], "-version") || !strcmp(argv[1], "--version"))) {
        say("%s", phrase::kGrowisofsVersion);
        say("  front-ending to mkisofs: the program named by MKISOFS");
        return 0;
    }
    GrowOptions o;
    if (!growParse(argc, argv, o)) return growUsage();
    return growisofs(o);
}

// ---------------------------------------------------------------- dvd+rw-format

int dvdFormatMain(int argc, char** argv) {
    // Set by the -force and -blank spellings alike; both merely permit formatting a medium that is
    // not blank.
    bool force = false;
    std::string device;
    // -lead-out and -gui are accepted without effect. An unknown option or a second device clears
    // the name and ends the loop, which leads to the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-force" || a == "-force=full" || a == "-blank" || a == "-blank=full")
            force = true;
        else if (a == "-lead-out" || a == "-gui")
            ;
        else if (a[0] != '-' && device.empty())
            device = a;
        else
            device.clear(), i = argc;
    }
    say("* DVD+-RW/-RAM format utility (virtual writer), version 7.1.");
    if (device.empty()) {
        complain("- usage: dvd+rw-format [-force] [-blank] [-lead-out] /dev/dvd");
        return EINVAL;
    }
    std::optional<FileLock> busy;
    Found f;
    if (int r = findWriter(device, Operation::Write, f, true, busy)) return r;
    const WriterState& s = f.state;
    if (!s.mediumReady() || f.fault == "no-medium") {
        say(phrase::kNoMedia, device.c_str());
        return ENOMEDIUM;
    }
    const MediumType* type = s.type();
    if (!type->dvd || !type->erasable) {
        say("%s", phrase::kNotRewritable);
        return EMEDIUMTYPE;
    }
    say("* %.1fGB %s media detected.", (double)s.capacity * kSector / 1e9, type->name);
    // A blank medium is formatted without -force; one with content needs it.
    if (!s.blank() && !force) {
        say("%s", phrase::kAlreadyFormatted);
        return EINVAL;
    }
    // Refuses before the state is touched, so the old content remains. Calibration reports 73h/3h,
    // the two write faults share 0Ch/0h.
    if (f.fault == "power-calibration" || f.fault == "write-error" || f.fault == "io-error") {
        say(":-[ FORMAT UNIT failed with SK=3h/ASC=%02Xh/ACQ=%02Xh]: Input/output error",
            f.fault == "power-calibration" ? 0x73 : 0x0C, f.fault == "power-calibration" ? 3 : 0);
        return EIO;
    }
    // Progress is redrawn in place with backspaces.
    put("* formatting ");
    Pace pace;
    // Counts in tenths of a percent: 250 prints as "25.0%". The loop runs 41 times, with both 0.0%
    // and 100.0% shown.
    for (int tenth = 0; tenth <= 1000; tenth += 25) {
        char number[16];
        int n = snprintf(number, sizeof number, "%.1f%%", tenth / 10.0);
        put("%s", number);
        if (f.fault == "hang") hangForever();
        pace.advance(kCloseBytes / 40);
        // The precision n takes as many backspaces as characters were printed, five for "12.5%",
        // so the next number overwrites this one. The last number is left standing.
        if (tenth < 1000) put("%.*s", n, "\b\b\b\b\b\b\b\b");
    }
    put("\n");
    // Reached only when the progress loop has finished, so a hang leaves the recorded tracks as
    // they were.
    f.writer->update([&](WriterState& now) {
        now.tracks.clear();
        now.written = true;
        f.writer->emptyDisc();
    });
    return 0;
}

// ---------------------------------------------------------------- dvd+rw-mediainfo

int mediainfoMain(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        complain("- usage: dvd+rw-mediainfo /dev/dvd");
        return EINVAL;
    }
    std::string device = argv[1];
    std::optional<FileLock> busy;
    Found f;
    // Probing takes no busy lock, so the medium can be inspected while another process holds it.
    if (int r = findWriter(device, Operation::Probe, f, false, busy)) return r;
    const Writer& w = *f.writer;
    const WriterState& s = f.state;
    say("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]", w.vendor().c_str(),
        w.product().c_str(), w.revision().c_str());
    if (!s.mediumReady() || f.fault == "no-medium") {
        say(phrase::kNoMedia, device.c_str());
        return ENOMEDIUM;
    }
    const MediumType* type = s.type();
    if (!type->dvd) {
        say("%s", phrase::kNonDVD);
        return EMEDIUMTYPE;
    }
    int speed = std::max(1, w.speed(std::string("write.") + type->speedKey));
    say("GET [CURRENT] CONFIGURATION:");
    say(" Mounted Media:         %s", type->profile);
    say(" Media ID:              ORVSIM/%03d", w.number);
    say(" Current Write Speed:   %.1fx1385=%dKB/s", (double)speed, speed * 1385);
    say(" Write Speed #0:        %.1fx1385=%dKB/s", (double)speed, speed * 1385);
    say("READ DVD STRUCTURE[#0h]:");
    say(" Media Book Type:       00h, DVD-ROM book [revision 0]");
    say(" Legacy lead-out at:    %lld*2KB=%lld", s.capacity, s.capacity * kSector);
    bool blank = s.blank();
    // Overwritable media have no open session to append to, so they are either blank or complete.
    const char* status = blank ? "blank" : type->overwrite || s.closed ? "complete" : "appendable";
    say("READ DISC INFORMATION:");
    say(" Disc status:           %s", status);
    say(" Number of Sessions:    %d",
        std::max(1, type->overwrite ? 1 : s.sessions() + (s.closed || blank ? 0 : 1)));
    // On an appendable disc the last session is the open one, hence "empty" although earlier
    // sessions hold data.
    say(" State of Last Session: %s", blank                         ? "empty"
                                      : s.closed || type->overwrite ? "complete"
                                                                    : "empty");
    say(" Number of Tracks:      %zu", std::max<size_t>(1, s.tracks.size()));
    int number = 1;
    for (const Track& t : s.tracks) {
        say("READ TRACK INFORMATION[#%d]:", number++);
        say(" Track State:           complete");
        say(" Track Start Address:   %lld*2KB", t.start);
        say(" Free Blocks:           0*2KB");
        say(" Track Size:            %lld*2KB", t.length);
    }
    // The writable remainder is listed as one more track, numbered after the recorded ones; a
    // negative address means there is none.
    long long next = s.nextWritable();
    if (next >= 0 && !type->overwrite) {
        say("READ TRACK INFORMATION[#%d]:", number);
        say(" Track State:           %s", blank ? "blank" : "invisible incremental");
        say(" Track Start Address:   %lld*2KB", next);
        say(" Next Writable Address: %lld*2KB", next);
        say(" Free Blocks:           %lld*2KB", s.capacity - next);
    }
    // Overwritable media are left out of the block above, so a blank one gets its single track
    // here, with the full capacity free.
    if (blank && type->overwrite) {
        say("READ TRACK INFORMATION[#1]:");
        say(" Track State:           blank");
        say(" Track Start Address:   0*2KB");
        say(" Free Blocks:           %lld*2KB", s.capacity);
    }
    say("READ CAPACITY:          %lld*2048=%lld", s.usedEnd(), s.usedEnd() * kSector);
    return 0;
}

}  // namespace sim
