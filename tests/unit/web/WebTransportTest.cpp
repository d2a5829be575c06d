// HTTPS beside plain HTTP on one port, and the upgrade of GET /client.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "WebTreeFixture.h"
#include "base/Clock.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "web/HTTPServer.h"

namespace {

// Runs one HTTPServer per connection over a socket pair, with the server in a thread and the test
// as the client, so no port is opened. Tests judge the reply bytes and, where the server gives up,
// the exception text in the log.
class WebTransportTest : public WebTreeFixture {
  protected:
    void SetUp() override {
        WebTreeFixture::SetUp();
        HTTPServer::installEditorControls();
        Config& config = Config::instance();
        config.load("");
        // Pages come from the source tree's www directory here, while the member web still names
        // the temporary tree.
        config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
        writeFile("etc/mime.types", "text/html html\n");
        // The context is shared by the whole process, so a test must not start with one left by an
        // earlier test.
        SSLSocket::discardContext();
    }
    void TearDown() override {
        // Handler and clock scale are static and would outlast the test: a scale left at 1000
        // would cut the time limits of later tests too.
        HTTPServer::setClientHandler({});
        Clock::setScale(1);
        WebTreeFixture::TearDown();
    }

    // kRaw sends unencrypted bytes like kPlain, but then closes its sending side, so that the
    // server meets the end of input instead of waiting for more.
    enum class Client { kPlain, kTLS, kRaw };

    // Runs one connection's HTTPServer; the client sends request (after its
    // handshake for kTLS) and reads until the server closes.
    static std::string exchange(const std::string& request, Client how = Client::kPlain) {
        // The server thread gets ends[0] and wraps it in a Socket; the client keeps ends[1] and
        // closes it itself.
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        std::thread server([descriptor = ends[0]] {
            auto socket = std::make_unique<Socket>(descriptor);
            try {
                HTTPServer(socket).run();
            } catch (const Exception& e) {
                // An exception leaving the thread function would end the whole test program.
                // Logged instead, its message can be looked up through log().
                serverLog.log(1, TMP.append("Exception: ").append(e.message));
            }
        });
        std::string reply;
        char block[4096];
        if (how == Client::kTLS) {
            // A new OpenSSL client context does not verify the server's certificate by default, so
            // the test needs no certificate authority.
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, ends[1]);
            EXPECT_EQ(SSL_connect(ssl), 1);
            SSL_write(ssl, request.data(), (int)request.size());
            // SSL_read returns zero or less both at an orderly close and on an error, so either
            // one ends the reply.
            for (int n; (n = SSL_read(ssl, block, sizeof block)) > 0;)
                reply.append(block, (size_t)n);
            SSL_free(ssl);
            SSL_CTX_free(context);
        } else {
            (void)!::write(ends[1], request.data(), request.size());
            if (how == Client::kRaw) shutdown(ends[1], SHUT_WR);
            for (ssize_t n; (n = ::read(ends[1], block, sizeof block)) > 0;)
                reply.append(block, (size_t)n);
        }
        // SSL_set_fd leaves the descriptor to its owner, so SSL_free has not closed it and this
        // close serves all three kinds of client.
        close(ends[1]);
        // After the join the server's log lines are written, so callers may read the log as soon
        // as exchange returns.
        server.join();
        return reply;
    }

    // Each header passed in must end with its own CRLF; the one added here is the empty line that
    // ends the head. The Host value is what the Origin headers of the tests are measured against.
    static std::string upgrade(const std::string& headers) {
        return "GET /client HTTP/1.1\r\nHost: srv:12411\r\n" + headers + "\r\n";
    }
    // Everything an upgrade needs except Origin. Connection is a list here, so Upgrade has to be
    // found among its items. The Sec-WebSocket-Accept value expected below is computed from this
    // key, so the two must change together.
    static constexpr const char* kGood =
        "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

    std::string log() const {
        std::string text;
        for (const std::string& line : logLines()) text += line + "\n";
        return text;
    }
};

TEST_F(WebTransportTest, TLSIsTakenFromTheFirstByte) {
    // An empty replyStart demands an empty reply, and an empty logged skips the log check. Byte
    // 0x16 opens a TLS handshake record, so that case fails in SSL_accept, while 0x01 goes to the
    // HTTP parser, which finds no method.
    struct Case {
        const char* name;
        std::string request;
        Client how;
        std::string replyStart;
        std::string logged;
    } const cases[] = {
        {"plain", "GET /missing.html HTTP/1.0\r\n\r\n", Client::kPlain, "HTTP/1.0 404", ""},
        {"TLS", "GET /missing.html HTTP/1.0\r\n\r\n", Client::kTLS, "HTTP/1.0 404", ""},
        {"TLS status page", "GET /status.html HTTP/1.0\r\n\r\n", Client::kTLS, "HTTP/1.0 200", ""},
        {"garbage after a handshake byte", "\x16garbage\r\n\r\n", Client::kRaw, "",
         "Exception: SSL_accept failed"},
        {"garbage", "\x01\x02\r\n", Client::kRaw, "", "Exception: method expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = exchange(c.request, c.how);
        if (c.replyStart.empty())
            EXPECT_EQ(reply, "");
        else
            EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply;
        if (!c.logged.empty()) {
            // The log grows over the cases, so each expected message must differ from the earlier
            // ones to prove anything.
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
    }
}

// A client that starts a handshake and goes silent is dropped at the head's
// time limit (a thousandth of it here), and holds no place among the heads.
TEST_F(WebTransportTest, HandshakeCutOffEndsAtTheHeadLimit) {
    Clock::setScale(1000);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::thread server([descriptor = ends[0]] {
        auto socket = std::make_unique<Socket>(descriptor);
        try {
            HTTPServer(socket).run();
        } catch (const Exception& e) {
            serverLog.log(1, TMP.append("Exception: ").append(e.message));
        }
    });
    // The first bytes of a ClientHello, and no more.
    (void)!::write(ends[1], "\x16\x03\x01\x02\x00\x01", 6);
    // The client end stays open until the server has finished, so the time limit ends the
    // handshake and not the end of input.
    server.join();
    close(ends[1]);
    EXPECT_NE(log().find("Exception: SSL handshake timeout"), std::string::npos) << log();
    EXPECT_EQ(HTTPServer::unfinishedHeadCount(), 0);
}

TEST_F(WebTransportTest, UpgradeNeedsItsHeadersAndThisOrigin) {
    HTTPServer::setClientHandler([](Socket& socket) { socket.write(String("INFO hello\n")); });
    std::string origin = "Origin: http://srv:12411\r\n";
    // Apart from "no upgrade", each 400 case spoils one header and keeps a good origin, and the
    // 403 cases spoil only the origin. Host and port must match, the host in either case of
    // letters, and both http and https are accepted. In the full reply, 0x81 0x0a starts a text
    // frame of 10 bytes, the handler's line without its newline; 0x88 0x02 0x03 0xe8 is a close
    // frame with code 1000.
    struct Case {
        const char* name;
        std::string request;
        std::string replyStart;
    } const cases[] = {
        {"no upgrade", upgrade(origin), "HTTP/1.0 400 Bad Request"},
        {"other version",
         upgrade(origin +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         "HTTP/1.0 400 Bad Request"},
        {"bad key",
         upgrade(origin +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: short\r\n"),
         "HTTP/1.0 400 Bad Request"},
        {"no Connection: Upgrade",
         upgrade(origin +
                 "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         "HTTP/1.0 400 Bad Request"},
        {"other site", upgrade(std::string(kGood) + "Origin: http://evil.example\r\n"),
         "HTTP/1.0 403 Forbidden"},
        {"other port", upgrade(std::string(kGood) + "Origin: http://srv:8080\r\n"),
         "HTTP/1.0 403 Forbidden"},
        {"no origin", upgrade(kGood), "HTTP/1.0 403 Forbidden"},
        {"null origin", upgrade(std::string(kGood) + "Origin: null\r\n"), "HTTP/1.0 403 Forbidden"},
        {"this server", upgrade(std::string(kGood) + origin),
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x0aINFO hello"
         "\x88\x02\x03\xe8"},
        {"this server by https", upgrade(std::string(kGood) + "Origin: https://SRV:12411\r\n"),
         "HTTP/1.1 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = exchange(c.request);
        EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << reply;
    }
}

TEST_F(WebTransportTest, UpgradeOverTLS) {
    HTTPServer::setClientHandler([](Socket& socket) { socket.write(String("INFO hello\n")); });
    std::string reply =
        exchange(upgrade(std::string(kGood) + "Origin: https://srv:12411\r\n"), Client::kTLS);
    // The leading blank line pins the frames directly to the end of the head.
    EXPECT_NE(reply.find("\r\n\r\n\x81\x0aINFO hello\x88\x02\x03\xe8"), std::string::npos) << reply;
}

// With plain posts off, the editor's form is taken over HTTPS only, and its
// pages over plain HTTP point there.
TEST_F(WebTransportTest, PlainFormPostsCanBeTurnedOff) {
    Config::instance().setValue(keys::plainConfigPosts, "off");
    std::string body = "password=wrong";
    // Content-Length follows the body, 14 bytes here.
    std::string post = "POST /config/directories.html HTTP/1.0\r\nHost: srv\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string plain = exchange(post);
    EXPECT_EQ(plain.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << plain;
    // The request's Host has no port, so the server itself must supply the 12411 in the link.
    std::string link = "<a href=\"https://srv:12411/config/directories.html\">";
    EXPECT_NE(plain.find(link), std::string::npos) << plain;

    std::string secure = exchange(post, Client::kTLS);
    EXPECT_EQ(secure.rfind("HTTP/1.0 401", 0), 0u) << secure;  // taken, the password wrong

    std::string password = readFile(etc("password.initial")).substr(0, 8);
    std::string page =
        exchange("GET /config/directories.html HTTP/1.0\r\nHost: srv\r\n" +
                 std::string("Authorization: Basic ") +
                 [&] {
                     std::string plainText = "a:" + password;
                     // Base64 turns every 3 bytes begun into 4 characters, and EVP_EncodeBlock
                     // adds a null byte. The 10 bytes of "a:" and an eight-character password need
                     // 4 * 4 + 1 = 17; the returned length 16 then cuts the null off.
                     std::string out(4 * ((plainText.size() + 2) / 3) + 1, 0);
                     out.resize((size_t)EVP_EncodeBlock((unsigned char*)out.data(),
                                                        (const unsigned char*)plainText.data(),
                                                        (int)plainText.size()));
                     return out;
                 }() +
                 "\r\n\r\n");
    // Reading the page over plain HTTP still works with the setting off; only the note with the
    // link is added.
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
    EXPECT_NE(page.find("Changes are taken over HTTPS only: " + link), std::string::npos) << page;

    Config::instance().setValue(keys::plainConfigPosts, "on");
    plain = exchange(post);
    // The same post now gets as far as the password check, which shows that the setting takes
    // effect without a restart.
    EXPECT_EQ(plain.rfind("HTTP/1.0 401", 0), 0u) << plain;
}

}  // namespace
