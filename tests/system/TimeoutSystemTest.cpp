// The time limit of a connection's first request: a connection that has not
// sent its request line and header (a form its body, a TLS client its
// handshake) in time is closed and logged, a slow one
// that makes it is served, and the client protocol after the line has no such
// limit and loses none of the bytes that follow the line.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/RuntimeServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScale = 60;
constexpr auto kLimit = std::chrono::milliseconds(60000 / kScale);

// One connection to the server, in the clear or, after startTLS, through TLS
// on memory buffers, so that the handshake's first bytes can go out in the
// same packet as the method line.
class Connection {
  public:
    explicit Connection(const RuntimeServer& server) : server_(server), fd_(server.connect()) {
        if (fd_ < 0) throw std::runtime_error("cannot connect");
    }
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) {
        if (!ssl_) return RuntimeServer::sendAll(fd_, bytes);
        SSL_write(ssl_, bytes.data(), (int)bytes.size());
        flushTLS();
    }

    // Sends the method line with the client hello right behind it; returns the
    // server's announcement, read in the clear, once the handshake is done.
    std::string startTLS(const std::string& methodLine) {
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        toServer_ = BIO_new(BIO_s_mem());
        fromServer_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, fromServer_, toServer_);
        SSL_set_connect_state(ssl_);
        SSL_do_handshake(ssl_);
        RuntimeServer::sendAll(fd_, methodLine + takeTLSOutput());
        inTLS_ = false;
        std::string announcement = nextLine();
        inTLS_ = true;
        BIO_write(fromServer_, pending_.data(), (int)pending_.size());
        pending_.clear();
        for (;;) {
            int result = SSL_do_handshake(ssl_);
            flushTLS();
            if (result == 1) return announcement;
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ)
                throw std::runtime_error("TLS handshake failed: " + server_.output());
            std::string bytes = receive();
            BIO_write(fromServer_, bytes.data(), (int)bytes.size());
        }
    }

    // The next line the server sends, without its line feed.
    std::string nextLine() {
        size_t at;
        while ((at = pending_.find('\n')) == std::string::npos) fill();
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
    }

    // True when the server closes the connection without sending anything.
    bool closedSilently() {
        struct pollfd wait = {fd_, POLLIN, 0};
        char byte;
        return pending_.empty() && ::poll(&wait, 1, 30000) > 0 && ::read(fd_, &byte, 1) == 0;
    }

    // The final reply, after the lines before it.
    std::string finalReply() {
        for (;;) {
            std::string line = nextLine();
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
        }
    }

  private:
    // Bytes from the socket, waiting up to 30 s.
    std::string receive() {
        struct pollfd wait = {fd_, POLLIN, 0};
        char block[4096];
        ssize_t n = ::poll(&wait, 1, 30000) > 0 ? ::read(fd_, block, sizeof block) : -1;
        if (n <= 0) throw std::runtime_error("connection ended: " + pending_ + server_.output());
        return std::string(block, (size_t)n);
    }
    void fill() {
        if (!inTLS_) {
            pending_ += receive();
            return;
        }
        for (;;) {
            char block[4096];
            int n = SSL_read(ssl_, block, sizeof block);
            if (n > 0) {
                pending_.append(block, (size_t)n);
                return;
            }
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ)
                throw std::runtime_error("TLS connection ended: " + server_.output());
            std::string bytes = receive();
            BIO_write(fromServer_, bytes.data(), (int)bytes.size());
        }
    }
    std::string takeTLSOutput() {
        std::string bytes;
        char block[4096];
        for (int n; (n = BIO_read(toServer_, block, sizeof block)) > 0;)
            bytes.append(block, (size_t)n);
        return bytes;
    }
    void flushTLS() { RuntimeServer::sendAll(fd_, takeTLSOutput()); }

    const RuntimeServer& server_;
    int fd_;
    std::string pending_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* toServer_ = nullptr;  // owned by ssl_
    BIO* fromServer_ = nullptr;
    bool inTLS_ = false;
};

class TimeoutSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server.env["ORV_TIME_SCALE"] = std::to_string(kScale);
        server.config["debug"] = "threads";
        server.addWriters(1);
        server.start();
    }

    RuntimeServer server;
};

}  // namespace

TEST_F(TimeoutSystemTest, UnfinishedRequestsAreClosedAfterTheLimitAndLogged) {
    struct Case {
        const char* name;
        std::string sent;
    } const cases[] = {
        {"silent", ""},
        {"request line only", "GET /status.html HTTP/1.0\r\n"},
        {"header without its end", "GET /status.html HTTP/1.0\r\nHost: localhost\r\n"},
    };
    // One after the other, so that the log lines of one do not fold into those of another.
    int ended = 0;
    for (const Case& c : cases) {
        // Before connecting: the server's wait starts once it has the connection.
        Clock::time_point start = Clock::now();
        Connection connection(server);
        connection.send(c.sent);
        // The server ends the connection without a word.
        EXPECT_TRUE(connection.closedSilently()) << c.name;
        EXPECT_GE(Clock::now() - start, kLimit) << c.name;
        ended++;
        EXPECT_TRUE(server.waitForOutput("Exception: request timeout", 20, ended)) << c.name;
        EXPECT_TRUE(server.waitForOutput("threads terminated", 20, ended)) << c.name;
    }
    // The server still answers.
    std::string reply = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
}

// After the head, a form's body and an announced handshake have the same limit.
TEST_F(TimeoutSystemTest, FormBodyAndHandshakeThatNeverArriveAreDropped) {
    Clock::time_point start = Clock::now();
    Connection form(server);
    form.send("POST /config/spool.html HTTP/1.0\r\nContent-Length: 40\r\n\r\nmaxOpen");
    EXPECT_EQ(form.nextLine(), "HTTP/1.0 501 Not Implemented\r");
    EXPECT_GE(Clock::now() - start, kLimit);
    EXPECT_TRUE(server.waitForOutput("\"POST /config/spool.html HTTP/1.0\" 501", 20))
        << server.output();

    start = Clock::now();
    Connection secure(server);
    secure.send("ORVPS\r\n");
    EXPECT_EQ(secure.nextLine(), "SSL: internal");
    EXPECT_TRUE(secure.closedSilently());
    EXPECT_GE(Clock::now() - start, kLimit);
    EXPECT_TRUE(server.waitForOutput("SSL handshake timeout", 20)) << server.output();
    EXPECT_EQ(server.exchange("GET /status.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
}

TEST_F(TimeoutSystemTest, SlowRequestThatArrivesInTimeIsServed) {
    const std::string request = "GET /status.html HTTP/1.0\r\nHost: localhost\r\n\r\n";
    Connection connection(server);
    // Five pieces, a twentieth of the limit apart.
    size_t piece = request.size() / 5 + 1;
    for (size_t at = 0; at < request.size(); at += piece) {
        connection.send(request.substr(at, piece));
        std::this_thread::sleep_for(kLimit / 20);
    }
    EXPECT_EQ(connection.nextLine(), "HTTP/1.0 200 OK\r");
    EXPECT_EQ(server.output().find("request timeout"), std::string::npos);
}

TEST_F(TimeoutSystemTest, ProtocolClientGetsTheBytesSentWithTheMethodAndMayIdle) {
    {
        Connection plain(server);
        // Command lines in the same packet as the method line.
        plain.send("ORVP\r\nsystem Linux 6.1\nlogin alice secret\n");
        plain.finalReply();  // the greeting
        EXPECT_EQ(plain.finalReply(), "OK ");
        EXPECT_EQ(plain.finalReply(), "OK LOGIN completed");

        // Idle past the limit of the first request: the connection stays.
        std::this_thread::sleep_for(kLimit * 3 / 2);
        plain.send("system Linux 6.2\n");
        EXPECT_EQ(plain.finalReply(), "OK ");
    }
    {
        Connection secure(server);
        // The client hello in the same packet as the method line.
        EXPECT_EQ(secure.startTLS("orvps\r\n"), "SSL: internal");
        secure.finalReply();  // the greeting
        secure.send("login alice secret\n");
        EXPECT_EQ(secure.finalReply(), "OK LOGIN completed");
        std::this_thread::sleep_for(kLimit * 3 / 2);
        secure.send("system Linux 6.2\n");
        EXPECT_EQ(secure.finalReply(), "OK ");
    }
    EXPECT_EQ(server.output().find("request timeout"), std::string::npos) << server.output();
}

// A reload the editor asks for while a client idles waits for the client to
// leave; then it runs.
TEST_F(TimeoutSystemTest, ReloadAskedForWhileAClientIdlesRunsWhenItLeaves) {
    std::string password = server.root.read("etc/password.initial").substr(0, 8);
    ASSERT_EQ(password.size(), 8u);
    const std::string body = "maxOpenSessions=7&reservedMBytes=300&password=" + password;
    {
        Connection idle(server);
        idle.send("ORVP\r\n");
        idle.finalReply();  // the greeting
        std::string reply = server.exchange("POST /config/spool.html HTTP/1.0\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_NE(reply.find("<font color=\"#008000\">OK</font>"), std::string::npos) << reply;
        idle.send("system Linux 6.2\n");
        EXPECT_EQ(idle.finalReply(), "OK ");
        std::string log = server.output();
        EXPECT_EQ(log.find("Config::reload() started"), log.rfind("Config::reload() started"));
    }
    EXPECT_TRUE(server.waitForOutput("Config::reload() started", 20, 2)) << server.output();
}
