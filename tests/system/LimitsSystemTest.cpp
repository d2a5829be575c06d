// What one client address may hold of what all clients share: connections,
// client protocol connections, anonymous sessions, idle connections, and the
// size of a request head. Each limit is lowered in the test's configuration
// so that a few loopback sockets show it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"

namespace {

class LimitsSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.config["logLevel"] = "2";
        server.addWriters(1);
    }

    // True when the server closes fd (end of input) within seconds, having sent nothing.
    static bool closedWithoutAnswer(int fd, int seconds = 20) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, seconds * 1000) <= 0) return false;
        char byte;
        return ::read(fd, &byte, 1) == 0;
    }

    // The final line of the greeting of a new protocol connection.
    static std::string greetingOf(int fd) {
        RuntimeServer::sendAll(fd, "ORVP\r\n");
        std::string text;
        char block[4096];
        struct pollfd wait = {fd, POLLIN, 0};
        while (::poll(&wait, 1, 20000) > 0) {
            ssize_t n = ::read(fd, block, sizeof block);
            if (n <= 0) break;
            text.append(block, (size_t)n);
            for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                std::string line = text.substr(start, end - start);
                if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
            }
        }
        return text;
    }

    // Runs attempt until it is true or seconds pass: the server lets a place go
    // only once the connection's thread has seen the close.
    static bool eventually(const std::function<bool()>& attempt, int seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (attempt()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool statusPageServed() {
        return server.exchange("GET /status.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0) == 0;
    }

    RuntimeServer server;
};

// Three silent connections from one address hold all it may have; the fourth
// is closed at once, and once one of the three goes another is served.
TEST_F(LimitsSystemTest, ConnectionsPerAddressAreCapped) {
    server.config["maxConnectionsPerPeer"] = "3";
    server.config["logLevel"] = "6";  // a connection that got its place says so
    server.start();
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) silent.push_back(server.connect());
    ASSERT_TRUE(server.waitForOutput("HTTPServer::run() start", 20, 3));
    int fourth = server.connect();
    EXPECT_TRUE(closedWithoutAnswer(fourth));
    ::close(fourth);
    EXPECT_TRUE(server.waitForOutput("connection from 127.0.0.1 refused: 3 connections"));
    EXPECT_FALSE(statusPageServed());
    ::close(silent.back());
    silent.pop_back();
    EXPECT_TRUE(eventually([&] { return statusPageServed(); }));
    for (int fd : silent) ::close(fd);
}

// Two client protocol connections from one address; the third is told so and
// closed, web pages are still served, and a place set free is taken again.
TEST_F(LimitsSystemTest, ClientConnectionsPerAddressAreCapped) {
    server.config["maxClientsPerPeer"] = "2";
    server.start();
    auto first = std::make_unique<ProtocolClient>(server);
    ProtocolClient second(server);
    int third = server.connect();
    EXPECT_EQ(greetingOf(third), "ERR 2 connections from your address are already open");
    ::close(third);
    EXPECT_TRUE(statusPageServed());
    EXPECT_EQ(second.command("noop"), "OK ");
    first.reset();
    EXPECT_TRUE(eventually([&] {
        int fd = server.connect();
        bool greeted = greetingOf(fd) == "OK connected";
        ::close(fd);
        return greeted;
    }));
}

// A connection that holds nothing is closed after maxIdleMinutes without a
// command; one with an open session is not idle and stays.
TEST_F(LimitsSystemTest, IdleClientConnectionIsClosed) {
    server.config["maxIdleMinutes"] = "1";
    server.env["ORV_TIME_SCALE"] = "300";  // a minute passes in 200 ms
    server.start();
    ProtocolClient working(server);
    ASSERT_EQ(working.command("newSession"), "OK ");
    int idle = server.connect();
    EXPECT_EQ(greetingOf(idle), "OK connected");
    EXPECT_TRUE(closedWithoutAnswer(idle));
    EXPECT_TRUE(server.waitForOutput("no command for 60 seconds: connection closed"));
    ::close(idle);
    // Its idle time began before the other's: had it been idle, it would be gone.
    EXPECT_EQ(working.command("noop"), "OK ");
    EXPECT_EQ(working.command("closeSession"), "OK ");
}

// One anonymous session per address: the second is refused at once instead
// of waiting for a slot, and a client that logs in is not counted.
TEST_F(LimitsSystemTest, AnonymousSessionsPerAddressAreCapped) {
    server.config["maxAnonymousSessionsPerPeer"] = "1";
    server.start();
    ProtocolClient first(server), second(server);
    ASSERT_EQ(first.command("newSession"), "OK ");
    EXPECT_EQ(second.command("newSession"),
              "ERR Anonymous sessions from your address are limited to 1; log in or close one.");
    ASSERT_EQ(first.command("closeSession"), "OK ");
    EXPECT_EQ(second.command("newSession"), "OK ");
}

// A head of header lines beyond 64 KiB is refused: the connection ends
// without an answer, and the server serves on.
TEST_F(LimitsSystemTest, OversizedRequestHeadIsRefused) {
    server.start();
    std::string lines;
    while (lines.size() < 200000) lines += "X-Pad: " + std::string(100, 'p') + "\r\n";
    int fd = server.connect();
    RuntimeServer::sendAll(fd, "GET /status.html HTTP/1.0\r\n" + lines + "\r\n");
    EXPECT_EQ(RuntimeServer::readAll(fd, 20), "");
    ::close(fd);
    EXPECT_TRUE(server.waitForOutput("Exception: request head too large"));
    EXPECT_TRUE(statusPageServed());
}

}  // namespace
