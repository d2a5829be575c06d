// orvsim: the person at the virtual writers. Creates them, loads and removes media, opens
// and closes trays, runs an autoloader, and makes the next operation fail.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Output.h"
#include "Programs.h"
#include "Writer.h"

namespace sim {
namespace {

// Status for a command line that cannot be accepted. A well-formed command that fails while it
// runs returns 1, so a caller can tell the two apart.
constexpr int kUsage = 2;
// Limits the writer number in the commands and the folders init looks at when it clears an old
// set-up. The messages in init that say 20 are plain text and must change along with it.
constexpr int kMaxWriters = 20;

// The kinds are stored in the state as spelled here, and Writer::begin compares against the same
// strings. A kind added here has no effect until begin knows which operations it hits. The word
// none is not in the list, as it clears a fault.
const char* const kFaults[] = {"power-calibration", "no-such-device", "not-ready",   "hang",
                               "io-error",          "no-medium",      "write-error", "corrupt"};

int usage(const char* problem) {
    if (problem) complain("orvsim: %s", problem);
    complain("usage: orvsim init [-n N] [--dvd | --dvd-writers K]   (K: the last K write DVDs)");
    complain(
        "       orvsim insert W TYPE|none    (TYPE: CD-R CD-RW DVD-R DVD-RW DVD+R DVD+RW "
        "DVD+R_DL)");
    complain("       orvsim master W FILE        (a finished CD-R holding FILE, an ISO image)");
    complain("       orvsim eject W | close W");
    complain("       orvsim show [W]");
    complain("       orvsim disc W | discs W | devices");
    complain("       orvsim autoload W TYPE|off");
    complain(
        "       orvsim fault W KIND [COUNT]   (KIND: power-calibration no-such-device not-ready");
    complain(
        "                                     hang io-error no-medium write-error corrupt none)");
    return kUsage;
}

// When this returns false, value may already hold the rejected number: "0" with a low of 1 stores
// 0. Callers give up on false and do not use it.
bool parseCount(const char* text, long long low, long long high, long long& value) {
    return parseLong(text, value) && value >= low && value <= high;
}

// Writes one key=value line per fact, the form that readKeyValues splits again. The number line is
// required, as writerInDir accepts no folder without it. A CD writer gets no DVD lines, and
// Writer::speed answers 0 for a key that is absent.
std::string driveText(int number, bool dvd) {
    std::string t = "number=" + std::to_string(number) + "\nvendor=ORVSIM\n";
    t += dvd ? "product=VIRTUAL DVD-RW\n" : "product=VIRTUAL CD-RW\n";
    t += "revision=1.0\nread.CD=48\nwrite.CD-R=48\nwrite.CD-RW=24\n";
    if (dvd)
        t += "read.DVD=16\nwrite.DVD-R=16\nwrite.DVD-RW=6\nwrite.DVD+R=16\nwrite.DVD+RW=8\n"
             "write.DVD+R_DL=8\n";
    return t;
}

int init(int argc, char** argv) {
    long long count = 2;
    long long dvdWriters = 0;  // the last ones; -1: all
    // The test of i + 1 keeps a trailing -n from reading past the arguments; it ends up as an
    // unknown argument. Later options win: --dvd followed by --dvd-writers 1 gives one DVD writer.
    for (int i = 0; i < argc; ++i) {
        if (!strcmp(argv[i], "-n") && i + 1 < argc) {
            if (!parseCount(argv[++i], 1, kMaxWriters, count))
                return usage("the number of writers must be 1 to 20");
        } else if (!strcmp(argv[i], "--dvd")) {
            dvdWriters = -1;
        } else if (!strcmp(argv[i], "--dvd-writers") && i + 1 < argc) {
            if (!parseCount(argv[++i], 0, kMaxWriters, dvdWriters))
                return usage("the number of DVD writers must be 0 to 20");
        } else {
            return usage((std::string("unknown argument ") + argv[i]).c_str());
        }
    }
    std::string dir = simDir();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) {
        complain("orvsim: cannot create %s", dir.c_str());
        return 1;
    }
    // Writers of an earlier set-up go first; only folders that are writers are touched.
    for (int n = 1; n <= kMaxWriters; ++n) {
        // The loop runs to the highest number and not to count. After going from 5 writers to 2,
        // allWriters would otherwise still find writer3 to writer5.
        std::string w = dir + "/writer" + std::to_string(n);
        if (fs::is_regular_file(w + "/drive", ec)) fs::remove_all(w, ec);
    }
    for (int n = 1; n <= count; ++n) {
        std::string w = dir + "/writer" + std::to_string(n);
        // Each writer is built under a side name that the lookups do not know and renamed last, so
        // it appears in one step. What an interrupted run left under that name is removed first.
        std::string tmp = w + ".new";
        fs::remove_all(tmp, ec);
        fs::create_directories(tmp, ec);
        Writer writer;
        writer.number = n;
        writer.dir = tmp;
        // With 3 writers and --dvd-writers 1, only n = 3 is above 3 - 1. If more DVD writers than
        // writers are asked for, the right side is negative and all of them write DVDs.
        bool dvd = dvdWriters < 0 || n > count - dvdWriters;
        if (!writeFileAtomically(tmp + "/drive", driveText(n, dvd))) {
            complain("orvsim: cannot write %s", tmp.c_str());
            return 1;
        }
        writer.save(WriterState{});
        writer.emptyDisc();
        fs::rename(tmp, w, ec);
        if (ec) {
            complain("orvsim: cannot create %s: %s", w.c_str(), ec.message().c_str());
            return 1;
        }
    }
    return 0;
}

// Empty strings become none or off, so each field has a value. busy is passed in because it is not
// part of the state: it follows from whether the caller could take the busy lock.
std::string showLine(const Writer& w, const WriterState& s, bool busy) {
    std::string line = "writer=" + std::to_string(w.number);
    line += " tray=" + std::string(s.trayOpen ? "open" : "closed");
    line += " medium=" + (s.medium.empty() ? std::string("none") : s.medium);
    if (!s.medium.empty()) {
        line += " blank=" + std::string(s.blank() ? "yes" : "no");
        line += " sessions=" + std::to_string(s.sessions());
        line += " closed=" + std::string(s.closed ? "yes" : "no");
        line += " used=" + std::to_string(s.usedEnd());
        line += " capacity=" + std::to_string(s.capacity);
    }
    line += " autoload=" + (s.autoload.empty() ? std::string("off") : s.autoload);
    line += " fault=" + (s.fault.empty() ? std::string("none") : s.fault);
    line += " busy=" + std::string(busy ? "yes" : "no");
    line += " disc=" + w.discPath();
    return line;
}

}  // namespace

// The order of the stages matters. init runs before the writers are listed, because it creates
// them; disc and discs need no lock; show, fault and autoload also work on a busy writer; the
// remaining commands move the tray or the medium and are refused then.
int orvsimMain(int argc, char** argv) {
    if (argc < 2) return usage(nullptr);
    std::string cmd = argv[1];
    if (simDir().empty()) return usage("ORV_SIMDIR is not set");
    if (cmd == "init") return init(argc - 2, argv + 2);
    std::vector<Writer> writers = allWriters();
    if (cmd == "devices") {
        if (argc != 2) return usage("devices takes no argument");
        std::string line;
        for (const Writer& w : writers)
            line += (line.empty() ? "" : " ") + w.discPath() + "(" + w.discPath() + ")";
        say("%s", line.c_str());
        return 0;
    }
    if (cmd == "show" && argc == 2) {
        for (const Writer& w : writers) {
            // The lock is only tried, and not getting it is what shows as busy. It is released at
            // the end of each pass. Passing false to current keeps the autoloader from acting just
            // because somebody looks.
            FileLock busy(w.path("busy"), false);
            say("%s", showLine(w, w.current(false), !busy.held()).c_str());
        }
        return 0;
    }
    static const char* const commands[] = {"insert", "eject",    "close", "show",  "disc",
                                           "discs",  "autoload", "fault", "master"};
    if (std::none_of(std::begin(commands), std::end(commands),
                     [&](const char* c) { return cmd == c; }))
        return usage(("unknown command " + cmd).c_str());
    if (argc < 3) return usage("a writer number is missing");
    long long number;
    if (!parseCount(argv[2], 1, kMaxWriters, number) || number > (long long)writers.size())
        return usage((std::string("no writer ") + argv[2]).c_str());
    // allWriters counts up from 1 and stops at the first gap, so writer n sits at index n - 1.
    const Writer& w = writers[number - 1];
    int extra = argc - 3;
    char** rest = argv + 3;

    // Every argument is checked before the state is touched.
    const MediumType* type = nullptr;
    std::string fault;
    long long faultCount = 0;
    long long masterSectors = 0;
    if (cmd == "insert" || cmd == "autoload") {
        if (extra != 1) return usage((cmd + " takes a writer and a medium type").c_str());
        std::string t = rest[0];
        // For none or off the type stays null, which later empties the writer or switches its
        // autoloader off.
        bool none = cmd == "insert" ? t == "none" : t == "off";
        if (!none) {
            type = findMediumType(t);
            if (!type) return usage(("unknown medium type " + t).c_str());
            if (!w.writes(*type))
                return usage(
                    ("writer " + std::to_string(w.number) + " does not write " + t).c_str());
        }
    } else if (cmd == "fault") {
        if (extra != 1 && extra != 2) return usage("fault takes a writer, a kind and a count");
        fault = rest[0];
        if (fault != "none" && std::none_of(std::begin(kFaults), std::end(kFaults),
                                            [&](const char* k) { return fault == k; }))
            return usage(("unknown fault " + fault).c_str());
        // The count is the number of operations the fault will hit; begin takes one off each time
        // it hands the fault out.
        faultCount = fault == "not-ready" ? 3 : 1;
        if (extra == 2 && !parseCount(rest[1], 1, 100, faultCount))
            return usage("the count must be 1 to 100");
    } else if (cmd == "master") {
        if (extra != 1) return usage("master takes a writer and an image file");
        std::error_code ec;
        long long bytes = (long long)std::filesystem::file_size(rest[0], ec);
        if (ec || !std::filesystem::is_regular_file(rest[0]) || bytes == 0) {
            complain("orvsim: %s is not a file with a disc image", rest[0]);
            return 1;
        }
        type = findMediumType("CD-R");
        masterSectors = sectorsFor(bytes, kSector);
        if (masterSectors > type->capacity) {
            complain("orvsim: %s does not fit on a CD-R", rest[0]);
            return 1;
        }
    } else if (extra != 0) {
        return usage((cmd + " takes only a writer").c_str());
    }

    if (cmd == "disc") {
        say("%s", w.discPath().c_str());
        return 0;
    }
    if (cmd == "discs") {
        for (const std::string& d : w.removedDiscs()) say("%s", d.c_str());
        return 0;
    }
    // busy is only tried, while lock is waited for, because the load and save below must not mix
    // with those of another process. Both are held until the return. Calling current here instead
    // of load would open the lock file a second time and wait for this very lock without end.
    FileLock busy(w.path("busy"), false);
    FileLock lock(w.path("lock"), true);
    // The person at the writer: the autoloader only answers a tool that uses the drive.
    WriterState s = w.load(false);
    if (cmd == "show") {
        say("%s", showLine(w, s, !busy.held()).c_str());
        return 0;
    }
    if (cmd == "fault") {
        s.fault = fault == "none" ? "" : fault;
        s.faultCount = fault == "none" ? 0 : (int)faultCount;
        w.save(s);
        return 0;
    }
    if (cmd == "autoload") {
        s.autoload = type ? type->name : "";
        w.save(s);
        return 0;
    }
    if (!busy.held()) {
        complain("orvsim: writer %d is busy", w.number);
        return 1;
    }
    if (cmd == "insert") {
        w.replaceMedium(s, type);
        s.trayOpen = false;
    } else if (cmd == "master") {
        // Loaded, not written here: the autoloader leaves it in.
        w.replaceMedium(s, type);
        std::error_code ec;
        // This has to follow replaceMedium, which moves a written disc away and leaves an empty
        // disc file. That file already exists, hence overwrite_existing.
        std::filesystem::copy_file(rest[0], w.discPath(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            complain("orvsim: cannot read %s: %s", rest[0], ec.message().c_str());
            // The previous medium is already gone, so the state is saved even on failure. It then
            // records a blank CD-R, with the tray as it was.
            w.save(s);
            return 1;
        }
        // Extends the copy with zeros to a whole number of sectors, so the file is as long as the
        // track recorded next.
        w.truncateDisc(masterSectors * kSector);
        s.tracks = {Track{1, 0, masterSectors, false}};
        s.closed = true;
        s.trayOpen = false;
    } else if (cmd == "eject") {
        s.openTray();
    } else {  // close
        s.trayOpen = false;
    }
    w.save(s);
    return 0;
}

}  // namespace sim
