#pragma once

#include <string>
#include <vector>

// Verification of a written medium against what was meant to be on it: a session's data
// directory, an ISO image, or the medium in a source drive. Shared by ORVverify (real
// drives) and ORVverify-dummy (virtual writers); they differ only in how a drive is opened.
namespace verify {

// A track of the medium's table of contents.
struct DiscTrack {
    long long start = 0;    // lba
    long long sectors = 0;  // up to the next track's start (its pause included) or the lead-out
    bool audio = false;
};

struct Medium {
    int fd = -1;
    std::string name;            // as given on the command line
    long long sessionStart = 0;  // first sector of the last session
    long long failAtByte = -1;   // reads from this byte on fail (a virtual drive's fault)
    bool hang = false;           // the drive stops answering (a virtual drive's fault)
    // The first byte compared with the source reads back inverted (a virtual
    // drive's fault); cleared once it has struck.
    mutable bool corrupt = false;
    std::vector<DiscTrack> tracks;  // empty where none could be read

    Medium() = default;
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    ~Medium();
};

enum class Opened { Ok, NoMedium, Failed };

class Drives {
  public:
    virtual ~Drives() = default;
    // Whether a source path names a drive (a copy is verified) rather than a file or directory.
    virtual bool isDrive(const std::string& path) = 0;
    // Opens the medium in a drive; on failure fills the error text.
    virtual Opened open(const std::string& path, Medium& medium, std::string& error) = 0;
    virtual void setSpeed(Medium&, int) {}
    // Reads whole CD-DA sectors of 2352 bytes; 0 or the system's error number. By
    // default the medium is a file holding each sector at lba * 2352.
    virtual int readAudio(const Medium& medium, long long lba, long long sectors, char* buffer);
    // Gives up the rights that were needed to open the drives; false ends the run.
    virtual bool settle(std::string&) { return true; }
};

// The whole program: arguments as the server passes them, output as it reads it.
int run(int argc, char** argv, Drives& drives);

// The cancel flag file the server creates for a helper it may not signal.
std::string cancelFilePath();

}  // namespace verify
