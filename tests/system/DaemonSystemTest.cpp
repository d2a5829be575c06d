/*
 * Runs the built ORVserver binary as a separate process and judges it from outside, by its exit
 * status, its output and the files it leaves under the test's root directory. Some tests run the
 * binary once to its end with given arguments and standard input. The others start it as a server,
 * send raw HTTP requests and stop it again. Configuration and environment are filled in before the
 * process starts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/Accounts.h"
#include "support/RuntimeServer.h"

namespace {
// The usage text repeats this path as the program was called, so the expected outputs are built
// from the same string.
const std::string kBinary = std::string(ORV_BINARY_DIR) + "/bin/ORVserver";

// GoogleTest builds a new fixture for each test, so accounts, logs and settings don't carry over
// from one test to the next.
class DaemonSystemTest : public ::testing::Test {
  protected:
    // Prepares files and settings but starts nothing, so a test can still change the configuration
    // first. The directory dir holds toc.html and no index.html, which is what the request for
    // /dir/ meets.
    void SetUp() override {
        std::filesystem::create_directories(server.root / "www/dir");
        server.root.write("www/index.html", "<html>home</html>\n");
        server.root.write("www/dir/toc.html", "toc\n");
        server.env["HTTPDIR"] = server.root / "www";
        server.config["debug"] = "threads";
        server.config["logLevel"] = "5";
    }
    RuntimeServer server;
};
}  // namespace

TEST_F(DaemonSystemTest, UnknownArgumentPrintsBannerAndUsage) {
    // The argument --help is not an option of its own: it brings up the usage text like any
    // unknown word, and the exit status is still 0.
    RuntimeServer::Result run = server.run({kBinary, "--fg", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "ORVserver Pro 2.7.2\nUsage: " + kBinary +
                  " [options]\n\t--config=FILE\tthe configuration file to use\n"
                  "\t--fg\t\tdo not go to the background\n\t--stdout\twrite the log to stdout\n\n");
}

TEST_F(DaemonSystemTest, PasswordToolsAreChosenByProgramName) {
    std::string bin = server.root / "bin";
    std::filesystem::create_directories(bin);
    // All three links lead to the same binary, so only the name it is called by can make the runs
    // differ.
    std::filesystem::create_symlink(kBinary, bin + "/ZIZuvovere");
    std::filesystem::create_symlink(kBinary, bin + "/VARoruzar");
    std::filesystem::create_symlink(kBinary, bin + "/VARoruzarX");

    RuntimeServer::Result usage = server.run({bin + "/ZIZuvovere"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.output, "Usage: " + bin + "/ZIZuvovere <userid>\n");

    RuntimeServer::Result added = server.run({bin + "/ZIZuvovere", "alice"}, "secret\n");
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(added.output, "Enter password for alice: ");
    std::string accounts = server.root.read("etc/accounts");
    // An entry is the name, a colon, the hash, a colon and a newline. With "alice:" taking 6
    // characters and ":\n" taking 2, the hash starts at 6 and is size - 8 long.
    ASSERT_EQ(accounts.rfind("alice:$", 0), 0u) << accounts;  // a modern crypt
    EXPECT_EQ(accounts.substr(accounts.size() - 2), ":\n");
    EXPECT_TRUE(Accounts::hashMatches("secret", accounts.substr(6, accounts.size() - 8)));

    RuntimeServer::Result again = server.run({bin + "/ZIZuvovere", "alice"}, "other\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("ID already in use."), std::string::npos);

    const std::string longer = "a password much longer than eight characters";
    RuntimeServer::Result changed = server.run({bin + "/VARoruzar", "alice"}, longer + "\n");
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.output, "Enter new password for alice: ");
    accounts = server.root.read("etc/accounts");
    std::string hash = accounts.substr(6, accounts.size() - 8);
    EXPECT_TRUE(Accounts::hashMatches(longer.c_str(), hash)) << accounts;
    // The first 19 of the 44 characters, "a password much lon", must not match. They would if the
    // hash took in only the start of a password, say 8 characters.
    EXPECT_FALSE(Accounts::hashMatches(longer.substr(0, 19).c_str(), hash));

    for (const char* name : {"bad:name", "mary-jane", "a/b"}) {
        RuntimeServer::Result refused = server.run({bin + "/ZIZuvovere", name}, "secret\n");
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_NE(refused.output.find("invalid user name"), std::string::npos) << refused.output;
    }
    RuntimeServer::Result tooLong =
        server.run({bin + "/VARoruzar", "alice"}, std::string(2000, 'p') + "\n");
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.output.find("password too long"), std::string::npos);
    // Compares with the contents read after the password change, so this covers the three refused
    // names as well as the overlong password.
    EXPECT_EQ(server.root.read("etc/accounts"), accounts);

    // The whole name has to match: with one more letter the program acts as the server and takes
    // "alice" for an unknown argument.
    RuntimeServer::Result notATool = server.run({bin + "/VARoruzarX", "alice"});
    EXPECT_EQ(notATool.status, 0);
    EXPECT_EQ(notATool.output.rfind("ORVserver Pro 2.7.2\nUsage: ", 0), 0u);
}

TEST_F(DaemonSystemTest, ServesFilesAndErrors) {
    server.addWriters(2);
    server.start();
    EXPECT_EQ(server.output().find(" L1 reload(): "), std::string::npos) << server.output();
    // The status line is compared as a prefix, so "HTTP/1.0 404" leaves the reason text open. A
    // null contains means that only the status counts.
    struct Case {
        const char* request;
        const char* statusLine;
        const char* contains;
    } cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<html>home</html>"},
        {"GET /missing.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404", nullptr},
        {"GET /a/../index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404", nullptr},
        {"GET /dir HTTP/1.0\r\n\r\n", "HTTP/1.0 301", "Location: /dir/"},
        {"GET /dir/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200", "toc"},
        {"PUT /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 501", nullptr},
        {"POST /elsewhere HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501", nullptr},
    };
    for (const Case& c : cases) {
        std::string reply = server.exchange(c.request);
        EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.request << reply;
        if (c.contains) {
            EXPECT_NE(reply.find(c.contains), std::string::npos) << c.request << reply;
        }
    }
    // HEAD announces the length without sending the body: 17 characters of markup and the newline
    // make 18. The access line of the earlier GET shows the same number.
    std::string head = server.exchange("HEAD /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_NE(head.find("Content-Length: 18"), std::string::npos) << head;
    EXPECT_EQ(head.find("home"), std::string::npos);
    EXPECT_TRUE(server.waitForOutput("\"GET /index.html HTTP/1.0\" 200 18"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.output().find("sigTermHandler: preparing for termination"), std::string::npos);
}

TEST_F(DaemonSystemTest, BadInputEndsOnlyItsOwnConnection) {
    server.start();
    // The binary entry gives its length, 14 bytes, explicitly. The last entry ends inside a
    // header, without the closing blank line.
    const std::string inputs[] = {
        "",  // connects and closes
        std::string("\x01\x02\xff\xfe garbage\r\n", 14),
        "GET\r\n\r\n",
        "GET /index.html HTTP/1.0\r\nHost: " + std::string(100000, 'h') + "\r\n\r\n",
        "GET /index.html HTTP/1.0\r\nX: " + std::string(20000, ' ') + "\r\n" +
            std::string(5000, 'z'),
    };
    // The replies are ignored here; what counts is that the same process still answers the proper
    // request that follows.
    for (const std::string& input : inputs) server.exchange(input);
    std::string reply = server.exchange("GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
    EXPECT_TRUE(server.waitForOutput("threads terminated"));
    EXPECT_NE(server.output().find("Exception: "), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(DaemonSystemTest, PidFileLogReopenAndStartLines) {
    // The log goes to its file when --stdout is not given; SIGHUP reopens it.
    RuntimeServer files;
    // Shares the document tree of the fixture's server, which is not started in this test and
    // outlives this local one.
    files.env["HTTPDIR"] = server.env["HTTPDIR"];
    files.toStandardOutput = false;
    files.start();
    std::string pidText = files.root.read("ORVserver.pid");
    EXPECT_EQ(pidText, std::to_string(files.pid) + "\n");
    std::string log = files.root.read("log/log");
    EXPECT_NE(log.find(" L1 *** ORVserver Pro 2.7.2, "), std::string::npos) << log;
    EXPECT_NE(log.find(" L1 uid = "), std::string::npos);
    // An open file keeps its descriptor through a rename, so the daemon goes on writing to log.old
    // until it opens log/log by name. That is why the message about the signal is looked for in
    // the old file.
    std::filesystem::rename(files.root / "log/log", files.root / "log/log.old");
    ::kill(files.pid, SIGHUP);
    // Each answer writes an access line: ask until the new file has one.
    bool reopened = false;
    // The signal is handled at some later moment, so the first requests may still be logged in the
    // old file.
    for (int i = 0; i < 200 && !reopened; i++) {
        files.exchange("GET /index.html HTTP/1.0\r\n\r\n");
        reopened = files.root.read("log/log").find("\"GET /index.html HTTP/1.0\" 200") !=
                   std::string::npos;
    }
    EXPECT_TRUE(reopened);
    EXPECT_NE(files.root.read("log/log.old").find("sigHupHandler: reopening the log file"),
              std::string::npos);
    EXPECT_EQ(files.stop(), 0);

    RuntimeServer nowhere;
    // The directory for the pid file doesn't exist: the server must start and stop normally all
    // the same, and not create it.
    nowhere.env["pidFile"] = nowhere.root / "missing/ORVserver.pid";
    nowhere.start();
    EXPECT_FALSE(std::filesystem::exists(nowhere.root / "missing"));
    EXPECT_EQ(nowhere.stop(), 0);
}

TEST_F(DaemonSystemTest, BusyPortIsRetriedThenGivenUp) {
    server.start();
    RuntimeServer second;
    second.config["portNo"] = std::to_string(server.port);
    second.env["ORV_TIME_SCALE"] = "1000";  // 600 one-second attempts in well under a second
    // This server goes through run() and not start(), so its configuration is written here, after
    // the port is set.
    second.writeConfiguration();
    RuntimeServer::Result run = second.run({kBinary, "--fg", "--stdout"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("cannot bind socket to port " + std::to_string(server.port)),
              std::string::npos)
        << run.output;
    // The first server kept the port throughout and must still end normally.
    EXPECT_EQ(server.stop(), 0);
}
