/*
 * Reads the head of a request from a socket, cutting it into words at blanks, line ends, ":" and
 * ",", and fills the request's fields from them. The constructor puts a time limit on its reads
 * and pulls the words from one tokenizer, which counts bytes and refuses an oversized head or
 * word. The method decides whether more is read at all; each header line is then collected as
 * words, joined the way its field needs and stored by header name. Bad input leaves the
 * constructor as an exception, so a finished object holds a head that was read as far as its
 * method asks.
 */
#include "web/HTTPRequest.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Integer.h"
#include "log/Log.h"

namespace {

// The request's words, one byte at a time with one byte of look-ahead.
class HttpTokenizer {
  public:
    enum Kind { endOfInput = 0, endOfLine = 1, word = 3 };

    explicit HttpTokenizer(SocketReader& input) : input_(input) {}

    // Skips blanks and other control bytes, then returns a word, a line end or the end of input.
    // ":" and "," are words of their own, so "a: b,c" gives "a", ":", "b", "," and "c". A word cut
    // off by the end of input is reported as endOfInput, not as a word.
    Kind next() {
        text_.clear();
        int c;
        do {
            c = byte();
        } while (c >= 0 && c <= ' ' && c != '\n' && c != '\r');
        if (c < 0) return endOfInput;
        if (c == '\n') return endOfLine;
        if (c == '\r') {
            // A "\r" alone also ends the line; the byte after it then belongs to the next line and
            // goes back.
            if (peek() != '\n') putBack();
            return endOfLine;
        }
        text_.push_back((char)c);
        if (c == ':' || c == ',') return word;
        for (;;) {
            c = peek();
            if (c < 0) return endOfInput;
            if (c <= ' ' || c == ':' || c == ',') {
                putBack();
                return word;
            }
            // The rest of a cut word must not pass for a word of its own.
            if ((int)text_.size() == HTTPRequest::kMaxToken)
                throw Exception("request word too long");
            text_.push_back((char)c);
        }
    }

    String text() const { return String(text_.data(), (int)text_.size()); }
    const std::string& plain() const { return text_; }
    bool is(const char* wanted) const { return text_ == wanted; }

  private:
    int byte() {
        if (++taken_ > HTTPRequest::kMaxHeadBytes) throw Exception("request head too large");
        int c = input_.read();
        if (c < 0 && input_.timedOut()) throw Exception("request timeout");
        return c;
    }
    // Reads a byte that putBack can return to the input.
    int peek() {
        input_.mark(1);
        return byte();
    }
    void putBack() {
        // The byte will be read and counted again, so its count is taken back as well.
        input_.reset();
        taken_--;
    }

    SocketReader& input_;
    std::string text_;
    int taken_ = 0;  // bytes of the head read so far
};

// December is left out because parseDate starts from month 11, and a name found here replaces
// that.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov"};
const int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// RFC 1123 date from the words of the header value; 0 when a word is missing.
int64_t parseDate(const std::vector<std::string>& words) {
    size_t next = 0;
    auto take = [&]() -> const std::string* {
        return next < words.size() ? &words[next++] : nullptr;
    };
    const std::string* w = take();
    if (w && w->size() == 3) {  // the weekday
        w = take();
        if (w && *w == ",") w = take();
    }
    if (!w) return 0;
    int64_t day = parseInt(w->c_str());
    if (!(w = take())) return 0;
    int month = 11;
    for (int i = 0; i < 11; i++) {
        if (*w == kMonths[i]) month = i;
    }
    int64_t fields[4];  // year, hour, minute, second
    for (int i = 0; i < 4; i++) {
        w = take();
        if (w && i >= 2 && *w == ":") w = take();
        if (!w) return 0;
        fields[i] = parseInt(w->c_str());
    }
    int64_t year = fields[0];
    if (year <= 1969) return 0;
    // Leap days of earlier years are (year - 1969) / 4; the line below adds this year's from March
    // on. "Sun, 06 Nov 1994 08:49:37 GMT" gives 8760 + 6 + 5 + 304 = 9075 days and the result
    // 784111777.
    int64_t days = 365 * (year - 1970) + (year - 1969) / 4 + day - 1 + kDaysBeforeMonth[month];
    if (month >= 2 && year % 4 == 0) days++;
    return ((days * 24 + fields[1]) * 60 + fields[2]) * 60 + fields[3];
}

}  // namespace

bool HTTPRequest::isPlainHostName(const String& host) {
    // documentRoot joins the name to a path, so "/" and ".." must not get through; for an empty
    // name it falls back to the common root.
    if (host.isEmpty() || host.indexOf("..") >= 0 || host.charAt(0) == '.') return false;
    for (int i = 0; i < host.length(); i++) {
        int c = host.charAt(i);
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    }
    return true;
}

HTTPRequest::HTTPRequest(SocketReader& input) {
    ReadTimeLimit limit(input, Clock::scaledMillis(kHeadMillis));
    HttpTokenizer tokens(input);
    if (tokens.next() != HttpTokenizer::word) throw Exception("method expected");
    method = tokens.text();
    if (!method.equalsIgnoreCase("GET") && !method.equalsIgnoreCase("HEAD") &&
        !method.equalsIgnoreCase("POST")) {
        // The byte after the method has gone back to the input, so a protocol that opens with a
        // word of its own, such as "ORVP", finds the rest of its stream unread.
        return;
    }
    if (tokens.next() != HttpTokenizer::word) throw Exception("URI expected");
    uri = tokens.text();
    // A target with colons arrives word by word; a "," ends it.
    for (;;) {
        if (tokens.next() != HttpTokenizer::word) throw Exception("protocol expected");
        if (!tokens.is(":")) break;
        if (tokens.next() != HttpTokenizer::word) throw Exception("protocol expected");
        uri.append(":").append(tokens.text());
    }
    // For "/a,b HTTP/1.0" the protocol becomes "," and the check below throws at "b".
    protocol = tokens.text();
    if (tokens.next() != HttpTokenizer::endOfLine) throw Exception("EOL expected");

    // Plain strings: a thousand value words are no leak for the String watch.
    std::vector<std::string> words;
    for (;;) {
        HttpTokenizer::Kind kind = tokens.next();
        if (kind == HttpTokenizer::endOfLine) break;
        String name = kind == HttpTokenizer::word ? tokens.text() : String();
        // Input that ends inside the header lines also lands here, so a cut-off head throws
        // instead of passing for a complete one.
        if (tokens.next() != HttpTokenizer::word || !tokens.is(":")) throw Exception(": expected");
        words.clear();
        while (tokens.next() == HttpTokenizer::word) {
            // Words past the limit are dropped but still read, to reach the end of the line.
            if ((int)words.size() < kMaxValueWords) words.push_back(tokens.plain());
        }
        std::string value;
        for (size_t i = 0; i < words.size(); i++) {
            if (i > 0) value += ' ';
            value += words[i];
        }
        auto whole = [&words] {
            std::string joined;
            for (const std::string& word : words) joined += word;
            return String(joined.data(), (int)joined.size());
        };
        if (name.equalsIgnoreCase("Host")) {
            // "Host: example.org:8080" arrives as "example.org", ":" and "8080": host gets the
            // name alone, hostAndPort all three joined.
            host = words.empty() ? String() : String(words[0].data(), (int)words[0].size());
            hostAndPort = whole();
        } else if (name.equalsIgnoreCase("Origin")) {
            origin = whole();
        } else if (name.equalsIgnoreCase("Upgrade")) {
            upgrade = whole();
        } else if (name.equalsIgnoreCase("Connection")) {
            connection = whole();
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Key")) {
            webSocketKey = whole();
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Version")) {
            webSocketVersion = whole();
        } else if (name.equalsIgnoreCase("Accept-Language")) {
            for (const std::string& word : words) {
                if (word != ",") languages.add(String(word.data(), (int)word.size()));
            }
        } else if (name.equalsIgnoreCase("If-Modified-Since")) {
            ifModifiedSince = parseDate(words);
        } else if (name.equalsIgnoreCase("Content-Length")) {
            contentLength = parseInt(value.c_str());
        } else if (name.equalsIgnoreCase("Authorization")) {
            authorization = String(value.data(), (int)value.size());
            // The trace below prints value for each header, so the credentials are wiped from it
            // and replaced first.
            explicit_bzero(value.data(), value.size());
            value = "(not shown)";
        }
        serverLog.tracef("HTTPRequest", "- <%s> <%s>", name.cString(), value.c_str());
    }
}
