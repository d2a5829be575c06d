/*
 * Checks where a connection's program logs go and what its line in the connects log looks like.
 * The fixture points CONFIGDIR and LOGDIR at a temporary directory, rebuilds the configuration
 * from them, opens the connection and then sets the account, login key, start time and clock by
 * hand. File names and durations are therefore fixed and can be compared as whole strings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/Clock.h"
#include "config/Config.h"
#include "protocol/Server.h"
#include "support/LocalTime.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"

namespace {

// A connection of user alice, which started at 14:05:09 on 3 October 2006
// and closes an hour later.
class ConnectionLogTest : public ::testing::Test, protected ServerPair {
  protected:
    // The deferred form leaves the connection closed until SetUp() calls open(), because the
    // directories and the configuration have to exist first.
    ConnectionLogTest() : ServerPair(kDeferred) {}
    void SetUp() override {
        std::filesystem::create_directory(dir / "etc");
        std::filesystem::create_directory(dir / "log");
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        Config::instance().build();
        open();
        ASSERT_GE(client, 0);
        server->account = "alice";
        server->loginKey = String("alice");
        server->startTime = start;
        // The clock function captures the fixture, so TearDown() has to drop it before the fixture
        // is destroyed.
        Clock::setNow([this] { return start + 3600; });
    }
    void TearDown() override {
        close();
        Clock::setNow({});
        unsetenv("CONFIGDIR");
        unsetenv("LOGDIR");
    }

    std::string log(const std::string& name) const { return dir.read("log/" + name); }

    TempDir dir;
    time_t start = localTime(2006, 10, 3, 14, 5, 9);
};

}  // namespace

TEST_F(ConnectionLogTest, ProgramLogNames) {
    // The start time becomes 20061003140509, and the running number of the log follows the dot.
    std::string base = dir / "log/alice/20061003140509.";
    EXPECT_EQ(server->nextChildLogName().cString(), base + "001");
    // Asking for the name is enough to create the account's directory.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "log/alice"));
    EXPECT_EQ(server->nextChildLogName().cString(), base + "002");
    // The number is padded to three digits but not limited to them: a count of 998 gives 999, and
    // the next name ends in 1000.
    server->childLogCount = 998;
    EXPECT_EQ(server->nextChildLogName().cString(), base + "999");
    EXPECT_EQ(server->nextChildLogName().cString(), base + "1000");
}

TEST_F(ConnectionLogTest, ProgramLogsStayBelowLogDir) {
    // The account is used as directory name only if a login key is set and the name can't lead
    // elsewhere: slashes, ".." and the empty name all fall back to "unknown", while a dot inside a
    // name is fine.
    struct Case {
        const char* account;
        bool loggedIn;
        const char* directory;
    } cases[] = {
        {"alice", false, "unknown"}, {"../../etc", true, "unknown"},
        {"..", true, "unknown"},     {"a/b", true, "unknown"},
        {"", true, "unknown"},       {"bob.smith", true, "bob.smith"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        server->account = c.account;
        if (c.loggedIn)
            server->loginKey = String(c.account);
        else
            server->loginKey.reset();
        std::string name = server->nextChildLogName().cString();
        EXPECT_EQ(std::filesystem::path(name).parent_path(),
                  std::filesystem::path(dir / "log") / c.directory);
    }
}

TEST_F(ConnectionLogTest, ConnectsLine) {
    server->bytesReceived = 123456;
    // The account is still alice, so the expected "unknown" shows that the login key decides about
    // the name. The duration 01:00:00 comes from the clock, 3600 seconds after the start.
    server->loginKey.reset();
    server->writeConnectsLine();
    EXPECT_EQ(log("connects"), "20061003 14:05:09 unknown              01:00:00     123456\n");
}
