// ORVverify: verifies a medium in a real drive. Installed set-uid root, it opens the drives
// with root rights and then gives them up before it reads anything the caller names.
#include <fcntl.h>
#include <grp.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "verify/Verifier.h"

namespace {

// Only an optical drive (SCSI peripheral type 5) is opened with root rights: any other
// block device would let the caller compare a disk byte by byte with files of their own.
bool isOpticalDrive(const struct stat& st) {
    if (!S_ISBLK(st.st_mode)) return false;
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/device/type", major(st.st_rdev),
             minor(st.st_rdev));
    FILE* in = fopen(path, "re");
    if (!in) return false;
    int type = -1;
    bool read = fscanf(in, "%d", &type) == 1;
    fclose(in);
    return read && type == 5;
}

class RealDrives : public verify::Drives {
  public:
    explicit RealDrives(bool privileged) : privileged_(privileged) {}

    bool isDrive(const std::string& path) override {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    }

    verify::Opened open(const std::string& path, verify::Medium& m, std::string& error) override {
        m.name = path;
        struct stat before = {};
        if (privileged_) {
            if (path.rfind("/dev/", 0) != 0 || path.find("/../") != std::string::npos) {
                error = "only drives below /dev are read with root rights";
                return verify::Opened::Failed;
            }
            if (lstat(path.c_str(), &before) != 0) {
                error = strerror(errno);
                return verify::Opened::Failed;
            }
            if (!isOpticalDrive(before)) {
                error = "not an optical drive";
                return verify::Opened::Failed;
            }
        }
        // No symbolic link is followed with root rights; the opened file itself is checked.
        int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (privileged_ ? O_NOFOLLOW : 0);
        m.fd = ::open(path.c_str(), flags);
        if (m.fd < 0) {
            if (errno == ENOMEDIUM) return verify::Opened::NoMedium;
            error = strerror(errno);
            return verify::Opened::Failed;
        }
        struct stat st;
        if (fstat(m.fd, &st) != 0 || (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))) {
            error = "not a drive or an image file";
            return verify::Opened::Failed;
        }
        if (privileged_ && (st.st_rdev != before.st_rdev || st.st_ino != before.st_ino ||
                            st.st_dev != before.st_dev || !S_ISBLK(st.st_mode))) {
            error = "changed while it was checked";
            return verify::Opened::Failed;
        }
        fcntl(m.fd, F_SETFL, fcntl(m.fd, F_GETFL) & ~O_NONBLOCK);
        if (S_ISBLK(st.st_mode)) {
            int status = ioctl(m.fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
            if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN) return verify::Opened::NoMedium;
            cdrom_multisession ms = {};
            ms.addr_format = CDROM_LBA;
            if (ioctl(m.fd, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag)
                m.sessionStart = ms.addr.lba;
            readTableOfContents(m);
        }
        return verify::Opened::Ok;
    }

    int readAudio(const verify::Medium& m, long long lba, long long sectors,
                  char* buffer) override {
        if (m.tracks.empty()) return verify::Drives::readAudio(m, lba, sectors, buffer);
        cdrom_read_audio request = {};
        request.addr.lba = (int)lba;
        request.addr_format = CDROM_LBA;
        request.nframes = (int)sectors;
        request.buf = reinterpret_cast<__u8*>(buffer);
        return ioctl(m.fd, CDROMREADAUDIO, &request) == 0 ? 0 : errno;
    }

    void setSpeed(verify::Medium& m, int speed) override {
        // Reading speed in CD units; a drive that cannot set it reads at its own pace.
        ioctl(m.fd, CDROM_SELECT_SPEED, speed);
    }

    // The process stays undumpable: the drives opened with root rights must not be
    // taken from it (ptrace, pidfd_getfd) by another process of the caller.
    bool settle(std::string& error) override {
        if (!privileged_) return true;
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 || geteuid() != uid || getegid() != gid) {
            error = std::string("cannot give up root rights: ") + strerror(errno);
            return false;
        }
        return true;
    }

  private:
    static void readTableOfContents(verify::Medium& m) {
        cdrom_tochdr header = {};
        if (ioctl(m.fd, CDROMREADTOCHDR, &header) != 0) return;
        std::vector<verify::DiscTrack> tracks;
        for (int number = header.cdth_trk0; number <= header.cdth_trk1 + 1; number++) {
            cdrom_tocentry entry = {};
            entry.cdte_track = (__u8)(number > header.cdth_trk1 ? CDROM_LEADOUT : number);
            entry.cdte_format = CDROM_LBA;
            if (ioctl(m.fd, CDROMREADTOCENTRY, &entry) != 0) return;
            if (!tracks.empty()) tracks.back().sectors = entry.cdte_addr.lba - tracks.back().start;
            if (number <= header.cdth_trk1)
                tracks.push_back({entry.cdte_addr.lba, 0, !(entry.cdte_ctrl & CDROM_DATA_TRACK)});
        }
        m.tracks = tracks;
    }

    bool privileged_;
};

}  // namespace

int main(int argc, char** argv) {
    bool privileged = geteuid() != getuid() || getegid() != getgid();
    if (privileged) {
        clearenv();
        setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    RealDrives drives(privileged);
    return verify::run(argc, argv, drives);
}
