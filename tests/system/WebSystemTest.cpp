/*
 * Drives the web side of a running server over HTTP/1.0: routing, templates in two languages, the
 * configuration forms with their password, and programs run on POST. The fixture builds a web tree
 * and a program directory under the server's root but leaves start() to each test, so that a test
 * can still add files, environment or writers. Requests go out through get, post or postRaw; parse
 * splits a reply for checks on status, header and body. Effects that no reply shows are looked up
 * in the log, the configuration file or the password file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/RuntimeServer.h"

namespace {

// A reply cut into its three parts. The header keeps the line break before its first line and the
// one after its last, so that headerValue finds a first or last line like those between.
struct Reply {
    std::string status;  // the status line
    std::string header;  // the header lines
    std::string body;

    bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
    // The match is case-sensitive and gives an empty string for an absent name. The 4 added to the
    // name's length covers the line break before it and the colon and space behind it: for
    // Location, 8 + 4 = 12 characters are skipped.
    std::string headerValue(const std::string& name) const {
        size_t at = header.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return header.substr(at, header.find("\r\n", at) - at);
    }
};

// For a reply of HTTP/1.0 200 OK, one header line A: b and the body hi, line is 15 and end is 21:
// the header is the 8 characters from 15, and the body starts at 25.
Reply parse(const std::string& raw) {
    Reply reply;
    size_t line = raw.find("\r\n");
    size_t end = raw.find("\r\n\r\n");
    if (line == std::string::npos || end == std::string::npos) {
        // Without an empty line ended by CRLF the whole text becomes the body and the status stays
        // empty. Replies of the CGI programs here, whose lines end in a bare line feed, therefore
        // have to be compared through postRaw.
        reply.body = raw;
        return reply;
    }
    reply.status = raw.substr(0, line);
    reply.header = raw.substr(line, end - line + 2);
    reply.body = raw.substr(end + 4);
    return reply;
}

// The daemon on a copy of the web tree, with a CGI directory of its own.
class WebSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy(std::string(ORV_SOURCE_DIR) + "/www", server.root / "www",
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(server.root / "www/dir");
        // The comment in the page is a placeholder that the server replaces by a listing; the ten
        // bytes of data.txt are the size 10 that the routing test looks for there.
        server.root.write("www/dir/toc.html", "<html><body><!-- directory --></body></html>\n");
        server.root.write("www/dir/data.txt", "0123456789");
        // A directory named like a host: requests with that name in their Host line are served
        // from it.
        std::filesystem::create_directories(server.root / "www/srv");
        server.root.write("www/srv/own.html", "<p>the tree of srv</p>\n");
        // One level above the web tree, where a Host of two dots would lead if it were joined to
        // the path.
        server.root.write("secret.html", "outside the web tree\n");
        server.root.write("www/start.jnlp", "<jnlp>\n\t\t<argument>-v</argument>\n</jnlp>\n");
        std::filesystem::create_directories(server.root / "www/Calyxen/4netscape");
        std::filesystem::create_directories(server.root / "www/Calyxen/4pluginRSA");
        server.root.write("www/Calyxen/4netscape/swing.html", "<p>install swing</p>\n");
        server.root.write("www/Calyxen/4pluginRSA/info.html", "<p>no plug-in files</p>\n");
        server.root.write("www/Calyxen/4MJR.html", "<p>start the client</p>\n");
        std::filesystem::create_directories(server.root / "cgi/cgi-bin");
        writeProgram("cgi/cgi-bin/hello", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nhi'\n");
        writeProgram("cgi/cgi-bin/echo",
                     "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nexec cat\n");
        server.env["HTTPDIR"] = server.root / "www";
        // The server looks for the request's whole path below this directory, so programs lie in
        // its cgi-bin and not directly in it.
        server.env["ORV_CGIDIR"] = server.root / "cgi";
        server.config["logLevel"] = "2";
    }

    void writeProgram(const std::string& name, const std::string& text) {
        server.root.write(name, text);
        ::chmod((server.root / name).c_str(), 0755);
    }

    // Extra header lines must each bring their own line end; the one added here closes the head.
    Reply get(const std::string& uri, const std::string& headers = "") {
        return parse(server.exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n"));
    }
    std::string postRaw(const std::string& uri, const std::string& body,
                        const std::string& headers = "") {
        return server.exchange("POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    }
    Reply post(const std::string& uri, const std::string& body, const std::string& headers = "") {
        return parse(postRaw(uri, body, headers));
    }

    // Takes the first eight characters and leaves out what may follow them, such as a line end. It
    // works until a new password is set, because the server then removes the file.
    std::string initialPassword() const {
        return server.root.read("etc/password.initial").substr(0, 8);
    }
    // The header line of a browser that was given the administrator's password.
    std::string admin(std::string password = "") const {
        if (password.empty()) password = initialPassword();
        std::string plain = "admin:" + password;
        // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a zero byte.
        // For admin: and 8 characters that is 14 bytes, 4 * 5 + 1 = 21 places; resizing to the
        // returned 20 drops the zero.
        std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
        encoded.resize((size_t)EVP_EncodeBlock(
            (unsigned char*)encoded.data(), (const unsigned char*)plain.data(), (int)plain.size()));
        return "Authorization: Basic " + encoded + "\r\n";
    }
    // Waits instead of looking once, since a log line may appear after the client has its reply.
    bool logged(const std::string& text) { return server.waitForOutput(text, 10); }

    RuntimeServer server;
};

}  // namespace

TEST_F(WebSystemTest, RoutingAndAccessLines) {
    server.start();
    // A null inBody or accessLine means that the column is not checked for that request. The
    // access lines show the path finally served, so /dir/ is logged as its toc.html.
    struct Case {
        const char* request;  // after "GET "
        const char* status;
        const char* inBody;
        const char* accessLine;  // what the log shows after the peer
    } cases[] = {
        {"/a/../b.html", "HTTP/1.0 404 Not Found", "Error 404",
         "\"GET /a/../b.html HTTP/1.0\" 404 "},
        {"b.html", "HTTP/1.0 404 Not Found", nullptr, "\"GET b.html HTTP/1.0\" 404 "},
        {"/dir", "HTTP/1.0 301 Moved Permanently", nullptr, "\"GET /dir HTTP/1.0\" 301 "},
        {"/dir/", "HTTP/1.0 200 OK",
         "<a href=\"data.txt\">data.txt</a></td><td align=\"right\">10</td>",
         "\"GET /dir/toc.html HTTP/1.0\" 200 "},
        // No index.html in the tree: the status page stands in.
        {"/", "HTTP/1.0 200 OK", "<h1>Server status</h1>", "\"GET /status.html HTTP/1.0\" 200 "},
        {"/index.html", "HTTP/1.0 200 OK", "<h1>Server status</h1>", nullptr},
        {"/missing.html", "HTTP/1.0 404 Not Found", nullptr, "\"GET /missing.html HTTP/1.0\" 404 "},
        {"/Calyxen/doc/manual.html", "HTTP/1.0 301 Moved Permanently", nullptr, nullptr},
        {"/penguin.png", "HTTP/1.0 200 OK", "PNG", nullptr},
        // Client pages whose files are missing are replaced by what to do about it.
        {"/Calyxen/4netscape.html", "HTTP/1.0 200 OK", "install swing",
         "\"GET /Calyxen/4netscape/swing.html HTTP/1.0\" 200 "},
        {"/Calyxen/4MJR.html", "HTTP/1.0 200 OK", "no plug-in files",
         "\"GET /Calyxen/4pluginRSA/info.html HTTP/1.0\" 200 "},
        {"/start.jnlp?a=1&b=2", "HTTP/1.0 200 OK",
         "<jnlp>\n\t\t<argument>a=1</argument>\n\t\t<argument>b=2</argument>\n\t\t<argument>-v</"
         "argument>",
         "\"GET /start.jnlp HTTP/1.0\" 200 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Reply reply = get(c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.inBody) {
            EXPECT_TRUE(reply.has(c.inBody)) << reply.body;
        }
        if (c.accessLine) {
            EXPECT_TRUE(logged(c.accessLine)) << server.output();
        }
    }
    EXPECT_EQ(get("/dir").headerValue("Location"), "/dir/");
    EXPECT_EQ(get("/Calyxen/doc/manual.html").headerValue("Location"),
              "https://orvserver.example.org/Calyxen/doc/manual.html");
    EXPECT_EQ(get("/penguin.png").headerValue("Content-Type"), "image/png");
    EXPECT_EQ(get("/start.jnlp").headerValue("Content-Type"), "application/x-java-jnlp-file");
    // With the client's files in place the page itself is served.
    server.root.write("www/Calyxen/4pluginRSA/Calyxen.jar", "");
    // Empty files do: their presence alone switches from the substitute page to the real one.
    server.root.write("www/Calyxen/4pluginRSA/version-2.6.8", "");
    EXPECT_TRUE(get("/Calyxen/4MJR.html").has("start the client"));
    // Files that are not templates answer If-Modified-Since.
    EXPECT_EQ(get("/penguin.png", "If-Modified-Since: Tue, 01 Jan 2036 00:00:00 GMT\r\n").status,
              "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(get("/default.css").headerValue("Content-Type"), "text/css");
}

TEST_F(WebSystemTest, HostNamesChooseATreeOnlyWhenPlain) {
    server.start();
    // The port is cut from the Host before a tree is chosen; without the Host the same path is not
    // found, since own.html exists below srv alone.
    EXPECT_TRUE(get("/own.html", "Host: srv:12411\r\n").has("the tree of srv"));
    EXPECT_EQ(get("/own.html").status, "HTTP/1.0 404 Not Found");
    // Names with dots, slashes or escapes must not act as parts of a path: two dots would lead to
    // the server's root, where secret.html lies.
    for (const char* host : {"..", ".", "../..", "srv/..", "%2e%2e"}) {
        SCOPED_TRACE(host);
        Reply reply = get("/secret.html", std::string("Host: ") + host + "\r\n");
        EXPECT_EQ(reply.status, "HTTP/1.0 404 Not Found");
        EXPECT_FALSE(reply.has("outside the web tree"));
    }
}

TEST_F(WebSystemTest, StatusPageRefreshAndHead) {
    server.start();
    // HEAD first: the page number has as many digits for both requests.
    std::string head = server.exchange("HEAD /status.html HTTP/1.0\r\n\r\n");
    Reply whole = get("/status.html");
    ASSERT_EQ(whole.status, "HTTP/1.0 200 OK");
    // HEAD must announce the length of the body that GET sends. The two requests are counted as
    // pages 1 and 2, which is why the later text reads Page 2.
    EXPECT_EQ(parse(head).headerValue("Content-Length"), std::to_string(whole.body.size()));
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(parse(head).body, "");
    EXPECT_TRUE(whole.has("Page 2,")) << whole.body;
    EXPECT_FALSE(whole.has("http-equiv=\"Refresh\""));

    // The refresh address carries the interval along, so the reloaded page refreshes again. Host
    // has no port here, and the server adds its own.
    Reply refreshing = get("/status.html?interval=30", "Host: burner.example\r\n");
    EXPECT_TRUE(refreshing.has(
        "<head>\n<meta http-equiv=\"Refresh\" content=\"30; url=http://burner.example:" +
        std::to_string(server.port) + "/status.html?interval=30\">"))
        << refreshing.body;
    EXPECT_TRUE(logged("\"GET /status.html HTTP/1.0\" 200 "));
    EXPECT_EQ(server.output().find("GET /status.html?interval"), std::string::npos);

    Reply german = get("/status.html", "Accept-Language: de, en;q=0.5\r\n");
    EXPECT_TRUE(german.has("<html lang=\"de\">"));
    EXPECT_TRUE(german.has("<h1>Serverstatus</h1>")) << german.body;
    EXPECT_FALSE(german.has("<i18n>"));
}

TEST_F(WebSystemTest, WrongPasswordShowsTheFormAndResetsIt) {
    server.start();
    std::string before = server.root.read("etc/config");
    // Without the administrator's authorization nothing of the page is shown.
    Reply stranger =
        post("/config/spool.html", "maxOpenSessions=7&reservedMBytes=300&password=wrong");
    EXPECT_EQ(stranger.status, "HTTP/1.0 401 Unauthorized");
    EXPECT_FALSE(stranger.has("maxOpenSessions"));
    Reply refused =
        post("/config/spool.html", "maxOpenSessions=7&reservedMBytes=300&password=wrong", admin());
    EXPECT_EQ(refused.status, "HTTP/1.0 200 OK");
    EXPECT_TRUE(refused.has("<font color=\"#FF0000\">Invalid password</font>")) << refused.body;
    // The refused page shows the typed 7 again, so the entry is not lost; the following request
    // must return to the 3, which shows that typed values do not outlive the reply.
    EXPECT_TRUE(refused.has("name=\"maxOpenSessions\" value=\"7\""));
    EXPECT_EQ(server.root.read("etc/config"), before);
    // The next page shows the file values again.
    Reply next = get("/config/spool.html", admin());
    EXPECT_TRUE(next.has("name=\"maxOpenSessions\" value=\"3\"")) << next.body;
    EXPECT_FALSE(next.has("Invalid password"));
    EXPECT_TRUE(logged("\"POST /config/spool.html HTTP/1.0\" 200 "));
    EXPECT_EQ(server.output().find("wrong"), std::string::npos);
}

TEST_F(WebSystemTest, RightPasswordChangesItemsAndReloads) {
    server.start();
    // Read once and kept, because the password change below deletes the file it comes from.
    std::string password = initialPassword();
    ASSERT_EQ(password.size(), 8u);
    // No Authorization header is sent: the right password in the form is enough by itself.
    Reply accepted =
        post("/config/spool.html",
             "maxOpenSessions=7&reservedMBytes=300&transferLimitMB=5000&password=" + password);
    EXPECT_EQ(accepted.status, "HTTP/1.0 200 OK");
    EXPECT_TRUE(accepted.has("<font color=\"#008000\">OK</font>")) << accepted.body;
    std::string saved = server.root.read("etc/config");
    EXPECT_NE(saved.find("maxOpenSessions=7\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("reservedMBytes=300\n"), std::string::npos);
    // No client is connected, so the reload ran at once.
    EXPECT_TRUE(logged("Config::reload() started"));
    EXPECT_TRUE(get("/config/spool.html", admin()).has("name=\"maxOpenSessions\" value=\"7\""));

    // The administrator's own password; the generated one and its file are gone.
    Reply changed = post("/config/password.html",
                         "newPassword=n3w+one&newPassword2=n3w+one&password=" + password);
    EXPECT_TRUE(changed.has("<font color=\"#008000\">OK</font>")) << changed.body;
    EXPECT_FALSE(std::filesystem::exists(server.root / "etc/password.initial"));
    // A plus in form data stands for a space, so the password set as n3w+one is n3w one and goes
    // into the header in that form. The old one in the form is refused even with the new header.
    EXPECT_TRUE(post("/config/spool.html", "password=" + password, admin("n3w one"))
                    .has("Invalid password"));
    // The browser's old password opens no page any more, the new one does.
    EXPECT_EQ(get("/config/spool.html", admin(password)).status, "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(get("/config/spool.html", admin("n3w one")).status, "HTTP/1.0 200 OK");
    EXPECT_TRUE(
        post("/config/spool.html", "password=n3w+one").has("<font color=\"#008000\">OK</font>"));
    EXPECT_EQ(post("/config/password.html", "newPassword=a&newPassword2=b&password=n3w+one",
                   admin("n3w one"))
                  .has("Do not match"),
              true);
}

TEST_F(WebSystemTest, SupportFormShowsTheExtract) {
    server.start();
    Reply refused = post("/config/support.html", "password=wrong");
    EXPECT_TRUE(refused.has("<h1>Support</h1>")) << refused.body;
    EXPECT_TRUE(refused.has("Invalid password"));
    // The path is logged without its config part: the form is served as /support.html.
    EXPECT_TRUE(logged("\"POST /support.html HTTP/1.0\" 200 "));
    get("/<script>x</script>.html");
    Reply shown = post("/config/support.html", "password=" + initialPassword());
    EXPECT_TRUE(shown.has("<h1>Support extract</h1>")) << shown.body;
    EXPECT_TRUE(shown.has("*** ORVserver Pro 2.7.2"));
    // The request before it had a script tag in its path; if the extract quotes that path, the tag
    // must be escaped.
    EXPECT_FALSE(shown.has("<script>"));
}

TEST_F(WebSystemTest, CgiProgramsAnswerWithTheirOwnBytes) {
    server.start();
    EXPECT_EQ(postRaw("/cgi-bin/hello", ""), "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhi");
    std::string body(10000, 'x');
    body += "end";
    EXPECT_EQ(postRaw("/cgi-bin/echo", body),
              "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n" + body);
    EXPECT_EQ(postRaw("/cgi-bin/echo", ""), "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n");
    EXPECT_TRUE(logged("\"POST /cgi-bin/hello HTTP/1.0\" 200 "));
    EXPECT_EQ(post("/cgi-bin/missing", "").status, "HTTP/1.0 501 Not Implemented");
    EXPECT_TRUE(logged("POST2 end"));
}

// CGI programs run on POST only: no GET or HEAD below /cgi-bin/ sends a
// program's text, from the CGI directory or from a cgi-bin in the web tree.
TEST_F(WebSystemTest, CgiProgramsAreNeverSentAsFiles) {
    std::filesystem::create_directories(server.root / "www/cgi-bin");
    writeProgram("www/cgi-bin/inside", "#!/bin/sh\necho secret-script-text\n");
    // The program directory is now the web tree itself, so one file could be reached both as a
    // program and as a page.
    server.env["ORV_CGIDIR"] = server.root / "www";
    server.start();
    for (const char* request : {"GET /cgi-bin/inside", "HEAD /cgi-bin/inside",
                                "GET //cgi-bin/inside", "GET /./cgi-bin/inside"}) {
        SCOPED_TRACE(request);
        std::string reply = server.exchange(std::string(request) + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << reply;
        EXPECT_EQ(reply.find("secret-script-text"), std::string::npos);
    }
    // The same file runs on POST, so the 404 replies above come from the rule and not from a
    // missing program.
    EXPECT_EQ(postRaw("/cgi-bin/inside", ""), "HTTP/1.0 200 OK\nsecret-script-text\n");
}

// A body that never comes and an answer without end are given up: the
// program is stopped, the client gets 501 and the server serves on.
TEST_F(WebSystemTest, CgiBodyDeadlineAndOutputBound) {
    // exec replaces the shell by yes, so stopping the started process stops the endless output
    // too.
    writeProgram("cgi/cgi-bin/endless", "#!/bin/sh\nexec yes\n");
    server.env["ORV_TIME_SCALE"] = "100";  // the 60 seconds of a body pass in 600 ms
    server.start();
    int fd = server.connect();
    // Ten bytes of the hundred announced, and the connection stays open.
    RuntimeServer::sendAll(fd,
                           "POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789");
    // The server has to end the exchange, because this side neither sends the other 90 bytes nor
    // closes.
    std::string reply = RuntimeServer::readAll(fd, 20);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << reply;
    EXPECT_TRUE(logged("POST2 request body timeout"));
    // A slow client is not needed: the bound holds however fast the program is.
    std::string endless = postRaw("/cgi-bin/endless", "");
    EXPECT_EQ(endless.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << endless.substr(0, 100);
    // A short reply shows that the program's output was not passed on before the bound was
    // reached.
    EXPECT_LT(endless.size(), 1000u);
    // Which bound ends the program depends on the machine's speed, so either line is accepted.
    EXPECT_TRUE(logged("POST2 program output too large") || logged("POST2 program timeout"));
    EXPECT_EQ(postRaw("/cgi-bin/hello", ""), "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhi");
}

// A Host header that is no plain name is never put into a page: the refresh
// line and the logo name the address the request came in on.
TEST_F(WebSystemTest, HostHeaderIsNeverReflectedRaw) {
    server.start();
    // Taken over unchanged, the quote and bracket would end the content attribute and leave a
    // script element in the page.
    Reply page = get("/status.html?interval=5", "Host: \"><script>alert(1)</script>\r\n");
    ASSERT_EQ(page.status, "HTTP/1.0 200 OK");
    EXPECT_FALSE(page.has("<script>")) << page.body;
    EXPECT_TRUE(page.has("url=http://127.0.0.1:" + std::to_string(server.port) +
                         "/status.html?interval=5\">"))
        << page.body;
    EXPECT_TRUE(
        page.has("src=\"http://127.0.0.1:" + std::to_string(server.port) + "/penguin.png\""))
        << page.body;
}

TEST_F(WebSystemTest, EveryPageIsServedCompleteInBothLanguages) {
    server.start();
    std::string www =
        std::string(ORV_SOURCE_DIR) + "/www";  // the pages of the tree, not the test's own
    // Template marks that must have been filled in: names between at signs, translation tags and
    // comments that stand for generated parts.
    std::regex leftover(
        "@[A-Za-z0-9_.+-]{1,22}@|<i18n>|</i18n>|<!-- "
        "(menu|writeBox|writers|firstErrorHelp|logo|config|"
        "passwordError|directory|SELECT)");
    const char* balanced[] = {"html", "head",  "body", "main",  "header",   "footer", "nav",
                              "div",  "table", "tr",   "form",  "fieldset", "ul",     "li",
                              "h1",   "h2",    "pre",  "label", "select",   "p"};
    int pages = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(www)) {
        if (entry.path().extension() != ".html") continue;
        std::string uri = entry.path().string().substr(www.size());
        for (const char* language : {"en", "de"}) {
            SCOPED_TRACE(uri + " " + language);
            // The administrator's header goes with all requests, since configuration pages answer
            // 401 without it.
            Reply reply = get(uri, std::string("Accept-Language: ") + language +
                                       "\r\nHost: localhost\r\n" + admin());
            ASSERT_EQ(reply.status, "HTTP/1.0 200 OK") << reply.body;
            std::string body = reply.body;
            // The support form shows the password's error only when it was refused.
            if (uri == "/support.html")
                body = std::regex_replace(body, std::regex("<!-- passwordError -->"), "");
            std::smatch found;
            EXPECT_FALSE(std::regex_search(body, found, leftover)) << found.str(0);
            for (const char* tag : balanced) {
                // The character after the name keeps p from matching pre and head from matching
                // header.
                std::regex open(std::string("<") + tag + "[ >]"),
                    close(std::string("</") + tag + ">");
                auto count = [&](const std::regex& r) {
                    return std::distance(
                        std::sregex_iterator(reply.body.begin(), reply.body.end(), r),
                        std::sregex_iterator());
                };
                EXPECT_EQ(count(open), count(close)) << tag;
            }
            // The About page is the server's own, with its HTML 4.01 declaration.
            const char* doctype = uri == "/about.html"
                                      ? "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 "
                                        "Transitional//EN\""
                                      : "<!DOCTYPE html>\n<html";
            EXPECT_EQ(reply.body.rfind(doctype, 0), 0u);
            EXPECT_NE(reply.body.find("<meta charset=\"utf-8\">"), std::string::npos);
            EXPECT_NE(reply.body.find("<title>"), std::string::npos);
        }
        pages++;
    }
    // A lower bound, so that a tree with few or no pages does not pass unchecked.
    EXPECT_GE(pages, 20);
}

TEST_F(WebSystemTest, WritersPageShowsTheDetectedDrives) {
    server.addWriters(2);
    server.start();
    Reply writers = get("/config/writers.html", admin());
    ASSERT_EQ(writers.status, "HTTP/1.0 200 OK");
    // The capture is the drive's name without its ending, for instance device.x from device.x.no;
    // the set keeps one entry per drive, and the same prefix then has to lead the drive's CD-R
    // select.
    std::regex numberSelect("<select name=\"(device\\.[^\"]+)\\.no\" size=\"1\">");
    std::set<std::string> drives;
    for (std::sregex_iterator it(writers.body.begin(), writers.body.end(), numberSelect), end;
         it != end; ++it)
        drives.insert((*it)[1]);
    EXPECT_EQ(drives.size(), 2u) << writers.body;
    for (const std::string& drive : drives) {
        EXPECT_TRUE(writers.has("<select name=\"" + drive + ".CD-R\" size=\"1\">")) << drive;
        EXPECT_TRUE(writers.has("<option selected value=\"1\">1</option>") ||
                    writers.has("<option selected value=\"2\">2</option>"));
    }
    EXPECT_FALSE(writers.has("Server Configuration Error")) << writers.body;
}
