#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The virtual writers. Each one is a folder below $ORV_SIMDIR ("writer1", "writer2", ...)
// holding its description ("drive"), its state ("state"), the disc ("disc": every byte
// written, at its sector position) and the lock files ("lock" for a state change, "busy"
// while a write runs). A disc taken out of a writer by the autoloader goes to "out/".
namespace sim {

constexpr long long kSector = 2048;       // bytes of a data sector
constexpr long long kAudioSector = 2352;  // bytes of a CD-DA sector
constexpr int kBus = 1;                   // bus of the virtual writers in "-scanbus"

struct MediumType {
    const char* name;    // "CD-R", ..., "DVD+R_DL"
    long long capacity;  // 2048-byte blocks
    bool erasable;
    bool dvd;
    bool overwrite;        // restricted-overwrite DVD: no sessions, the file system lives at 0
    const char* profile;   // DVD profile text, "" for CD media
    const char* speedKey;  // writing speed item of the drive description
};

const MediumType* findMediumType(std::string_view name);

struct Track {
    int session = 1;
    long long start = 0;   // lba
    long long length = 0;  // sectors
    bool audio = false;
    long long end() const { return start + length; }
};

struct WriterState {
    bool trayOpen = false;
    std::string medium;      // "" when the writer holds no medium
    long long capacity = 0;  // blocks of the loaded medium
    bool closed = false;     // no more sessions can be appended
    bool written = false;    // written to since it was loaded
    std::string autoload;    // medium type the autoloader feeds, "" when off
    long long openedAt = 0;  // milliseconds since the epoch when the tray was opened
    std::string fault;       // pending fault, "" for none
    int faultCount = 0;      // operations still affected by it
    std::vector<Track> tracks;

    const MediumType* type() const { return medium.empty() ? nullptr : findMediumType(medium); }
    bool mediumReady() const { return !trayOpen && !medium.empty(); }
    bool blank() const { return tracks.empty(); }
    int sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
    long long lastSessionStart() const;
    long long usedEnd() const;  // first lba after the last track, 0 when blank
    // Where the next session starts; -1 when the medium takes no more.
    long long nextWritable() const;
    void loadBlank(const MediumType& t);
    void openTray();
};

// Classes of operations, for deciding which operation a pending fault hits.
enum class Operation { Probe, Write, Read };

// An exclusive flock on one of the writer's lock files, released when destroyed (or when
// the process dies).
class FileLock {
  public:
    FileLock(const std::string& path, bool wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

class Writer {
  public:
    int number = 0;   // 1, 2, ...
    std::string dir;  // the writer's folder

    std::string discPath() const { return dir + "/disc"; }
    std::string path(const char* name) const { return dir + "/" + name; }

    // The drive description.
    std::string vendor() const { return value("vendor"); }
    std::string product() const { return value("product"); }
    std::string revision() const { return value("revision"); }
    int speed(const std::string& key) const;  // "read.CD", "write.CD-R", ...; 0 when absent
    bool writes(const MediumType& t) const { return speed(std::string("write.") + t.speedKey) > 0; }
    bool readsDVD() const { return speed("read.DVD") > 0; }
    std::string address() const;  // "1,T,0"

    // Reads the state. When a tool uses the drive (`feed`), an autoloader whose time has
    // come closes the tray first (and the change is saved); a look from orvsim changes
    // nothing. Needs the state lock.
    WriterState load(bool feed = true) const;
    void save(const WriterState& state) const;
    // The state, read under the state lock.
    WriterState current(bool feed = true) const;
    // Reads the state under the lock and, when `take`, takes (and saves) the pending fault
    // that hits an operation of the given class; returns that fault or "".
    std::string begin(Operation op, WriterState& state, bool take = true) const;
    // Changes the state under the lock.
    template <class Change>
    void update(Change change) const;
    // Replaces the medium by a fresh one of the given type ("" for none); a written disc
    // goes to out/.
    void replaceMedium(WriterState& state, const MediumType* t) const;
    // A master once copied is done with: the autoloader takes it out like a written disc.
    void masterCopied() const;
    void emptyDisc() const;
    void truncateDisc(long long bytes) const;
    std::vector<std::string> removedDiscs() const;

    std::map<std::string, std::string> description;

  private:
    std::string value(const char* key) const;
};

template <class Change>
void Writer::update(Change change) const {
    FileLock lock(path("lock"), true);
    WriterState state = load();
    change(state);
    save(state);
}

// The folder named by $ORV_SIMDIR, or "" when it is not set.
std::string simDir();
std::optional<Writer> writerByNumber(int number);
std::vector<Writer> allWriters();
// A writer by what the server passes as "dev=" or device file: "1,T,0", the path of its
// disc file, or /dev/srK, /dev/scdK (the K-th writer from 0, as automatic detection names them).
std::optional<Writer> writerByDevice(const std::string& device);

// Time of the virtual world: data moves at $ORV_SIM_RATE bytes per second (default a 48x CD
// rate, 0 as fast as possible); fixed waits (grace time, autoloader) are divided by
// $ORV_TIME_SCALE and vanish at rate 0.
class Pace {
  public:
    Pace();
    void advance(long long bytes);
    // The time a drive takes for bytes at the rate without moving data
    // (fixation), divided by ORV_TIME_SCALE like every fixed wait.
    void advanceWait(long long bytes);
    double seconds() const;
    static long long rate();
    static void pause(long long millis);
    static long long nowMillis();

  private:
    long long startMicros_;
    long long bytes_ = 0;
};

// Key=value text files.
std::map<std::string, std::string> readKeyValues(const std::string& path,
                                                 std::vector<std::string>* tracks = nullptr);
bool writeFileAtomically(const std::string& path, const std::string& text);

// Parsing helpers shared by the programs.
bool parseLong(std::string_view text, long long& value);
// A size as cdrecord writes it: digits and an optional unit (s sectors, k, m; bytes otherwise).
bool parseSize(std::string_view text, long long& bytes);
long long sectorsFor(long long bytes, long long sectorSize);

}  // namespace sim
