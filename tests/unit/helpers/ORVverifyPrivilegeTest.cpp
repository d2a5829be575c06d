// ORVverify installed set-uid root, run by an unprivileged user against a block device that
// only root may read.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fixtures/sim/Tools.h"
#include "support/TempDir.h"

namespace {

constexpr uid_t kNobody = 65534;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs fn in a child process as nobody; its text comes back, its result is the exit status.
simtest::Result asNobody(const std::function<int(std::string&)>& fn) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        gid_t none = kNobody;
        if (setgroups(1, &none) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(120);
        std::string text;
        int status = fn(text);
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        _exit(status);
    }
    close(out[1]);
    simtest::Result r;
    char block[4096];
    ssize_t n;
    while ((n = read(out[0], block, sizeof block)) > 0) r.output.append(block, (size_t)n);
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = simtest::decodeStatus(wstatus);
    return r;
}

class ORVverifyPrivilegeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-uid copy";
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        // A root-only secret behind a loop device of mode 0660 root:disk.
        std::string secret = dir / "secret";
        simtest::writeFile(secret, std::string(4096, 'S'));
        chmod(secret.c_str(), 0600);
        simtest::Result attach = simtest::run({"losetup", "-f", "--show", secret});
        if (attach.status != 0)
            GTEST_SKIP() << "no loop device here (losetup refused): " << attach.output;
        loop = attach.output.substr(0, attach.output.find('\n'));
        struct stat st;
        ASSERT_EQ(stat(loop.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07, 0u) << loop << " is readable by others";
        loopDevice = st.st_rdev;

        verifier = dir / "ORVverify";
        std::filesystem::copy_file(simtest::bin("ORVverify"), verifier);
        ASSERT_EQ(chown(verifier.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(verifier.c_str(), 04755), 0);
        guess = dir / "guess.iso";
        simtest::writeFile(guess, std::string(4096, 'S'));
        chmod(guess.c_str(), 0644);
    }
    void TearDown() override {
        if (!loop.empty()) simtest::run({"losetup", "-d", loop});
    }

    TempDir dir;
    std::string loop, verifier, guess;
    dev_t loopDevice = 0;
};

// The set-uid verifier compared files of the caller with any block device, an oracle
// that read a disk byte by byte; only optical drives are opened with root rights.
TEST_F(ORVverifyPrivilegeTest, NoOracleOverOtherBlockDevices) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{guess, loop},
                                                 {"-readISOHeader", "0", loop},
                                                 {guess, dir / "secret"}}) {
        simtest::Result r = asNobody([&](std::string& text) {
            std::vector<std::string> argv = args;
            argv.insert(argv.begin(), verifier);
            simtest::Result run = simtest::run(argv);
            text = run.output;
            return run.status;
        });
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_FALSE(contains(r.output, "differs")) << r.output;
        EXPECT_FALSE(contains(r.output, "verify OK")) << r.output;
        EXPECT_FALSE(contains(r.output, "MB total")) << r.output;
        EXPECT_TRUE(contains(r.output, "error: ")) << r.output;
    }
}

// While the verifier waits on a FIFO source, another process of the caller tries to take
// the device it opened with root rights.
TEST_F(ORVverifyPrivilegeTest, DeviceCannotBeTakenWhileItWaits) {
    std::string fifo = dir / "source";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);
    dev_t wanted = loopDevice;
    simtest::Result r = asNobody([&](std::string& text) {
        simtest::Child helper({verifier, fifo, loop});
        int pidfd = (int)syscall(SYS_pidfd_open, helper.pid(), 0);
        if (pidfd < 0) return 121;
        int writer = -1;
        // Bounded: 20 s for the helper to end or to wait on the FIFO.
        for (int round = 0; round < 400; ++round) {
            struct pollfd ended = {pidfd, POLLIN, 0};
            if (poll(&ended, 1, 50) > 0) break;
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) continue;
            for (int fd = 3; fd < 32; ++fd) {
                int taken = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
                struct stat st;
                if (taken >= 0 && fstat(taken, &st) == 0 && S_ISBLK(st.st_mode) &&
                    st.st_rdev == wanted) {
                    text = "took the device as descriptor " + std::to_string(fd);
                    return 10;
                }
                if (taken >= 0) close(taken);
            }
            break;
        }
        helper.signal(SIGKILL);
        int status = helper.wait();
        text = helper.output + "(status " + std::to_string(status) + ")";
        if (writer >= 0) close(writer);
        close(pidfd);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace

// Without set-uid rights as well: a FIFO is no source, and the verifier does not wait on it.
TEST(ORVverifySourceTest, FifoSourceIsRefusedAtOnce) {
    TempDir dir;
    std::string fifo = dir / "source", image = dir / "image.iso";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    simtest::writeFile(image, std::string(4096, 'x'));
    // Should the verifier open the FIFO, this writer lets it go on (and fail differently).
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) close(fd);
    });
    simtest::Result r = simtest::run({simtest::bin("ORVverify"), fifo, image});
    int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) close(release);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(
        contains(r.output, "error: " + fifo + ": not a regular file, an image or an optical drive"))
        << r.output;
}
