// The client protocol over ws:// and wss:// on the client port, with HTTPS beside it.
#include <gtest/gtest.h>

#include <string>

#include "support/JobSystemTest.h"
#include "support/ProtocolClient.h"
#include "support/WebSocketClient.h"

namespace {

class WebSocketSystemTest : public JobSystemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketSystemTest, SessionUploadAndList) {
    startWith(1, "CD-R");
    addAccount("alice");
    WebSocketClient c(server.port, GetParam());
    ASSERT_EQ(c.status(), 101) << c.head();
    EXPECT_NE(c.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    std::vector<std::string> greeting = c.untilFinal();
    EXPECT_EQ(greeting.back(), "OK connected");
    EXPECT_EQ(c.command("setProtocol 5"), "OK ");
    EXPECT_EQ(c.command("login alice secret"), "OK LOGIN completed");
    EXPECT_EQ(c.command("newSession web"), "OK ");
    std::string data = randomBytes(300000, 7);
    EXPECT_EQ(
        c.command("putFile tree/a.bin " + std::to_string(data.size()) + " 644 0", data, 70000),
        "OK file stored");
    std::string small = "hello\n";
    EXPECT_EQ(c.command("putFile tree/b.txt " + std::to_string(small.size()) + " 644 0\n", small),
              "OK file stored");
    std::vector<std::string> sessions = (c.line("listSessions"), c.untilFinal());
    bool listed = false;
    for (const std::string& line : sessions) listed |= line.find("web") != std::string::npos;
    EXPECT_TRUE(listed) << sessions.back();
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/a.bin"), data);
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/b.txt"), small);
    c.send(8, std::string("\x03\xe8", 2));
    WebSocketClient::Frame closing = c.next();
    EXPECT_EQ(closing.opcode, 8);
    EXPECT_EQ(closing.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.ended());
}

INSTANTIATE_TEST_SUITE_P(Transport, WebSocketSystemTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
