/*
 * Checks what a client is told about a running server: the tables of its status page and the
 * redirects of a separate status port. One test lays down a history of sessions before the start
 * and searches the page for exact cells. The other talks to the second port through plain sockets:
 * connect with retries, send, shut the sending side, read to the end, pick out the Location value.
 * Both set up their configuration before start().
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/RuntimeServer.h"

namespace {

// A connection to a loopback port that may still be opening; -1 after 20 seconds.
int connectWhenListening(int port) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        // A fresh socket for each attempt, because POSIX leaves the state of a socket unspecified
        // after a failed connect.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, (sockaddr*)&address, sizeof address) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

// Shutting the sending side tells the server that the request is complete while the reply can
// still be read. Without a connection the result is empty, which fails the caller's check for a
// 301 line.
std::string exchangeOn(int port, const std::string& request) {
    int fd = connectWhenListening(port);
    if (fd < 0) return "";
    RuntimeServer::sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string reply = RuntimeServer::readAll(fd);
    ::close(fd);
    return reply;
}

// The search includes the line break before the name, so the text matches at the start of a header
// line and not in its middle. The 12 skipped characters are that break, the name, the colon and
// the space.
std::string locationOf(const std::string& reply) {
    size_t at = reply.find("\r\nLocation: ");
    if (at == std::string::npos) return "";
    at += 12;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

// No character in this tag is special in a regular expression, so it serves both in patterns and
// in plain searches.
const std::string kCell = "<td bgcolor=\"#F7F9FC\">";

}  // namespace

TEST(StatusSystemTest, StatusPageShowsTheWritersAndTheHistoryOfEarlierRuns) {
    RuntimeServer server;
    server.addWriters(2);
    server.config["askForProjectInfo"] = "off";
    server.root.write("log/sessions",
                      "20061003 14:05:09 alice                00:01:02 00:10:00 734003200 CD OK\n"
                      "20061005 10:00:00 carol                00:00:10 00:05:00 1073741824 DVD "
                      "Medium_not_empty\n");
    server.start();

    std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
    ASSERT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    std::regex writerRow("<tr>" + kCell + "([0-9]+)</td>" + kCell + "[^<]+</td>" + kCell +
                         "([^<]+)</td>" + kCell + "free</td>" + kCell + "&nbsp;</td></tr>");
    std::vector<std::string> numbers;
    for (std::sregex_iterator at(page.begin(), page.end(), writerRow), end; at != end; ++at) {
        numbers.push_back((*at)[1]);
        EXPECT_NE((*at)[2].str().find("CD-R"), std::string::npos) << (*at)[0];
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2"})) << page;

    // The history file of earlier runs: one success of 700 MiB, newest first.
    EXPECT_NE(
        page.find("<tr>" + kCell + "2</td>" + kCell + "20061005</td>" + kCell + "10:00:00</td>"),
        std::string::npos)
        << page;
    // The underscores of the history line are expected as spaces on the page.
    EXPECT_NE(page.find(kCell + "Medium not empty</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("<tr>" + kCell + "Sessions</td>" + kCell + "0</td>" + kCell + "1</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(kCell + "Connections</td>" + kCell + "0</td>" + kCell + "10</td>"),
              std::string::npos);
    EXPECT_NE(page.find(kCell + "0 projects</td>"), std::string::npos);

    std::string about = server.exchange("GET /about.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(about.find("<h2 align=\"center\">ORVserver Pro 2.7.2</h2>"), std::string::npos)
        << about;
    EXPECT_NE(about.find("English: the ORVserver developers"), std::string::npos);
}

TEST(StatusSystemTest, StatusPortRedirectsToTheStatusPageOfTheMainPort) {
    RuntimeServer server;
    int statusPort = RuntimeServer::freePort();
    server.config["statusPortNo"] = std::to_string(statusPort);
    server.config["debug"] = "StatusServer";
    server.env["ORV_TIME_SCALE"] = "100";  // a silent peer is given up after 100 ms
    server.start();
    std::string main = std::to_string(server.port);

    // A peer that connects and sends nothing does not keep the others waiting.
    int silent = connectWhenListening(statusPort);
    ASSERT_GE(silent, 0);

    // Whatever path is asked for, the target is the status page on the main port: a port in the
    // Host line is replaced, and without a Host line the loopback address stands in.
    struct Case {
        std::string request;
        std::string location;
    } const cases[] = {
        {"GET / HTTP/1.0\r\nHost: srv\r\n\r\n", "http://srv:" + main + "/status.html"},
        {"GET /config.html HTTP/1.0\r\nHost: srv:" + std::to_string(statusPort) + "\r\n\r\n",
         "http://srv:" + main + "/status.html"},
        {"GET /status.html HTTP/1.0\r\n\r\n", "http://127.0.0.1:" + main + "/status.html"},
        // A Host that is no plain name is not echoed into the Location line.
        {"GET / HTTP/1.0\r\nHost: evil\"><b>\r\n\r\n", "http://127.0.0.1:" + main + "/status.html"},
    };
    for (const Case& c : cases) {
        std::string reply = exchangeOn(statusPort, c.request);
        EXPECT_EQ(reply.rfind("HTTP/1.0 301 ", 0), 0u) << reply;
        EXPECT_EQ(locationOf(reply), c.location) << reply;
    }
    ::close(silent);
    // The silent peer is request 1 and the four cases are 2 to 5, so number 5 belongs to the last
    // case.
    EXPECT_TRUE(server.waitForOutput("Status-Request 5 terminated")) << server.output();
    EXPECT_NE(server.output().find("Status-Request 1 accepted"), std::string::npos);
}
