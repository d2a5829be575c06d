/*
 * Runs SSLSocket as the server end of TLS connections over loopback and checks which certificate
 * it presents, which handshakes it refuses, how a connection ends and that both directions work at
 * once. The client session runs on a second thread or as a child process, because the SSLSocket
 * constructor performs the handshake and needs a peer that answers. The server context outlives
 * one connection, so the fixture discards it around each test and some tests discard it to imitate
 * a restart. Clients drain until the server closes, so the SSLSocket must be destroyed before the
 * client is joined.
 */
#include "net/SSLSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <sys/stat.h>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "fixtures/sim/Tools.h"
#include "log/Log.h"
#include "support/TempDir.h"

namespace {

// Upper-case hex bytes joined by colons, the form the log is searched for: the bytes 0x0a 0xff
// would give "0A:FF".
std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    std::string text;
    // Room for the colon, two digits and the terminating NUL.
    char hex[4];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        text += hex;
    }
    return text;
}

// The client end of the test: OpenSSL's own client over the loopback descriptor.
class TlsClient {
  public:
    // With maxVersion 0 the library's default versions are offered; otherwise the range runs from
    // TLS 1.0 up to maxVersion. The descriptor stays the caller's, since SSL_set_fd attaches it
    // without ownership, so it can still be read after this object is gone.
    explicit TlsClient(int descriptor, int maxVersion = 0)
        : context_(SSL_CTX_new(TLS_client_method())) {
        if (maxVersion) {
            // Old protocols need the lowest security level even to be offered.
            SSL_CTX_set_security_level(context_, 0);
            SSL_CTX_set_min_proto_version(context_, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(context_, maxVersion);
        }
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, descriptor);
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    bool handshake() { return SSL_connect(ssl_) == 1; }
    std::string peerFingerprint() {
        // The get1 call returns a reference of its own, which must be freed here; without a
        // certificate it is null, which X509_free accepts.
        X509* certificate = SSL_get1_peer_certificate(ssl_);
        std::string text = certificate ? fingerprintOf(certificate) : "";
        X509_free(certificate);
        return text;
    }
    void send(const std::string& text) { SSL_write(ssl_, text.data(), (int)text.size()); }
    // Reads one byte at a time so that nothing after the line feed is taken from the next line. At
    // the end of the connection it returns what came so far.
    std::string readLine() {
        std::string line;
        char c;
        while (SSL_read(ssl_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // The first SSL_shutdown only sends the close notification and does not wait for the peer's;
    // drain() does that.
    void closeNotify() { SSL_shutdown(ssl_); }
    // Until the server's close notification or the end of the connection.
    void drain() {
        char block[256];
        while (SSL_read(ssl_, block, sizeof block) > 0) {
        }
    }

  private:
    SSL_CTX* context_;
    SSL* ssl_;
};

// A whole client session that only looks at the server's certificate; its fingerprint.
std::string certificateSeen(Loopback& link) {
    // No verification is set up, so a self-signed certificate is accepted. A failed handshake
    // gives "".
    TlsClient tls(link.client);
    std::string seen = tls.handshake() ? tls.peerFingerprint() : "";
    tls.closeNotify();
    tls.drain();
    link.closeClient();
    return seen;
}

class SSLSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the daemon's handler only logs it
        // A context left by an earlier test would keep presenting that test's certificate.
        SSLSocket::discardContext();
    }
    void TearDown() override { SSLSocket::discardContext(); }

    std::string pemPath() const { return dir / "ssl.pem"; }

    // A certificate chain and key of the test's own, made by the openssl tool;
    // returns the certificate's fingerprint.
    std::string writePem(const char* commonName) {
        // The tool writes key and certificate to separate files; they are then joined, certificate
        // first, into the one file the server loads.
        std::string key = dir / "key.pem", certificate = dir / "certificate.pem";
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=" +
            std::string(commonName) + " -keyout " + key + " -out " + certificate + " 2>/dev/null";
        // EXPECT and not ASSERT, because ASSERT needs a function returning void.
        EXPECT_EQ(system(command.c_str()), 0);
        dir.write("ssl.pem", dir.read("certificate.pem") + dir.read("key.pem"));
        std::string fingerprint;
        if (FILE* in = fopen(certificate.c_str(), "r")) {
            X509* parsed = PEM_read_X509(in, nullptr, nullptr, nullptr);
            fingerprint = fingerprintOf(parsed);
            X509_free(parsed);
            fclose(in);
        }
        return fingerprint;
    }

    TempDir dir;
};

}  // namespace

TEST_F(SSLSocketTest, WithoutPemFileAGeneratedCertificateIsUsedAndOnlyItsFingerprintLogged) {
    Config::instance().build();
    // The log goes to the test's own directory, so that it can be read back below.
    Config::instance().setValue(keys::logDir, dir.path().c_str());
    serverLog.setConfiguredLevel(1);
    serverLog.open(false);

    Loopback link;
    std::string seen;
    std::thread client([&] { seen = certificateSeen(link); });
    {
        SSLSocket secure(*link.server, "");
        // SSLSocket has taken the descriptor over from the plain Socket, which must no longer
        // close it.
        EXPECT_EQ(link.server->getDescriptor(), -1);
        // The web server reads an HTTPS request through it.
        EXPECT_NE(secure.getReader(), nullptr);
    }
    client.join();
    serverLog.close();

    // 32 bytes of two digits and 31 colons make 95 characters. An empty string from a failed
    // handshake stops here; otherwise the search below would match without comparing any
    // fingerprint.
    ASSERT_EQ(seen.size(), 95u);
    std::string log = dir.read("log");
    EXPECT_NE(log.find("SHA-256 fingerprint " + seen), std::string::npos) << log;
    // The header line of a PEM private key contains this word.
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos);
}

TEST_F(SSLSocketTest, PemFileIsLoadedOnceForTheLifeOfTheContext) {
    std::string expected = writePem("pemtest");
    ASSERT_FALSE(expected.empty());
    // The second round names no file and does not discard the context in between.
    for (const char* path : {"ssl.pem", ""}) {
        Loopback link;
        std::string seen;
        std::thread client([&] { seen = certificateSeen(link); });
        { SSLSocket secure(*link.server, *path ? String((dir / path).c_str()) : String()); }
        client.join();
        // A later connection without the file still gets the pair loaded first.
        EXPECT_EQ(seen, expected) << path;
    }
}

TEST_F(SSLSocketTest, RefusedHandshakesThrowAndCloseTheConnection) {
    writePem("refused");
    String pem(pemPath().c_str());
    struct Case {
        const char* name;
        std::function<void(int)> client;
    } cases[] = {
        {"TLS 1.1 only",
         [](int descriptor) {
             // Offers TLS 1.0 and 1.1. The TlsClient is gone before the thread below goes on
             // reading the raw descriptor.
             TlsClient tls(descriptor, TLS1_1_VERSION);
             EXPECT_FALSE(tls.handshake());
         }},
        {"plain text", [](int descriptor) { (void)!::write(descriptor, "login me\r\n", 10); }},
    };
    for (const Case& c : cases) {
        Loopback link;
        std::thread client([&] {
            c.client(link.client);
            // Reading ends only when the server has closed the connection or it has failed, so a
            // connection left open would hang the join.
            char block[256];
            while (::read(link.client, block, sizeof block) > 0) {
            }
            link.closeClient();
        });
        // Stays in place when nothing is thrown, so the check below then fails with a readable
        // text.
        std::string message = "(no exception)";
        try {
            SSLSocket secure(*link.server, pem);
        } catch (const Exception& e) {
            message = e.message.cString();
        }
        client.join();
        // Searching backwards from position 0 can match only there, which makes this a test of the
        // prefix.
        EXPECT_EQ(message.rfind("SSL_accept failed (", 0), 0u) << c.name << ": " << message;
    }
}

TEST_F(SSLSocketTest, PeerClosingEndsTheInputQuietly) {
    writePem("close");
    String pem(pemPath().c_str());
    // The peer ends either with a TLS close notification or with a bare TCP half-close. Both must
    // look like the end of input and not raise an exception.
    for (bool notify : {true, false}) {
        Loopback link;
        std::thread client([&] {
            TlsClient tls(link.client);
            ASSERT_TRUE(tls.handshake());
            tls.send("first line\r\n");
            if (notify) {
                tls.closeNotify();
                tls.drain();
            } else {
                ::shutdown(link.client, SHUT_WR);
                tls.drain();
            }
            link.closeClient();
        });
        {
            SSLSocket secure(*link.server, pem);
            char line[64];
            InputStream* input = secure.getInputStream();
            ASSERT_NE(input->readLine(line, sizeof line), nullptr);
            // readLine removes the line feed but leaves the carriage return.
            EXPECT_STREQ(line, "first line\r");
            EXPECT_EQ(input->readLine(line, sizeof line), nullptr)
                << "close notification " << notify;
        }
        client.join();
    }
}

// One thread reads from the connection while another writes to it, with enough lines in both
// directions for the two to overlap.
TEST_F(SSLSocketTest, RepliesFromAnotherThreadWhileTheConnectionReads) {
    writePem("both");
    String pem(pemPath().c_str());
    constexpr int kLines = 2000;
    Loopback link;
    int repliesSeen = 0;
    std::thread client([&] {
        TlsClient tls(link.client);
        ASSERT_TRUE(tls.handshake());
        // All commands are sent before the first reply is read, so replies gather in the
        // connection while the server is still reading.
        for (int i = 0; i < kLines; i++) tls.send("command " + std::to_string(i) + "\n");
        for (int i = 0; i < kLines; i++) {
            // A lost, torn or reordered reply no longer equals the text for its position and is
            // not counted.
            if (tls.readLine() == "reply " + std::to_string(i)) repliesSeen++;
        }
        tls.closeNotify();
        tls.drain();
        link.closeClient();
    });
    {
        SSLSocket secure(*link.server, pem);
        std::thread worker([&] {
            for (int i = 0; i < kLines; i++) {
                std::string line = "reply " + std::to_string(i) + "\n";
                secure.write(line.data(), (int)line.size());
            }
        });
        char line[64];
        int commandsSeen = 0;
        // Ends with the client's close notification, which is sent only after the client has tried
        // to read all its replies.
        while (secure.getInputStream()->readLine(line, sizeof line)) {
            // The count moves on only at the expected next command, so one missing line stops it
            // for good.
            if (std::string(line) == "command " + std::to_string(commandsSeen)) commandsSeen++;
        }
        worker.join();
        EXPECT_EQ(commandsSeen, kLines);
        EXPECT_EQ(secure.write("", 0), 0);
    }
    client.join();
    // Read only after the join, since the client thread writes this counter.
    EXPECT_EQ(repliesSeen, kLines);
}

namespace {

// The real openssl client against one server handshake; the suite it got, or "" when refused.
std::string suiteNegotiated(const String& pem, const std::vector<std::string>& options) {
    // Port 0 lets the system choose a free one. The listener is ready before the child starts, so
    // an early connection waits in its queue.
    ServerSocket listener(0);
    std::vector<std::string> command = {"openssl", "s_client", "-brief", "-connect",
                                        "127.0.0.1:" + std::to_string(listener.localPort())};
    command.insert(command.end(), options.begin(), options.end());
    simtest::Child client(command);
    std::unique_ptr<Socket> accepted = listener.accept();
    bool accepted_ = true;
    try {
        SSLSocket secure(*accepted, pem);
    } catch (const Exception&) {
        accepted_ = false;
    }
    // The SSLSocket is gone by now, which closes the connection and lets s_client finish; its
    // output is complete only after this wait.
    client.wait();
    std::smatch suite;
    // Both ends must agree: the handshake succeeded here and the client printed a suite.
    if (accepted_ && std::regex_search(client.output, suite, std::regex("Ciphersuite: (\\S+)")))
        return suite[1];
    return "";
}

}  // namespace

// An RSA certificate, so that static RSA key exchange would be possible at all.
TEST_F(SSLSocketTest, OnlyForwardSecretAEADSuites) {
    std::string key = dir / "rsa.key", certificate = dir / "rsa.crt";
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " +
                      key + " -out " + certificate + " 2>/dev/null")
                         .c_str()),
              0);
    dir.write("ssl.pem", dir.read("rsa.crt") + dir.read("rsa.key"));
    String pem(pemPath().c_str());
    // The first two use static RSA key exchange, the next two pair ECDHE with CBC encryption, and
    // the last is an AEAD suite over DHE, which is refused as well.
    for (const char* refused : {"AES128-GCM-SHA256", "AES256-SHA", "ECDHE-RSA-AES128-SHA",
                                "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"}) {
        // The version is pinned because -cipher does not govern TLS 1.3 suites, through which the
        // handshake could otherwise succeed.
        EXPECT_EQ(suiteNegotiated(pem, {"-tls1_2", "-cipher", refused}), "") << refused;
    }
    std::string offered = suiteNegotiated(pem, {"-tls1_2"});
    EXPECT_TRUE(
        std::regex_match(offered, std::regex("ECDHE-RSA-(AES\\d+-GCM-SHA\\d+|CHACHA20-POLY1305)")))
        << offered;
    // An empty result fails this prefix test too.
    EXPECT_EQ(suiteNegotiated(pem, {"-tls1_3"}).rfind("TLS_", 0), 0u);
}

// The generated pair is kept in its file and taken again by the next start; a link or a
// file of another user planted at that path is not used.
TEST_F(SSLSocketTest, GeneratedPairIsKeptAndReused) {
    Config::instance().build();
    Config::instance().setValue(keys::logDir, dir.path().c_str());
    serverLog.setConfiguredLevel(1);
    serverLog.open(false);
    String kept((dir / "kept.pem").c_str());
    std::string first = SSLSocket::prepareServerContext(kept).cString();
    std::smatch print;
    // 31 bytes with a colon and one without; the outer group holds the whole fingerprint.
    ASSERT_TRUE(
        std::regex_search(first, print, std::regex("fingerprint (([0-9A-F]{2}:){31}[0-9A-F]{2})")))
        << first;
    std::string fingerprint = print[1];
    struct stat st;
    // lstat examines the path itself, so a link would not pass for the file it points to.
    ASSERT_EQ(lstat(kept.cString(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Imitates a restart: the same fingerprint afterwards can only come from the file.
    SSLSocket::discardContext();
    std::string second = SSLSocket::prepareServerContext(kept).cString();
    EXPECT_NE(second.find("SSLSocket: certificate of " + dir / "kept.pem" +
                          ", SHA-256 fingerprint " + fingerprint),
              std::string::npos)
        << second;
    // The context prepared above also serves a connection that names no file.
    Loopback link;
    std::string seen;
    std::thread client([&] { seen = certificateSeen(link); });
    { SSLSocket secure(*link.server, ""); }
    client.join();
    EXPECT_EQ(seen, fingerprint);

    // A link to another file: replaced by a new pair, the other file left as it was.
    dir.write("other", "not a key\n");
    ASSERT_EQ(unlink(kept.cString()), 0);
    ASSERT_EQ(symlink((dir / "other").c_str(), kept.cString()), 0);
    SSLSocket::discardContext();
    std::string third = SSLSocket::prepareServerContext(kept).cString();
    EXPECT_EQ(third.find(fingerprint), std::string::npos) << third;
    // Writing through the link would have changed this file.
    EXPECT_EQ(dir.read("other"), "not a key\n");
    ASSERT_EQ(lstat(kept.cString(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only root can give the file to another user, so this part is left out for others.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(kept.cString(), 65534, 65534), 0);
        SSLSocket::discardContext();
        std::string fourth = SSLSocket::prepareServerContext(kept).cString();
        EXPECT_NE(fourth.find("kept.pem is not a private file of this server; generated"),
                  std::string::npos)
            << fourth;
        ASSERT_EQ(lstat(kept.cString(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
    serverLog.close();
    EXPECT_EQ(dir.read("log").find("PRIVATE"), std::string::npos);
}
