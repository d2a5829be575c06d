/*
 * Checks what one finished job leaves behind: a line in each of two logs, a call of the registered
 * listener and, after a failure, a mail. The fixture builds a server with fixed times and a writer
 * entry held by the test's thread, so the printed numbers can be worked out by hand. A test
 * changes part of that state, calls addHistoryEntry and reads the logs back from the temporary
 * directory. Clock, listener, writer table and environment outlive a test, so TearDown clears
 * them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/History.h"
#include "net/Socket.h"
#include "support/LocalTime.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"
#include "web/Status.h"

namespace {

// A connection of user alice from 10.0.0.5, which started at 14:05:09 on
// 3 October 2006; its job ends at 15:05:09 on writer 2.
class JobHistoryTest : public ::testing::Test, protected ServerPair {
  protected:
    // kDeferred leaves the connection to open(), which SetUp calls once directories, environment
    // and configuration are in place.
    JobHistoryTest() : ServerPair(kDeferred) {}
    void SetUp() override {
        // Otherwise a write to a socket whose other end is gone would end the whole test process
        // instead of failing with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directory(dir / "etc");
        std::filesystem::create_directory(dir / "log");
        // Both variables have to be set before build() and open(), so that the logs land where
        // log() reads them.
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        Config::instance().build();
        open();
        ASSERT_GE(client, 0);
        server->account = "alice";
        server->loginKey = String("alice");
        server->peerName = "10.0.0.5";
        server->startTime = start;
        server->sessionStartTime = start + 600;       // session opened 10 minutes in
        server->job.jobStartTime = start + 600 + 75;  // burnSession 1:15 later
        Clock::setNow([this] { return now; });

        // Owner, thread and state together make this entry the one the calling thread holds. A
        // state of kFree alone undoes that, as ThreadWithoutWriterWritesNothing shows.
        WriterStatus& entry = writerStatus[1];
        entry.owner = server.get();
        entry.ownerThread = std::this_thread::get_id();
        entry.state = WriterStatus::kWriting;
        entry.writeStartTime = now - 185;  // 3:05 of writing
        entry.medium.blocksTotal = 359849;
        entry.medium.blocksCurrent = 359849;
        entry.medium.blocksRemaining = 300000;
        entry.medium.erasable = 1;
        entry.medium.manufacturerIndex = 25;
        entry.medium.speed = 16;
    }
    void TearDown() override {
        // Tests register lambdas that refer to their own locals, which are gone by now, so the
        // listener must not stay. The clock's lambda holds this and has to go for the same reason.
        setHistoryListener({});
        close();
        freeWriterEntries();
        Config::instance().eMailOnError.reset();
        Clock::setNow({});
        unsetenv("CONFIGDIR");
        unsetenv("LOGDIR");
    }

    std::string log(const std::string& name) const { return dir.read("log/" + name); }

    // A mail program that keeps its arguments (one a line) and its input.
    void standInMail() {
        std::string script = dir / "mail";
        // Each run overwrites both files, so they hold the last mail only.
        dir.write("mail", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "mail.args") +
                              "'\ncat > '" + (dir / "mail.text") + "'\n");
        chmod(script.c_str(), 0755);
        Config::instance().setValue(keys::mailPath, script.c_str());
        Config::instance().eMailOnError = String("burner@example.org");
    }

    TempDir dir;
    // Must be declared before now, whose initializer reads it: members are initialized in order of
    // declaration.
    time_t start = localTime(2006, 10, 3, 14, 5, 9);
    time_t now = start + 3600;
};

}  // namespace

// (359849 - 300000) sectors of 2048 bytes = 122570752 bytes.
TEST_F(JobHistoryTest, SessionsAndCDinfosLines) {
    // Blanks in the result become underscores to keep it one word. The durations are 75 seconds
    // from session to job, 00:01:15, and 185 seconds of writing, 00:03:05.
    server->addHistoryEntry(String("SD"), String("Medium not empty"));
    EXPECT_EQ(log("sessions"),
              "20061003 15:05:09 alice                00:01:15 00:03:05 122570752 SD "
              "Medium_not_empty\n");
    EXPECT_EQ(log("CDinfos"),
              "25     -1   -1        unknown RW 359849 359849 300000 16 Medium_not_empty\n");

    // A second job appends; nothing written and a sector size of 2352 count as below.
    MediumInfo& medium = writerStatus[1].medium;
    medium.blocksRemaining = medium.blocksCurrent;
    medium.erasable = 0;
    server->addHistoryEntry(String("A"), String("OK"));
    // 2352 / 512 is cut to 4, so the byte column shows 1000 * 4 * 512 = 2048000 and not 2352000.
    medium.blocksRemaining = 0;
    medium.blocksCurrent = 1000;
    medium.sectorSize = 2352;  // 4 half-kilobytes a sector, as for 2048
    server->account = "bob";
    // Without a login key the job is logged as unknown, although account holds bob.
    server->loginKey.reset();
    server->addHistoryEntry(String("A"), String("OK"));
    std::string sessions = log("sessions");
    EXPECT_NE(sessions.find("\n20061003 15:05:09 alice                00:01:15 00:03:05 0 A OK\n"),
              std::string::npos)
        << sessions;
    EXPECT_NE(sessions.find("\n20061003 15:05:09 unknown              00:01:15 00:03:05 2048000 "
                            "A OK\n"),
              std::string::npos)
        << sessions;
    std::string infos = log("CDinfos");
    EXPECT_NE(infos.find("\n25     -1   -1        unknown  R 359849 359849 359849 16 OK\n"),
              std::string::npos)
        << infos;
}

// A user name that holds blanks, line ends or other control characters stays
// one word of its history lines: the status page, reading "sessions" back
// after a restart, finds one row per job and no row the name made up.
TEST_F(JobHistoryTest, ForgedUserNamesStayOneWord) {
    // A complete sessions line to be put inside a name: if its blanks or the line end before it
    // survived, readers would see a job that never ran.
    const std::string row = "20061003 15:05:09 mallory 00:00:01 00:00:01 734003200 CD OK";
    // Each blank or control character becomes one underscore, so carriage return, line end and tab
    // after eve give three. Other characters stay, such as the [2J after the escape.
    struct Case {
        std::string account;
        std::string word;
    } cases[] = {
        {"eve " + row, "eve_20061003_15:05:09_mallory_00:00:01_00:00:01_734003200_CD_OK"},
        {"eve\n" + row, "eve_20061003_15:05:09_mallory_00:00:01_00:00:01_734003200_CD_OK"},
        {"eve\r\n\t", "eve___"},
        {"eve\x1b[2J\x0b\x0c\x7f", "eve_[2J___"},
    };
    for (const Case& c : cases) {
        server->account = c.account.c_str();
        server->addHistoryEntry(String("CD"), String("OK"));
        server->writeConnectsLine();
    }
    // Lines and their words as the readers split them.
    auto words = [&](const std::string& name) {
        std::vector<std::vector<std::string>> lines;
        std::istringstream file(log(name));
        for (std::string line; std::getline(file, line);) {
            std::istringstream fields(line);
            // Extraction splits at whitespace, so any left in a name would show up as an extra
            // word in the comparisons below.
            lines.emplace_back(std::istream_iterator<std::string>(fields),
                               std::istream_iterator<std::string>());
        }
        return lines;
    };
    auto sessions = words("sessions");
    auto connects = words("connects");
    ASSERT_EQ(sessions.size(), 4u);
    ASSERT_EQ(connects.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(sessions[i],
                  (std::vector<std::string>{"20061003", "15:05:09", cases[i].word, "00:01:15",
                                            "00:03:05", "122570752", "CD", "OK"}));
        // A connection is stamped with its start, 14:05:09, and lasted now - start = 3600 seconds.
        EXPECT_EQ(connects[i], (std::vector<std::string>{"20061003", "14:05:09", cases[i].word,
                                                         "01:00:00", "0"}));
    }

    auto status = std::make_shared<Status>();
    status->start();
    std::string table = status->sessionsTable().cString();
    std::vector<std::string> users;
    // Takes only cells without markup inside; with these attributes the user name has to be the
    // one such cell in a row.
    std::regex user("<td align=\"center\" bgcolor=[^ ]*>([^<]*)</td>");
    for (std::sregex_iterator at(table.begin(), table.end(), user), end; at != end; ++at)
        users.push_back((*at)[1]);
    // The newest job comes first, hence the cases in reverse.
    EXPECT_EQ(users, (std::vector<std::string>{cases[3].word, cases[2].word, cases[1].word,
                                               cases[0].word}))
        << table;
}

// The words stand in the order from, to, label, contents. An empty value and one never set both
// print as a dash, so later words keep their place.
TEST_F(JobHistoryTest, ProjectDetailsOnlyWhenAsked) {
    server->options.projectFrom = "Ann Smith";
    server->options.projectTo = "";  // given empty: the word stays
    server->options.projectContents = "Holiday\nphotos\t2006";
    struct Case {
        const char* askForProjectInfo;
        const char* ending;
    } cases[] = {
        {"off", " S OK\n"},
        {"on", " S OK Ann_Smith - - Holiday_photos_2006\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.askForProjectInfo);
        // Entries append; the check on the first line end below needs a file with a single line.
        std::filesystem::remove(dir / "log/sessions");
        Config::instance().setValue(keys::askForProjectInfo, c.askForProjectInfo);
        server->addHistoryEntry(String("S"), String("OK"));
        std::string line = log("sessions");
        ASSERT_GE(line.size(), std::string(c.ending).size());
        EXPECT_EQ(line.substr(line.size() - std::string(c.ending).size()), c.ending) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST_F(JobHistoryTest, FinishedJobGoesToTheListener) {
    Config::instance().setValue(keys::askForProjectInfo, "on");
    server->options.projectLabel = "Backup May";
    std::vector<HistoryEntry> seen;
    bool lockHeld = false;
    // The listener gets the texts with their blanks, and the user joined with the peer address. It
    // runs inside addHistoryEntry with historyLock held, so it must not wait for another thread
    // that needs the lock.
    setHistoryListener([&](const HistoryEntry& entry) {
        // asked from another thread: this one holds it
        std::thread([&] {
            lockHeld = !historyLock.try_lock();
            if (!lockHeld) historyLock.unlock();
        }).join();
        seen.push_back(entry);
    });
    server->addHistoryEntry(String("S"), String("write error"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(seen[0].when, now);
    EXPECT_STREQ(seen[0].user.cString(), "alice@10.0.0.5");
    EXPECT_EQ(seen[0].bytes, 122570752);
    EXPECT_STREQ(seen[0].result.cString(), "write error");
    EXPECT_STREQ(seen[0].project[0].cString(), "-");
    EXPECT_STREQ(seen[0].project[2].cString(), "Backup May");

    setHistoryListener({});
    server->addHistoryEntry(String("S"), String("OK"));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(JobHistoryTest, ThreadWithoutWriterWritesNothing) {
    writerStatus[1].state = WriterStatus::kFree;
    EXPECT_EQ(messageOf([&] { server->addHistoryEntry(String("S"), String("OK")); }),
              "Internal error: Has no writer");
    EXPECT_FALSE(std::filesystem::exists(dir / "log/sessions"));
    EXPECT_FALSE(std::filesystem::exists(dir / "log/CDinfos"));
    // The lock was given back.
    ASSERT_TRUE(historyLock.try_lock());
    // The try above took the lock; kept, it would block the next test that adds an entry.
    historyLock.unlock();
}

TEST_F(JobHistoryTest, UnwritableHistoryIsSkipped) {
    // A directory in the file's place makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    std::filesystem::create_directory(dir / "log/sessions");
    std::vector<HistoryEntry> seen;
    setHistoryListener([&](const HistoryEntry& entry) { seen.push_back(entry); });
    EXPECT_EQ(messageOf([&] { server->addHistoryEntry(String("S"), String("OK")); }), "");
    EXPECT_NE(log("CDinfos").find(" OK\n"), std::string::npos);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(JobHistoryTest, ErrorMailOnlyForFailures) {
    standInMail();
    struct Case {
        const char* result;
        bool mailed;
    } cases[] = {{"OK", false}, {"ok", false}, {"Medium not empty", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // A file left by an earlier case would falsify the check, which also relies on the mail
        // program having ended when addHistoryEntry returns.
        std::filesystem::remove(dir / "mail.args");
        server->addHistoryEntry(String("S"), String(c.result));
        EXPECT_EQ(std::filesystem::exists(dir / "mail.args"), c.mailed);
    }
    EXPECT_EQ(dir.read("mail.args"), "-s\nCD-Writer-Error\nburner@example.org\n");
    // The mail gives the start of the connection, where the sessions log gives the end of the job,
    // and keeps the blanks of the result.
    EXPECT_EQ(dir.read("mail.text"), "20061003 14:05:09 alice S Medium not empty\n");
}

TEST_F(JobHistoryTest, ErrorMailTextIsNeverInterpreted) {
    standInMail();
    // A shell evaluating this text would create x and y; it has to reach the mail program's input
    // unchanged instead.
    std::string result = "failed `touch " + (dir / "x") + "` $(touch " + (dir / "y") + "); exit";
    server->addHistoryEntry(String("C"), String(result.c_str()));
    EXPECT_EQ(dir.read("mail.text"), "20061003 14:05:09 alice C " + result + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}

TEST_F(JobHistoryTest, NoAddressOrNoMailProgram) {
    // Without an address the mail program is not run.
    standInMail();
    // standInMail has just set an address and a working program, so only the missing address can
    // prevent the run.
    Config::instance().eMailOnError.reset();
    server->addHistoryEntry(String("S"), String("failed"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mail.args"));
    // A mail program that is missing costs the job nothing.
    Config::instance().eMailOnError = String("burner@example.org");
    Config::instance().setValue(keys::mailPath, (dir / "no-such-mail").c_str());
    std::vector<HistoryEntry> seen;
    setHistoryListener([&](const HistoryEntry& entry) { seen.push_back(entry); });
    EXPECT_EQ(messageOf([&] { server->addHistoryEntry(String("S"), String("failed")); }), "");
    EXPECT_EQ(seen.size(), 1u);
}
