// The client protocol over real TCP against the daemon.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RuntimeServer.h"

namespace {

using Lines = std::vector<std::string>;

// A client of the line protocol: plain, or TLS after the "SSL:" announcement.
class Client {
  public:
    // Connects and at once announces the method line, which the server needs before it says
    // anything a test can read. The greeting stays unread, so a test must call greeting() before
    // its first command, and with ORVPS read the SSL: line by line() before that.
    explicit Client(const RuntimeServer& server, const std::string& method = "ORVP")
        : fd_(server.connect()) {
        // A throwing constructor runs no destructor, so nothing closes fd_ here; as it is negative
        // there is nothing to close.
        if (fd_ < 0) throw std::runtime_error("cannot connect");
        RuntimeServer::sendAll(fd_, method + "\r\n");
    }
    // The order matters: SSL_shutdown still writes its closing alert to the socket, so the
    // descriptor is closed last. A plain client has a null ssl_ and skips the TLS part.
    ~Client() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
            SSL_CTX_free(context_);
        }
        ::close(fd_);
    }
    // A copy would free the same SSL objects and close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Call this after reading the SSL: line and before greeting(). A TLS server speaks only after
    // the client's hello, so line() cannot have drawn handshake bytes into buffer_. An OpenSSL
    // client context checks no certificate by default, which lets the self-signed certificate of
    // the tests pass. From here on ssl_ is set, so send() and fill() go through TLS.
    bool startTLS() {
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }
    std::string protocolVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

    // Sends the bytes as they are and adds no line feed, so a test can send partial lines, several
    // commands at once or upload data behind a putFile line.
    void send(const std::string& bytes) {
        if (ssl_)
            SSL_write(ssl_, bytes.data(), (int)bytes.size());
        else
            RuntimeServer::sendAll(fd_, bytes);
    }

    // The next line without its line feed; "<closed>" when the server closed.
    std::string line() {
        // Text already in buffer_ is used up before more is read, so replies that arrive in one
        // block are still handed out line by line. If the connection ends in the middle of a line,
        // that fragment stays in buffer_, and closedByServer() then returns false.
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            if (!fill()) return "<closed>";
        }
    }

    // Lines up to and including the final reply.
    Lines reply() {
        // HINT and INFO lines are collected until a line starts with "OK " or "ERR ". The blank
        // after the word is part of the match, which is why an empty success reads as "OK " in the
        // expectations. An "SSL: ..." line does not end a reply and must be fetched by line().
        Lines lines;
        for (;;) {
            lines.push_back(line());
            const std::string& last = lines.back();
            if (last.rfind("OK ", 0) == 0 || last.rfind("ERR ", 0) == 0 || last == "<closed>")
                return lines;
        }
    }
    Lines greeting() { return reply(); }
    // The final reply of one command line.
    std::string final(const std::string& command) {
        // HINT and INFO lines ahead of the final reply are read but dropped; use command() where
        // they matter.
        send(command + "\n");
        return reply().back();
    }
    Lines command(const std::string& command) {
        send(command + "\n");
        return reply();
    }
    // Closes just the sending half: the server sees the end of input, while its remaining replies
    // can still be read.
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    // True when the server ends the connection with nothing more to say.
    bool closedByServer() { return buffer_.empty() && !fill(); }

  private:
    // Adds one block to buffer_ and returns false when the peer has closed or the read failed.
    // Thirty seconds of silence throw instead, so a server that fails to answer ends the test with
    // an error rather than hanging it.
    bool fill() {
        struct pollfd wait = {fd_, POLLIN, 0};
        // Decrypted bytes that OpenSSL already holds no longer make the socket readable, so poll
        // would wait in vain for them; SSL_pending skips the wait in that case.
        if (!(ssl_ && SSL_pending(ssl_) > 0) && ::poll(&wait, 1, 30000) <= 0)
            throw std::runtime_error("no answer: " + buffer_);
        char block[4096];
        int n = ssl_ ? SSL_read(ssl_, block, sizeof block) : (int)::read(fd_, block, sizeof block);
        if (n <= 0) return false;
        buffer_.append(block, (size_t)n);
        return true;
    }

    int fd_;
    SSL_CTX* context_ = nullptr;
    // Doubles as the switch between plain and TLS traffic: null means plain.
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// Returns -1 when stat fails, which cannot be mistaken for the size of an empty file.
long long sizeOf(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? (long long)status.st_size : -1;
}

// Command lines and the final reply each one gets.
struct Step {
    // Written without its line feed, which final() adds.
    std::string command;
    std::string reply;
};
using Steps = std::vector<Step>;

// The steps run in order on one connection, so a setProtocol or login in one step governs those
// after it. A mismatch is reported with its command and the remaining steps still run.
void expectReplies(Client& client, const Steps& steps) {
    for (const Step& step : steps)
        EXPECT_EQ(client.final(step.command), step.reply) << step.command;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Holds a server that is set up but not started, so that a test can change server.config and files
// before calling start(). To change items later, a test stops the server, edits the configuration
// and starts it again. GoogleTest builds a new fixture, and with it a new server object, for each
// test.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing to a connection that the server has already closed would otherwise kill the
        // whole test process by SIGPIPE; ignored, the write just fails.
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "5";
        // The empty middle line is deliberate test data: it has to come back as "INFO " in
        // kDefaultGreeting.
        server.root.write("etc/greeting", "Hello from the test\n\nlast line\n");
        server.addWriters(1);
    }
    // An account made by the add tool.
    void addAccount(const std::string& user, const std::string& password) {
        // The server binary acts as the account tool when it is run through a link of this name,
        // taking the user as argument and the password on standard input. create_symlink throws if
        // the link exists, so one test can call this once. The ASSERT leaves just this helper, not
        // the calling test.
        std::string bin = server.root / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver",
                                        bin + "/ZIZuvovere");
        RuntimeServer::Result added = server.run({bin + "/ZIZuvovere", user}, password + "\n");
        ASSERT_EQ(added.status, 0) << added.output;
    }
    // Waits until the server's output holds text n times; false after 20 seconds.
    bool waitForCount(const std::string& text, int n) {
        // More than n occurrences are fine as well. Polling is needed because the server logs the
        // end of a connection on its own time, possibly after the client has read its last reply.
        for (int i = 0; i < 1000; i++) {
            if (count(server.output(), text) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    RuntimeServer server;
};

// The greeting for the configuration of SetUp(), in the exact order sent. The INFO lines near the
// end come from etc/greeting, so a change there or in the server's defaults must be followed here.
// Tests that compare against it fully must not alter an item that shows up in it.
const Lines kDefaultGreeting = {
    "INFO ORVserver Pro 2.7.2",
    "HINT anonymousUse",
    "HINT audioCDSupport",
    "HINT copySupport",
    "HINT defaultSpeed 8 4 4",
    "HINT maxCopies 10",
    "HINT maxSpeed 8",
    "HINT maxMBTransferPerProject 800",
    "HINT verify=2",
    "HINT saveImageAs",
    "HINT writeProtection",
    "HINT writerSelection",
    "INFO Hello from the test",
    "INFO ",
    "INFO last line",
    "OK connected",
};

}  // namespace

TEST_F(ProtocolTest, GreetingFollowsTheItems) {
    server.start();
    {
        Client client(server);
        EXPECT_EQ(client.greeting(), kDefaultGreeting);
        // command() compares the whole answer, so this also shows that no HINT line precedes the
        // "OK ".
        EXPECT_EQ(client.command("quit"), Lines{"OK "});
        EXPECT_TRUE(client.closedByServer());
    }
    server.stop();

    // The server is down at this point, so the next start() brings these values into effect. Some
    // add a line (askForProjectInfo, cdrdao), some change one (maxMBytesPerSession appears as
    // maxMBTransferPerProject 650), and others remove one: maxCopies 1, verify 0 and the items set
    // to off no longer appear. A defaultSpeed of 12 is announced unchanged although maxSpeed is 8.
    for (auto [key, value] : std::map<std::string, std::string>{{"anonymousUse", "off"},
                                                                {"askForProjectInfo", "on"},
                                                                {"cdrdao", "on"},
                                                                {"exportOnly", "on"},
                                                                {"feature.calculateMD5", "1"},
                                                                {"PAM", "on"},
                                                                {"MP3decoding", "on"},
                                                                {"oggDecoding", "on"},
                                                                {"overburnSupport", "on"},
                                                                {"verify", "0"},
                                                                {"maxCopies", "1"},
                                                                {"maxMBytesPerSession", "650"},
                                                                {"defaultSpeed", "12"},
                                                                {"importImageSupport", "on"},
                                                                {"managedAccounts", "on"},
                                                                {"saveImageAs", "off"},
                                                                {"writeProtection", "off"},
                                                                {"audioCDSupport", "off"},
                                                                {"copySupport", "off"}})
        server.config[key] = value;
    // Without a line feed at its end, the last line of the file must still be sent.
    server.root.write("etc/greeting", "only");
    // Sets up the simulated drive anew as a DVD writer, which brings the "HINT media" line into
    // the greeting below. It runs while the server is stopped.
    server.run({std::string(ORV_BINARY_DIR) + "/bin/orvsim", "init", "-n", "1", "--dvd"});
    server.start();
    Client client(server);
    EXPECT_EQ(client.greeting(), (Lines{
                                     "INFO ORVserver Pro 2.7.2",
                                     "HINT askForProjectInfo",
                                     "HINT cdrdao",
                                     "HINT defaultSpeed 12 4 4",
                                     "HINT exportOnly",
                                     "HINT md5=1",
                                     "HINT managedAccounts",
                                     "HINT maxSpeed 8",
                                     "HINT maxMBTransferPerProject 650",
                                     "HINT mp3",
                                     "HINT ogg",
                                     "HINT overburnSupport",
                                     "HINT importImageSupport",
                                     "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW",
                                     "HINT managedAccounts",
                                     "HINT writerSelection",
                                     "INFO only",
                                     "OK connected",
                                 }));
}

TEST_F(ProtocolTest, ConnectionsBeyondTheMaximumAreRefused) {
    server.config["maxOpenConnections"] = "2";
    server.config["logLevel"] = "2";
    server.start();
    // Both connections stay open to fill the two places; reading their greetings first makes sure
    // they have been admitted before the third one tries.
    Client first(server), second(server);
    EXPECT_EQ(first.greeting().back(), "OK connected");
    EXPECT_EQ(second.greeting().back(), "OK connected");
    {
        Client third(server);
        Lines refused = third.greeting();
        // A refused client still gets all the items. Just the last line differs, with ERR in place
        // of OK, hence the comparison of the number of lines rather than their text.
        EXPECT_EQ(refused.size(), kDefaultGreeting.size());
        EXPECT_EQ(refused.back(), "ERR 2 users (the maximum) are already connected");
        EXPECT_TRUE(third.closedByServer());
    }
    EXPECT_EQ(first.final("quit"), "OK ");
    // Both the refused and the quitting connection have ended on the server.
    EXPECT_TRUE(waitForCount("Server::~Server terminated", 2));
    // Connecting before the wait above has ended could meet a place that is not free yet, and the
    // refusal would fail this test by chance.
    Client again(server);
    EXPECT_EQ(again.greeting().back(), "OK connected");
    EXPECT_EQ(second.final("noop"), "OK ");
}

TEST_F(ProtocolTest, MethodLetterCaseAndSSLChoices) {
    server.config["SSL"] = "off";
    server.start();
    {
        Client lower(server, "orvp");
        EXPECT_EQ(lower.greeting(), kDefaultGreeting);
    }
    {
        // Without TLS the server says so and goes on in clear text on the same connection, so the
        // greeting follows without startTLS().
        Client clear(server, "OrVpS");
        EXPECT_EQ(clear.line(), "SSL: not available");
        EXPECT_EQ(clear.greeting(), kDefaultGreeting);
        EXPECT_EQ(clear.final("noop"), "OK ");
    }
    server.stop();

    server.config["SSL"] = "on";
    server.start();
    {
        Client secure(server, "ORVPS");
        // With no etc/ssl.pem in place the server announces "internal"; once the file exists, the
        // same request further down is answered by "JRE".
        EXPECT_EQ(secure.line(), "SSL: internal");
        ASSERT_TRUE(secure.startTLS());
        EXPECT_EQ(secure.greeting(), kDefaultGreeting);
        EXPECT_EQ(secure.final("setProtocol 4"), "OK ");
        EXPECT_EQ(secure.final("quit"), "OK ");
    }
    EXPECT_TRUE(server.waitForOutput("SSL_accept OK"));

    std::string key = server.root / "key.pem", certificate = server.root / "certificate.pem";
    // The certificate signs itself and -nodes leaves the key without a passphrase, so the daemon
    // can load it unattended.
    RuntimeServer::Result made =
        server.run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                    "2", "-subj", "/CN=test", "-keyout", key, "-out", certificate});
    ASSERT_EQ(made.status, 0) << made.output;
    // Certificate and key go into one file, certificate first. It is in place before the restart
    // below, so the new server process finds it at start-up.
    server.root.write("etc/ssl.pem",
                      server.root.read("certificate.pem") + server.root.read("key.pem"));
    server.stop();
    server.start();
    Client own(server, "ORVPS");
    EXPECT_EQ(own.line(), "SSL: JRE");
    ASSERT_TRUE(own.startTLS());
    EXPECT_NE(own.protocolVersion(), "TLSv1.1");
    EXPECT_EQ(own.greeting().back(), "OK connected");
    EXPECT_TRUE(server.waitForOutput("JRE SSL_accept OK"));
}

TEST_F(ProtocolTest, LoginWithAccountsOfThePasswordTool) {
    addAccount("alice", "secret");
    server.config["anonymousUse"] = "off";
    server.start();
    Client client(server);
    client.greeting();
    // The order carries the meaning. Under the initial protocol a login is answered with success
    // yet leaves the client anonymous, as the refused noop after it shows. From setProtocol 3 on
    // the password counts. After changePassword the old password must fail and the new one work,
    // on the same connection.
    const Steps steps = {
        {"noop", "ERR Anonymous use is not permitted."},
        {"listWriters", "ERR Anonymous use is not permitted."},
        {"system Linux 6.1", "OK "},
        {"vm", "OK "},
        {"client Calyxen", "OK "},
        {"login alice secret", "OK LOGIN completed"},  // protocol 1: nothing is checked
        {"noop", "ERR Anonymous use is not permitted."},
        {"setProtocol 3", "OK "},
        {"LOGIN alice wrong", "ERR Invalid password."},
        {"login bob secret", "ERR Unknown user."},
        {"login alice", "ERR error in command"},
        {"LOGIN alice secret", "OK LOGIN completed"},
        {"noop", "OK "},
        {"changePassword", "ERR error in command"},
        {"changePassword newer", "OK "},
        {"login alice secret", "ERR Invalid password."},
        {"login alice newer", "OK LOGIN completed"},
    };
    expectReplies(client, steps);
    // Announced upload bytes count as received even when the upload is refused.
    client.send("putFile a 5 644 0\nxxxxx");
    EXPECT_EQ(client.reply().back(), "ERR no open session");
    EXPECT_EQ(client.final("quit"), "OK ");
    // The record of the connection is read from log/connects below, so the server must have
    // finished with this client first.
    ASSERT_TRUE(waitForCount("Server::~Server terminated", 1));
    std::string connects = server.root.read("log/connects");
    // The record has a fixed width: 17 characters that are not compared, 6 for " alice", 16
    // blanks, 8 for the time, 10 blanks, then "5" and the line feed, 59 in all.
    ASSERT_EQ(connects.size(), 59u) << connects;
    // The last digit of the time, at offset 46, is copied from the record itself, so a run that
    // takes up to nine seconds still matches. The 5 at the end is the size announced by the
    // refused putFile.
    EXPECT_EQ(connects.substr(17), " alice" + std::string(16, ' ') + "00:00:0" +
                                       connects.substr(46, 1) + std::string(10, ' ') + "5\n");
    std::string log = server.output();
    // The command is logged with its password masked. The two searches for the plain passwords
    // cover the whole output, so they also catch a leak from the unchecked login or from a failed
    // one.
    EXPECT_NE(log.find("LOGIN alice xxxx"), std::string::npos);
    EXPECT_NE(log.find("changePassword xxxx"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("newer"), std::string::npos);
    EXPECT_EQ(server.root.read("etc/accounts").rfind("alice:", 0), 0u);
}

TEST_F(ProtocolTest, ArgumentsDecodeByProtocol) {
    // setMedium names the decoded medium in its refusal: no drive writes it.
    server.start();
    Client client(server);
    client.greeting();
    const Steps steps = {
        {"setMedium a\\_b\\\\c\\", "ERR No a b\\c writer available!"},
        {"setMedium a%20b", "ERR No a%20b writer available!"},
        {"setMedium %s%d", "ERR No %s%d writer available!"},
        {"setMedium DVD+R\\_DL", "ERR No DVD+R_DL writer available!"},
        {"setMedium CD-R", "OK "},
        {"setMedium cd-r", "ERR No cd-r writer available!"},
        {"setProtocol 4", "OK "},
        {"setMedium a\\_b", "ERR No a\\_b writer available!"},
        {"setMedium a%20b%41%u0042", "ERR No a bAB writer available!"},
        {"setMedium %zz%u12x4y%", "ERR No _z_2x4y writer available!"},
        // genisoimage takes UTF-8 names: codes from 128 on arrive as UTF-8.
        {"setMedium %E9%u0100%00", "ERR No \xC3\xA9\xC4\x80_ writer available!"},
        {"setMedium DVD+R%20DL", "ERR No DVD+R_DL writer available!"},
        {"setMedium a%0Ab", "ERR No a"},  // the reply is cut after its line feed
        {"noop", "OK "},
    };
    expectReplies(client, steps);
}

TEST_F(ProtocolTest, NamesAreEncodedInListings) {
    std::string exportDir = server.root / "export";
    std::filesystem::create_directories(exportDir + "/tree/sub");
    // The names cover a blank, the percent sign itself, a code below 256 (listed as %E9), one
    // above (listed as %u20AC), and a byte that is not valid UTF-8. That single byte E9 is listed
    // as %E9 too, just like the properly encoded letter.
    for (const char* name : {"a b", "100%", "caf\xC3\xA9", "\xE2\x82\xAC", "lone\xE9", "plain"})
        server.root.write("export/" + std::string(name), "");
    server.root.write("export/tree/one", "1");
    // Three seconds of silence, so that the listing has a known playing time to report: "WAV 3".
    RuntimeServer::Result made = server.run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b",
                                             "16", exportDir + "/three.wav", "trim", "0", "3"});
    ASSERT_EQ(made.status, 0) << made.output;
    // Ten bytes that are no MP3 data: the type follows from the name, in either letter case, and
    // the playing time is given as 0.
    server.root.write("export/damaged.MP3", "not an mp3");
    server.root.write("export/tree/sub/two", std::string(1025, 'x'));
    server.start();
    Client client(server);
    client.greeting();
    Lines listed = client.command("list /");
    EXPECT_EQ(listed.back(), "OK list done");
    // The order of directory entries depends on the file system, so the lines are compared as a
    // set, without the final reply.
    std::set<std::string> hints(listed.begin(), listed.end() - 1);
    EXPECT_EQ(hints,
              (std::set<std::string>{
                  "HINT f 0 a%20b", "HINT f 0 100%25", "HINT f 0 caf%E9", "HINT f 0 %u20AC",
                  "HINT f 0 lone%E9", "HINT f 0 plain",
                  "HINT f " + std::to_string(sizeOf(exportDir + "/three.wav")) + " three.wav WAV 3",
                  "HINT f 10 damaged.MP3 MP3 0",
                  "HINT d " + std::to_string(sizeOf(exportDir + "/tree")) + " tree"}));

    Lines tree = client.command("stat tree");
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].substr(0, 7), "HINT d ");
    // The size of the directory itself varies with the file system, so the comparison starts at
    // the treeSizeKB part.
    EXPECT_EQ(tree[0].substr(tree[0].find(" treeSizeKB ")), " treeSizeKB 21000000003");
    EXPECT_EQ(tree[1], "OK ");
    EXPECT_EQ(client.command("stat tree/one"), (Lines{"HINT f 1", "OK "}));
    EXPECT_EQ(client.final("stat missing"), "ERR does not exist");
    EXPECT_EQ(client.final("list plain"), "ERR not a directory");
    EXPECT_EQ(client.final("list tree/../.."), "ERR file name contains /../");
    EXPECT_EQ(client.command("list tree/sub/"), (Lines{"HINT f 1025 two", "OK list done"}));
}

TEST_F(ProtocolTest, ProjectsAreRecordedAndLoaded) {
    addAccount("alice", "secret");
    server.start();
    Client client(server);
    client.greeting();
    // saveProject needs a login and then starts a recording. mkdir, add and rm are recorded and
    // answered with OK although no session is open; list is answered but not recorded, and does
    // not end the recording. The noop does end it: the same mkdir after it gets "no open session".
    const Steps steps = {
        {"saveProject p1", "ERR Not logged in."},
        {"system a/b", "OK "},
        {"user 7 bob", "ERR invalid user name"},
        {"setProtocol 3", "OK "},
        {"login alice secret", "OK LOGIN completed"},
        {"listProjects", "ERR no projects"},
        {"saveProject dir/p1", "OK "},
        {"mkdir a 755 0", "OK "},
        {"add x", "OK "},
        {"list .", "OK list done"},
        {"rm y", "OK "},
        {"noop", "OK "},
        {"mkdir a 755 0", "ERR no open session"},
        {"loadProject ../p1", "ERR file name contains /../"},
        {"loadProject missing", "ERR Cannot open the project missing"},
    };
    expectReplies(client, steps);
    // The file lies below a directory named after the account, and holds the recorded commands as
    // they were sent. The mkdir refused after the noop is missing from it.
    EXPECT_EQ(server.root.read("projects/alice/dir/p1"), "mkdir a 755 0\nadd x\nrm y\n");
    EXPECT_EQ(client.command("loadProject dir/p1"),
              (Lines{"HINT mkdir a 755 0", "HINT add x", "HINT rm y", "OK "}));
}

TEST_F(ProtocolTest, MalformedLinesGetTheirRepliesAndTheServerGoesOn) {
    server.start();
    struct Case {
        const char* name;
        // A std::string rather than a pointer, because the NUL case needs its explicit length of
        // 11: built from a plain literal it would end at the NUL byte and lose the line feed.
        std::string sent;
        // Holds one final reply for each answer expected, not for each command sent: cancel,
        // setAcceptKey2 and setAcceptMedium stay silent, so the "silent" case lists just the
        // answer to its noop.
        Lines replies;  // a last "<closed>": the server ends the connection
    } cases[] = {
        {"empty", "\n", {"ERR empty command"}},
        {"blanks", "   \n", {"ERR unknown command"}},
        {"carriage return", "noop\r\n", {"OK "}},
        {"tab", "\tnoop\n", {"ERR command contains control-characters", "<closed>"}},
        {"control", "noop\x01\n", {"ERR command contains control-characters", "<closed>"}},
        {"escape in an argument",
         "setMedium a\x1b\n",
         {"ERR command contains control-characters", "<closed>"}},
        {"NUL ends the line", std::string("noop\0\x01junk\n", 11), {"OK "}},
        {"binary", "\xff\xfe\x80 \xc3\n", {"ERR unknown command"}},
        {"unknown", "frobnicate now\n", {"ERR unknown command"}},
        {"case", "NoOp\n", {"OK "}},
        {"set word unknown", "setNothing\n", {"ERR unknown command"}},
        {"too few", "login alice\n", {"ERR error in command"}},
        {"too many", "newSession a b\n", {"ERR error in command"}},
        {"session info", "getSessionInfo\n", {"ERR in command getSessionInfo"}},
        {"size not a number", "putFile a x 644 0\n", {"ERR error in command"}},
        {"mode not octal", "mkdir a 9 0\n", {"ERR error in command"}},
        {"dummy too small", "putDummy x 20 644 0 abc\n", {"ERR error in command"}},
        {"dummy size", "putDummy x 23 644 0 abc\n", {"ERR no open session"}},
        {"copies",
         "setCopies 0\nsetCopies 11\nsetCopies x\nsetCopies 10\n",
         {"ERR missing or invalid argument", "ERR missing or invalid argument",
          "ERR missing or invalid argument", "OK "}},
        {"speed", "setSpeed\nsetSpeed 99\n", {"ERR missing or invalid argument", "OK "}},
        {"protocol", "setProtocol x\n", {"ERR invalid"}},
        {"usage texts",
         "setMedium\nsetAcceptKey\nsetVolumeID a "
         "b\nsetWriteProtection\nsetBootImage\nsetProjectInfo a b c\n",
         {"ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]",
          "ERR setAcceptKey <key>", "ERR setVolumeID <ID>", "ERR setWriteProtection <key>",
          "ERR setBootImage <filename>", "ERR setProjectInfo <from> <to> <label> <contents>"}},
        {"boot image", "setBootImage a/../b\n", {"ERR file name contains /../"}},
        {"dot dot",
         "stat ..\nstat a/..\nstat .../..x\n",
         {"ERR file name contains /../", "ERR file name contains /../", "ERR does not exist"}},
        {"silent", "cancel\nsetAcceptKey2\nsetAcceptMedium\nnoop\n", {"OK "}},
        {"percent at the end",
         "setProtocol 4\nsetMedium ab%\n",
         {"OK ", "ERR No ab writer available!"}},
        {"oversized", std::string(2000, 'a') + "\n", {"ERR command too long"}},
        {"longest", "noop " + std::string(1018, 'a') + "\r\n", {"OK "}},
        {"upload with a long name",
         "putFile " + std::string(1100, 'n') + " 5 644 0\nquit\n",
         {"ERR command too long"}},
        {"upload without session",
         "putFile a 10 644 0\n0123456789noop\n",
         {"ERR no open session", "OK "}},
        {"refused upload", "putFileContinue 5\nquit\nnoop\n", {"ERR no open session", "OK "}},
        {"quit", "quit\nnoop\n", {"OK ", "<closed>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so neither a protocol change nor a closed connection
        // carries over into the next one.
        Client client(server);
        client.greeting();
        // Where an upload is refused, its announced bytes must still be skipped. "putFileContinue
        // 5" is followed by "quit" and a line feed, exactly five bytes; were they run as a
        // command, the connection would end and the noop after them would get no reply.
        client.send(c.sent);
        Lines got;
        for (size_t i = 0; i < c.replies.size(); i++) got.push_back(client.reply().back());
        EXPECT_EQ(got, c.replies) << c.name;
        // Also shows that the exchange is still in step: an unexpected error left over from the
        // case would be read here as the answer to noop.
        if (c.replies.back() != "<closed>") {
            EXPECT_EQ(client.final("noop"), "OK ") << c.name;
        }
    }
    {
        // 10 MB announced, 1 MB sent, then the client goes.
        Client client(server);
        client.greeting();
        // The server is told to expect 10485760 bytes but gets 1048576. Closing the sending half
        // then tells it that the rest will not come, so it must give up waiting, send its refusal
        // and close.
        client.send("putFile big 10485760 644 0\n" + std::string(1 << 20, 'x'));
        client.endSending();
        EXPECT_EQ(client.reply().back(), "ERR no open session");
        EXPECT_TRUE(client.closedByServer());
    }
    // The daemon itself has to survive all of the above and still accept clients.
    Client next(server);
    EXPECT_EQ(next.greeting().back(), "OK connected");
    EXPECT_EQ(next.final("noop"), "OK ");
    EXPECT_FALSE(std::filesystem::is_empty(server.root / "log/lineStr"));
}

// A line longer than the server's line buffer runs in no part, nor do the
// data bytes of an upload whose line is refused.
TEST_F(ProtocolTest, LongLinesRunNoPart) {
    server.start();
    Client client(server);
    client.greeting();
    EXPECT_EQ(client.final("newSession"), "OK ");
    // The five data bytes "keep!" follow the command line directly and have no line feed of their
    // own.
    client.send("putFile important 5 644 0\nkeep!");
    EXPECT_EQ(client.reply().back(), "OK file stored");
    // "noop " and 1018 letters make 1023 characters, so "remove important" starts just where a
    // server that reads the line in pieces of that size would begin the next one. The whole line
    // must be refused instead.
    EXPECT_EQ(client.final("noop " + std::string(1018, 'x') + "remove important"),
              "ERR command too long");
    // The announced 17 bytes are exactly "remove important" and its line feed. The server has to
    // skip them as data even though it refuses the line that announces them.
    client.send("putFile " + std::string(1100, 'n') + " 17 644 0\nremove important\n");
    EXPECT_EQ(client.reply().back(), "ERR command too long");
    // Succeeds just if the file is still there, which proves that neither of the hidden remove
    // commands ran.
    EXPECT_EQ(client.final("remove important"), "OK file removed");
}

TEST_F(ProtocolTest, NewAccountsGetTheirPasswordByMail) {
    // The mail program's stand-in keeps its arguments and input; "fail" in the
    // address makes it fail.
    server.root.write("mail", "#!/bin/sh\nprintf '%s|' \"$@\" > " + (server.root / "mail.args") +
                                  "\ncat > " + (server.root / "mail.body") +
                                  "\ncase \"$3\" in *fail*) exit 1;; esac\n");
    ::chmod((server.root / "mail").c_str(), 0755);
    server.config["mailPath"] = server.root / "mail";
    server.start();
    Client client(server);
    client.greeting();
    const Steps steps = {
        {"newAccount root a@b", "ERR reserved user name"},
        {"newAccount my.vlog a@b", "ERR reserved user name"},
        {"newAccount a-b a@b", "ERR invalid user name"},
        {"newAccount a/b a@b", "ERR invalid user name"},
        {"newAccount a\\\\b a@b", "ERR invalid user name"},
        {"newAccount .. a@b", "ERR invalid user name"},
        {"newAccount . a@b", "ERR invalid user name"},
        {"newAccount dan -oQ", "ERR invalid eMail address"},
        {"newAccount dan dan@fail.example", "ERR Sending an eMail to dan@fail.example failed."},
        {"newAccount carol carol@example.org", "OK added"},
        {"newAccount carol other@example.org", "ERR ID already in use."},
        {"newAccount", "ERR error in command"},
    };
    expectReplies(client, steps);
    std::string accounts = server.root.read("etc/accounts");
    // An account whose mail could not be sent must not remain in the file, since nobody would know
    // its password.
    EXPECT_EQ(accounts.find("dan:"), std::string::npos);
    EXPECT_EQ(accounts.rfind("carol:", 0), 0u);
    EXPECT_NE(accounts.find(":carol@example.org\n"), std::string::npos);
    EXPECT_EQ(server.root.read("mail.args"), "-s|Zendrite Account|carol@example.org|");
    std::string body = server.root.read("mail.body");
    // The 9 stands for a password of eight characters and the line feed; the next line cuts out
    // the eight.
    ASSERT_EQ(body.size(), std::string("User: carol, Password: ").size() + 9) << body;
    std::string password = body.substr(body.size() - 9, 8);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    // Checked before the login below, so it covers the creation of the account and its mail.
    EXPECT_EQ(server.output().find(password), std::string::npos);
    EXPECT_EQ(client.final("setProtocol 4"), "OK ");
    EXPECT_EQ(client.final("login carol " + password), "OK LOGIN completed");
    EXPECT_EQ(client.final("quit"), "OK ");

    // The same request as before, now with managedAccounts on, must be turned down whatever the
    // name and address.
    server.stop();
    server.config["managedAccounts"] = "on";
    server.start();
    Client managed(server);
    managed.greeting();
    EXPECT_EQ(managed.final("newAccount erin erin@example.org"),
              "ERR Ask the admin for an account!");
}

TEST_F(ProtocolTest, AccountMailsAreCheckedAndLimited) {
    server.root.write(
        "mail", "#!/bin/sh\necho \"$@\" >> " + (server.root / "mail.args") + "\ncat > /dev/null\n");
    ::chmod((server.root / "mail").c_str(), 0755);
    server.config["mailPath"] = server.root / "mail";
    server.start();
    Client client(server);
    client.greeting();
    // The steps after setProtocol 4 hide a line feed or a bar behind percent codes, so they pass
    // just if the check looks at the decoded text. Without it, %0A could add a header line to the
    // mail.
    const Steps refused = {
        {"newAccount eve |touch", "ERR invalid eMail address"},
        {"newAccount eve /tmp/mailbox", "ERR invalid eMail address"},
        {"newAccount eve a@b,c@d", "ERR invalid eMail address"},
        {"newAccount eve a@b@c", "ERR invalid eMail address"},
        {"newAccount eve .a@b", "ERR invalid eMail address"},
        {"newAccount eve a@-b", "ERR invalid eMail address"},
        {"newAccount eve a@", "ERR invalid eMail address"},
        {"setProtocol 4", "OK "},
        {"newAccount eve a@b%0ASubject:%20x", "ERR invalid eMail address"},
        {"newAccount eve a%7Cb@c", "ERR invalid eMail address"},
        {"newAccount eve%0AX a@b", "ERR invalid user name"},
        {"newAccount " + std::string(64, 'n') + " a@b", "ERR invalid user name"},
    };
    expectReplies(client, refused);
    EXPECT_FALSE(std::filesystem::exists(server.root / "mail.args"));
    // Five mails an hour for one peer address.
    for (int i = 1; i <= 5; i++) {
        // All five must succeed although eleven requests were refused before: a refused name or
        // address does not use up the limit.
        std::string user = "u" + std::to_string(i);
        EXPECT_EQ(client.final("newAccount " + user + " " + user + "@mail.example.org"),
                  "OK added");
    }
    EXPECT_EQ(client.final("newAccount u6 u6@example.org"),
              "ERR Too many new accounts from your address; try again later.");
    // A new connection from the same address meets the same limit, so reconnecting does not reset
    // the count.
    Client second(server);
    second.greeting();
    EXPECT_EQ(second.final("newAccount u7 u7@example.org"),
              "ERR Too many new accounts from your address; try again later.");
    std::string accounts = server.root.read("etc/accounts");
    EXPECT_NE(accounts.find("u5:"), std::string::npos);
    EXPECT_EQ(accounts.find("u6:"), std::string::npos);
    EXPECT_EQ(accounts.find("eve"), std::string::npos);
    EXPECT_EQ(count(server.root.read("mail.args"), "\n"), 5);
}

TEST_F(ProtocolTest, PamDecidesLoginsOnlyOverTLS) {
    // The root gate's stand-in accepts the password "open sesame" for anyone.
    server.root.write("gate", "#!/bin/sh\nread user; read password; echo \"$user\" >> " +
                                  (server.root / "asked") +
                                  "\n[ \"$1\" = -pam ] && [ \"$password\" = 'open sesame' ] && "
                                  "echo \"$user authenticated\" && exit 0\necho refused; exit 1\n");
    ::chmod((server.root / "gate").c_str(), 0755);
    server.config["rootGatePath"] = server.root / "gate";
    server.config["PAM"] = "on";
    server.config["SSL"] = "on";
    server.start();
    {
        Client clear(server);
        clear.greeting();
        // Needed for the password: %20 is decoded to a blank from protocol 4 on.
        EXPECT_EQ(clear.final("setProtocol 4"), "OK ");
        EXPECT_EQ(clear.final("login zoe open%20sesame"),
                  "ERR Log in over an encrypted (ORVPS) connection.");
        // saveProject requires a login, so it serves here and below to tell whether the login took
        // effect.
        EXPECT_EQ(clear.final("saveProject p"), "ERR Not logged in.");
    }
    // Has to stand before the TLS logins, which create the file. The password from the clear
    // connection was turned down without asking the gate.
    EXPECT_FALSE(std::filesystem::exists(server.root / "asked"));
    Client client(server, "ORVPS");
    EXPECT_EQ(client.line(), "SSL: internal");
    ASSERT_TRUE(client.startTLS());
    client.greeting();
    EXPECT_EQ(client.final("setProtocol 4"), "OK ");
    EXPECT_EQ(client.final("login zoe wrong"), "ERR Could not authenticate with PAM");
    EXPECT_EQ(client.final("login zoe-x open%20sesame"), "ERR invalid user name");
    EXPECT_EQ(client.final("saveProject p"), "ERR Not logged in.");
    EXPECT_EQ(client.final("login zoe open%20sesame"), "OK LOGIN completed");
    EXPECT_EQ(client.final("saveProject p"), "OK ");
    EXPECT_TRUE(std::filesystem::exists(server.root / "projects/zoe/p"));
    // Two entries, for the wrong and the right password. The login as zoe-x was refused by its
    // name alone and never reached the gate.
    EXPECT_EQ(server.root.read("asked"), "zoe\nzoe\n");
    // This word occurs in the encoded as well as the decoded form of the password, so the search
    // finds a leak of either.
    EXPECT_EQ(server.output().find("sesame"), std::string::npos);
    EXPECT_NE(server.output().find("failed login zoe from 127.0.0.1"), std::string::npos);
}
