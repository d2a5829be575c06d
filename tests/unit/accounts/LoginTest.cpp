// The login, changePassword and newAccount commands on a connection object.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "base/Clock.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/LoginThrottle.h"
#include "log/Log.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"

namespace {

// A missing item ends only this helper, because ASSERT_NE returns from the function it stands in;
// the calling test goes on. The value takes two steps, first as file text and then copied to the
// active value.
void setItem(const char* key, const std::string& value) {
    ConfigItem* item = Config::instance().findConfigItem(key);
    ASSERT_NE(item, nullptr) << key;
    item->setFileValueFromText(value.c_str());
    item->copyFileToActive();
}

class LoginTest : public ::testing::Test, protected ServerPair {
  protected:
    // The pair starts deferred. SetUp calls open() itself once the directories, environment,
    // configuration and accounts file are in place.
    LoginTest() : ServerPair(kDeferred) {}
    void SetUp() override {
        // A write to a connection whose other end is gone then returns an error instead of killing
        // the whole test process.
        signal(SIGPIPE, SIG_IGN);
        for (const char* d : {"etc", "log", "bin"}) std::filesystem::create_directory(dir / d);
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        setenv("BINDIR", (dir / "bin").c_str(), 1);
        Config::instance().build();
        // "secret" in the old form; "longpassword123" in the new one.
        dir.write("etc/accounts", std::string("alice:HSMCPLgL6bA:\nalice_x:") +
                                      Accounts::accountHash("longpassword123").cString() + ":\n");
        // The throttle is shared by the whole process, so it is cleared before and after each test
        // to keep failures from carrying over.
        LoginThrottle::shared().clear();
        // Waits are recorded in milliseconds, not slept. The lambda holds this fixture's address,
        // so TearDown must remove it before the fixture is destroyed.
        Clock::setSleep([this](long long millis) { sleeps.push_back(millis); });
        open();
        ASSERT_GE(client, 0);
    }
    void TearDown() override {
        close();
        Clock::setSleep({});
        Clock::setNow({});
        LoginThrottle::shared().clear();
        for (const char* v : {"CONFIGDIR", "LOGDIR", "BINDIR"}) unsetenv(v);
    }
    // The reply the command loop would send.
    std::string run(const std::string& line) {
        // An exception's text comes back as "ERR " plus the message, as in "ERR Not logged in.";
        // otherwise the reply is returned without its last character.
        std::string message = messageOf([&] { server->dispatchCommand(line.c_str()); });
        if (!message.empty()) return "ERR " + message;
        std::string reply = received();
        return reply.empty() ? reply : reply.substr(0, reply.size() - 1);
    }

    TempDir dir;
    std::vector<long long> sleeps;
};

}  // namespace

TEST_F(LoginTest, OldProtocolsAreAnsweredButGrantNothing) {
    // Right and wrong passwords get the same reply here, so the state of the server object has to
    // be checked to see that nothing was granted.
    for (const char* protocol : {"setProtocol 1", "setProtocol 2"}) {
        ASSERT_EQ(run(protocol), "OK ");
        EXPECT_EQ(run("login alice secret"), "OK LOGIN completed");
        EXPECT_EQ(run("login alice wrong"), "OK LOGIN completed");
        EXPECT_FALSE(server->isLoggedIn());
        EXPECT_STREQ(server->account.cString(), "unknown");
        EXPECT_EQ(run("saveProject p"), "ERR Not logged in.");
    }
    EXPECT_TRUE(sleeps.empty());
    ASSERT_EQ(run("setProtocol 3"), "OK ");
    EXPECT_EQ(run("login alice secret"), "OK LOGIN completed");
    EXPECT_TRUE(server->isLoggedIn());
}

TEST_F(LoginTest, LookAlikeNamesAndPrefixesAreRefused) {
    ASSERT_EQ(run("setProtocol 4"), "OK ");
    // The first case shares its first eight characters, "longpass", with the real password, so a
    // hash that reads only eight would accept it. The other names hold a colon, which separates
    // fields in the accounts file, a newline as %0A, a hyphen or a slash as %2F.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"login alice_x longpassWRONG", "ERR Invalid password."},
        {"login alice:x longpassword123", "ERR invalid user name"},
        {"login alice%0Ax longpassword123", "ERR invalid user name"},
        {"login alice-x longpassword123", "ERR invalid user name"},
        {"login alice%2Fx longpassword123", "ERR invalid user name"},
    };
    for (const Case& c : cases) {
        // Failures are counted both in the shared throttle and on the connection, so both are
        // reset to keep the cases independent.
        LoginThrottle::shared().clear();
        server->loginTries = LoginThrottle::Tries();
        EXPECT_EQ(run(c.line), c.reply) << c.line;
        EXPECT_FALSE(server->isLoggedIn()) << c.line;
    }
    EXPECT_EQ(run("login alice_x longpassword123"), "OK LOGIN completed");
    EXPECT_STREQ(server->account.cString(), "alice_x");
}

TEST_F(LoginTest, OldHashIsRewrittenAndChangedPasswordIsModern) {
    ASSERT_EQ(run("setProtocol 4"), "OK ");
    EXPECT_EQ(run("login alice secret"), "OK LOGIN completed");
    std::string accounts = dir.read("etc/accounts");
    EXPECT_EQ(accounts.find("HSMCPLgL6bA"), std::string::npos) << accounts;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // alice's line now holds a hash beginning with "$".
    EXPECT_EQ(accounts.rfind("alice:$", 0), 0u) << accounts;
    EXPECT_EQ(run("changePassword a%20much%20longer%20one"), "OK ");
    EXPECT_EQ(run("login alice secret"), "ERR Invalid password.");
    // This differs from the new password only in its 17th and last character, so a hash that cuts
    // its input short would fail here.
    EXPECT_EQ(run("login alice a%20much%20longer%20onf"), "ERR Invalid password.");
    EXPECT_EQ(run("login alice a%20much%20longer%20one"), "OK LOGIN completed");
}

TEST_F(LoginTest, FailedLoginsAreSlowed) {
    // Time stands still, so waits pile up instead of running out: the recorded 1000, 3000 and 7000
    // grow by steps of 2000 and 4000.
    Clock::setNow([] { return (time_t)1000000; });
    serverLog.open(false);
    ASSERT_EQ(run("setProtocol 3"), "OK ");
    for (int i = 0; i < 6; i++) EXPECT_EQ(run("login alice wrong"), "ERR Invalid password.");
    // Free for three failures, then each attempt waits for its turn.
    EXPECT_EQ(sleeps, (std::vector<long long>{1000, 3000, 7000}));
    // A right password waits too, then clears the connection's count only.
    EXPECT_EQ(run("login alice secret"), "OK LOGIN completed");
    EXPECT_EQ(sleeps.size(), 4u);
    EXPECT_EQ(server->loginTries.failures, 0);
    serverLog.close();
    std::string log = dir.read("log/log");
    EXPECT_NE(log.find("failed login alice from unknown, failure 6 in a row"), std::string::npos)
        << log;
}

TEST_F(LoginTest, PamOnlyOverEncryptedConnections) {
    // The script leaves the file "asked" behind when it runs, so that file's absence shows the
    // refusal came before the program was started.
    dir.write("bin/gate", "#!/bin/sh\ntouch " + (dir / "asked") + "\necho authenticated\n");
    // Without the execute bit the script could not run at all, and the missing file would prove
    // nothing.
    chmod((dir / "bin/gate").c_str(), 0755);
    setItem("rootGatePath", dir / "bin/gate");
    setItem("PAM", "on");
    ASSERT_EQ(run("setProtocol 4"), "OK ");
    EXPECT_EQ(run("login zoe pass"), "ERR Log in over an encrypted (ORVPS) connection.");
    EXPECT_FALSE(server->isLoggedIn());
    EXPECT_FALSE(std::filesystem::exists(dir / "asked"));
    // The configuration outlives this test, so PAM is switched off again for the ones that follow.
    setItem("PAM", "off");
}
