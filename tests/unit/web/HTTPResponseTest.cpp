/*
 * Checks the bytes a response puts on the wire: status line, headers, body and error page. Each
 * test builds an HTTPResponse by hand or through a factory, and the fixture's sent() lets it write
 * through a PrintWriter into a scratch file whose content is compared with the expected text. The
 * MIME table is shared configuration, so SetUp() fills it and TearDown() empties it around each
 * test.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "support/TempDir.h"

namespace {

const char* const kHead = "Server: ORVserver/2.7.2\r\nConnection: close\r\n";

class HTTPResponseTest : public ::testing::Test {
  protected:
    // The rows mix tabs, spaces and a CRLF line end, and the lookup has to cope with each: svgz,
    // the last word before the CR, must match without it.
    void SetUp() override {
        Config::instance().mimeTypes =
            "# types\ntext/plain\t\ttxt asc\napplication/x-tar tar\nimage/svg+xml svg "
            "svgz\r\ntext/x-c c\n";
    }
    void TearDown() override { Config::instance().mimeTypes = ""; }

    // What the response sends, as the peer receives it.
    std::string sent(HTTPResponse& response, bool headerOnly = false) {
        // O_TRUNC matters because a test may call this more than once: a shorter reply must not
        // keep the tail of a longer one.
        int descriptor = open((dir / "sent").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        {
            // The inner scope destroys the writer while its descriptor is still open; only then is
            // the descriptor closed and the file read back.
            PrintWriter out(descriptor);
            if (headerOnly) {
                response.writeHeader(out);
            } else {
                response.send(out);
            }
        }
        close(descriptor);
        return dir.read("sent");
    }
    std::string file(const std::string& name, const std::string& content, time_t modified) {
        dir.write(name, content);
        struct utimbuf times = {modified, modified};
        utime((dir / name).c_str(), &times);
        return dir / name;
    }

    TempDir dir;
};

// The length of this page is also the expected Content-Length: for 404 and "Not Found" it comes to
// 96 bytes.
std::string errorPage(int code, const std::string& reason) {
    return "<html>\n<head><title>" + reason + "</title></head>\n<body><h1>Error " +
           std::to_string(code) + ": " + reason + "</h1></body>\n</html>\n";
}

}  // namespace

TEST_F(HTTPResponseTest, BodyAndStatus) {
    HTTPResponse response;
    response.setBody("hello", "text/plain");
    EXPECT_EQ(sent(response), std::string("HTTP/1.0 200 OK\r\n") + kHead +
                                  "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello");
    EXPECT_EQ(response.getBytesSent(), 5);

    response.setStatus(404);
    response.setStatus(500);  // no phrase of its own: the last one stays
    EXPECT_EQ(response.getReason().cString(), std::string("Not Found"));
    EXPECT_EQ(sent(response, true).substr(0, 22), "HTTP/1.0 500 Not Found");

    // Without a body there is no Content-Length, and the type falls back to
    // application/octet-stream.
    HTTPResponse empty;
    EXPECT_EQ(sent(empty), std::string("HTTP/1.0 200 OK\r\n") + kHead +
                               "Content-Type: application/octet-stream\r\n\r\n");
}

TEST_F(HTTPResponseTest, Factories) {
    // The expected text is just the start of the reply; the end is checked against the error page.
    // In the second redirect the CR and LF of the target are dropped, so what follows them stays
    // within the Location value and cannot become a header of its own.
    struct Case {
        HTTPResponse response;
        std::string expected;
    } cases[] = {
        {HTTPResponse::redirect("/config/"),
         "HTTP/1.0 301 Moved Permanently\r\nLocation: /config/\r\n" + std::string(kHead)},
        {HTTPResponse::redirect("/x\r\nSet-Cookie: a=b"),
         "HTTP/1.0 301 Moved Permanently\r\nLocation: /xSet-Cookie: a=b\r\n"},
        {HTTPResponse::notFound(), "HTTP/1.0 404 Not Found\r\n" + std::string(kHead)},
        {HTTPResponse::notImplemented(), "HTTP/1.0 501 Not Implemented\r\n" + std::string(kHead)},
    };
    for (Case& c : cases) {
        std::string text = sent(c.response);
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
        std::string page = errorPage(c.response.getStatus(), c.response.getReason().cString());
        EXPECT_EQ(text.substr(text.size() - page.size()), page);
        EXPECT_NE(text.find("Content-Length: " + std::to_string(page.size()) +
                            "\r\nContent-Type: text/html\r\n\r\n<html>"),
                  std::string::npos);
    }
}

TEST_F(HTTPResponseTest, FileTypesByEndingAndMimeTable) {
    // The endings xml and x-tar occur in the table only inside type names, image/svg+xml and
    // application/x-tar, so they must not match. README and types have no ending at all and are
    // sent as text/plain.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html"},
        {"style.css", "text/css"},
        {"client.jar", "application/x-jar"},
        {"start.jnlp", "application/x-java-jnlp-file"},
        {"de.properties", "text/plain"},
        {"README", "text/plain"},
        {"notes.txt", "text/plain"},
        {"sums.asc", "text/plain"},
        {"backup.tar", "application/x-tar"},
        {"logo.svg", "image/svg+xml"},
        {"logo.svgz", "image/svg+xml"},
        {"main.c", "text/x-c"},
        {"page.xml", "application/octet-stream"},
        {"types", "text/plain"},
        {"archive.x-tar", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        HTTPResponse response;
        response.setFile(String(file(c.name, "body", 784111777).c_str()), 0);
        EXPECT_EQ(sent(response),
                  std::string("HTTP/1.0 200 OK\r\n") + kHead +
                      "Content-Length: 4\r\nContent-Type: " + c.type +
                      "\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody")
            << c.name;
    }
    // The dot belongs to the directory and must not be taken for the start of an ending.
    // mimeType() itself then gives octet-stream, where setFile() above gives text/plain for a
    // README.
    EXPECT_EQ(HTTPResponse::mimeType("/www/dir.d/README").cString(),
              std::string("application/octet-stream"));
    // The first word of a row is the type, so txt in that place is no ending.
    Config::instance().mimeTypes = "txt at the start never counts\n";
    EXPECT_EQ(HTTPResponse::mimeType("a.txt").cString(), std::string("application/octet-stream"));
}

TEST_F(HTTPResponseTest, FilesAreSentWholeUnlessUnchanged) {
    // Three full blocks and a remainder of 100 bytes, so a loss at a block boundary or in a short
    // last block would show.
    std::string content(3 * HTTPResponse::kFileBlock + 100, 'z');
    std::string path = file("big.bin", content, 1000000);
    struct Case {
        // The file dates from 1000000: a client copy one second older gets it again, while an
        // equal or later time gives 304.
        int64_t ifModifiedSince;
        int status;
        bool withFile;
    } cases[] = {{0, 200, true}, {999999, 200, true}, {1000000, 304, false}, {2000000, 304, false}};
    for (const Case& c : cases) {
        HTTPResponse response;
        response.setFile(String(path.c_str()), c.ifModifiedSince);
        std::string text = sent(response);
        EXPECT_EQ(response.getStatus(), c.status);
        if (c.withFile) {
            EXPECT_EQ(text.substr(text.size() - content.size()), content);
            EXPECT_NE(text.find("Content-Length: " + std::to_string(content.size()) + "\r\n"),
                      std::string::npos);
            EXPECT_EQ(response.getBytesSent(), (int64_t)content.size());
        } else {
            EXPECT_EQ(text, std::string("HTTP/1.0 304 Not Modified\r\n") + kHead + "\r\n");
            EXPECT_EQ(response.getBytesSent(), 0);
        }
    }
    // A file from the epoch is still sent to a client that did not ask.
    HTTPResponse epoch;
    // A plain comparison would find 0 not newer than 0 and answer 304; zero has to mean that no
    // date was given.
    epoch.setFile(String(file("old.txt", "old", 0).c_str()), 0);
    EXPECT_EQ(epoch.getStatus(), 200);

    HTTPResponse missing;
    try {
        missing.setFile(String((dir / "none.html").c_str()), 0);
        ADD_FAILURE() << "opened a missing file";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message.cString(), "Cannot open " + (dir / "none.html"));
    }
}
