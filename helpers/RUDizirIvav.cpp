// RUDizirIvav: the root gate of the server. Installed set-uid root (mode 4750, group of the
// server's user), it does the four things the server's user may not do itself, and nothing
// else:
//   -pam                          user name and password on standard input, one per line
//   prepareDevice PATH UID        make an optical drive's device file usable by UID
//   -scsi                         rescan the SCSI buses
//   setScheduler PID RR 97        round-robin real-time priority 97 for a process
// Every request is checked against the calling user (the real uid).
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" {
// This header of the C library declares its functions without C linkage for C++.
#include <sys/pidfd.h>
}

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr size_t kMaxName = 256;
constexpr size_t kMaxPassword = 512;

void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("RUDizirIvav: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

int usage() {
    fputs(
        "usage: RUDizirIvav -pam\n"
        "       RUDizirIvav prepareDevice DEVICE UID\n"
        "       RUDizirIvav -scsi\n"
        "       RUDizirIvav setScheduler PID RR 97\n",
        stderr);
    return kUsage;
}

// Nothing of the caller's environment reaches PAM modules or programs they run; the
// standard descriptors exist, no other is inherited.
void cleanStart() {
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    umask(022);
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
    close_range(3, ~0U, 0);
}

bool parseDecimal(const char* text, unsigned long long high, unsigned long long& value) {
    size_t n = strlen(text);
    if (n == 0 || n > 10) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (unsigned)(text[i] - '0');
    }
    return value <= high;
}

// ------------------------------------------------------------------------- -pam

// One line of standard input without its line end; false when it is too long or missing.
bool readLine(std::string& out, size_t limit) {
    out.clear();
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !out.empty();
        if (c == '\n') return true;
        if (out.size() >= limit) return false;
        out += c;
    }
}

void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

struct Credentials {
    std::string user;
    std::string password;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* c = static_cast<Credentials*>(data);
    auto* r = static_cast<pam_response*>(calloc((size_t)count, sizeof(pam_response)));
    if (!r) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                r[i].resp = strdup(c->password.c_str());
                break;
            case PAM_PROMPT_ECHO_ON:
                r[i].resp = strdup(c->user.c_str());
                break;
            case PAM_ERROR_MSG:
                refuse("PAM: %s", messages[i]->msg);
                break;
            default:
                break;
        }
    }
    *responses = r;
    return PAM_SUCCESS;
}

// The lowest uid of a person's account: UID_MIN of /etc/login.defs, 1000 without one.
uid_t firstPersonUid() {
    std::ifstream in("/etc/login.defs");
    std::string key;
    while (in >> key) {
        if (key == "UID_MIN") {
            unsigned long value;
            if (in >> value && value > 0 && value < 0xffffffffUL) return (uid_t)value;
            break;
        }
        in.ignore(1 << 16, '\n');
    }
    return 1000;
}

// Root and the system accounts never log in over the network, whatever the PAM stack says:
// their passwords are not even tried.
bool isPersonAccount(const std::string& user) {
    struct passwd* pw = getpwnam(user.c_str());
    return !pw || (pw->pw_uid != 0 && pw->pw_uid >= firstPersonUid());
}

int pamCheck() {
    Credentials c;
    bool ok = readLine(c.user, kMaxName) && readLine(c.password, kMaxPassword);
    for (char ch : c.user)
        if ((unsigned char)ch < 32 || ch == 127) ok = false;
    if (!ok || c.user.empty()) {
        wipe(c.password);
        refuse("expected a user name and a password, one per line");
        puts("authentication failed");
        return kRefused;
    }
    if (!isPersonAccount(c.user)) {
        wipe(c.password);
        refuse("-pam: root and system accounts (uid below %u) do not log in here",
               (unsigned)firstPersonUid());
        printf("authentication failed for %s\n", c.user.c_str());
        return kRefused;
    }
    pam_conv conversation = {converse, &c};
    pam_handle_t* handle = nullptr;
    int r = pam_start("ORVserver", c.user.c_str(), &conversation, &handle);
    if (r == PAM_SUCCESS) r = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (r == PAM_SUCCESS) r = pam_acct_mgmt(handle, PAM_SILENT);
    int status = r;
    if (handle) pam_end(handle, r);
    wipe(c.password);
    if (status != PAM_SUCCESS) {
        printf("authentication failed for %s\n", c.user.c_str());
        return kRefused;
    }
    printf("%s authenticated\n", c.user.c_str());
    return 0;
}

// ---------------------------------------------------------------- prepareDevice

// Only an optical drive (SCSI peripheral type 5) may be handed over: any other device file
// in /dev would give the caller a disk, a terminal or memory.
bool isOpticalDrive(const struct stat& st) {
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/%s/%u:%u/device/type",
             S_ISBLK(st.st_mode) ? "block" : "char", major(st.st_rdev), minor(st.st_rdev));
    std::ifstream in(path);
    int type = -1;
    return (in >> type) && type == 5;
}

bool plainDevicePath(const std::string& p) {
    if (p.rfind("/dev/", 0) != 0 || p.size() > 4096) return false;
    size_t start = 5;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

int prepareDevice(const char* device, const char* uidText) {
    unsigned long long uid;
    if (!parseDecimal(uidText, 0xfffffffeULL, uid)) {
        refuse("prepareDevice: invalid uid \"%s\"", uidText);
        return kUsage;
    }
    if (uid != getuid()) {
        refuse("prepareDevice: a device is prepared only for the calling user");
        return kRefused;
    }
    std::string path = device;
    if (!plainDevicePath(path)) {
        refuse("prepareDevice: %s is not a device file below /dev", device);
        return kRefused;
    }
    struct stat before;
    if (lstat(device, &before) != 0) {
        refuse("prepareDevice: %s: %s", device, strerror(errno));
        return kRefused;
    }
    if (!(S_ISBLK(before.st_mode) || S_ISCHR(before.st_mode)) || !isOpticalDrive(before)) {
        refuse("prepareDevice: %s is not the device file of an optical drive", device);
        return kRefused;
    }
    int fd = open(device, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        refuse("prepareDevice: %s: %s", device, strerror(errno));
        return kRefused;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != before.st_dev || st.st_ino != before.st_ino ||
        st.st_rdev != before.st_rdev || (st.st_mode & S_IFMT) != (before.st_mode & S_IFMT)) {
        close(fd);
        refuse("prepareDevice: %s changed while it was checked", device);
        return kRefused;
    }
    int r = fchown(fd, (uid_t)uid, (gid_t)-1);
    if (r == 0) r = fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
    int e = errno;
    close(fd);
    if (r != 0) {
        refuse("prepareDevice: %s: %s", device, strerror(e));
        return kRefused;
    }
    printf("%s prepared for uid %llu\n", device, uid);
    return 0;
}

// ------------------------------------------------------------------------- -scsi

int scsiRescan() {
    DIR* d = opendir("/sys/class/scsi_host");
    if (!d) {
        refuse("-scsi: no SCSI host: %s", strerror(errno));
        return kRefused;
    }
    int scanned = 0, failed = 0;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "host", 4) != 0) continue;
        std::string scan = std::string("/sys/class/scsi_host/") + e->d_name + "/scan";
        int fd = open(scan.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        // Wildcards: every channel, target and lun of the host.
        if (fd >= 0 && write(fd, "- - -", 5) == 5)
            ++scanned;
        else
            ++failed;
        if (fd >= 0) close(fd);
    }
    closedir(d);
    printf("%d SCSI hosts rescanned\n", scanned);
    if (scanned == 0 || failed) {
        refuse("-scsi: %d hosts could not be rescanned", failed);
        return kRefused;
    }
    return 0;
}

// ------------------------------------------------------------------ setScheduler

// Real and effective uid of a process, from /proc.
bool processOwner(pid_t pid, uid_t& real, uid_t& effective) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "Uid:") return bool(in >> real >> effective);
        in.ignore(1 << 16, '\n');
    }
    return false;
}

int setScheduler(const char* pidText, const char* policy, const char* priority) {
    unsigned long long pidValue;
    if (!parseDecimal(pidText, 4194304, pidValue) || pidValue < 1 || strcmp(policy, "RR") != 0 ||
        strcmp(priority, "97") != 0) {
        refuse("setScheduler: only \"setScheduler PID RR 97\" is allowed");
        return kUsage;
    }
    pid_t pid = (pid_t)pidValue;
    // The pidfd pins the process: its pid cannot go to another one while it is open and
    // the process has not been reaped.
    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        refuse("setScheduler: process %d: %s", (int)pid, strerror(errno));
        return kRefused;
    }
    uid_t real, effective;
    if (!processOwner(pid, real, effective) || real != getuid() || effective != getuid()) {
        close(pidfd);
        refuse("setScheduler: process %d does not belong to the calling user", (int)pid);
        return kRefused;
    }
    sched_param p = {};
    p.sched_priority = 97;
    int r = sched_setscheduler(pid, SCHED_RR, &p);
    int e = errno;
    if (r == 0 && pidfd_send_signal(pidfd, 0, nullptr, 0) != 0) {
        // The process ended meanwhile; the pid may name another process by now.
        p.sched_priority = 0;
        sched_setscheduler(pid, SCHED_OTHER, &p);
        r = -1;
        e = ESRCH;
    }
    close(pidfd);
    if (r != 0) {
        refuse("setScheduler: process %d: %s", (int)pid, strerror(e));
        return kRefused;
    }
    printf("process %d scheduled RR 97\n", (int)pid);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cleanStart();
    if (argc == 2 && !strcmp(argv[1], "-pam")) return pamCheck();
    if (argc == 2 && !strcmp(argv[1], "-scsi")) return scsiRescan();
    if (argc == 4 && !strcmp(argv[1], "prepareDevice")) return prepareDevice(argv[2], argv[3]);
    if (argc == 5 && !strcmp(argv[1], "setScheduler"))
        return setScheduler(argv[2], argv[3], argv[4]);
    return usage();
}
