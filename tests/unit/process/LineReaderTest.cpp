/*
 * Checks how a byte stream from a child program or a pipe is cut into lines. The table cases have
 * /bin/cat send a file, so the bytes arrive exactly as listed, and read them through
 * Process::nextLine. The tests on a bare pipe write the pieces themselves, which lets them decide
 * what the reader has seen at each moment. The clock scale is shared by the whole program, so the
 * time-out test sets it back to 1.
 */
#include "process/LineReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "process/Process.h"

namespace {

struct LineCase {
    const char* name;
    std::string output;  // what the child writes, then it exits
    std::vector<std::string> lines;
};

std::string repeat(char c, int count) {
    return std::string(count, c);
}

// Writes the bytes as the child's output through printf's octal escapes, so
// that every byte value can be sent.
std::string printfScript(const std::string& bytes) {
    std::string script = "printf '";
    char escape[8];
    // The unsigned type matters: a negative char would be widened to int and print as eleven octal
    // digits instead of three, as in \377 for 0xff.
    for (unsigned char c : bytes) {
        std::snprintf(escape, sizeof escape, "\\%03o", c);
        script += escape;
    }
    return script + "'";
}

// The test framework finds this overload by its argument and prints the name instead of the raw
// bytes of the case.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class LineReaderChildTest : public testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(LineReaderChildTest, SplitsTheChildsOutput) {
    const LineCase& c = GetParam();
    TempDir dir;
    std::string data = (dir / "output");
    FILE* file = std::fopen(data.c_str(), "wb");
    std::fwrite(c.output.data(), 1, c.output.size(), file);
    std::fclose(file);
    Process process("/bin/cat");
    process.addArg(String(data.c_str()));
    process.start(nullptr, false);
    std::vector<std::string> lines;
    while (const char* line = process.nextLine(5)) lines.emplace_back(line);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(process.nextLine(5), nullptr);  // stays at the end
    EXPECT_EQ(process.getResult().code(), 0);
}

// Backspaces end a line, and the next one starts with the old text less one character for each:
// "wait 9\b8" gives "wait 9", then "wait 8". A line cut at 4096 has used up no terminator, so a
// newline right after it ends an empty line. In the last case the kept "abcde" counts towards the
// limit: 5 + 4091 = 4096, which leaves 5000 - 4091 = 909.
INSTANTIATE_TEST_SUITE_P(
    Terminators, LineReaderChildTest,
    testing::Values(
        LineCase{"nothing", "", {}}, LineCase{"newlines", "a\nbc\n", {"a", "bc"}},
        LineCase{"crlfIsOneLine", "abc\r\n", {"abc"}},
        LineCase{"carriageReturnRedraws", "10%\r20%\r30%\n", {"10%", "20%", "30%"}},
        LineCase{"newlineAfterTerminatorIsConsumed", "a\n\nb\n", {"a", "b"}},
        LineCase{"backspacesRedraw", "12\b\b34\n", {"12", "34"}},
        LineCase{"backspaceCounter", "wait 9\b8\b7\n", {"wait 9", "wait 8", "wait 7"}},
        LineCase{"backspacesNeverBelowEmpty", "ab\b\b\b\bc\n", {"ab", "c"}},
        LineCase{"partialLineAtTheEnd", "done\npartial", {"done", "partial"}},
        LineCase{"binaryBytes", "\x01\xff\x7f\n", {"\x01\xff\x7f"}},
        LineCase{"longLineIsCutAt4096", repeat('x', 5000), {repeat('x', 4096), repeat('x', 904)}},
        LineCase{"terminatorRightAfterAFullLine",
                 repeat('y', 4096) + "\nz\n",
                 {repeat('y', 4096), "", "z"}},
        LineCase{"backspaceTextPlusFullBuffer",
                 "abcdef\b" + repeat('x', 5000) + "\n",
                 {"abcdef", "abcde" + repeat('x', 4091), repeat('x', 909)}}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(LineReaderTest, PrintfChildWithControlBytes) {
    Process process("/bin/sh");
    shellCommand(process, printfScript(std::string("\x01\x02\b\b\x03\x04\n", 7)));
    process.start(nullptr, false);
    EXPECT_EQ(allLines(process), (std::vector<std::string>{"\x01\x02", "\x03\x04"}));
}

// Sequences split between two writes read the same as unsplit ones.
TEST(LineReaderTest, TerminatorRunsSplitBetweenReads) {
    struct Split {
        std::string first, second;
        std::vector<std::string> lines;
    };
    // In the third case the late backspace removes the remaining "1", and the empty rest is not
    // reported as a line at the end.
    const Split cases[] = {
        {"abc\r", "\ndef\n", {"abc", "def"}},
        {"12\b", "\b34\n", {"12", "34"}},
        {"12\b", "\b", {"12"}},
        {"a\n", "b\n", {"a", "b"}},
    };
    for (const Split& c : cases) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        LineReader reader(ends[0]);
        std::vector<std::string> lines;
        ASSERT_EQ(write(ends[1], c.first.data(), c.first.size()), (ssize_t)c.first.size());
        if (reader.lineWaiting()) lines.emplace_back(reader.readLine(0));
        while (reader.lineWaiting()) lines.emplace_back(reader.readLine(0));
        // The first piece ends in a terminator, so this must return at once. A reader that waited
        // for the byte after "\r" would hang, as the write end is still open and 0 sets no time
        // limit.
        if (lines.empty()) lines.emplace_back(reader.readLine(0));
        ASSERT_EQ(write(ends[1], c.second.data(), c.second.size()), (ssize_t)c.second.size());
        close(ends[1]);
        while (const char* line = reader.readLine(0)) lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines) << "split " << c.first.size();
        close(ends[0]);
    }
}

TEST(LineReaderTest, TimeoutLeavesTheReaderUsable) {
    Clock::setScale(1000);  // the 1-second time-out waits 1 ms
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    LineReader reader(ends[0]);
    ASSERT_EQ(write(ends[1], "half", 4), 4);
    try {
        reader.readLine(1);
        ADD_FAILURE() << "no time-out";
    } catch (const Timeout& e) {
        EXPECT_STREQ(e.message.cString(), "timeout");
    }
    ASSERT_EQ(write(ends[1], " line\n", 6), 6);
    // The four bytes read before the time-out are kept and joined with the later ones. The length,
    // 4 + 5 = 9, leaves out the newline.
    EXPECT_STREQ(reader.readLine(1), "half line");
    EXPECT_EQ(reader.lineLength(), 9);
    close(ends[1]);
    EXPECT_EQ(reader.readLine(1), nullptr);
    close(ends[0]);
    Clock::setScale(1);
}
