/*
 * Checks how the head of an HTTP request is split into method, URI, protocol and headers, and
 * which message a malformed one produces. Each text goes through a temporary file and the
 * connection's reader, so the parser sees the same interface as in the server and a definite end
 * of input. Further tests cover the limits on words, header values and the whole head. The
 * language list is also tested alone, by adding ranges to it directly.
 */
#include "web/HTTPRequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/Exception.h"
#include "support/CapturingSink.h"
#include "support/TempDir.h"

namespace {

class HTTPRequestTest : public ::testing::Test {
  protected:
    // The request parsed from text as the connection's reader delivers it.
    HTTPRequest parse(const std::string& text) {
        dir.write("request", text);
        int descriptor = open((dir / "request").c_str(), O_RDONLY | O_CLOEXEC);
        SocketReader reader(descriptor, 4096);
        // Closes the descriptor when the parser throws, too; many tests here expect exactly that.
        struct Closer {
            int descriptor;
            ~Closer() { close(descriptor); }
        } closer{descriptor};
        return HTTPRequest(reader);
    }
    // The parser's exception message, or "" when it parses.
    std::string failure(const std::string& text) {
        try {
            parse(text);
        } catch (const Exception& e) {
            return e.message.cString();
        }
        return "";
    }

    TempDir dir;
};

}  // namespace

// The method keeps its case, and a lone carriage return or line feed ends a line as well. An empty
// line ends the head, so "not a header" is not looked at. For PUT and orvp only the first word is
// taken and the other fields stay empty.
TEST_F(HTTPRequestTest, RequestLines) {
    struct Case {
        const char* text;
        const char* method;
        const char* uri;
        const char* protocol;
    } cases[] = {
        {"GET /a:b:c HTTP/1.0\r\n\r\n", "GET", "/a:b:c", "HTTP/1.0"},
        {"get http://host:12411/x HTTP/1.1\n\n", "get", "http://host:12411/x", "HTTP/1.1"},
        {"  HEAD\t/ HTTP/1.0\r\n\r\n", "HEAD", "/", "HTTP/1.0"},
        {"POST /x HTTP/1.0\r\rnot a header", "POST", "/x", "HTTP/1.0"},
        {"PUT /x HTTP/1.0\r\n", "PUT", "", ""},
        {"orvp\n", "orvp", "", ""},
        {"GET /\xff\x7f HTTP/1.0\n\n", "GET", "/\xff\x7f", "HTTP/1.0"},
    };
    for (const Case& c : cases) {
        HTTPRequest request = parse(c.text);
        EXPECT_EQ(request.method.cString(), std::string(c.method)) << c.text;
        EXPECT_EQ(request.uri.cString(), std::string(c.uri)) << c.text;
        EXPECT_EQ(request.protocol.cString(), std::string(c.protocol)) << c.text;
    }
}

// A colon at the end of the URI or a comma inside it ends the word early, so the parser stops at a
// later element. A head that ends before its empty line fails like a header without a colon. In
// the date without a comma, the month stands where the day number is read.
TEST_F(HTTPRequestTest, MalformedRequests) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "method expected"},
        {"ORVP", "method expected"},  // the input ended inside the word
        {"\r\nGET / HTTP/1.0\r\n\r\n", "method expected"},
        {"GET\r\n", "URI expected"},
        {"GET /\r\n", "protocol expected"},
        {"GET /a: HTTP/1.0\r\n", "protocol expected"},
        {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},
        {"GET / HTTP/1.0 more\r\n\r\n", "EOL expected"},
        {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nHost: example.org\r\n", ": expected"},  // ends before the empty line
        {"GET / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "invalid integer <12x>"},
        {"GET / HTTP/1.0\r\nIf-Modified-Since: Sun Nov  6 08:49:37 1994\r\n\r\n",
         "invalid integer <Nov>"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST_F(HTTPRequestTest, Headers) {
    HTTPRequest request = parse(
        "GET / HTTP/1.0\r\n"
        "HOST: example.org:8080 ignored\r\n"
        "Content-Length: 42\r\n"
        "X-Empty:\r\n"
        "accept-language: de-de, en;q=0.8, fr;q=0.85\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "\r\n");
    // Header names match in any case, and of the host value the port and the second word are
    // dropped.
    EXPECT_EQ(request.host.cString(), std::string("example.org"));
    EXPECT_EQ(request.contentLength, 42);
    EXPECT_EQ(request.ifModifiedSince, 784111777);
    ASSERT_EQ(request.languages.count(), 3);
    // Sorted by quality in hundredths, not by position: fr with 85 passes en with 80. Two blanks
    // stand for an absent country.
    const char* expected[] = {"deDE100", "fr  85", "en  80"};
    for (int i = 0; i < 3; i++) {
        const AcceptLanguage::Entry& entry = request.languages.entry(i);
        // Language and country are read as exactly two characters each, without relying on a
        // terminating zero.
        std::string text = std::string(entry.language, 2) + std::string(entry.country, 2) +
                           std::to_string(entry.quality);
        EXPECT_EQ(text, expected[i]);
    }

    HTTPRequest bare = parse("GET / HTTP/1.0\n\n");
    EXPECT_EQ(bare.host.cString(), std::string(""));
    EXPECT_EQ(bare.contentLength, 0);
    EXPECT_EQ(bare.ifModifiedSince, 0);
    EXPECT_EQ(bare.languages.count(), 0);
}

// The weekday may be absent. A time before 1970 gives 0, the same value as no header. The two
// dates around the leap day differ by 86400 seconds, and the last two exceed 32 bits, up to the
// largest year an int can hold.
TEST_F(HTTPRequestTest, IfModifiedSinceDates) {
    struct Case {
        const char* value;
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Fri, 01 Mar 2024 00:00:00 GMT", 1709251200},
        {"Wed, 31 Dec 2025 23:59:59 GMT", 1767225599},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
        {"Sun, 06 Nov 1994 08:49", 0},  // a missing word leaves it unset
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
        {"Sat, 01 Jan 2147483647 00:00:00 GMT", 67769367770073600LL},
    };
    for (const Case& c : cases) {
        HTTPRequest request =
            parse(std::string("GET / HTTP/1.0\r\nIf-Modified-Since: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(request.ifModifiedSince, c.seconds) << c.value;
    }
}

TEST_F(HTTPRequestTest, OversizedWordsAreRefusedWhole) {
    std::string longest(HTTPRequest::kMaxToken - 1, 'a');
    // The slash and the kMaxToken - 1 letters make a word of exactly the permitted length.
    EXPECT_EQ(parse("GET /" + longest + " HTTP/1.0\r\n\r\n").uri.length(), HTTPRequest::kMaxToken);
    // One more character: the rest of the word never passes for the next word.
    struct Case {
        std::string request;
        const char* message;
    } cases[] = {
        {"GET /" + longest + "a HTTP/1.0\r\n\r\n", "request word too long"},
        {"GET / HTTP/1.0\r\nHost: " + longest + "xHost: evil\r\n\r\n", "request word too long"},
        {"GET / HTTP/1.0\r\nX-" + longest + "yz: 1\r\n\r\n", "request word too long"},
        {"GET / HTTP/1.0\r\nX-Huge: " + std::string(100000, 'h') + "\r\n\r\n",
         "request word too long"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.request), c.message) << c.request.substr(0, 40);
}

TEST_F(HTTPRequestTest, HeadIsLimitedTo64KiB) {
    std::string lines;
    // Each line adds 19 bytes, so the loop overshoots by fewer than 19. The 200 bytes held back
    // leave room for that, the request line and the Host line.
    while (lines.size() < (size_t)HTTPRequest::kMaxHeadBytes - 200)
        lines += "X-Pad: 0123456789\r\n";
    EXPECT_EQ(parse("GET / HTTP/1.0\r\n" + lines + "Host: srv\r\n\r\n").host.cString(),
              std::string("srv"));
    // Twice the padding is far above the limit, although each single line is short.
    std::string more = lines + lines;
    EXPECT_EQ(failure("GET / HTTP/1.0\r\n" + more + "\r\n"), "request head too large");
}

TEST_F(HTTPRequestTest, HeaderValuesKeepAtMost1001Words) {
    CapturingSink sink;  // the String leak watch stays silent: no String per word
    std::string words;
    for (int i = 0; i < 1500; i++) words += " 1";
    // The integer reader's message shows the value as it was kept.
    std::string message = failure("GET / HTTP/1.0\r\nContent-Length:" + words + "\r\n\r\n");
    ASSERT_EQ(message.rfind("invalid integer <1 1", 0), 0u);
    // The digit occurs in the message only as a kept word, so counting it counts the words.
    EXPECT_EQ(std::count(message.begin(), message.end(), '1'), HTTPRequest::kMaxValueWords);
    EXPECT_TRUE(sink.lines().empty()) << sink.lines()[0];
    // Words beyond the limit are skipped without an error, and the next header is still read from
    // its own line.
    EXPECT_EQ(parse("GET / HTTP/1.0\r\nX-Many:" + words + "\r\nHost: after\r\n\r\n").host.cString(),
              std::string("after"));
}

// Equal qualities keep their order of arrival, as enUS50 and ptBR50 show. A value of q=0 or a
// capital Q leaves the quality at 100. Ranges without a two-letter language are dropped, while
// "en-" counts as plain en.
TEST(AcceptLanguageTest, RangesQualitiesAndOrder) {
    struct Case {
        const char* tokens;   // blank-separated
        const char* entries;  // language, country and quality of each, blank-separated
    } cases[] = {
        {"de-de en;q=0.8 fr;q=0.85", "deDE100 fr85 en80"},
        {"en_us;q=0.5 pt-BR;q=0.5 es", "es100 enUS50 ptBR50"},
        {"it;q=1 nl;q=0 sv;q=0.05 da;q=00.7", "it100 nl100 da70 sv5"},
        {"x 1a de-1x * e- en-", "en100"},
        {"EN-gb;Q=0.3", "enGB100"},
    };
    for (const Case& c : cases) {
        AcceptLanguage languages;
        std::string tokens = c.tokens;
        for (size_t start = 0; start < tokens.size();) {
            size_t end = tokens.find(' ', start);
            if (end == std::string::npos) end = tokens.size();
            languages.add(String(tokens.data() + start, (int)(end - start)));
            start = end + 1;
        }
        std::string seen;
        for (int i = 0; i < languages.count(); i++) {
            const AcceptLanguage::Entry& e = languages.entry(i);
            if (i) seen += " ";
            seen += std::string(e.language, 2);
            if (e.country[0] != ' ') seen += std::string(e.country, 2);
            seen += std::to_string(e.quality);
        }
        EXPECT_EQ(seen, c.entries) << c.tokens;
    }

    AcceptLanguage full;
    // Entries past the maximum are dropped even if they rank higher: the late "zz" has quality
    // 100, yet "aa" with 10 stays first.
    for (int i = 0; i < 25; i++) full.add(i < 20 ? "aa;q=0.1" : "zz");
    EXPECT_EQ(full.count(), AcceptLanguage::kMaxEntries);
    EXPECT_EQ(full.entry(0).language[0], 'a');
}
