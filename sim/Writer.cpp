/*
 * Keeps each virtual writer as a folder of plain files, so that separate processes can share it:
 * drive describes the device, state holds the tray, medium, tracks and pending fault, and the disc
 * file holds the contents. A writer is looked up by number or device name. A change to an existing
 * one is a load, an edit and a save under the folder's lock file, with the state replaced by a
 * rename. begin does this for a tool's operation and hands out a fault that is due. Pace slows the
 * tools down by a rate and a time scale read from the environment.
 */
#include "Writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sim {

namespace {

// Every single-layer DVD holds 2295104 blocks (4.7 GB), the capacity the server
// counts with.
constexpr long long kSingleLayer = 2295104;

// findMediumType hands out pointers into this list, so it must stay unchanged while the program
// runs. The names are also what state files store: after a rename here, a writer loaded with the
// old name comes up empty.
const std::vector<MediumType> kTypes = {
    {"CD-R", 359847, false, false, false, "", "CD-R"},
    {"CD-RW", 359847, true, false, false, "", "CD-RW"},
    {"DVD-R", kSingleLayer, false, true, false, "11h, DVD-R Sequential", "DVD-R"},
    {"DVD-RW", kSingleLayer, true, true, true, "13h, DVD-RW Restricted Overwrite", "DVD-RW"},
    {"DVD+R", kSingleLayer, false, true, false, "1Bh, DVD+R", "DVD+R"},
    {"DVD+RW", kSingleLayer, true, true, true, "1Ah, DVD+RW", "DVD+RW"},
    {"DVD+R_DL", 4173824, false, true, false, "2Bh, DVD+R Double Layer", "DVD+R_DL"},
};

// Lead-out, lead-in and pre-gap between CD sessions: after the first session and after
// each later one.
constexpr long long kFirstSessionGap = 11400;
constexpr long long kLaterSessionGap = 6900;
// Border between sessions of a sequential DVD, in blocks.
constexpr long long kDVDBorder = 2048;

long long envLong(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    long long value;
    if (!text || !parseLong(text, value)) return fallback;
    return value;
}

// Callers divide by the result, so zero and negative settings become 1.
int timeScale() {
    long long s = envLong("ORV_TIME_SCALE", 1);
    return s < 1 ? 1 : (int)std::min<long long>(s, 1000000);
}

// Stricter than parseLong, which accepts a minus sign. Empty text is refused too.
bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Writer> writerInDir(const std::string& dir) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir + "/drive", ec)) return std::nullopt;
    Writer w;
    w.dir = dir;
    w.description = readKeyValues(dir + "/drive");
    long long n = 0;
    if (!parseLong(w.description["number"], n) || n < 1) return std::nullopt;
    w.number = (int)n;
    return w;
}

}  // namespace

const std::vector<MediumType>& mediumTypes() {
    return kTypes;
}

const MediumType* findMediumType(std::string_view name) {
    for (const MediumType& t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// Finds the first track of the last session, relying on tracks being in session order. With
// session 1 at 0 and session 2 at 11700 and 12000 it gives 11700. An overwrite medium answers 0
// whatever its tracks say.
long long WriterState::lastSessionStart() const {
    if (tracks.empty()) return 0;
    const MediumType* t = type();
    if (t && t->overwrite) return 0;
    int last = tracks.back().session;
    for (const Track& track : tracks)
        if (track.session == last) return track.start;
    return 0;
}

long long WriterState::usedEnd() const {
    long long end = 0;
    for (const Track& t : tracks) end = std::max(end, t.end());
    return end;
}

// Returns -1 where nothing can be added. With 300 sectors used in one session, a CD goes on at 300
// + 11400 = 11700, a DVD-R at 304 + 2048 = 2352 and a DVD+RW at 304, as DVD positions are rounded
// up to 16. Overwrite media are handled before the closed test, so closing does not stop them.
long long WriterState::nextWritable() const {
    const MediumType* t = type();
    if (!t) return -1;
    if (tracks.empty()) return 0;
    if (t->overwrite) return (usedEnd() + 15) / 16 * 16;
    if (closed) return -1;
    if (t->dvd) return (usedEnd() + 15) / 16 * 16 + kDVDBorder;
    return usedEnd() + (sessions() == 1 ? kFirstSessionGap : kLaterSessionGap);
}

void WriterState::loadBlank(const MediumType& t) {
    medium = t.name;
    capacity = t.capacity;
    closed = false;
    written = false;
    tracks.clear();
}

// The time is noted only when the tray goes from closed to open, so a second eject does not
// restart the autoloader's wait.
void WriterState::openTray() {
    if (!trayOpen) openedAt = Pace::nowMillis();
    trayOpen = true;
}

std::string Writer::value(const char* key) const {
    auto it = description.find(key);
    return it == description.end() ? std::string() : it->second;
}

int Writer::speed(const std::string& key) const {
    long long v = 0;
    auto it = description.find(key);
    if (it == description.end() || !parseLong(it->second, v)) return 0;
    return (int)v;
}

std::string Writer::address() const {
    return std::to_string(kBus) + "," + std::to_string(number - 1) + ",0";
}

// Takes no lock itself; the caller must hold the writer's lock file, because feeding can change
// the disc and save the state. Numbers that are missing or malformed leave the defaults of
// WriterState in place.
WriterState Writer::load(bool feed) const {
    WriterState s;
    std::vector<std::string> tracks;
    auto kv = readKeyValues(path("state"), &tracks);
    long long v = 0;
    s.trayOpen = kv["tray"] == "open";
    s.medium = kv["medium"] == "none" ? "" : kv["medium"];
    if (!s.medium.empty() && !findMediumType(s.medium)) s.medium.clear();
    if (parseLong(kv["capacity"], v)) s.capacity = v;
    s.closed = kv["closed"] == "1";
    s.written = kv["written"] == "1";
    s.autoload = kv["autoload"] == "off" ? "" : kv["autoload"];
    if (parseLong(kv["openedAt"], v)) s.openedAt = v;
    s.fault = kv["fault"] == "none" ? "" : kv["fault"];
    if (parseLong(kv["faultCount"], v)) s.faultCount = (int)v;
    for (const std::string& line : tracks) {
        std::istringstream in(line);
        Track t;
        std::string mode;
        if (in >> t.session >> t.start >> t.length >> mode) {
            t.audio = mode == "audio";
            s.tracks.push_back(t);
        }
    }
    // The autoloader has no process of its own: whoever loads with feed set does its work. It acts
    // once the tray has been open for a second divided by the time scale, so 250 ms at scale 4. A
    // written or absent medium is replaced, while an unwritten one just goes back in.
    if (feed && s.trayOpen && !s.autoload.empty() && Pace::nowMillis() - s.openedAt >= 1000 / timeScale()) {
        const MediumType* feed = findMediumType(s.autoload);
        if (s.written || s.medium.empty()) replaceMedium(s, feed);
        s.trayOpen = false;
        save(s);
    }
    return s;
}

// Must mirror load: none and off stand for empty strings, and each track is a line of four fields
// in list order.
void Writer::save(const WriterState& s) const {
    std::ostringstream out;
    out << "tray=" << (s.trayOpen ? "open" : "closed") << "\n"
        << "medium=" << (s.medium.empty() ? "none" : s.medium) << "\n"
        << "capacity=" << s.capacity << "\n"
        << "closed=" << (s.closed ? 1 : 0) << "\n"
        << "written=" << (s.written ? 1 : 0) << "\n"
        << "autoload=" << (s.autoload.empty() ? "off" : s.autoload) << "\n"
        << "openedAt=" << s.openedAt << "\n"
        << "fault=" << (s.fault.empty() ? "none" : s.fault) << "\n"
        << "faultCount=" << s.faultCount << "\n";
    for (const Track& t : s.tracks)
        out << "track=" << t.session << " " << t.start << " " << t.length << " "
            << (t.audio ? "audio" : "data") << "\n";
    writeFileAtomically(path("state"), out.str());
}

WriterState Writer::current(bool feed) const {
    FileLock lock(path("lock"), true);
    return load(feed);
}

// Fills s even when no fault is due. A fault that does not fit the operation stays pending:
// write-error with a count of 2 survives any number of reads and hits the next two writes. With
// take false nothing is used up.
std::string Writer::begin(Operation op, WriterState& s, bool take) const {
    FileLock lock(path("lock"), true);
    s = load();
    if (!take || s.fault.empty() || s.faultCount <= 0) return "";
    const std::string& f = s.fault;
    bool hits = f == "no-medium" || f == "no-such-device" || f == "not-ready" ||
                (op == Operation::Write && (f == "power-calibration" || f == "write-error")) ||
                (op != Operation::Probe && (f == "io-error" || f == "hang")) ||
                (op == Operation::Read && f == "corrupt");
    if (!hits) return "";
    // A copy is needed, since f refers to s.fault, which may be cleared next.
    std::string taken = f;
    if (--s.faultCount <= 0) {
        s.fault.clear();
        s.faultCount = 0;
    }
    save(s);
    return taken;
}

// Changes s and the disc files but leaves saving to the caller. A written disc has to be renamed
// away before emptyDisc, which would cut its contents to nothing. With two discs already in out, a
// CD-R becomes 003-CD-R.disc.
void Writer::replaceMedium(WriterState& s, const MediumType* t) const {
    std::error_code ec;
    if (s.written) {
        std::filesystem::create_directories(path("out"), ec);
        char name[64];
        snprintf(name, sizeof name, "/%03zu-%s.disc", removedDiscs().size() + 1,
                 s.medium.empty() ? "none" : s.medium.c_str());
        std::filesystem::rename(discPath(), path("out") + name, ec);
    }
    emptyDisc();
    if (t) {
        s.loadBlank(*t);
    } else {
        s.medium.clear();
        s.capacity = 0;
        s.closed = false;
        s.written = false;
        s.tracks.clear();
    }
}

void Writer::masterCopied() const {
    update([](WriterState& s) {
        if (!s.blank()) s.written = true;
    });
}

void Writer::emptyDisc() const {
    truncateDisc(0);
}

// Creates the file if needed, then cuts it or extends it with zeros to the given length.
void Writer::truncateDisc(long long bytes) const {
    int fd = open(discPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, bytes) != 0) {
        // The disc keeps its length; a later write still lands at its sector positions.
    }
    close(fd);
}

std::vector<std::string> Writer::removedDiscs() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path("out"), ec))
        if (e.path().extension() == ".disc") found.push_back(e.path().string());
    // The names start with a number padded to three digits, so text order is the order of removal
    // up to 999.
    std::sort(found.begin(), found.end());
    return found;
}

std::string simDir() {
    const char* d = std::getenv("ORV_SIMDIR");
    if (!d || !*d) return "";
    std::string dir = d;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The folder name and the number inside its drive file must agree, or the writer counts as absent.
std::optional<Writer> writerByNumber(int number) {
    std::string dir = simDir();
    if (dir.empty() || number < 1) return std::nullopt;
    auto w = writerInDir(dir + "/writer" + std::to_string(number));
    if (w && w->number != number) return std::nullopt;
    return w;
}

std::vector<Writer> allWriters() {
    std::vector<Writer> found;
    for (int n = 1;; ++n) {
        auto w = writerByNumber(n);
        if (!w) break;
        found.push_back(*w);
    }
    return found;
}

// Accepts bus,target,lun, a /dev/sr or /dev/scd name, or the path of a disc file. Devices count
// from 0 and writers from 1, so /dev/sr0 is writer 1. The last form looks beside the disc file for
// drive and does not consult ORV_SIMDIR.
std::optional<Writer> writerByDevice(const std::string& device) {
    std::string_view d = device;
    size_t c1 = d.find(','), c2 = c1 == d.npos ? d.npos : d.find(',', c1 + 1);
    if (c2 != d.npos && isDigits(d.substr(0, c1)) && isDigits(d.substr(c1 + 1, c2 - c1 - 1)) &&
        isDigits(d.substr(c2 + 1))) {
        long long bus, target, lun;
        parseLong(d.substr(0, c1), bus);
        parseLong(d.substr(c1 + 1, c2 - c1 - 1), target);
        parseLong(d.substr(c2 + 1), lun);
        if (bus != kBus || lun != 0 || target > 1000) return std::nullopt;
        return writerByNumber((int)target + 1);
    }
    for (const char* prefix : {"/dev/sr", "/dev/scd"}) {
        std::string_view p = prefix;
        if (d.substr(0, p.size()) == p && isDigits(d.substr(p.size()))) {
            long long k;
            if (!parseLong(d.substr(p.size()), k) || k > 1000) return std::nullopt;
            return writerByNumber((int)k + 1);
        }
    }
    size_t slash = d.rfind('/');
    if (slash == d.npos || d.substr(slash + 1) != "disc") return std::nullopt;
    return writerInDir(slash == 0 ? "/" : std::string(d.substr(0, slash)));
}

// The lock belongs to this one opening of the file, so a second FileLock on the same path
// conflicts even within one process. A wait broken by a signal is resumed.
FileLock::FileLock(const std::string& path, bool wait) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    int r;
    do {
        r = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    held_ = r == 0;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);
}

namespace {
long long monotonicMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Pace::Pace() : startMicros_(monotonicMicros()) {}

// Bytes per second, 48 * 153600 = 7372800 unless set otherwise. Zero or less switches off both
// pacing and pauses.
long long Pace::rate() {
    return std::max(0LL, envLong("ORV_SIM_RATE", 48LL * 153600));
}

void Pace::advance(long long bytes) {
    bytes_ += bytes;
    long long r = rate();
    if (r <= 0) return;
    long long due = startMicros_ + (long long)((double)bytes_ * 1e6 / (double)r);
    long long now = monotonicMicros();
    if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
}

void Pace::advanceWait(long long bytes) {
    advance(bytes / timeScale());
}

double Pace::seconds() const {
    return (double)(monotonicMicros() - startMicros_) / 1e6;
}

// A pause of 2000 at scale 4 lasts 500 ms, and a large scale still leaves 1 ms.
void Pace::pause(long long millis) {
    if (rate() <= 0 || millis <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1LL, millis / timeScale())));
}

// Uses the system clock because openedAt is stored in a file and compared by other processes later
// on.
long long Pace::nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Splits at the first equals sign, so a value may contain more of them. A repeated key keeps its
// last value, except track, whose lines are collected in order when a list is given. A file that
// cannot be opened gives an empty map.
std::map<std::string, std::string> readKeyValues(const std::string& path,
                                                 std::vector<std::string>* tracks) {
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "track" && tracks)
            tracks->push_back(value);
        else
            kv[key] = value;
    }
    return kv;
}

// The flush is checked before the rename, so a full disk leaves the old file in place. The side
// name is fixed, so two processes must not write the same path at once.
bool writeFileAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The whole text must be the number: "12x" is refused, although value is then already 12.
bool parseLong(std::string_view text, long long& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "2m" gives 2097152. The limit of 2^40 is tested before multiplying, and 2^40 * 2^20 still fits
// in a long long. On failure bytes is left alone.
bool parseSize(std::string_view text, long long& bytes) {
    long long unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = kSector;
                break;
            case 'k':
            case 'K':
                unit = 1024;
                break;
            case 'm':
            case 'M':
                unit = 1024 * 1024;
                break;
            default:
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    long long n;
    if (!isDigits(text) || !parseLong(text, n) || n > (1LL << 40)) return false;
    bytes = n * unit;
    return true;
}

// Rounds up: 4097 bytes in sectors of 2048 give 3, and 0 bytes give 0.
long long sectorsFor(long long bytes, long long sectorSize) {
    return (bytes + sectorSize - 1) / sectorSize;
}

}  // namespace sim
