/*
 * Checks the WebSocket layer between a browser-like client and the line protocol. One table of
 * cases feeds two tests: the frame reader alone, with the bytes cut into different steps, and a
 * whole connection, where the pongs and the close code sent back are checked too. Text messages
 * reach the protocol as lines, with a line feed added when they lack one, while binary messages
 * pass unchanged. Further tests cover the frames the server writes and the handshake key.
 */
#include "net/WebSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "support/WebSocketClient.h"

namespace {

std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = true) {
    return WebSocketClient::frame(opcode, payload, fin, masked);
}

std::string closePayload(int code) {
    // High byte first, as on the wire: 1001 is 0x03e9 and gives the bytes 03 e9.
    return std::string{(char)(code >> 8), (char)(code & 0xff)};
}

std::string pattern(size_t count) {
    std::string bytes(count, 0);
    // Without the second term the bytes would repeat every 256 positions. With it, positions 256
    // apart differ, so a block that is lost, doubled or misplaced shows up.
    for (size_t i = 0; i < count; i++) bytes[i] = (char)(i * 7 + i / 251);
    return bytes;
}

struct Case {
    const char* name;
    std::string sent;        // what the client sends
    std::string input;       // what the client protocol reads
    int closeCode;           // the code of the server's close frame
    std::string pongs = "";  // payloads of the pongs, one after the other
};

std::vector<Case> cases() {
    // 300 bytes need the sixteen-bit length and 70000 the sixty-four-bit one. The oversized frame
    // is only a header announcing 0x01000001 = 16777217 bytes, so it must be refused before its
    // payload comes. Strings holding NUL bytes are given their length, and "mask" in the
    // handwritten frames stands in the place of the four-byte masking key.
    std::string big = pattern(70000), medium = pattern(300);
    return {
        {"unmasked", frame(1, "noop", true, false), "", 1002},
        {"seven bit", frame(1, "noop") + frame(1, "quit\n"), "noop\nquit\n", 1000},
        {"sixteen bit", frame(2, medium), medium, 1000},
        {"sixty-four bit", frame(2, big), big, 1000},
        {"empty line", frame(1, ""), "\n", 1000},
        {"fragmented text", frame(1, "no", false) + frame(0, "o", false) + frame(0, "p"), "noop\n",
         1000},
        {"ping within upload",
         frame(1, "putFile a 6 644 0") + frame(2, "abc") + frame(9, "x") + frame(2, "def"),
         "putFile a 6 644 0\nabcdef", 1000, "x"},
        {"lines and their bytes in one binary message",
         frame(2, "putFile a 3 644 0\nabcmkdir d 755 0\nputFile d/b 2 644 0\nxy") +
             frame(2, "putFile c 1 644 0\n") + frame(2, "z"),
         "putFile a 3 644 0\nabcmkdir d 755 0\nputFile d/b 2 644 0\nxyputFile c 1 644 0\nz",
         1000},
        {"binary message gets no line feed", frame(2, "no") + frame(2, "op") + frame(1, "quit"),
         "noopquit\n", 1000},
        {"ping within a fragmented message",
         frame(1, "no", false) + frame(9, "p1") + frame(0, "op"), "noop\n", 1000, "p1"},
        {"close", frame(1, "noop") + frame(8, closePayload(1001)) + frame(1, "lost"), "noop\n",
         1001},
        {"close without code", frame(8, ""), "", 1000},
        {"oversized frame", std::string("\x82\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10) + "mask",
         "", 1009},
        {"oversized text", frame(1, std::string(70 << 10, 'a')), "", 1009},
        {"fragmented ping", frame(9, "x", false), "", 1002},
        {"continuation first", frame(0, "x"), "", 1002},
        {"message within a message", frame(1, "a", false) + frame(1, "b"), "a", 1002},
        {"reserved bit", "\xc1\x80mask", "", 1002},
        {"unknown opcode", frame(3, "x"), "", 1002},
    };
}

// The frame reader alone, given the bytes whole and one at a time.
std::string readAll(const std::string& bytes, size_t step, int& failure) {
    WebSocketFrameReader reader(WebSocket::kMaxFrameBytes, WebSocket::kMaxTextBytes);
    std::string out;
    // Smaller than many payloads, so one frame's output is spread over several calls.
    unsigned char room[512];
    size_t at = 0;
    failure = 0;
    for (;;) {
        // The count becomes 0 once all input is consumed; the reader is still called until it has
        // no more output and asks for bytes.
        size_t count = std::min(step, bytes.size() - at), consumed = 0, produced = 0;
        auto event = reader.read((const unsigned char*)bytes.data() + at, count, consumed, room,
                                 sizeof room, produced);
        at += consumed;
        out.append((const char*)room, produced);
        if (event == WebSocketFrameReader::Event::kFailed) failure = reader.failure();
        if (event == WebSocketFrameReader::Event::kFailed ||
            event == WebSocketFrameReader::Event::kClose)
            return out;
        if (event == WebSocketFrameReader::Event::kNeedBytes && at == bytes.size()) return out;
    }
}

TEST(WebSocketTest, FramesReadWholeOrSplit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The whole input at once, single bytes, and steps of five that cut through headers and
        // masks.
        for (size_t step : {c.sent.size() + 1, (size_t)1, (size_t)5}) {
            int failure = 0;
            EXPECT_EQ(readAll(c.sent, step, failure), c.input) << step;
            // 1000 and 1001 are ordinary closes, which the reader does not report as failures.
            EXPECT_EQ(failure, c.closeCode == 1000 || c.closeCode == 1001 ? 0 : c.closeCode);
        }
    }
}

// The whole connection: what the client protocol reads, and the pongs and the
// close frame the client gets back.
TEST(WebSocketTest, ConnectionAnswersPingsAndCloses) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Loopback loop;
        std::string read;
        std::thread server([&] {
            {
                // The inner scope ends the WebSocket before the Socket beneath it is closed.
                WebSocket socket(*loop.server);
                unsigned char block[8192];
                for (int n; (n = socket.getInputStream()->read(block, sizeof block)) > 0;)
                    read.append((const char*)block, (size_t)n);
            }
            loop.server.reset();
        });
        // Everything is sent and the sending side shut at once, so cases without a close frame end
        // by end of input and expect 1000.
        loop.send(c.sent);
        ::shutdown(loop.client, SHUT_WR);
        std::string answer = loop.receiveAll();
        server.join();
        EXPECT_EQ(read, c.input);
        std::string pongs;
        int closeCode = 0;
        for (size_t at = 0; at + 2 <= answer.size();) {
            // Only short control frames are expected back. The limit also catches a mask bit,
            // which would make this byte at least 128.
            size_t length = (unsigned char)answer[at + 1];
            ASSERT_LT(length, 126u);
            std::string payload = answer.substr(at + 2, length);
            int opcode = answer[at] & 0x0f;
            if (opcode == 10) pongs += payload;
            // The first close frame counts; its payload 03 e8 gives 1000.
            if (opcode == 8 && closeCode == 0 && payload.size() == 2)
                closeCode = ((unsigned char)payload[0] << 8) | (unsigned char)payload[1];
            at += 2 + length;
        }
        EXPECT_EQ(pongs, c.pongs);
        EXPECT_EQ(closeCode, c.closeCode);
    }
}

TEST(WebSocketTest, RepliesAreTextFramesAndDataBinary) {
    Loopback loop;
    {
        WebSocket socket(*loop.server);
        socket.write(String("INFO hello\n"));
        // Each line becomes a frame of its own, without its line feed.
        socket.write(String("OK two\nOK lines\n"));
        // The lone byte 0xff is not valid UTF-8 and must arrive as U+FFFD, three bytes, which
        // makes this frame 14 (0x0e) bytes long.
        socket.write(String("HINT caf\xc3\xa9 \xff\n"));
        std::string data = pattern(70000);
        socket.writeData(data.data(), (int)data.size());
    }
    ::shutdown(loop.client, SHUT_WR);
    loop.server.reset();
    std::string answer = loop.receiveAll();
    std::string data = pattern(70000);
    // The second byte of each text frame is its length, 0x0a for "INFO hello". For the data, 0x7f
    // announces an eight-byte length, 0x11170 = 70000. The last frame closes with code 1000.
    std::string expected = std::string("\x81\x0aINFO hello") + "\x81\x06OK two" +
                           "\x81\x08OK lines" + "\x81\x0eHINT caf\xc3\xa9 \xef\xbf\xbd" +
                           std::string("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10) + data +
                           std::string("\x88\x02\x03\xe8");
    EXPECT_EQ(answer, expected);
}

TEST(WebSocketTest, AcceptKeyOfTheKey) {
    EXPECT_EQ(std::string(WebSocketFrames::acceptKey("dGhlIHNhbXBsZSBub25jZQ==").cString()),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A valid key is the base64 form of 16 bytes: 22 characters and two padding signs.
    EXPECT_TRUE(WebSocketFrames::isValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "a b"})
        EXPECT_FALSE(WebSocketFrames::isValidKey(bad)) << bad;
}

}  // namespace
