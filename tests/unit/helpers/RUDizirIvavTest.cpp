/*
 * Runs the RUDizirIvav helper as a separate program and checks which requests it turns down and
 * with what message. Three requests are covered: preparing a device file, giving a process
 * real-time scheduling, and checking a name and password read from standard input. A refusal has
 * to show the right reason as well as a failing status, and the tests also look at the device file
 * or the process itself to see whether anything changed. Scheduling needs live target processes,
 * which a small class forks and kills again.
 */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/sim/Tools.h"
#include "fixtures/sim/VirtualWriters.h"

namespace {

// The arguments follow the program's path, and input becomes its standard input, where -pam reads
// the name and the password as two lines.
simtest::Result gate(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), simtest::bin("RUDizirIvav"));
    return simtest::run(args, {}, input);
}

struct Refusal {
    std::vector<std::string> args;
    const char* reason;
};

TEST(RUDizirIvavTest, RefusesEveryOtherArgumentForm) {
    std::string me = std::to_string(getuid());
    // One above the caller's uid is a well-formed number that is certainly not the caller's own,
    // so the refusal must come from the ownership rule and not from parsing.
    std::string other = std::to_string(getuid() + 1);
    struct stat nullBefore;
    // The owner and mode are kept for a comparison at the end, since a run as root could really
    // change /dev/null if a refusal came too late.
    ASSERT_EQ(stat("/dev/null", &nullBefore), 0);
    // Most cases spoil one part of an otherwise acceptable call, so the expected reason shows
    // which check stopped it. "/dev/../etc/passwd", for example, begins with /dev/ but leads out
    // of it, so a test of the prefix alone would let it through.
    std::vector<Refusal> cases = {
        {{}, "usage"},
        {{"-PAM"}, "usage"},
        {{"-pam", "user"}, "usage"},
        {{"-scsi", "now"}, "usage"},
        {{"prepareDevice"}, "usage"},
        {{"prepareDevice", "/dev/null"}, "usage"},
        {{"prepareDevice", "/dev/null", me, "x"}, "usage"},
        {{"prepareDevice", "/dev/null", "12a"}, "invalid uid"},
        {{"prepareDevice", "/dev/null", "-1"}, "invalid uid"},
        {{"prepareDevice", "/dev/null", ""}, "invalid uid"},
        {{"prepareDevice", "/dev/null", other}, "only for the calling user"},
        {{"prepareDevice", "/etc/passwd", me}, "not a device file below /dev"},
        {{"prepareDevice", "/dev/../etc/passwd", me}, "not a device file below /dev"},
        {{"prepareDevice", "dev/null", me}, "not a device file below /dev"},
        {{"prepareDevice", "/dev//null", me}, "not a device file below /dev"},
        {{"prepareDevice", "/dev/stdin", me}, "not the device file of an optical drive"},  // a link
        {{"prepareDevice", "/dev/null", me}, "not the device file of an optical drive"},
        {{"prepareDevice", "/dev/no-such-device", me}, "No such file or directory"},
        {{"setScheduler", "123", "RR"}, "usage"},
        {{"setScheduler", "abc", "RR", "97"}, "only \"setScheduler PID RR 97\""},
        {{"setScheduler", "0", "RR", "97"}, "only \"setScheduler PID RR 97\""},
        {{"setScheduler", "99999999999", "RR", "97"}, "only \"setScheduler PID RR 97\""},
        {{"setScheduler", "123", "FIFO", "97"}, "only \"setScheduler PID RR 97\""},
        {{"setScheduler", "123", "RR", "99"}, "only \"setScheduler PID RR 97\""},
        {{"setScheduler", "123", "rr", "97"}, "only \"setScheduler PID RR 97\""},
    };
    for (const Refusal& c : cases) {
        simtest::Result r = gate(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_NE(r.status, 0) << shown;
        EXPECT_TRUE(contains(r.output, c.reason)) << shown << "\n" << r.output;
    }
    struct stat nullAfter;
    ASSERT_EQ(stat("/dev/null", &nullAfter), 0);
    EXPECT_EQ(nullAfter.st_uid, nullBefore.st_uid);
    EXPECT_EQ(nullAfter.st_mode, nullBefore.st_mode);
}

// A process to schedule, owned by the given user (or by the test's user).
class Sleeper {
  public:
    // Returns once the child runs as its owner, so the gate never sees it half made.
    explicit Sleeper(uid_t owner) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The change of user comes before the byte is written, so a byte received proves that
            // the process already belongs to its owner.
            if (owner != getuid() && setuid(owner) != 0) _exit(1);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that exits early gives end of
        // file; otherwise this read would wait forever.
        close(ready[1]);
        char byte;
        ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        if (got != 1) throw std::runtime_error("sleeper did not start");
    }
    // Waiting after the kill reaps the child, so no zombie is left behind.
    ~Sleeper() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string pid() const { return std::to_string(pid_); }
    pid_t value() const { return pid_; }

  private:
    pid_t pid_;
};

TEST(RUDizirIvavTest, SchedulesOnlyTheCallersProcesses) {
    // Only root can start a process of another user. Even with root as the caller, a target owned
    // by uid 65534 must be refused and keep its normal scheduling policy.
    if (getuid() == 0) {
        Sleeper foreign(65534);
        simtest::Result r = gate({"setScheduler", foreign.pid(), "RR", "97"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.output, "does not belong to the calling user")) << r.output;
        EXPECT_EQ(sched_getscheduler(foreign.value()), SCHED_OTHER);
    }
    Sleeper own(getuid());
    simtest::Result r = gate({"setScheduler", own.pid(), "RR", "97"});
    // Without the right to set real-time priorities the kernel refuses the change, which says
    // nothing about the helper. Other failures still reach the checks below.
    if (r.status != 0 && contains(r.output, "Operation not permitted"))
        GTEST_SKIP() << "no real-time scheduling here: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    // Policy and priority are read back from the kernel, so an exit status of 0 alone is not
    // enough.
    EXPECT_EQ(sched_getscheduler(own.value()), SCHED_RR);
    sched_param p;
    ASSERT_EQ(sched_getparam(own.value(), &p), 0);
    EXPECT_EQ(p.sched_priority, 97);
}

TEST(RUDizirIvavTest, PamRefusalNeverShowsThePassword) {
    // An unknown name, an empty one, a name with neither line feed nor password, and a name of 300
    // characters all have to end in the same failure message.
    struct Case {
        std::string input;
    } cases[] = {{"no-such-user-here\nSecret-Pass-123\n"},
                 {"\nSecret-Pass-123\n"},
                 {"only-a-name"},
                 {std::string(300, 'u') + "\nSecret-Pass-123\n"}};
    for (const Case& c : cases) {
        simtest::Result r = gate({"-pam"}, c.input);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_FALSE(contains(r.output, "Secret-Pass-123")) << r.output;
        // Success would show as the bare word or as the word after a blank, so both forms are
        // ruled out on each line.
        for (const std::string& l : simtest::lines(r.output))
            EXPECT_FALSE(l == "authenticated" || contains(l, " authenticated")) << l;
        EXPECT_TRUE(contains(r.output, "authentication failed")) << r.output;
    }
}

}  // namespace

namespace {

// Root and the system accounts are refused before PAM sees their password.
TEST(RUDizirIvavTest, PamRefusesRootAndSystemAccounts) {
    for (const char* user : {"root", "daemon", "bin"}) {
        simtest::Result r = gate({"-pam"}, std::string(user) + "\nSecret-Pass-123\n");
        EXPECT_EQ(r.status, 1) << user << ": " << r.output;
        EXPECT_TRUE(contains(r.output, "root and system accounts (uid below ")) << r.output;
        // The refusal names the account but must not repeat the password that was sent with it.
        EXPECT_TRUE(contains(r.output, std::string("authentication failed for ") + user))
            << r.output;
        EXPECT_FALSE(contains(r.output, "Secret-Pass-123")) << r.output;
    }
    // An unknown name goes on to PAM, which refuses it in its own time.
    simtest::Result unknown = gate({"-pam"}, "no-such-user-here\nx\n");
    EXPECT_FALSE(contains(unknown.output, "system accounts")) << unknown.output;
}

}  // namespace
