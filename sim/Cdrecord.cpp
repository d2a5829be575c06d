// cdrecord-dummy: cdrecord's argument forms and output on a virtual writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Disc.h"
#include "Output.h"
#include "Phrases.h"
#include "Programs.h"
#include "Writer.h"

namespace sim {
namespace {

// Parses cdrecord-style arguments, picks one action and plays it against a virtual writer,
// printing the matching drive output and returning an exit status. An Options object carries the
// switches and the track list; the writer's begin call fills a WriterState and hands back a
// pending fault, whose text decides which failure is acted out. Runs that write or blank hold the
// writer's busy lock, share startWriting for the opening checks, and save the new disc state
// through update only near the end. Writing plans the whole session before copyTrack moves any
// bytes, while the query actions only read the state.
constexpr int kError = 255;
// Added to the capacity to form limit_ when -overburn is given; without that option the limit is
// the capacity itself.
constexpr long long kOverburnSlack = 4500;  // blocks beyond the nominal capacity
// Counted between the tracks of one run only, never after the last one, so it shifts the start of
// each further track.
constexpr long long kTrackGap = 150;        // pre-gap before a further track of a session
constexpr long long kDefaultDataPad = 15;   // sectors of "-pad" on a data track

// One input on the command line. The first fields are copied from the options that precede the
// file name; openTrack and Writing::run fill the rest, and copyTrack completes the size of an
// input whose length was unknown.
struct TrackSpec {
    std::string file;
    bool audio = false;
    bool pad = false;
    long long padBytes = 0;
    // Announced payload size in bytes, where -1 means that no tsize= came before this track.
    long long tsize = -1;
    bool isosize = false;
    // Filled when the track is opened:
    int fd = -1;
    // Stays 0 except for WAV input, where openTrack sets it to the position of the sample data so
    // that the header is not copied.
    long long dataOffset = 0;  // where the payload starts in the file
    long long bytes = -1;      // payload bytes, -1 while unknown (standard input)
    // First sector of the track on the target disc, set by Writing::run while it lays out the
    // session.
    long long start = 0;
    // Size on disc including padding. It remains 0 while bytes is -1, and copyTrack sets it once
    // the input has ended.
    long long sectors = 0;
    std::string error;
    // Set only when the file name resolves to a virtual writer. It is kept so that run can report
    // the copy to that writer after the session has succeeded.
    std::optional<Writer> master;  // the virtual writer a copy reads from
};

// Filled by parse and then passed by reference. Writing changes the entries of tracks while it
// works, so the object must outlive the run.
struct Options {
    std::string dev;
    bool scanbus = false, inq = false, scsiVerbose = false, prcap = false, version = false,
         help = false, toc = false, atip = false, msinfo = false, eject = false, load = false,
         dummy = false, multi = false, dao = false, overburn = false;
    int verbose = 0;
    int gracetime = 9;
    int speed = 0;
    std::string blank;
    std::vector<TrackSpec> tracks;
};

// Prints a failed command in the fixed order of cdrecord's transport errors: the error line with
// the command name, the CDB, the status, then the sense data raw and decoded. Key, code and
// qualifier appear both in the raw bytes and in the decoded lines, all from the same Sense, so the
// two cannot disagree.
void printSense(const phrase::Command& c, const phrase::Sense& s, const char* errnoText) {
    complain("cdrecord: %s. %s: scsi sendcmd: no error", errnoText, c.name);
    say("CDB:  %s", c.cdb);
    say("status: 0x2 (CHECK CONDITION)");
    say("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00", s.key, s.code,
        s.qualifier);
    say("Sense Key: 0x%X %s, Segment 0", s.key, s.keyText);
    say("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0", s.code, s.qualifier, s.text);
    say("Sense flags: Blk 0 (not valid) ");
    say("cmd finished after 0.001s timeout 40s");
}

// Opens a trace entry for a command under -V. The caller ends it with traceFinished on success,
// while on failure printSense supplies the closing line itself.
void traceCommand(const Writer& w, const phrase::Command& c) {
    say("Executing '%s' command on Bus %d Target %d, Lun 0 timeout 40s", c.name, kBus,
        w.number - 1);
    say("CDB:  %s", c.cdb);
}

void traceFinished() {
    say("cmd finished after 0.000s timeout 40s");
}

void usage() {
    complain("Usage: cdrecord [options] track1...trackn");
    complain("Options:");
    complain("\t-version\tprint version information and exit");
    complain("\tdev=target\tSCSI target to use as CD/DVD-Recorder");
    complain("\tgracetime=#\tset the grace time before starting to write to #.");
    complain("\t-v\t\tincrement general verbose level by one");
    complain("\t-V\t\tincrement SCSI command transport verbose level by one");
    complain("\tspeed=#\t\tset speed of drive");
    complain("\tblank=type\tblank a CD-RW disc (see blank=help)");
    complain("\t-eject\t\teject the disk after doing the work");
    complain("\t-dummy\t\tdo everything with laser turned off");
    complain("\t-msinfo\t\tretrieve multi-session info for genisoimage");
    complain("\t-toc\t\tretrieve and print TOC/PMA data");
    complain("\t-atip\t\tretrieve and print ATIP data");
    complain("\t-multi\t\tgenerate a TOC that allows multi session");
    complain("\t-inq\t\tdo an inquiry for the drive and exit");
    complain("\t-prcap\t\tprint drive capabilities for MMC compliant drives");
    complain("\t-scanbus\tscan the SCSI bus and exit");
    complain("\t-load\t\tload the disk and exit (works only with tray loader)");
    complain("\t-tao\t\tWrite disk in TAO mode.");
    complain("\t-dao\t\tWrite disk in SAO mode.");
    complain("\t-overburn\tallow to write more than the official size of a medium");
    complain("\tdriveropts=opt\topt= one or more driver specific options");
    complain("\ttsize=#\t\tannounces exact size of the next track");
    complain("\tpadsize=#\tAmount of padding for next track");
    complain("\t-pad\t\tpad data tracks with 15 zeroed sectors, audio tracks to a whole sector");
    complain("\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)");
    complain("\t-audio\t\tSubsequent tracks are CD-DA audio tracks");
    complain("\t-isosize\tUse iso9660 file system size for next data track");
    complain("\t-waiti\t\twait until input is available before opening SCSI");
}

// Compares just the tail of the name and ignores case, so "SONG.WAV" matches ".wav". The length
// check comes first because the pointer arithmetic would otherwise start before the string.
bool endsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    if (s.size() < n) return false;
    return strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Returns false after printing the complaint.
bool parse(int argc, char** argv, Options& o) {
    // Two kinds of track setting live here. audio and pad stay in force for all following tracks
    // until switched, while padBytes, tsize and isosize apply to the next track only and are reset
    // once it has been added. Options placed after a file name therefore do not affect that file.
    bool audio = false, pad = false;
    long long padBytes = 0, tsize = -1;
    bool isosize = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Yields the text behind the key when the argument starts with it, otherwise null. An
        // empty value such as "dev=" still gives a non-null pointer, so the branch is taken.
        auto value = [&](const char* key) -> const char* {
            size_t n = strlen(key);
            return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
        };
        const char* v;
        long long number;
        if ((v = value("dev="))) {
            o.dev = v;
        } else if ((v = value("speed="))) {
            // The range check precedes the narrowing to int. Zero is accepted and means that no
            // speed was requested, which lets the drive's own speed apply.
            if (!parseLong(v, number) || number < 0 || number > 1000) goto bad;
            o.speed = (int)number;
        } else if ((v = value("gracetime="))) {
            if (!parseLong(v, number) || number < 0 || number > 999) goto bad;
            o.gracetime = (int)number;
        } else if ((v = value("blank="))) {
            o.blank = v;
        } else if ((v = value("padsize="))) {
            if (!parseSize(v, padBytes)) goto bad;
        } else if ((v = value("tsize="))) {
            if (!parseSize(v, tsize)) goto bad;
        } else if (value("driveropts=") || value("fs=") || value("timeout=") || value("minbuf=") ||
                   value("debug=") || value("kdebug=") || value("ts=") || value("defpregap=") ||
                   value("pregap=") || value("mcn=") || value("isrc=") || value("index=") ||
                   value("textfile=") || value("cuefile=")) {
            // Accepted; a virtual writer has nothing to tune.
        } else if (a == "-scanbus") {
            o.scanbus = true;
        } else if (a == "-inq") {
            o.inq = true;
        } else if (a == "-prcap") {
            o.prcap = true;
        } else if (a == "-version") {
            o.version = true;
        } else if (a == "-help" || a == "-h") {
            o.help = true;
        } else if (a == "-toc") {
            o.toc = true;
        } else if (a == "-atip") {
            o.atip = true;
        } else if (a == "-msinfo") {
            o.msinfo = true;
        } else if (a == "-eject") {
            o.eject = true;
        } else if (a == "-load") {
            o.load = true;
        } else if (a == "-dummy") {
            o.dummy = true;
        } else if (a == "-multi") {
            o.multi = true;
        } else if (a == "-dao" || a == "-sao" || a == "-raw" || a == "-raw96r" || a == "-raw96p" ||
                   a == "-raw16") {
            o.dao = true;
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a == "-V" || a == "-VV") {
            o.scsiVerbose = true;
        } else if (a.size() >= 2 && a[0] == '-' &&
                   a.find_first_not_of('v', 1) == std::string::npos) {
            // Each v counts once, so "-vvv" adds 3. "-version" and "-V" are matched by earlier
            // branches, and a lone "-" is too short to get here.
            o.verbose += (int)a.size() - 1;
        } else if (a == "-audio") {
            audio = true;
        } else if (a == "-data" || a == "-mode2" || a == "-xa" || a == "-xa1" || a == "-xa2" ||
                   a == "-cdi") {
            audio = false;
        } else if (a == "-pad") {
            pad = true;
        } else if (a == "-nopad") {
            pad = false;
        } else if (a == "-isosize") {
            isosize = true;
        } else if (a == "-tao" || a == "-waiti" || a == "-text" || a == "-useinfo" ||
                   a == "-immed" || a == "-force" || a == "-fix" || a == "-nofix" || a == "-swab" ||
                   a == "-silent" || a == "-s" || a == "-preemp" || a == "-nopreemp" ||
                   a == "-copy" || a == "-nocopy" || a == "-shorttrack" || a == "-noshorttrack" ||
                   a == "-checkdrive" || a == "-setdropts" || a == "-debug" || a == "-reset" ||
                   a == "-abort" || a == "-format") {
            // Accepted without effect on a virtual writer.
        } else if (a.size() > 1 && a[0] == '-') {
            // The size test in this branch lets a single "-" through to the track branch, where it
            // becomes a track read from standard input.
            complain("cdrecord: Bad Option: %s.", a.c_str());
            usage();
            return false;
        } else {
            TrackSpec t;
            t.file = a;
            // A .wav or .au name makes the track audio even after -data, unless -isosize was given
            // for it, because that option asks for a file system image.
            t.audio =
                audio || (!isosize && (endsWithNoCase(a, ".wav") || endsWithNoCase(a, ".au")));
            t.pad = pad;
            t.padBytes = padBytes;
            t.tsize = tsize;
            t.isosize = isosize;
            o.tracks.push_back(t);
            padBytes = 0;
            tsize = -1;
            isosize = false;
        }
        // Skips the shared error exit below, which is reached only by the goto of a value that
        // failed to parse.
        continue;
    bad:
        complain("cdrecord: Bad Option: %s.", a.c_str());
        usage();
        return false;
    }
    return true;
}

// The precision in the formats cuts each text and the width pads it, giving fixed columns of 8, 16
// and 4 characters whatever the writer's names are.
void printInquiry(const Writer& w) {
    say("Device type    : Removable CD-ROM");
    say("Version        : 5");
    say("Response Format: 2");
    say("Capabilities   : ");
    say("Vendor_info    : '%-8.8s'", w.vendor().c_str());
    say("Identifikation : '%-16.16s'", w.product().c_str());
    say("Revision       : '%-4.4s'", w.revision().c_str());
    say("Device seems to be: Generic mmc2 %s.", w.readsDVD() ? "DVD-R/DVD-RW" : "CD-R/CD-RW");
}

void printHeader(const Options& o, const Writer& w) {
    say("scsidev: '%s'", o.dev.c_str());
    say("scsibus: %d target: %d lun: 0", kBus, w.number - 1);
}

void printDriver() {
    say("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).");
    say("%s", phrase::kDriverFlags);
    say("%s", phrase::kSupportedModes);
}

// Prints the messages for a drive that is gone. Writing runs get the same command error twelve
// times, while probes get a failure to open the driver and a hint; the caller returns the exit
// status.
void noSuchDevice(bool writing) {
    if (writing) {
        // A drive that vanished in the middle of a run: every command fails.
        for (int i = 0; i < 12; ++i)
            complain("cdrecord: %s %s", phrase::kNoSuchDevice, phrase::kCannotSendCmd);
    } else {
        complain("cdrecord: %s %s", phrase::kNoSuchDevice, phrase::kCannotOpenDriver);
        complain("cdrecord: For possible targets try 'cdrecord -scanbus'.");
    }
}

int scanbus() {
    std::vector<Writer> writers = allWriters();
    say("scsibus%d:", kBus);
    // At least eight targets are listed, and empty ones are shown as "*". With two writers,
    // targets 2 to 7 are blank rows; with ten writers all ten appear.
    int shown = std::max<int>(8, (int)writers.size());
    for (int t = 0; t < shown; ++t) {
        if (t < (int)writers.size()) {
            // The target shown is the position in this list, whereas printHeader uses the writer's
            // number minus one. The two agree only while allWriters returns the writers in order,
            // numbered from 1 without gaps.
            const Writer& w = writers[t];
            say(" %d,%d,0\t%3d) '%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM", kBus, t,
                kBus * 100 + t, w.vendor().c_str(), w.product().c_str(), w.revision().c_str());
        } else {
            say(" %d,%d,0\t%3d) *", kBus, t, kBus * 100 + t);
        }
    }
    return 0;
}

// Derives the capability list from the writer's speed table: a write speed above 0 for a medium
// type means that the drive writes it. It needs no medium and always returns 0.
int prcap(const Options& o, const Writer& w) {
    printHeader(o, w);
    printInquiry(w);
    say("%s", "");
    say("Drive capabilities, per MMC-3 page 2A:");
    say("%s", "");
    say("  Does read CD-R media");
    say("  Does %s CD-R media", w.speed("write.CD-R") > 0 ? "write" : "not write");
    say("  Does read CD-RW media");
    say("  Does %s CD-RW media", w.speed("write.CD-RW") > 0 ? "write" : "not write");
    say("  Does %s DVD-ROM media", w.readsDVD() ? "read" : "not read");
    bool dashR = w.speed("write.DVD-R") > 0 || w.speed("write.DVD-RW") > 0;
    say("  Does %s DVD-R media", w.readsDVD() ? "read" : "not read");
    say("  Does %s DVD-R media", dashR ? "write" : "not write");
    say("  Does not read DVD-RAM media");
    say("  Does not write DVD-RAM media");
    // Drives that write DVD+ media name it; the others say nothing about it.
    if (w.speed("write.DVD+R") > 0) say("  Does write DVD+R media");
    if (w.speed("write.DVD+RW") > 0) say("  Does write DVD+RW media");
    say("  Does support test writing");
    say("%s", "");
    say("  Does read Mode 2 Form 1 blocks");
    say("  Does read Mode 2 Form 2 blocks");
    say("  Does read digital audio blocks");
    say("  Does return R-W subcode de-interleaved and error-corrected");
    say("  Does support Buffer-Underrun-Free recording");
    say("  Does support ejection of CD via START/STOP command");
    say("  Loading mechanism type: tray");
    say("%s", "");
    // One CD speed step counts as 176 kB/s, so a 40x reader shows 7040 kB/s. The DVD figure is
    // printed as a plain factor beside it.
    say("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)", w.speed("read.CD") * 176,
        w.speed("read.CD"), w.speed("read.DVD"));
    say("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)", w.speed("write.CD-R") * 176,
        w.speed("write.CD-R"), w.speed("write.DVD-R"));
    return 0;
}

// The unit-ready check of every run; prints the sense of a medium that is not there.
// Returns false when the run cannot go on.
bool unitReady(const Writer& w, const WriterState& s, const std::string& fault, bool trace,
               bool quietWhenReady) {
    // The trace must come before the check so that a failing command still shows its "Executing"
    // line ahead of the sense data.
    if (trace) traceCommand(w, phrase::kTestUnitReady);
    const phrase::Sense* sense = nullptr;
    // The order of these cases is the precedence. A "no-medium" fault is reported as an absent
    // medium with the tray closed even if the tray is open, and "not-ready" counts only when a
    // medium is in a closed drive.
    if (fault == "no-medium" || (!s.trayOpen && s.medium.empty()))
        sense = &phrase::kMediumAbsentTrayClosed;
    else if (s.trayOpen)
        sense = &phrase::kMediumAbsentTrayOpen;
    else if (fault == "not-ready")
        sense = &phrase::kBecomingReady;
    if (!sense) {
        if (trace && !quietWhenReady) traceFinished();
        return true;
    }
    printSense(phrase::kTestUnitReady, *sense, "Input/output error");
    return false;
}

// cdrecord waits for a drive that is becoming ready before it writes.
std::string waitUntilReady() {
    // Shows one failed readiness check, then waits two seconds. startWriting replaces its fault
    // with the result, so the unitReady call that follows no longer meets the "not-ready" case.
    printSense(phrase::kTestUnitReady, phrase::kBecomingReady, "Input/output error");
    Pace::pause(2000);
    return "";
}

int inquiry(const Options& o, const Writer& w, const WriterState& s, const std::string& fault) {
    printHeader(o, w);
    if (o.scsiVerbose) {
        traceCommand(w, phrase::kInquiry);
        traceFinished();
    }
    printInquiry(w);
    // The result is ignored on purpose of the exit status: an inquiry succeeds without a medium,
    // and the readiness check only adds its trace under -V.
    if (o.scsiVerbose) unitReady(w, s, fault, true, false);
    return 0;
}

// Returns 0 when a medium can be used and the exit status otherwise, so that callers can write "if
// (int r = needMedium(...)) return r".
int needMedium(const WriterState& s, const std::string& fault) {
    if (!s.mediumReady() || fault == "no-medium") {
        complain("cdrecord: %s", phrase::kNoDisk);
        return kError;
    }
    return 0;
}

int toc(const Options& o, const Writer& w, const WriterState& s, const std::string& fault) {
    printHeader(o, w);
    printInquiry(w);
    printDriver();
    if (int r = needMedium(s, fault)) return r;
    if (s.blank()) {
        complain("cdrecord: %s", phrase::kCannotReadTOCHeader);
        complain("cdrecord: %s", phrase::kCannotReadTOCPMA);
        return kError;
    }
    const MediumType* t = s.type();
    std::vector<Track> tracks = s.tracks;
    // Overwritable media are shown as one data track from sector 0 to the end of the used area,
    // whatever track list the state holds.
    if (t->overwrite) tracks = {Track{1, 0, s.usedEnd(), false}};
    say("first: 1 last %zu", tracks.size());
    // Turns a sector address into minutes, seconds and frames, at 75 frames a second and 4500 a
    // minute, after adding the 150 frames that precede address 0. Address 0 gives 00:02:00;
    // address 16000 becomes 16150 frames and gives 03:35:25.
    auto msf = [](long long lba, char* buf, size_t n) {
        long long f = lba + 150;
        snprintf(buf, n, "%02lld:%02lld:%02lld", f / 4500, f / 75 % 60, f % 75);
    };
    char m[32];
    int n = 1;
    for (const Track& tr : tracks) {
        msf(tr.start, m, sizeof m);
        say("track:%4d lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d", n++, tr.start,
            tr.start * 4, m, tr.audio ? 0 : 4, tr.audio ? 0 : 1);
    }
    // The lead-out is placed at the end of the last track. back() needs a list with at least one
    // entry, so the check for a blank disc has to stay ahead of this point.
    long long lout = tracks.back().end();
    msf(lout, m, sizeof m);
    say("track:lout lba: %9lld (%9lld) %s adr: 1 control: %d mode: -1", lout, lout * 4, m,
        tracks.back().audio ? 0 : 4);
    return 0;
}

// Takes its values from the medium type and the capacity alone, so unlike toc it also works on a
// blank disc.
int atip(const Options& o, const Writer& w, const WriterState& s, const std::string& fault) {
    printHeader(o, w);
    printInquiry(w);
    printDriver();
    if (int r = needMedium(s, fault)) return r;
    const MediumType* t = s.type();
    say("ATIP info from disk:");
    say("  Indicated writing power: 4");
    say("  Is not unrestricted");
    say("  %s", t->erasable ? "Is erasable" : "Is not erasable");
    say("  ATIP start of lead in:  -11849 (97:24/01)");
    say("  ATIP start of lead out: %lld", s.capacity);
    say("Disk type:    %s",
        t->erasable ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
    say("Manuf. index: %d", t->erasable ? 41 : 25);
    say("Manufacturer: virtual media");
    return 0;
}

int msinfo(const Options& o, const WriterState& s, const std::string& fault) {
    (void)o;
    if (int r = needMedium(s, fault)) return r;
    if (s.blank()) {
        complain("cdrecord: %s", phrase::kCannotReadSessionOffset);
        return kError;
    }
    // A negative address means that nothing can be appended to this disc, which is an error here
    // just as in Writing::run.
    long long next = s.nextWritable();
    if (next < 0) {
        complain("cdrecord: %s.", phrase::kCannotReadFirstWritable);
        return kError;
    }
    // Prints the start of the last session and the next writable address as "a,b", the pair that
    // genisoimage takes with -C. Nothing else is printed on success, so a script can pass the line
    // on unchanged.
    say("%lld,%lld", s.lastSessionStart(), next);
    return 0;
}

// The grace-time count-down, redrawn with backspaces as cdrecord does.
void lastChance(const Options& o) {
    int seconds = std::max(0, o.gracetime);
    char line[128];
    // kLastChance serves as the format string, so it must take one string and one int, in that
    // order. Its text should also end in the same 13-character count that the loop below
    // overwrites.
    snprintf(line, sizeof line, phrase::kLastChance, o.dummy ? "dummy" : "real", seconds);
    put("%s", line);
    // With gracetime=2 the line shows 2, then 1, then 0, one second apart. With 0 the loop is
    // skipped and writing starts at once.
    for (int left = seconds - 1; left >= 0; --left) {
        Pace::pause(1000);
        // The 13 backspaces match "%4d seconds." exactly: four digits plus nine characters. parse
        // limits the value to 999, so the field never grows wider; a change to the text needs a
        // matching change in the count.
        put("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", left);
    }
    put(" Operation starts.\n");
}

// Reads the primary volume descriptor in sector 16 and returns the size of the file system in
// sectors, or -1 if the input is too short, cannot seek or is not ISO 9660. pread leaves the file
// position alone, so the copy afterwards still starts at the beginning.
long long isoVolumeSectors(int fd) {
    unsigned char pvd[kSector];
    if (pread(fd, pvd, sizeof pvd, 16 * kSector) != (ssize_t)sizeof pvd) return -1;
    if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) return -1;
    // The block count is stored with its low byte first. The top byte is widened before the shift
    // because a value of 128 or more would not fit into an int.
    long long blocks = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | (long long)pvd[83] << 24;
    long long blockSize = pvd[128] | pvd[129] << 8;
    // The volume counts in its own logical blocks, so the count is converted through bytes: 1000
    // blocks half the size of a sector make 500 sectors.
    return blocks * blockSize / kSector;
}

// Opens the track's input and learns its size. False with an error text when it cannot.
bool openTrack(TrackSpec& t) {
    if (t.file == "-") {
        // Standard input has descriptor 0, which later code uses to recognise it. Its size is the
        // announced one, or -1 if there was none.
        t.fd = 0;
        t.bytes = t.tsize;
    } else {
        std::string path = t.file;
        if (auto source = writerByDevice(t.file)) {
            // A copy from another virtual writer reads that writer's disc.
            if (!source->current().mediumReady()) {
                t.error = "Cannot open '" + t.file + "'. No medium found";
                return false;
            }
            path = source->discPath();
            t.master = source;
        }
        t.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd < 0) {
            t.error = "Cannot open '" + t.file + "'. " + strerror(errno);
            return false;
        }
        struct stat st;
        fstat(t.fd, &st);
        // Only regular files have a size that can be relied on here. Pipes and devices are read to
        // their end unless tsize= gives a size, and for regular files too tsize= takes precedence.
        t.bytes = S_ISREG(st.st_mode) ? st.st_size : -1;
        if (t.tsize >= 0) t.bytes = t.tsize;
    }
    if (t.isosize) {
        long long sectors = isoVolumeSectors(t.fd);
        if (sectors < 0) {
            t.error = "Cannot get iso9660 file system size of '" + t.file + "'.";
            return false;
        }
        // The size of the file system replaces both the file size and tsize=, so data behind the
        // image is not copied.
        t.bytes = sectors * kSector;
    }
    // A .wav track takes its position and length from the file's data chunk, which overrides the
    // sizes found above. Standard input is left out, so its bytes are written as they arrive.
    if (t.audio && t.fd != 0 && endsWithNoCase(t.file, ".wav")) {
        long long offset, length;
        if (!findWavData(t.fd, offset, length)) {
            t.error = "Inappropriate audio coding in '" + t.file + "'.";
            return false;
        }
        t.dataOffset = offset;
        t.bytes = length;
    }
    if (t.bytes >= 0) {
        long long sectorSize = t.audio ? kAudioSector : kSector;
        // Without -pad, audio has to fill its last sector exactly, since the missing part would
        // have to be made up with zeros. The check needs a known size and is therefore skipped for
        // open-ended input.
        if (t.audio && !t.pad && t.bytes % kAudioSector != 0) {
            t.error = "Bad audio track size " + std::to_string(t.bytes) + " for track.";
            return false;
        }
        // The size on disc is payload plus padsize=, each converted to sectors separately, plus
        // the 15 sectors of -pad on data tracks. copyTrack repeats this sum for inputs of unknown
        // length, so both places must change together.
        t.sectors = sectorsFor(t.bytes, sectorSize) + sectorsFor(t.padBytes, sectorSize) +
                    (t.pad && !t.audio ? kDefaultDataPad : 0);
    }
    return true;
}

// The start of every run that writes: the writer is taken for the run unless another run
// has it, the pending fault is taken, and the drive must hold a medium that is ready.
int startWriting(const Options& o, const Writer& w, const FileLock& busy, WriterState& s,
                 std::string& fault) {
    // begin is called even when the lock was not obtained, and is told so by its last argument. It
    // fills the state and returns the fault that the rest of the run acts on.
    fault = w.begin(Operation::Write, s, busy.held());
    if (o.verbose) say("%s", phrase::kCdrecordVersion);
    printHeader(o, w);
    // Tested before the lock, so a vanished drive is reported as missing even if another run is
    // using it.
    if (fault == "no-such-device") {
        noSuchDevice(true);
        return kError;
    }
    if (!busy.held()) {
        complain("cdrecord: %s %s", phrase::kDeviceBusy, phrase::kCannotOpenDriver);
        return kError;
    }
    printInquiry(w);
    printDriver();
    // Has to come before unitReady, which would treat "not-ready" as a failure and end the run
    // instead of waiting.
    if (fault == "not-ready") fault = waitUntilReady();
    if (!unitReady(w, s, fault, false, true)) {
        complain("cdrecord: %s", phrase::kNoDisk);
        return kError;
    }
    return 0;
}

void printWriteFailure(const phrase::Command& c, const phrase::Sense& s, const char* errnoText,
                       long long bytes) {
    // Ends the progress line, which is redrawn in place and has no line break of its own.
    put("\n");
    printSense(c, s, errnoText);
    complain("write track data: error after %lld bytes", bytes);
    complain("cdrecord: %s", phrase::kWriteFailed);
    complain("cdrecord: %s", phrase::kReadTheError);
}

// One burning run. run checks, plans and records the session, and copyTrack transfers a single
// track; they share the open disc, the timing, the pending fault and the write limit through the
// members. The options and the writer are held by reference and must outlive the object.
class Writing {
  public:
    Writing(Options& o, const Writer& w) : o_(o), w_(w) {}
    int run();

  private:
    int copyTrack(TrackSpec& t, int number, long long& sessionBytes);
    Options& o_;
    const Writer& w_;
    Disc disc_;
    Pace pace_;
    std::string fault_;
    long long limit_ = 0;  // first lba that can no longer be written
};

int Writing::run() {
    // The lock is a local of run, so it lasts through the copying and the final update.
    // startWriting only tests whether it is held.
    FileLock busy(w_.path("busy"), false);
    WriterState s;
    if (int r = startWriting(o_, w_, busy, s, fault_)) return r;
    // All inputs are opened before anything is planned or written, so one bad file name stops the
    // run with the disc untouched.
    for (TrackSpec& t : o_.tracks)
        if (!openTrack(t)) {
            complain("cdrecord: %s", t.error.c_str());
            return kError;
        }
    const MediumType* type = s.type();
    if (type->dvd) {
        complain("cdrecord: %s", phrase::kNoDVDSupport);
        return kError;
    }
    long long start = s.nextWritable();
    if (start < 0) {
        complain("cdrecord: %s.", phrase::kCannotReadFirstWritable);
        return kError;
    }
    // Audio tracks already on the disc count as well, so a data track cannot follow them even in a
    // new session.
    bool audioBefore =
        std::any_of(s.tracks.begin(), s.tracks.end(), [](const Track& t) { return t.audio; });
    long long total = 0, totalMB = 0;
    int number = 1;
    for (TrackSpec& t : o_.tracks) {
        // Data may come before audio but not after it: data, audio is accepted, while audio, data
        // is refused. This happens during planning, so the reported byte count is 0.
        if (!t.audio && audioBefore) {
            printWriteFailure(phrase::kWrite, phrase::kIllegalMode, "Input/output error", 0);
            return kError;
        }
        audioBefore = audioBefore || t.audio;
        // Starts depend on everything placed before. From sector 0, tracks of 1000 and 500 sectors
        // start at 0 and 1150, and the total is 1650 because no gap follows the last one.
        t.start = start + total;
        long long mb = t.sectors * (t.audio ? kAudioSector : kSector) / (1024 * 1024);
        // Each track is rounded down to whole megabytes before it is added, so this sum can be
        // lower than the size worked out from the total sectors.
        totalMB += mb;
        if (t.audio)
            say("Track %02d: audio %4lld MB (%02lld:%02lld.00) %s pad", number, mb,
                t.sectors / 4500, t.sectors / 75 % 60, t.pad ? "" : "no");
        else if (t.bytes >= 0)
            say("Track %02d: data  %4lld MB        ", number, mb);
        else
            say("Track %02d: data  unknown length", number);
        total += t.sectors + (number < (int)o_.tracks.size() ? kTrackGap : 0);
        ++number;
    }
    say("Total size:     %4lld MB (%02lld:%02lld.00) = %lld sectors", totalMB, total / 4500,
        total / 75 % 60, total);
    say("Lout start:     %4lld MB (%02lld:%02lld/00) = %lld sectors", totalMB,
        (start + total) / 4500, (start + total) / 75 % 60, start + total);
    say("Current Secsize: %lld", kSector);
    say("ATIP info from disk:");
    say("  Indicated writing power: 4");
    say("  %s", type->erasable ? "Is erasable" : "Is not erasable");
    say("  ATIP start of lead out: %lld", s.capacity);
    // Room from the next writable sector to the nominal capacity, which is what the planned total
    // is compared with below.
    long long current = s.capacity - start;
    say("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld", s.capacity, current,
        current - total);
    // The planning check can only judge known sizes. copyTrack compares each block with this
    // limit, which is what stops input of unknown length or an overburn that goes past the slack.
    limit_ = s.capacity + (o_.overburn ? kOverburnSlack : 0);
    // With -overburn this is only a warning and the run goes on; otherwise it ends here, before
    // the count-down.
    if (total > current) {
        complain("cdrecord: %s", phrase::kMayNotFit);
        if (!o_.overburn) {
            complain("cdrecord: Notice: Most recorders cannot write CD's >= 90 minutes.");
            complain(
                "cdrecord: Notice: Use -overburn option to write more than the official disk "
                "capacity.");
            return kError;
        }
    }
    int speed = o_.speed > 0 ? o_.speed : w_.speed(std::string("write.") + type->speedKey);
    // A requested speed is capped at what the drive manages for this medium and raised to at least
    // 1. Asking for 52 on a 24x drive gives 24, reported as 4224 KB/s.
    speed = std::max(1, std::min(speed, w_.speed(std::string("write.") + type->speedKey)));
    say("Speed set to %d KB/s", speed * 176);
    say("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.", (double)speed,
        o_.dummy ? "dummy" : "real", o_.dao ? "SAO" : "TAO", o_.multi ? "multi" : "single");
    lastChance(o_);
    say("BURN-Free is ON.");
    say("Performing OPC...");
    // Calibration fails before the disc is opened, so this fault leaves both the disc contents and
    // the recorded state as they were.
    if (fault_ == "power-calibration") {
        printSense(phrase::kSendOPC, phrase::kPowerCalibration, "Input/output error");
        complain("cdrecord: %s", phrase::kOPCFailed);
        return kError;
    }
    // A dummy run never opens the disc; each later write is guarded by the same flag.
    if (!o_.dummy && !disc_.open(w_.discPath())) {
        complain("cdrecord: Cannot open '%s'. %s", w_.discPath().c_str(), strerror(errno));
        return kError;
    }
    number = 1;
    // Restarted here so that the reported writing time covers the tracks alone.
    pace_ = Pace();
    long long sessionBytes = 0;
    std::vector<Track> written;
    // Taken from the state before this run, so all tracks written now share one new session
    // number. Blanking the last session relies on that grouping.
    int session = s.sessions() + 1;
    for (TrackSpec& t : o_.tracks) {
        int r = copyTrack(t, number, sessionBytes);
        if (r != 0) {
            // After a failed track the disc is marked as written, but no track of this run is
            // recorded, not even those that had completed.
            if (!o_.dummy) w_.update([](WriterState& now) { now.written = true; });
            return r;
        }
        // Recorded after the copy rather than from the plan, because copyTrack may only then have
        // learned the number of sectors.
        written.push_back(Track{session, t.start, t.sectors, t.audio});
        ++number;
    }
    say("Writing  time:  %8.3fs", pace_.seconds());
    say("Average write speed %5.1fx.", (double)speed);
    say("Min drive buffer fill was 100%%");
    if (o_.dummy) say("WARNING: Some drives don't like fixation in dummy mode.");
    say("Fixating...");
    Pace fixation;
    // A disc that was blank before this run is charged 11250 sectors of fixation time, one with
    // earlier sessions 6750. s still holds the state from the start, so the tracks just written do
    // not influence the choice.
    fixation.advanceWait((s.blank() ? 11250 : 6750) * kSector);
    say("Fixating time:  %8.3fs", fixation.seconds());
    // The count is made up from the payload in pieces of 65536 bytes plus one: 1,000,000 bytes
    // give 16 puts and 16 gets.
    say("cdrecord: fifo had %lld puts and %lld gets.", sessionBytes / 65536 + 1,
        sessionBytes / 65536 + 1);
    say("cdrecord: fifo was 0 times empty and 0 times full, min fill was 100%%.");
    // Tracks, closing and eject are saved in a single update. Without -multi the disc is closed; a
    // dummy run gets here only for -eject and changes nothing but the tray.
    if (!o_.dummy || o_.eject)
        w_.update([&](WriterState& now) {
            if (!o_.dummy) {
                now.tracks.insert(now.tracks.end(), written.begin(), written.end());
                now.closed = !o_.multi;
                now.written = true;
            }
            if (o_.eject) now.openTray();
        });
    // Reached only when every track went through, so a failed copy is not reported to the source
    // writer.
    for (const TrackSpec& t : o_.tracks)
        if (t.master) t.master->masterCopied();
    return 0;
}

// Copies one track in blocks of up to 1 MiB, then pads it to its size on disc. It returns 0 or the
// exit status after printing the error, adds the payload to sessionBytes, and fills in bytes and
// sectors for input of unknown length.
int Writing::copyTrack(TrackSpec& t, int number, long long& sessionBytes) {
    say("Starting new track at sector: %lld", t.start);
    long long sectorSize = t.audio ? kAudioSector : kSector;
    // Byte position in the disc file, counted in the track's own sector size. blank uses the same
    // product when it cuts a track off, so the two must stay in step.
    long long offset = t.start * sectorSize;
    long long trackMB = t.sectors * sectorSize / (1024 * 1024);
    std::vector<char> buffer(1024 * 1024);
    long long done = 0, shownMB = -1;
    // Negative means reading until the input ends; otherwise exactly this many bytes are copied,
    // even if the file is longer.
    long long payload = t.bytes;
    if (t.fd != 0 && t.dataOffset > 0) lseek(t.fd, t.dataOffset, SEEK_SET);
    // Redraws the line only when the whole megabyte changes, or when forced. shownMB starts at -1,
    // so the first call prints without a carriage return and later ones overwrite the line.
    auto progress = [&](bool force) {
        long long mb = done / (1024 * 1024);
        if (mb == shownMB && !force) return;
        const char* start = shownMB < 0 ? "" : "\r";
        shownMB = mb;
        if (t.bytes >= 0)
            put("%sTrack %02d: %4lld of %4lld MB written (fifo 100%%) [buf 100%%]  %4.1fx.", start,
                number, std::min(mb, trackMB), trackMB, 48.0);
        else
            put("%sTrack %02d: %4lld MB written (fifo 100%%) [buf 100%%]  %4.1fx.", start, number,
                mb, 48.0);
    };
    // Reports the failure with the bytes finished so far and returns the exit status, so that each
    // error path is a single return. The errno text is built by the caller before any printing can
    // change errno.
    auto failAt = [&](const phrase::Sense& sense, const char* text) {
        printWriteFailure(phrase::kWrite, sense, text, done);
        return kError;
    };
    progress(true);
    while (payload < 0 || done < payload) {
        size_t want = buffer.size();
        // Shortens the last block so that reading stops exactly at the payload size and leaves
        // trailing data in the source alone.
        if (payload >= 0) want = (size_t)std::min<long long>(want, payload - done);
        ssize_t n = t.fd == 0 ? read(0, buffer.data(), want) : read(t.fd, buffer.data(), want);
        // A read interrupted by a signal moved no data and is simply repeated; n may also be
        // smaller than requested, so all steps below work with n.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failAt(phrase::kTargetFailure, strerror(errno));
        if (n == 0) {
            // For open-ended input this is the normal end of the track.
            if (payload < 0) break;
            // The source ended before its announced size: the track cannot be completed.
            put("\n");
            complain("cdrecord: %s", phrase::kInputBufferError);
            return kError;
        }
        if (fault_ == "hang" && done > 0) hangForever();
        // The fault strikes once half the payload is written: with 10 MiB read in full blocks,
        // that is after 5 MiB. For unknown length, -1 / 2 is 0, so it strikes after the first
        // block.
        if ((fault_ == "write-error" || fault_ == "io-error") && done >= payload / 2 && done > 0) {
            return fault_ == "io-error" ? failAt(phrase::kTargetFailure, "Input/output error")
                                        : failAt(phrase::kWriteError, "Input/output error");
        }
        // Tested before the write and including the block just read, so nothing from a block that
        // crosses the limit reaches the disc.
        if (t.start + sectorsFor(done + n, sectorSize) > limit_)
            return failAt(phrase::kOutOfRange, "Input/output error");
        if (!o_.dummy && !disc_.write(buffer.data(), n, offset + done))
            return failAt(phrase::kWriteError, strerror(errno));
        // Advanced only after the write succeeded, because failAt reports this value and the next
        // write position is built from it.
        done += n;
        sessionBytes += n;
        pace_.advance(n);
        progress(false);
    }
    // Catches the faults that the loop did not trigger. A track that fits into one block leaves
    // the loop before done > 0 is ever tested there, so without this a small track would succeed
    // despite the fault.
    if (fault_ == "hang") hangForever();
    if ((fault_ == "write-error" || fault_ == "io-error"))
        return failAt(fault_ == "io-error" ? phrase::kTargetFailure : phrase::kWriteError,
                      "Input/output error");
    if (t.bytes < 0) {
        // From here on the track counts as having a known size, which also switches the progress
        // line to its "of" form.
        t.bytes = done;
        t.sectors = sectorsFor(done, sectorSize) + sectorsFor(t.padBytes, sectorSize) +
                    (t.pad && !t.audio ? kDefaultDataPad : 0);
        trackMB = t.sectors * sectorSize / (1024 * 1024);
    }
    // Padding: the rest of the last sector and the requested zero sectors.
    long long end = t.sectors * sectorSize;
    // Zeros are written explicitly from the end of the payload to the end of the track, since the
    // disc file may need to be extended or hold older data there.
    if (!o_.dummy && end > done && !disc_.zero(offset + done, end - done))
        return failAt(phrase::kWriteError, strerror(errno));
    pace_.advance(end - done);
    done = end;
    progress(false);
    put("\n");
    say("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).", number, t.bytes,
        t.sectors * sectorSize, t.sectors);
    return 0;
}

int blank(Options& o, const Writer& w) {
    // Handled before w is used, because cdrecordMain passes a default-constructed writer for this
    // case.
    if (o.blank == "help") {
        complain("Blanking options:");
        complain("\tall\t\tblank the entire disk");
        complain("\tdisc\t\tblank the entire disk");
        complain("\tdisk\t\tblank the entire disk");
        complain("\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)");
        complain("\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)");
        complain("\ttrack\t\tblank a track");
        complain("\tunreserve\tunreserve a track");
        complain("\ttrtail\t\tblank a track tail");
        complain("\tunclose\t\tunclose last session");
        complain("\tsession\t\tblank last session");
        return 0;
    }
    static const char* modes[] = {"all",   "disc",      "disk",   "fast",    "minimal",
                                  "track", "unreserve", "trtail", "unclose", "session"};
    // An unknown type is refused before the lock and begin, so a typing error does not use up a
    // pending fault.
    if (std::find_if(std::begin(modes), std::end(modes),
                     [&](const char* m) { return o.blank == m; }) == std::end(modes)) {
        complain("cdrecord: Bad blanking type '%s'. Use blank=help.", o.blank.c_str());
        return kError;
    }
    FileLock busy(w.path("busy"), false);
    WriterState s;
    std::string fault;
    if (int r = startWriting(o, w, busy, s, fault)) return r;
    const MediumType* type = s.type();
    int speed =
        std::max(1, o.speed > 0 ? o.speed : w.speed(std::string("write.") + type->speedKey));
    say("Speed set to %d KB/s", speed * 176);
    say("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.",
        (double)speed, o.dummy ? "dummy" : "real");
    lastChance(o);
    // Blanking needs an erasable CD. The check follows the count-down, so the user sees the drive
    // refuse the command as a real one would.
    if (!type->erasable || type->dvd) {
        printSense(phrase::kBlank, phrase::kInvalidField, "Input/output error");
        complain("cdrecord: %s", phrase::kCannotBlank);
        return kError;
    }
    if (fault == "power-calibration") {
        printSense(phrase::kBlank, phrase::kPowerCalibration, "Input/output error");
        complain("cdrecord: %s", phrase::kCannotBlank);
        return kError;
    }
    if (fault == "hang") hangForever();
    if (fault == "write-error" || fault == "io-error") {
        printSense(phrase::kBlank,
                   fault == "io-error" ? phrase::kTargetFailure : phrase::kWriteError,
                   "Input/output error");
        complain("cdrecord: %s", phrase::kCannotBlank);
        return kError;
    }
    // The names fall into groups: all, disc and disk clear everything, fast and minimal do the
    // same to the state but are charged less time, and the others act on the end of the disc or on
    // its closed flag.
    bool whole = o.blank == "all" || o.blank == "disc" || o.blank == "disk";
    bool minimal = o.blank == "fast" || o.blank == "minimal";
    say("Blanking %s", whole                  ? "entire disk"
                       : minimal              ? "PMA, TOC, pregap"
                       : o.blank == "session" ? "last session"
                                              : o.blank.c_str());
    Pace pace;
    pace.advance((whole ? s.capacity : 11250) * kSector);
    say("Blanking time:  %8.3fs", pace.seconds());
    // A dummy run stops before the update, so neither the contents nor the tray change.
    if (o.dummy) return 0;
    w.update([&](WriterState& now) {
        if (whole || minimal) {
            now.tracks.clear();
            now.closed = false;
            // The disc file is emptied together with the track list, so that no old data remains
            // behind a state that says blank.
            w.emptyDisc();
        } else if (o.blank == "session" || o.blank == "track") {
            if (!now.tracks.empty()) {
                int last = now.tracks.back().session;
                // For "track" only the last entry goes; for "session" everything from the first
                // track with the last session number. With sessions 1, 1, 2, 2 that removes one
                // track or two. Cutting to the end is right because sessions are appended in
                // order.
                auto first = o.blank == "track"
                                 ? now.tracks.end() - 1
                                 : std::find_if(now.tracks.begin(), now.tracks.end(),
                                                [&](const Track& t) { return t.session == last; });
                // Copied before the erase, which invalidates the iterator while the start is still
                // needed for the truncation.
                Track cut = *first;
                now.tracks.erase(first, now.tracks.end());
                w.truncateDisc(cut.start * (cut.audio ? kAudioSector : kSector));
            }
            now.closed = false;
        } else if (o.blank == "unclose") {
            now.closed = false;
        }
        now.written = true;
        if (o.eject) now.openTray();
    });
    return 0;
}

// Opens or closes the tray under the busy lock, so that it cannot move while another run is
// writing. It probes rather than writes, so no medium is required.
int tray(const Writer& w, bool open) {
    FileLock busy(w.path("busy"), false);
    WriterState s;
    std::string fault = w.begin(Operation::Probe, s, busy.held());
    if (fault == "no-such-device") {
        noSuchDevice(false);
        return kError;
    }
    if (!busy.held()) {
        complain("cdrecord: %s %s", phrase::kDeviceBusy, phrase::kCannotOpenDriver);
        return kError;
    }
    w.update([&](WriterState& now) {
        if (open)
            now.openTray();
        else
            now.trayOpen = false;
    });
    return 0;
}

}  // namespace

int cdrecordMain(int argc, char** argv) {
    Options o;
    // parse has already printed the complaint and the usage text, so only the status is left to
    // return.
    if (!parse(argc, argv, o)) return kError;
    if (o.version) {
        say("%s", phrase::kCdrecordVersion);
        return 0;
    }
    if (o.help) {
        usage();
        return 0;
    }
    // The actions up to here and blank=help work without dev=, so they must stay above the check
    // for a missing device.
    if (o.scanbus) return scanbus();
    if (o.blank == "help") return blank(o, Writer{});
    if (o.dev.empty()) {
        complain("cdrecord: No CD/DVD-Recorder target found.");
        complain("cdrecord: Use dev=<target> to name one; try 'cdrecord -scanbus'.");
        return kError;
    }
    std::optional<Writer> w = writerByDevice(o.dev);
    if (!w) {
        complain("cdrecord: No such file or directory. %s", phrase::kCannotOpenDriver);
        complain("cdrecord: For possible targets try 'cdrecord -scanbus'.");
        return kError;
    }
    // The order of these tests decides which action runs, and only one does. Blanking comes before
    // tracks, and tracks before a plain tray movement; -eject together with either of them is
    // carried out in their own update.
    if (!o.blank.empty()) return blank(o, *w);
    if (!o.tracks.empty()) return Writing(o, *w).run();
    // If both -eject and -load are given, the tray opens, since the flag passed on is that of
    // -eject.
    if (o.eject || o.load) return tray(*w, o.eject);
    if (o.prcap || o.inq || o.toc || o.atip || o.msinfo) {
        WriterState s;
        // Queries take no lock of their own. One begin call supplies the state and the fault for
        // whichever of them is chosen below.
        std::string fault = w->begin(Operation::Probe, s);
        if (fault == "no-such-device") {
            noSuchDevice(false);
            return kError;
        }
        if (o.prcap) return prcap(o, *w);
        if (o.inq) return inquiry(o, *w, s, fault);
        if (o.toc) return toc(o, *w, s, fault);
        if (o.atip) return atip(o, *w, s, fault);
        return msinfo(o, s, fault);
    }
    complain("cdrecord: No tracks specified. Need at least one.");
    usage();
    return kError;
}

}  // namespace sim
