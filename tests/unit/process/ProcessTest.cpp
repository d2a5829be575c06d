/*
 * Runs real child programs to check how Process passes arguments, environment and descriptors,
 * reads output and reports the end of a child. The usual path is to construct, add arguments,
 * start, read to the end of output and then call getResult, which drops what is still unread. With
 * a false second argument to start, nextLine delivers standard output and standard error together;
 * with true it delivers standard error alone, and standard output is read raw. Log level, clock
 * scale and debug topics belong to the whole program, so tests that change them also set them
 * back.
 */
#include "process/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"

namespace {

// Signal 0 delivers nothing and only tests for the process. An ended child that nobody has waited
// for still counts as existing, so a false result shows that it was reaped too.
bool processExists(int pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Restores the time scale after a test that shortens time-outs.
struct TimeScale {
    explicit TimeScale(int divisor) { Clock::setScale(divisor); }
    // Sets 1 rather than the former value, so these objects must not be nested.
    ~TimeScale() { Clock::setScale(1); }
};

}  // namespace

TEST(ProcessTest, ArgumentVectorHolds255EntriesAndCutsFormattedArguments) {
    Process process("/bin/true");
    // Entry 0 is the program, so adding 1 to 254 fills the vector to 255 entries.
    for (int i = 1; i < Process::kMaxArguments; i++) process.addArg("%d", i);
    EXPECT_EQ(process.argumentCount(), 255);
    EXPECT_STREQ(process.argument(254), "254");
    EXPECT_EQ(exceptionText([&] { process.addArg("x"); }), "Process::addArg: to many args");
    EXPECT_EQ(exceptionText([&] { process.addArg(String("x")); }), "Process::addArg: to many args");
    EXPECT_EQ(exceptionText([&] { process.addArgs(String("x y")); }),
              "Process::addArg: to many args");
    // A refused argument leaves the vector as it was.
    EXPECT_EQ(process.argumentCount(), 255);

    Process cut("/bin/true");
    std::string longText(1500, 'a');
    cut.addArg("%s", longText.c_str());
    cut.addArg(String(longText.c_str()));
    EXPECT_EQ(std::strlen(cut.argument(1)), 1023u);
    EXPECT_EQ(std::strlen(cut.argument(2)), 1500u);  // the String form is taken unchanged
}

TEST(ProcessTest, ChildReceivesEachArgumentVerbatimWithoutShell) {
    Process process("/bin/sh");
    shellCommand(process, "printf '[%s]' \"$@\"");
    // The first word after the script becomes $0, which "$@" leaves out, so it is missing from the
    // expected output.
    process.addArg(String("sh"));
    // addArgs splits at runs of blanks and tabs and yields no empty words. Quotes, variables and
    // the percent sign have no special meaning to it.
    process.addArgs(String("  \t-a\t\t-b  100%  $HOME `id` ;|  "));
    process.addArg(String("two words"));
    process.addArg("%d%%", 50);
    process.start(nullptr, false);
    EXPECT_EQ(allLines(process),
              std::vector<std::string>{"[-a][-b][100%][$HOME][`id`][;|][two words][50%]"});
    EXPECT_EQ(process.getResult().code(), 0);
}

// A child's own variables reach that child alone, in place of inherited ones.
TEST(ProcessTest, OwnEnvironmentOfAChild) {
    ::setenv("ORV_TEST_SHARED", "inherited", 1);
    ::setenv("ORV_TEST_OWN", "inherited", 1);
    Process own("/bin/sh");
    shellCommand(own, "printf '%s %s' \"$ORV_TEST_SHARED\" \"$ORV_TEST_OWN\"");
    own.setEnvironment("ORV_TEST_OWN", "first");
    // The later value replaces the earlier one of the same name, and the child sees it in place of
    // the inherited one.
    own.setEnvironment("ORV_TEST_OWN", "this child's");
    own.start(nullptr, false);
    EXPECT_EQ(allLines(own), std::vector<std::string>{"inherited this child's"});
    Process other("/bin/sh");
    shellCommand(other, "printf '%s' \"$ORV_TEST_OWN\"");
    other.start(nullptr, false);
    EXPECT_EQ(allLines(other), std::vector<std::string>{"inherited"});
    // Setting a variable for a child must leave the environment of the test program itself
    // unchanged.
    EXPECT_STREQ(::getenv("ORV_TEST_OWN"), "inherited");
    ::unsetenv("ORV_TEST_SHARED");
    ::unsetenv("ORV_TEST_OWN");
}

TEST(ProcessTest, ProgramIsSearchedOnPath) {
    Process process("printf");
    process.addArg(String("found\n"));
    process.start(nullptr, false);
    EXPECT_EQ(allLines(process), std::vector<std::string>{"found"});
    EXPECT_EQ(process.getResult().code(), 0);
}

// An exit status stands for itself, 128 means that the program could not be executed, 129 that the
// directory could not be entered, and a signal counts as 1000 plus its number, so SIGKILL (9)
// gives 1009.
struct ResultCase {
    const char* name;
    const char* program;
    const char* script;     // for /bin/sh -c, or null
    const char* directory;  // working directory, or null
    int result;
};

void PrintTo(const ResultCase& c, std::ostream* out) {
    *out << c.name;
}

class ProcessResultTest : public testing::TestWithParam<ResultCase> {};

TEST_P(ProcessResultTest, DecodesTheWaitStatus) {
    const ResultCase& c = GetParam();
    Process process(c.program);
    if (c.script) shellCommand(process, c.script);
    process.start(c.directory, false);
    allLines(process);
    ProcessResult result = process.getResult();
    EXPECT_EQ(result.code(), c.result);
    EXPECT_EQ(process.getResult(), result);  // stored: a second wait would fail with 256
    // A signal's code is not an exit status: for 1015 code() returns 1015, yet exitedWith(1015) is
    // false and signal() is 15.
    EXPECT_EQ(result.exitedWith(c.result), c.result <= 255);
    EXPECT_EQ(result.signal(), c.result > 1000 ? c.result - 1000 : 0);
}

// The special numbers lie outside 0 to 255, so they can't be mistaken for an exit status.
TEST(ProcessTest, ResultsKeepTheirLoggedNumbers) {
    EXPECT_EQ(ProcessResult().code(), -1);
    EXPECT_EQ(ProcessResult::waitFailed().code(), 256);
    EXPECT_EQ(ProcessResult::stopped().code(), 257);
    EXPECT_EQ(ProcessResult::killedBy(SIGKILL).code(), 1009);
    EXPECT_FALSE(ProcessResult::stopped().succeeded());
    EXPECT_FALSE(ProcessResult().succeeded());
}

// In the signal cases $$ is the shell itself, so the child being waited for is the one that dies.
// The directory case leaves the check to the shell, whose test command exits with 0 only if it
// runs in "/".
INSTANTIATE_TEST_SUITE_P(
    Results, ProcessResultTest,
    testing::Values(ResultCase{"success", "/bin/sh", "exit 0", nullptr, 0},
                    ResultCase{"status", "/bin/sh", "exit 3", nullptr, 3},
                    ResultCase{"status255", "/bin/sh", "exit 255", nullptr, 255},
                    ResultCase{"missingPath", "/nonexistent/program", nullptr, nullptr, 128},
                    ResultCase{"missingOnPath", "orv-no-such-program", nullptr, nullptr, 128},
                    ResultCase{"notExecutable", "/dev/null", nullptr, nullptr, 128},
                    ResultCase{"badDirectory", "/bin/sh", "exit 0", "/nonexistent/dir", 129},
                    ResultCase{"directory", "/bin/sh", "test \"$PWD\" = /", "/", 0},
                    ResultCase{"sigterm", "/bin/sh", "kill -TERM $$", nullptr, 1015},
                    ResultCase{"sigkill", "/bin/sh", "kill -KILL $$", nullptr, 1009}),
    [](const testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST(ProcessTest, NeverStartedHasResultMinusOne) {
    Process process("/bin/true");
    EXPECT_EQ(process.getResult().code(), -1);
    EXPECT_EQ(process.nextLine(0), nullptr);
    EXPECT_FALSE(process.lineWaiting());
    // Without a child these two must do nothing. The pid is -1, and kill with -1 would reach every
    // process the user may signal.
    process.stop();
    process.cancelHelper();
    EXPECT_EQ(process.pid(), -1);
}

TEST(ProcessTest, StopTerminatesAndReaps) {
    Process process("/bin/sleep");
    process.addArg(String("60"));
    process.start(nullptr, false);
    int pid = process.pid();
    process.stop();
    EXPECT_EQ(process.getResult().code(), 1015);
    EXPECT_FALSE(processExists(pid));
    // Once a child is reaped the system may give its pid to another process, so a second stop must
    // not signal it.
    process.stop();  // already reaped: nothing happens
    EXPECT_EQ(process.getResult().code(), 1015);
}

TEST(ProcessTest, DestructorKillsAndReapsARunningChild) {
    // Declared outside the block so that it outlives the process and captures the line its
    // destructor logs.
    LogCapture log(9);
    int pid;
    {
        Process process("/bin/sleep");
        process.addArg(String("60"));
        process.start(nullptr, false);
        pid = process.pid();
    }
    EXPECT_FALSE(processExists(pid));
    std::vector<std::string> lines = log.texts();
    std::string start = "Process start() /bin/sleep " + std::to_string(pid);
    // The destructor ends the child with SIGKILL, hence 1009, where stop uses SIGTERM and gives
    // 1015.
    std::string end = "Process ~Process() /bin/sleep " + std::to_string(pid) + " result = 1009";
    EXPECT_NE(std::find(lines.begin(), lines.end(), start), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), end), lines.end());
}

TEST(ProcessTest, CancelHelperSignalsWithoutCancelFile) {
    Process process("/bin/sleep");
    process.addArg(String("60"));
    process.start(nullptr, false);
    std::string cancelFile = "/tmp/ORVcancel-" + std::to_string(process.pid());
    // Capturing starts after start() and ends before getResult(), so the exact comparison below
    // sees just the lines of cancelHelper.
    LogCapture log(5);
    process.cancelHelper();
    std::vector<std::string> lines = log.texts();
    EXPECT_EQ(process.getResult().code(), 1015);
    struct stat info;
    EXPECT_NE(stat(cancelFile.c_str(), &info), 0);
    std::string pid = std::to_string(process.pid());
    EXPECT_EQ(lines, (std::vector<std::string>{"kill " + pid, "kill " + pid + " = 0"}));
}

TEST(ProcessTest, ChildSeesOnlyTheStandardDescriptors) {
    // Descriptors without close-on-exec, as a listening socket or a client
    // connection may be.
    int socketDescriptor = socket(AF_INET, SOCK_STREAM, 0);
    int fileDescriptor = open("/dev/null", O_RDONLY);
    ASSERT_GE(socketDescriptor, 0);
    ASSERT_GE(fileDescriptor, 0);
    // Both ways of starting are tried because separate output needs one more pipe, whose ends must
    // not stay open in the child either.
    for (bool separate : {false, true}) {
        Process process(selfProgram());
        process.addArg(String(kChildRoleOption));
        process.addArg(String("descriptors"));
        process.start(nullptr, separate);
        std::vector<std::string> lines;
        if (separate) {
            char buffer[256];
            std::string out;
            // With separate output nextLine reads standard error, so the list has to be collected
            // from the raw descriptor and split here.
            for (ssize_t n; (n = read(process.outputDescriptor(), buffer, sizeof buffer)) > 0;)
                out.append(buffer, n);
            for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
                 start = end + 1)
                lines.push_back(out.substr(start, end - start));
        } else {
            lines = allLines(process);
        }
        // The child lists its descriptors in directory order, which is not fixed.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2"})) << "separate " << separate;
        EXPECT_EQ(process.getResult().code(), 0);
    }
    close(socketDescriptor);
    close(fileDescriptor);
}

TEST(ProcessTest, StandardErrorIsMergedOrSeparated) {
    const char* script = "echo out; echo err >&2";
    Process merged("/bin/sh");
    shellCommand(merged, script);
    merged.start(nullptr, false);
    std::vector<std::string> lines = allLines(merged);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"err", "out"}));

    Process separated("/bin/sh");
    shellCommand(separated, script);
    separated.start(nullptr, true);
    EXPECT_EQ(allLines(separated), std::vector<std::string>{"err"});
    char buffer[16] = {};
    // Standard error has reached its end by now, so the shell has already written "out\n" and one
    // read gets all 4 bytes. The zeroed buffer ends the text.
    EXPECT_EQ(read(separated.outputDescriptor(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "out\n");
    EXPECT_EQ(separated.getResult().code(), 0);
}

TEST(ProcessTest, SilenceBeyondTheTimeoutThrows) {
    TimeScale scale(1000);  // a time-out of 1 s waits 1 ms
    Process silent("/bin/sh");
    // The child sleeps in real time, 300 ms, far beyond the scaled time-out of 1 ms.
    shellCommand(silent, "sleep 0.3; echo late");
    silent.start(nullptr, false);
    try {
        silent.nextLine(1);
        ADD_FAILURE() << "no time-out";
    } catch (const Timeout& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    // A time-out leaves the child running; the caller decides whether to stop it.
    silent.stop();
    EXPECT_EQ(silent.getResult().code(), 1015);

    Process patient("/bin/sh");
    shellCommand(patient, "sleep 0.3; echo late");
    patient.start(nullptr, false);
    // A time-out of 0 waits without limit, whatever the clock scale.
    EXPECT_EQ(allLines(patient, 0), std::vector<std::string>{"late"});
    EXPECT_EQ(patient.getResult().code(), 0);
}

TEST(ProcessTest, LineWaitingDoesNotBlock) {
    Process process("/bin/sh");
    // The exec puts sleep in the shell's place. It keeps the output open without writing, and the
    // destructor's kill reaches it directly.
    shellCommand(process, "printf 'a\\nb\\n'; exec sleep 60");
    process.start(nullptr, false);
    EXPECT_STREQ(process.nextLine(0), "a");
    ASSERT_TRUE(process.lineWaiting());
    EXPECT_STREQ(process.nextLine(0), "b");
    // No data and no end of output: this must answer at once instead of waiting for the sleeping
    // child.
    EXPECT_FALSE(process.lineWaiting());
}

TEST(ProcessTest, GetResultDropsUnreadOutput) {
    Process process("/bin/sh");
    shellCommand(process, "printf 'a\\nb\\n'");
    process.start(nullptr, false);
    EXPECT_STREQ(process.nextLine(0), "a");
    EXPECT_EQ(process.getResult().code(), 0);
    // The line "b" was never read; getResult has discarded it.
    EXPECT_EQ(process.nextLine(0), nullptr);
    EXPECT_FALSE(process.lineWaiting());
}

TEST(ProcessTest, RunReadsEverythingAndReturnsTheResult) {
    Process process("/bin/sh");
    // 20000 lines of 5 bytes are 100000 bytes, more than a pipe usually holds. If run() did not
    // read them, the child would block and never exit.
    shellCommand(process, "yes line | head -n 20000; exit 7");
    EXPECT_EQ(process.run().code(), 7);
}

TEST(ProcessTest, PipelineFeedsOneChildIntoTheNext) {
    Process source("/bin/sh");
    shellCommand(source, "printf 'one\\ntwo\\n'; echo noise >&2");
    // Separate output leaves the text in the raw descriptor for the next child, while the noise
    // stays out of the pipeline.
    source.start(nullptr, true);
    Process sink("/usr/bin/tr");
    sink.addArg(String("a-z"));
    sink.addArg(String("A-Z"));
    // The sink gets a duplicate, so the source keeps its own descriptor. No input pipe is made for
    // the sink, hence the -1 below.
    sink.setStdinDescriptor(dup(source.outputDescriptor()));
    sink.start(nullptr, false);
    EXPECT_EQ(sink.inputDescriptor(), -1);
    EXPECT_EQ(allLines(source), std::vector<std::string>{"noise"});
    EXPECT_EQ(allLines(sink), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(source.getResult().code(), 0);
    EXPECT_EQ(sink.getResult().code(), 0);
}

// Reading and writing have to alternate: if the test wrote everything first, cat would block on
// its full output, stop reading, and both sides would wait for ever.
TEST(ProcessTest, RawInputAndOutputWithoutBlocking) {
    Process process("/bin/cat");
    process.start(nullptr, true);
    std::string sent(200000, 'x');  // more than a pipe holds
    // Every seventh byte gets a varying letter ('a' at 0, 'h' at 7, 'o' at 14), so that lost or
    // swapped blocks show up in the comparison.
    for (size_t i = 0; i < sent.size(); i += 7) sent[i] = (char)('a' + i % 26);
    std::string received;
    size_t position = 0;
    char buffer[4096];
    for (;;) {
        process.waitIO();
        ssize_t n = process.readOutput(buffer, sizeof buffer);
        if (n == 0) break;
        // A negative count means that nothing could be read this time; only 0 is the end of
        // output.
        if (n > 0) received.append(buffer, n);
        if (process.inputDescriptor() >= 0) {
            if (position == sent.size()) {
                // Closing the input is what lets cat finish, which in turn brings the 0 that ends
                // the loop.
                process.closeInput();
                continue;
            }
            ssize_t written = process.writeInput(sent.data() + position, sent.size() - position);
            // A write may take only part of the data, so the position moves by what was accepted.
            if (written > 0) position += written;
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(process.inputDescriptor(), -1);
    EXPECT_EQ(process.getResult().code(), 0);
}

TEST(ProcessTest, LogCommandListsEveryEntry) {
    Process process("/usr/bin/cdrecord");
    // Ten arguments bring in a two-digit number, which shows that the numbers are right-aligned to
    // eight columns.
    for (int i = 1; i <= 10; i++) process.addArg("arg %d", i);
    LogCapture log(4);
    process.logCommand();
    std::vector<std::string> lines = log.texts();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Process: \"/usr/bin/cdrecord\"");
    EXPECT_EQ(lines[1], "       1: \"arg 1\"");
    EXPECT_EQ(lines[9], "       9: \"arg 9\"");
    EXPECT_EQ(lines[10], "      10: \"arg 10\"");
}

TEST(ProcessTest, OutputLinesGoToTheLogFileOrTheServerLog) {
    TempDir dir;
    // The directories user/7 do not exist yet; opening the log has to create them, with access for
    // the owner alone.
    std::string path = (dir / "user/7/cdrecord.log");
    {
        LogCapture log(10);
        Process process("/bin/sh");
        shellCommand(process, "printf 'first\\r\\nsecond'");
        process.setLogFile(path.c_str());
        process.start(nullptr, false);
        allLines(process);
        for (const std::string& line : log.texts())
            EXPECT_EQ(line.find("first"), std::string::npos);
    }
    // Both "\r\n" and the missing terminator at the end become a single newline in the file.
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    struct stat info;
    ASSERT_EQ(stat((dir / "user/7").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Below level 10 the lines go to the server log, "S" + pid + blank + line.
    LogCapture log(5);
    Process process("/bin/sh");
    shellCommand(process, "echo one");
    process.setLogFile((dir / "other.log").c_str());
    process.start(nullptr, false);
    allLines(process);
    char expected[32];
    // The pid is padded to five digits, so 42 would give "S00042 one".
    std::snprintf(expected, sizeof expected, "S%05d one", process.pid());
    std::vector<std::string> lines = log.texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
    EXPECT_NE(access((dir / "other.log").c_str(), F_OK), 0);
}

// With "Process::start" among the debug topics each child leaves the markers
// it reached in logDir/childs/<pid>.
TEST(ProcessTest, ChildTracingLeavesTheMarkersReached) {
    // Marker 4 is written just before the program is executed, and 5 only if that fails, so a
    // successful start ends at 4. A directory that can't be entered stops the child after 3.
    struct Case {
        const char* program;
        const char* directory;
        int result;
        const char* markers;
    };
    const Case cases[] = {
        {"/bin/true", nullptr, 0, "1\n2\n3\n4\n"},
        {"/nonexistent/program", nullptr, 128, "1\n2\n3\n4\n5\n"},
        {"/bin/true", "/nonexistent/dir", 129, "1\n2\n3\n"},
    };
    Config& config = Config::instance();
    config.setValue(keys::debug, "Process::start");
    std::string childs = ProcessEnvironment::logDir() + "/childs/";
    for (const Case& c : cases) {
        Process process(c.program);
        process.start(c.directory, false);
        allLines(process);
        // The markers are read after getResult, when the child has ended and can add no more.
        EXPECT_EQ(process.getResult().code(), c.result);
        EXPECT_EQ(readFile(childs + std::to_string(process.pid())), c.markers) << c.program;
    }
    struct stat info;
    ASSERT_EQ(stat(childs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Clears the topic for later tests, and shows that without it a child leaves no file.
    config.setValue(keys::debug, "");
    Process untraced("/bin/true");
    EXPECT_EQ(untraced.run().code(), 0);
    EXPECT_NE(access((childs + std::to_string(untraced.pid())).c_str(), F_OK), 0);
}
