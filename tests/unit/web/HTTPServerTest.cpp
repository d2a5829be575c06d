/*
 * Runs HTTPServer on socket pairs, or calls its form decoder and directory listing directly, and
 * checks replies, the saved configuration and login delays. exchange() starts one server on its
 * own thread, feeds it a request and collects the reply until end of stream; post() and
 * authorization() help to build the requests. The configuration, the login throttle, the clock and
 * the limit on unfinished heads outlast a single request, so the order of the steps that set and
 * reset them matters. Tests of the configuration pages load the configuration first, then point
 * httpDir at the source tree's pages.
 */
#include "web/HTTPServer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WebTreeFixture.h"
#include "base/Clock.h"
#include "config/LoginThrottle.h"
#include "net/Socket.h"

namespace {

class HTTPServerTest : public WebTreeFixture {
  protected:
    void SetUp() override {
        WebTreeFixture::SetUp();
        HTTPServer::installEditorControls();
    }

    // Runs one connection's HTTPServer on a socket pair and returns all it sent.
    static std::string exchange(const std::string& request) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // The descriptor is copied into the lambda and handed to the Socket, while the test keeps
        // ends[1]. Exceptions are caught here because one that left the thread function would end
        // the whole test program.
        std::thread server([descriptor = ends[0]] {
            auto socket = std::make_unique<Socket>(descriptor);
            try {
                HTTPServer(socket).run();
            } catch (const Exception&) {
            }
        });
        size_t sent = 0;
        // write() may take just part of the request, so the loop goes on from the count sent so
        // far.
        while (sent < request.size()) {
            ssize_t n = write(ends[1], request.data() + sent, request.size() - sent);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        // Tells the server that no more input follows, while the other direction stays open for
        // the reply. A body shorter than its Content-Length is thereby seen as cut off instead of
        // being waited for.
        shutdown(ends[1], SHUT_WR);
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = read(ends[1], buffer, sizeof buffer)) > 0;)
            reply.append(buffer, (size_t)n);
        // Joining comes after the reading, as a server blocked on a full socket buffer could not
        // finish. Once this returns, whatever the server thread did, such as recording a sleep, is
        // visible to the test.
        server.join();
        close(ends[1]);
        return reply;
    }

    // Content-Length is the true size of body. Each line in headers has to bring its own CRLF, as
    // the blank line follows at once.
    static std::string post(const std::string& uri, const std::string& body,
                            const std::string& headers = "") {
        return exchange("POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    }

    // The header line a browser sends for name and password.
    static std::string authorization(const std::string& password,
                                     const std::string& name = "admin") {
        std::string plain = name + ":" + password;
        // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock() adds
        // a NUL. For admin:wrong, 11 bytes, that is 4 * 4 + 1 = 17; the returned length of 16 then
        // cuts the NUL off.
        std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
        int length = EVP_EncodeBlock((unsigned char*)encoded.data(),
                                     (const unsigned char*)plain.data(), (int)plain.size());
        encoded.resize((size_t)length);
        return "Authorization: Basic " + encoded + "\r\n";
    }
    // Takes the first eight characters and leaves out whatever follows them in the file.
    std::string initialPassword() { return readFile(etc("password.initial")).substr(0, 8); }
};

}  // namespace

TEST(HTTPServerFormTest, BodyBytesBecomeTextLines) {
    // An & or a line end of any of the three styles becomes one newline, whereas an encoded %26
    // stays a literal &. A complete escape with bad digits, like %zz, gives one underscore for its
    // three characters, while one cut short by the end of the body, like %4, stays as written.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a=1&b=x+y%21", "a=1\nb=x y!"},
        {"a=1\r\nb=2\rc=3\n", "a=1\nb=2\nc=3\n"},
        {"k=%41%7e%7F", "k=A~\x7f"},
        {"k=%80%e4%C3%b6", "k=____"},  // no byte of 0x80 or above
        {"k=%zz%4g", "k=__"},
        {"k=%4", "k=%4"},
        {"k=%", "k=%"},
        {"k=%0A", "k=\n"},
        {"%3D=%26", "==&"},
        {std::string("k=\0z", 4), std::string("k=\0z", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        String text = HTTPServer::decodeFormBody(c.bytes);
        // The explicit length keeps the comparison going past the NUL in the last case.
        EXPECT_EQ(std::string(text.cString(), (size_t)text.length()), c.text);
    }
}

TEST_F(HTTPServerTest, DirectoryListingIsSortedWithoutCase) {
    webFile("list/toc.html", "<!-- directory -->");
    webFile("list/b.txt", "12345");
    webFile("list/A.html", "");
    webFile("list/a.html", "x");
    std::filesystem::create_directory(web + "/list/Sub");
    setModificationTime("list/b.txt", 0);
    // The uri names toc.html: the heading shows just its directory, and the page itself is left
    // out of the rows.
    std::optional<String> listing =
        HTTPServer::directoryListing((web + "/list").c_str(), "/list/toc.html");
    ASSERT_TRUE(listing.has_value());
    std::string text = listing->cString();
    // rfind() with position 0 can match only at the start, so this tests for a prefix; later tests
    // use the same form.
    EXPECT_EQ(text.rfind("<h1>Directory /list/</h1>\n<table>\n<tr><th><i18n>Name</i18n></th>"
                         "<th><i18n>Size</i18n></th><th><i18n>Date</i18n></th></tr>\n"
                         "<tr><td><a href=\"../\">../</a></td>",
                         0),
              0u)
        << text;
    size_t upper = text.find("\"A.html\"");
    size_t lower = text.find("\"a.html\"");
    size_t b =
        text.find("<a href=\"b.txt\">b.txt</a></td><td align=\"right\">5</td><td align=\"right\">");
    size_t sub = text.find("<a href=\"Sub/\">Sub/</a>");
    EXPECT_NE(upper, std::string::npos);
    EXPECT_NE(lower, std::string::npos);
    ASSERT_NE(b, std::string::npos) << text;
    // A.html and a.html are equal without case, so their order is left open. Sub/ after b.txt is
    // the telling part: in byte order its capital S would come before the small b.
    EXPECT_LT(std::max(upper, lower), b);
    EXPECT_LT(b, sub);
    EXPECT_EQ(text.find("toc.html"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 9), "</table>\n");
    // A directory that does not exist gives no value, which is distinct from an empty listing.
    EXPECT_FALSE(HTTPServer::directoryListing((web + "/none").c_str(), "/none/").has_value());
}

TEST_F(HTTPServerTest, AcceptedFormWhileClientsAreConnectedLeavesTheReloadPending) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    std::string password = readFile(etc("password.initial")).substr(0, 8);
    writeFile("etc/mime.types", "text/html html\n");
    // Counts as a connected client: while it is there, the accepted settings go to the file but
    // the reload stays pending.
    config.connectionOpened();
    std::string reply =
        post("/config/spool.html",
             "maxOpenSessions=5&reservedMBytes=200&transferLimitMB=10&password=" + password);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("<b>Server Configuration Warning</b>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Reload config pending"), std::string::npos);
    EXPECT_NE(reply.find("<font color=\"#008000\">OK</font>"), std::string::npos);
    EXPECT_NE(reply.find("name=\"maxOpenSessions\" value=\"5\""), std::string::npos);
    EXPECT_TRUE(config.reloadPending());
    EXPECT_NE(readFile(etc("config")).find("maxOpenSessions=5\n"), std::string::npos);
    // The page is shown; the editor values are the file values again.
    EXPECT_STREQ(config.findConfigItem(keys::password)->editorValue().toString().cString(), "");
    EXPECT_STREQ(config.findConfigItem(keys::password)->errorText.cString(), "");

    // Every page now carries the warning, until the last client has gone.
    std::string status = exchange("GET /config/ HTTP/1.0\r\n" + authorization(password) + "\r\n");
    EXPECT_NE(status.find("Reload config pending"), std::string::npos) << status;
    // The last client leaves here, which lets the waiting reload run; the limit of 5 becomes
    // active without another request.
    config.connectionClosed();
    EXPECT_FALSE(config.reloadPending());
    EXPECT_EQ(Config::getActiveInt(keys::maxOpenSessions), 5);
}

TEST_F(HTTPServerTest, WrongAdminPasswordsSlowTheNextPosts) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    writeFile("etc/mime.types", "text/html html\n");
    std::string password = readFile(etc("password.initial")).substr(0, 8);
    // The throttle is shared, so failures left over from another test would use up the free
    // attempts and change the waits.
    LoginThrottle::shared().clear();
    std::vector<long long> sleeps;
    // The clock stands still and the sleeps are only recorded, so the test does not spend the
    // waits in real time.
    Clock::setNow([] { return (time_t)2000000; });
    Clock::setSleep([&](long long millis) { sleeps.push_back(millis); });
    for (int i = 0; i < 5; i++) {
        // Without the Basic password the refused form is not shown again.
        std::string reply = post("/config/spool.html", "maxOpenSessions=5&password=wrong");
        EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
    }
    // The right password comes with the sixth post and has to wait as well: the fourth, fifth and
    // sixth account for the three recorded sleeps.
    std::string reply = post("/config/spool.html", "maxOpenSessions=5&password=" + password);
    // Reset before the function ends: the sleep function refers to the local vector and must not
    // outlive it.
    Clock::setSleep({});
    Clock::setNow({});
    LoginThrottle::shared().clear();
    EXPECT_NE(reply.find("<font color=\"#008000\">OK</font>"), std::string::npos) << reply;
    // Three wrong ones are free, then each post waits its turn.
    EXPECT_EQ(sleeps, (std::vector<long long>{1000, 3000, 7000}));
}

// The password of the configuration pages' Basic authorization is guessed no
// faster than the form's.
TEST_F(HTTPServerTest, WrongBasicPasswordsAreSlowed) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    writeFile("etc/mime.types", "text/html html\n");
    LoginThrottle::shared().clear();
    std::vector<long long> sleeps;
    Clock::setNow([] { return (time_t)2000000; });
    Clock::setSleep([&](long long millis) { sleeps.push_back(millis); });
    for (int i = 0; i < 5; i++) {
        std::string reply = exchange("GET /config/directories.html HTTP/1.0\r\n" +
                                     authorization("wrong") + "\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
    }
    std::string reply = exchange("GET /config/directories.html HTTP/1.0\r\n" +
                                 authorization(initialPassword()) + "\r\n");
    Clock::setSleep({});
    Clock::setNow({});
    LoginThrottle::shared().clear();
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    // The waits grow by 2000 and then 4000 milliseconds, the same row as for the form; the request
    // with the right password takes the last one.
    EXPECT_EQ(sleeps, (std::vector<long long>{1000, 3000, 7000}));
}

TEST_F(HTTPServerTest, SubmittedValuesAreShownAsText) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    // The value decodes to a quote, a closing bracket and a script element, which would break out
    // of the value attribute if echoed raw. The form password is wrong while the Basic one is
    // right, so the form comes back with the submitted value instead of a 401.
    std::string reply =
        post("/config/server.html", "logoURL=%22%3E%3Cscript%3Ex%3C%2Fscript%3E&password=no",
             authorization(initialPassword()));
    EXPECT_NE(reply.find("Invalid password"), std::string::npos) << reply;
    EXPECT_NE(reply.find("value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\""), std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("<script>"), std::string::npos);
}

// The configuration pages show paths and settings only to the administrator:
// without the password (as Basic authorization) a request gets 401 and
// nothing of the page, however its uri is written.
TEST_F(HTTPServerTest, ConfigurationPagesNeedTheAdministrator) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    writeFile("etc/mime.types", "text/html html\n");
    // The spool path serves as the mark of page content: it must be in a shown page and in no
    // refused reply.
    const std::string spool = Config::getActiveValue(keys::spoolDir).cString();
    const std::string right = authorization(initialPassword());
    // The refused uris include one with a doubled slash and a dot segment, which still leads to
    // the configuration. The last case has an empty user name, which is accepted with the right
    // password.
    struct Case {
        std::string request;
        bool shown;
    } const cases[] = {
        {"GET /config/directories.html HTTP/1.0\r\n\r\n", false},
        {"GET /config.html HTTP/1.0\r\n\r\n", false},
        {"GET //config/./directories.html HTTP/1.0\r\n\r\n", false},
        {"HEAD /config/directories.html HTTP/1.0\r\n\r\n", false},
        {"GET /config/menu HTTP/1.0\r\n\r\n", false},
        {"GET /config/directories.html HTTP/1.0\r\n" + authorization("wrong") + "\r\n", false},
        {"GET /config/directories.html HTTP/1.0\r\nAuthorization: Basic !!!!\r\n\r\n", false},
        {"GET /config/directories.html HTTP/1.0\r\nAuthorization: Digest x\r\n\r\n", false},
        // A wrong form password shows the submitted page only to the administrator.
        {"POST /config/directories.html HTTP/1.0\r\nContent-Length: 14\r\n\r\npassword=wrong",
         false},
        {"GET /config/directories.html HTTP/1.0\r\n" + right + "\r\n", true},
        {"GET /config.html HTTP/1.0\r\n" + authorization(initialPassword(), "") + "\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = exchange(c.request);
        if (c.shown) {
            EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find(spool), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply.rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find("WWW-Authenticate: Basic realm=\"ORVserver configuration\"\r\n"),
                      std::string::npos);
            EXPECT_EQ(reply.find(spool), std::string::npos) << reply;
        }
    }
    // The status page stays open to everyone.
    EXPECT_EQ(exchange("GET /status.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
}

// Beyond the limit of heads being read at once, a new connection is closed
// without an answer and holds nothing; once the silent ones go, it is served.
TEST_F(HTTPServerTest, UnfinishedHeadsBeyondTheLimitAreClosed) {
    HTTPServer::setMaxUnfinishedHeads(2);
    struct Silent {
        int client = -1;
        std::thread thread;
    } silent[2];
    for (Silent& s : silent) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        s.client = ends[1];
        // The client sends nothing, so its server stays in the reading of the head and is counted
        // as unfinished.
        s.thread = std::thread([descriptor = ends[0]] {
            auto socket = std::make_unique<Socket>(descriptor);
            try {
                HTTPServer(socket).run();
            } catch (const Exception&) {
            }
        });
    }
    // The count rises on the server threads, so the test polls for it, for about 2000 * 5 ms = 10
    // seconds at least before it gives up.
    for (int i = 0; i < 2000 && HTTPServer::unfinishedHeadCount() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(HTTPServer::unfinishedHeadCount(), 2);
    EXPECT_EQ(exchange("GET /missing.html HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(HTTPServer::unfinishedHeadCount(), 2);
    for (Silent& s : silent) {
        // Closing gives the server end of input; joining its thread makes sure the count has gone
        // down before it is checked.
        close(s.client);
        s.thread.join();
    }
    EXPECT_EQ(HTTPServer::unfinishedHeadCount(), 0);
    EXPECT_EQ(exchange("GET /missing.html HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
    // The limit is not tied to one server object, so later tests need the normal one back.
    HTTPServer::setMaxUnfinishedHeads(HTTPServer::kMaxUnfinishedHeads);
}

// A form field longer than any line buffer stays one field: no part of its
// value is taken as a field of its own.
TEST_F(HTTPServerTest, LongFormFieldStaysOneField) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    writeFile("etc/mime.types", "text/html html\n");
    // The value is 3010 characters long and its last ten would read as a logLevel setting. If it
    // were cut into pieces, that tail could start a line of its own, which the search with a
    // preceding newline below would find.
    std::string value = std::string(3000, 'x') + "logLevel=9";
    config.connectionOpened();  // the reload waits; the saved file is what counts
    std::string reply = post("/config/server.html", "debug=" + value +
                                                        "&CSSFile=/default.css&historyLength=10"
                                                        "&password=" +
                                                        initialPassword());
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    std::string saved = readFile(etc("config"));
    EXPECT_NE(saved.find("\ndebug=" + value + "\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\nlogLevel=9\n"), std::string::npos);
    // Takes back the client counted above, so that it does not hold up the reload any longer.
    config.connectionClosed();
}

TEST_F(HTTPServerTest, CutOffOrOversizedFormIsRefusedAndNothingApplied) {
    Config& config = Config::instance();
    config.load("");
    config.setValue(keys::httpDir, (std::string(ORV_SOURCE_DIR) + "/www").c_str());
    std::string password = readFile(etc("password.initial")).substr(0, 8);
    writeFile("etc/mime.types", "text/html html\n");
    // The password is correct, so a refusal cannot be put down to a failed login.
    std::string form = "maxOpenSessions=5&password=" + password;
    struct Case {
        const char* name;
        // With its eight-character password the form is 35 bytes and the first case announces 55,
        // so the input ends 20 bytes early. The second announces one byte above the limit and
        // sends the same short form.
        std::string request;
    } const cases[] = {
        // The password arrives, the rest of the announced body does not.
        {"cut off", "POST /config/spool.html HTTP/1.0\r\nContent-Length: " +
                        std::to_string(form.size() + 20) + "\r\n\r\n" + form},
        {"oversized", "POST /config/spool.html HTTP/1.0\r\nContent-Length: " +
                          std::to_string(HTTPServer::kMaxFormBytes + 1) + "\r\n\r\n" + form},
    };
    for (const Case& c : cases) {
        std::string reply = exchange(c.request);
        EXPECT_EQ(reply.rfind("HTTP/1.0 501 ", 0), 0u) << c.name << ": " << reply;
        EXPECT_EQ(readFile(etc("config")).find("maxOpenSessions=5"), std::string::npos) << c.name;
    }
}
