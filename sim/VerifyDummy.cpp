// ORVverify-dummy: the verifier reading the disc files of virtual writers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Phrases.h"
#include "Programs.h"
#include "Writer.h"
#include "verify/Verifier.h"

namespace sim {
namespace {

class VirtualDrives : public verify::Drives {
  public:
    bool isDrive(const std::string& path) override { return writerByDevice(path).has_value(); }

    verify::Opened open(const std::string& path, verify::Medium& m, std::string& error) override {
        m.name = path;
        std::optional<Writer> w = writerByDevice(path);
        if (!w) {
            // Not a virtual writer: an image file is read as it is.
            m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (m.fd >= 0) return verify::Opened::Ok;
            error = strerror(errno);
            return verify::Opened::Failed;
        }
        WriterState s;
        std::string fault = w->begin(Operation::Read, s);
        if (fault == "no-such-device") {
            error = strerror(ENXIO);
            return verify::Opened::Failed;
        }
        if (fault == "not-ready") Pace::pause(2000);
        if (!s.mediumReady() || fault == "no-medium") return verify::Opened::NoMedium;
        m.fd = ::open(w->discPath().c_str(), O_RDONLY | O_CLOEXEC);
        if (m.fd < 0) {
            error = strerror(errno);
            return verify::Opened::Failed;
        }
        m.sessionStart = s.lastSessionStart();
        // As a drive's table of contents: each track up to the next one's start.
        for (size_t i = 0; i < s.tracks.size(); i++) {
            const Track& t = s.tracks[i];
            long long end = i + 1 < s.tracks.size() ? s.tracks[i + 1].start : t.end();
            m.tracks.push_back({t.start, end - t.start, t.audio});
        }
        if (fault == "io-error") m.failAtByte = m.sessionStart * kSector;
        m.hang = fault == "hang";
        m.corrupt = fault == "corrupt";
        return verify::Opened::Ok;
    }
};

}  // namespace

int verifyMain(int argc, char** argv) {
    VirtualDrives drives;
    return verify::run(argc, argv, drives);
}

}  // namespace sim
