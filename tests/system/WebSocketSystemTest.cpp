// The client protocol over ws:// and wss:// on the client port, with HTTPS beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/JobSystemTest.h"
#include "support/ProtocolClient.h"
#include "support/WebSocketClient.h"

namespace {

class WebSocketSystemTest : public JobSystemTest, public ::testing::WithParamInterface<bool> {};
class WebSocketJobTest : public JobSystemTest {};

TEST_P(WebSocketSystemTest, SessionUploadAndList) {
    startWith(1, "CD-R");
    addAccount("alice");
    WebSocketClient c(server.port, GetParam());
    ASSERT_EQ(c.status(), 101) << c.head();
    // The accept value is computed from the client's key, so this constant holds only while the
    // helper sends the same key on every connection.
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
    // Lines and their uploads' bytes in one binary message, as a plain client sends them.
    c.send(2, "mkdir tree/d 755 0\nputFile tree/d/c 3 644 0\nabcputFile tree/e 2 644 0\nxy");
    // The byte counts separate data from commands: after 3 bytes, abc, the next putFile starts
    // with no line feed between, and xy fills the count of 2. Three commands give three final
    // replies, in their order.
    EXPECT_EQ(c.untilFinal().back(), "OK directory created");
    EXPECT_EQ(c.untilFinal().back(), "OK file stored");
    EXPECT_EQ(c.untilFinal().back(), "OK file stored");
    // The comma operator sends the command first and then yields the collected reply lines.
    std::vector<std::string> sessions = (c.line("listSessions"), c.untilFinal());
    bool listed = false;
    for (const std::string& line : sessions) listed |= line.find("web") != std::string::npos;
    EXPECT_TRUE(listed) << sessions.back();
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/a.bin"), data);
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/b.txt"), small);
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/d/c"), "abc");
    EXPECT_EQ(server.root.read("spool/alice-web/track001/tree/e"), "xy");
    // Opcode 8 is a close frame; its two bytes are the status 3 * 256 + 232 = 1000, normal
    // closure. The server has to answer with the same status before the stream ends.
    c.send(8, std::string("\x03\xe8", 2));
    WebSocketClient::Frame closing = c.next();
    EXPECT_EQ(closing.opcode, 8);
    EXPECT_EQ(closing.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(c.ended());
}

// WebSocket clients count against maxClientsPerPeer like plain ones, and one
// that holds nothing is closed after maxIdleMinutes.
// The image of createImage arrives as binary frames, each after its numbered line.
TEST_F(WebSocketJobTest, ImageInBinaryFrames) {
    startWith(1, "CD-R");
    addAccount("alice");
    WebSocketClient c(server.port, true);
    ASSERT_EQ(c.untilFinal().back(), "OK connected");
    EXPECT_EQ(c.command("setProtocol 5"), "OK ");
    EXPECT_EQ(c.command("login alice secret"), "OK LOGIN completed");
    EXPECT_EQ(c.command("newSession image"), "OK ");
    EXPECT_EQ(c.command("setRockRidge"), "OK ");
    EXPECT_EQ(c.command("putFile docs/readme.txt 8 644 0", "read me\n"), "OK file stored");
    c.line("createImage");
    std::string image;
    // The counter starts at 1 and moves on with each 701 line, so a lost, repeated or reordered
    // sector fails the test. Other lines are passed over until the one beginning with OK.
    for (int sector = 1;;) {
        std::string line = c.nextLine();
        if (line.rfind("OK", 0) == 0) {
            EXPECT_EQ(line, "OK cdrecord success");
            break;
        }
        if (line.rfind("701 ", 0) != 0) continue;
        ASSERT_EQ(line, "701 sector " + std::to_string(sector++));
        WebSocketClient::Frame data = c.next();
        ASSERT_EQ(data.opcode, 2);
        ASSERT_EQ(data.payload.size(), 2048u);
        image += data.payload;
    }
    // Reading one file back by its Rock Ridge name shows that the joined sectors form a usable
    // image and not just the right number of blocks.
    server.root.write("streamed.iso", image);
    EXPECT_EQ(
        outputOf({"isoinfo", "-i", server.root / "streamed.iso", "-R", "-x", "/docs/readme.txt"}),
        "read me\n");
}

TEST_F(WebSocketJobTest, LimitsAsForPlainClients) {
    server.config["maxClientsPerPeer"] = "1";
    server.config["maxIdleMinutes"] = "1";
    server.env["ORV_TIME_SCALE"] = "300";  // a minute passes in 200 ms
    startWith(1, "CD-R");
    ProtocolClient plain(server);
    // The answer shows that this connection is being served and takes up the single place before
    // the next one tries.
    ASSERT_EQ(plain.command("newSession"), "OK ");
    {
        WebSocketClient refused(server.port, false);
        // The refusal comes after a completed upgrade, as a protocol line followed by a close
        // frame, and not as an HTTP error.
        ASSERT_EQ(refused.status(), 101);
        EXPECT_EQ(refused.nextLine(), "ERR 1 connections from your address are already open");
        EXPECT_EQ(refused.next().opcode, 8);
    }
    EXPECT_EQ(plain.command("closeSession"), "OK ");
    plain.close();
    // The plain connection's place is free once its thread has seen it go.
    std::unique_ptr<WebSocketClient> idle;
    // At most 500 tries with 20 ms between them, about 10 s of waiting. A greeting that begins
    // with INFO means accepted; a refused client is dropped, so idle is null when no try succeeds.
    for (int attempt = 0; attempt < 500; attempt++) {
        idle = std::make_unique<WebSocketClient>(server.port, false);
        if (idle->nextLine().rfind("INFO ", 0) == 0) break;
        idle.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(idle);
    // Reads past the rest of the greeting and blocks until a frame that is not text arrives. The
    // log names the configured 60 seconds, although the scaled wait lasts 200 ms.
    while (idle->next().opcode == 1) {
    }
    EXPECT_TRUE(server.waitForOutput("no command for 60 seconds: connection closed"));
}

INSTANTIATE_TEST_SUITE_P(Transport, WebSocketSystemTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
