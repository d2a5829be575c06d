/*
 * Writes through Log into a temporary directory and checks what reaches the file "log", its dated
 * archives and the text collected for support. A Log gets its directory, level and topics first
 * and is then opened; messages above the configured level stay out of the file but can still reach
 * the support text. Tests that need midnight replace the process-wide clock, which the fixture
 * clears again afterwards.
 */
#include "log/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

namespace {
// A final line feed adds no empty entry, and an empty text gives no lines at all.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text of a log line without its time and thread.
std::string body(const std::string& line) {
    // The prefix is 17 characters long: six digits of time, " T" with five digits, and " L1 ".
    // Shorter lines such as "repeated 2 times" (16 characters) have no prefix and come back whole.
    return line.size() > 17 ? line.substr(17) : line;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log.setDirectory(dir.path().c_str());
        log.setConfiguredLevel(1);
        log.setSupportForm(true);
        log.open(false);
    }
    void TearDown() override {
        // The clock is shared by the whole process, so it is cleared here, where a failed ASSERT
        // in a test cannot skip it.
        Clock::setNow({});
        log.close();
    }
    std::vector<std::string> fileLines(const std::string& name = "log") {
        return linesOf(dir.read(name));
    }

    // Declared before log, so it is destroyed after it and the directory outlasts the open file.
    TempDir dir;
    Log log;
};
}  // namespace

TEST_F(LogTest, LineFormatFoldingAndLineFeeds) {
    log.log(1, TMP.append("Reading config file ").append("/etc/ORVserver/config..."));
    // The first "same" is written and the other two are only counted; the next different message
    // brings out "repeated 2 times". With the level 2 message left out, that makes four lines.
    for (int i = 0; i < 3; i++) log.log(1, "same");
    log.log(1, "two\nlines");
    log.log(2, "above the level");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 4u);
    char thread[16];
    // The number after T is the process id padded to five digits. These 11 characters follow the
    // six of the time, hence substr(6, 11).
    snprintf(thread, sizeof thread, " T%05d L1 ", (int)getpid());
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("[0-2][0-9][0-5][0-9][0-5][0-9] T[0-9]{5} L1 .*")));
    EXPECT_EQ(lines[0].substr(6, 11), thread);
    EXPECT_EQ(body(lines[0]), "Reading config file /etc/ORVserver/config...");
    EXPECT_EQ(body(lines[1]), "same");
    EXPECT_EQ(lines[2], "repeated 2 times");
    EXPECT_EQ(body(lines[3]), "two<br>lines");
}

// A client's text cannot end a log line, forge the next one or reach the
// terminal of whoever reads the log: every control character is escaped.
TEST_F(LogTest, ControlCharactersAreEscaped) {
    log.log(1, "login eve\r000000 T00001 L1 login root xxxx");
    // The line feed is the exception: it turns into <br>, while tab, escape, bell and DEL become
    // \x and two hex digits.
    log.log(1, "name \x1b[2J\x1b]0;owned\x07 \t\x7f end\nnext");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "login eve\\x0d000000 T00001 L1 login root xxxx");
    EXPECT_EQ(body(lines[1]), "name \\x1b[2J\\x1b]0;owned\\x07 \\x09\\x7f end<br>next");
}

TEST_F(LogTest, SupportExtractKeepsLinesBelowLevelFiveAndCuts) {
    log.log(3, "detail for support");
    log.log(6, "too detailed");
    // The file's level is 1, so neither message is in it, yet the level 3 one is in the support
    // text.
    EXPECT_TRUE(fileLines().empty());
    EXPECT_NE(log.takeSupportText().indexOf("L3 detail for support"), -1);

    log.setSupportForm(false);
    log.log(3, "dropped");
    EXPECT_EQ(log.takeSupportText().indexOf("dropped"), -1);
    log.setSupportForm(true);

    log.log(1, "waiting for request...");  // ends the start-up part
    for (int i = 0; i < 1100; i++) log.log(1, TMP.append("line ").append(i));
    log.error("it broke");
    String support = log.takeSupportText();
    EXPECT_NE(support.indexOf("L1 waiting for request..."), -1);
    EXPECT_NE(support.indexOf("<-- cut -->\n"), -1);
    EXPECT_EQ(support.indexOf(" line 0\n"), -1);
    EXPECT_NE(support.indexOf(" line 1099\n"), -1);
    EXPECT_TRUE(support.endsWith("it broke\n--> error\n"));
    // Taking the text empties the recent part but keeps the start-up part, so a second extract
    // ends at the line that closed it.
    String after = log.takeSupportText();
    EXPECT_TRUE(after.endsWith("L1 waiting for request...\n"));
    EXPECT_EQ(after.indexOf("line 5"), -1);
}

TEST_F(LogTest, TraceFollowsDebugTopicsAndHighLevels) {
    // Topics are separated by blanks and compared with case, so "process" does not enable
    // "Process". Without a topic, level 9 writes traces and level 8 does not.
    struct Case {
        int level;
        const char* topics;
        bool written;
    } cases[] = {
        {1, "Process audioToWAV", true}, {9, "", true}, {8, "", false}, {1, "process", false}};
    for (const Case& c : cases) {
        TempDir own;
        Log traced;
        traced.setDirectory(own.path().c_str());
        traced.setConfiguredLevel(c.level);
        traced.setDebugTopics(c.topics);
        traced.open(false);
        traced.trace("Process", TMP.append("started ").append(7));
        traced.close();
        std::string text = own.read("log");
        EXPECT_EQ(text.find("Process started 7") != std::string::npos, c.written)
            << c.level << c.topics;
    }
}

TEST_F(LogTest, MidnightMovesTheFileAsideFromLevelTwo) {
    for (int level : {1, 2}) {
        TempDir own;
        Log daily;
        daily.setDirectory(own.path().c_str());
        daily.setConfiguredLevel(level);
        daily.open(false);
        Clock::setNow([] { return localTime(2026, 3, 14, 23, 50); });
        daily.log(1, "late");
        // The first message after the date changes moves the file aside under the day that ended,
        // here 20260314, and then goes into a new "log". Level 1 keeps both messages in one file.
        Clock::setNow([] { return localTime(2026, 3, 15, 0, 5); });
        daily.log(1, "early");
        daily.close();
        std::string archive = own / "log-20260314.txt";
        if (level == 1) {
            EXPECT_EQ(linesOf(own.read("log")).size(), 2u);
            EXPECT_FALSE(std::filesystem::exists(archive));
            continue;
        }
        std::vector<std::string> old = linesOf(own.read("log-20260314.txt"));
        ASSERT_EQ(old.size(), 2u);
        EXPECT_EQ(body(old[0]), "late");
        EXPECT_EQ(old[1], "End of " + archive);
        ASSERT_EQ(linesOf(own.read("log")).size(), 1u);
        EXPECT_EQ(body(linesOf(own.read("log"))[0]), "early");

        // A second midnight with that name taken uses the next free letter.
        own.write("log-20260315.txt", "");
        Log again;
        again.setDirectory(own.path().c_str());
        again.setConfiguredLevel(2);
        again.open(false);
        Clock::setNow([] { return localTime(2026, 3, 15, 23, 0); });
        again.log(1, "x");
        Clock::setNow([] { return localTime(2026, 3, 16, 1, 0); });
        again.log(1, "y");
        again.close();
        // The letter goes after the extension, so the archive is "log-20260315.txta" and the file
        // already there is not replaced.
        EXPECT_TRUE(std::filesystem::exists(own / "log-20260315.txta"));
    }
}

TEST_F(LogTest, UnopenableFileLeavesTheLogSilent) {
    Log silent;
    silent.setDirectory((dir / "missing/deeper").c_str());
    // A directory that cannot be used does not stop the program: logging and reopening then do
    // nothing visible and do not throw.
    EXPECT_NO_THROW(silent.open(false));
    EXPECT_NO_THROW(silent.log(1, "nowhere"));
    EXPECT_NO_THROW(silent.reopen());
}

TEST_F(LogTest, NoDirectoryGivenIsAnError) {
    Log unset;
    EXPECT_THROW(unset.open(false), Exception);
    // With true, open needs no directory; with false, a missing setting is reported by an
    // exception.
    EXPECT_NO_THROW(unset.open(true));
    unset.close();
}

TEST_F(LogTest, ReopenStartsAfreshAfterTheFileWasMoved) {
    log.log(1, "before");
    // A rename does not affect a file that is already open, so without the reopen "after" would
    // still land in log.1.
    std::filesystem::rename(dir / "log", dir / "log.1");
    log.reopen();
    log.log(1, "after");
    EXPECT_EQ(body(fileLines()[0]), "after");
    EXPECT_EQ(body(fileLines("log.1")[0]), "before");
}
