/*
 * Builds a response in pieces and writes it out: the setters prepare finished header lines and the
 * body, writeHeader joins the lines, and send adds the body text and then the open file. The
 * static makers set a status, add the line it needs and finish with an error page made from that
 * status. For files the type comes from a short fixed table or from the configured "mime.types"
 * text, and an unchanged file is reduced to a 304 without body. The count of bytes sent grows in
 * send, so it means something only afterwards.
 */
#include "web/HTTPResponse.h"

#include <sys/stat.h>

#include <ctime>

#include "base/Exception.h"
#include "base/Product.h"
#include "config/Config.h"

namespace {

constexpr const char* kServer = Product::kName;
constexpr const char* kVersion = Product::kVersion;

struct Suffix {
    const char* ending;
    const char* type;
};
// These endings are settled before the configured table is asked, so "mime.types" cannot change
// their types.
constexpr Suffix kFixedTypes[] = {
    {".html", "text/html"},        {".css", "text/css"},
    {".js", "text/javascript"},
    {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
    {".properties", "text/plain"},
};

// The names are spelled out here so that the date stays English in every locale. 784111777 gives
// "Sun, 06 Nov 1994 08:49:37 GMT".
String httpDate(time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
             utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
             utc.tm_sec);
    return String(text);
}

}  // namespace

HTTPResponse::HTTPResponse() = default;

// A code without a case changes the number alone, and the status line and error page keep the
// phrase set before it. A new code therefore needs its case here, as 400 and 403 have.
void HTTPResponse::setStatus(int code) {
    status_ = code;
    switch (code) {
        case 200:
            reason_ = "OK";
            break;
        case 301:
            reason_ = "Moved Permanently";
            break;
        case 304:
            reason_ = "Not Modified";
            break;
        case 400:
            reason_ = "Bad Request";
            break;
        case 401:
            reason_ = "Unauthorized";
            break;
        case 403:
            reason_ = "Forbidden";
            break;
        case 404:
            reason_ = "Not Found";
            break;
        case 501:
            reason_ = "Not Implemented";
            break;
        default:
            break;
    }
}

void HTTPResponse::setLocation(const String& target) {
    // A line end in the target would start a header line of its own.
    String clean;
    for (char c : target.view()) {
        if (c != '\r' && c != '\n') clean.append(c);
    }
    locationLine_ = TMP.append("Location: ").append(clean).append("\r\n");
}

void HTTPResponse::setBody(const String& text, const char* contentType) {
    contentLengthLine_ = TMP.append("Content-Length: ").append(text.length()).append("\r\n");
    contentTypeLine_ = TMP.append("Content-Type: ").append(contentType).append("\r\n");
    body_ = text;
}

void HTTPResponse::setFile(const String& path, int64_t ifModifiedSince) {
    struct stat status;
    // Equal times count as unchanged, because the client sends back the Last-Modified value it was
    // given. When stat fails, the open below reports the file.
    if (ifModifiedSince > 0 && stat(path.cString(), &status) == 0 &&
        ifModifiedSince >= status.st_mtime) {
        setStatus(304);
        contentLengthLine_ = String();
        contentTypeLine_ = String();
        return;
    }
    // The "e" keeps programs started by the server from inheriting the descriptor. Size and time
    // are taken from the opened file, so they describe what is sent even if the path is replaced
    // meanwhile.
    File opened(std::fopen(path.cString(), "re"));
    if (!opened || fstat(fileno(opened.get()), &status) != 0)
        throw Exception(TMP.append("Cannot open ").append(path));
    file_ = std::move(opened);
    contentLengthLine_ =
        TMP.append("Content-Length: ").append((long long)status.st_size).append("\r\n");
    const char* type = nullptr;
    for (const Suffix& suffix : kFixedTypes) {
        if (path.endsWith(suffix.ending)) type = suffix.type;
    }
    // Declared outside the block because type may point into it until the header line is built.
    String looked;
    if (!type) {
        looked = path.indexOf(".") >= 0 ? mimeType(path) : String("text/plain");
        type = looked.cString();
    }
    contentTypeLine_ = TMP.append("Content-Type: ").append(type).append("\r\n");
    lastModifiedLine_ =
        TMP.append("Last-Modified: ").append(httpDate(status.st_mtime)).append("\r\n");
}

// Stored lines carry their own line end, so one that was not set adds nothing. The last "\r\n" is
// the empty line that ends the header.
void HTTPResponse::writeHeader(PrintWriter& out) {
    String header =
        TMP.append("HTTP/1.0 ").append(status_).append(" ").append(reason_).append("\r\n");
    header.append(locationLine_)
        .append(authenticateLine_)
        .append("Server: ")
        .append(kServer)
        .append("/")
        .append(kVersion)
        .append("\r\n")
        .append("Connection: close\r\n")
        .append(contentLengthLine_)
        .append(contentTypeLine_)
        .append(lastModifiedLine_)
        .append("\r\n");
    out.print(header);
}

// Counts body text and file blocks but not the header; that number goes into the access log.
void HTTPResponse::send(PrintWriter& out) {
    writeHeader(out);
    out.print(body_);
    bytesSent_ += body_.length();
    if (file_) {
        char block[kFileBlock];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, file_.get())) > 0) {
            out.write(block, 0, (int)n);
            bytesSent_ += (int64_t)n;
        }
    }
}

// Call it after setStatus: number and phrase are read here, as in "Error 404: Not Found".
void HTTPResponse::setErrorPage() {
    String page = TMP.append("<html>\n<head><title>")
                      .append(reason_)
                      .append("</title></head>\n<body><h1>Error ")
                      .append(status_)
                      .append(": ")
                      .append(reason_)
                      .append("</h1></body>\n</html>\n");
    setBody(page, "text/html");
}

HTTPResponse HTTPResponse::redirect(const String& location) {
    HTTPResponse response;
    response.setStatus(301);
    response.setLocation(location);
    response.setErrorPage();
    return response;
}

HTTPResponse HTTPResponse::unauthorized(const char* realm) {
    HTTPResponse response;
    response.setStatus(401);
    response.authenticateLine_ =
        TMP.append("WWW-Authenticate: Basic realm=\"").append(realm).append("\"\r\n");
    response.setErrorPage();
    return response;
}

HTTPResponse HTTPResponse::notFound() {
    HTTPResponse response;
    response.setStatus(404);
    response.setErrorPage();
    return response;
}

HTTPResponse HTTPResponse::error(int status) {
    HTTPResponse response;
    response.setStatus(status);
    response.setErrorPage();
    return response;
}

HTTPResponse HTTPResponse::notImplemented() {
    HTTPResponse response;
    response.setStatus(501);
    response.setErrorPage();
    return response;
}

String HTTPResponse::mimeType(const String& path) {
    int dot = path.lastIndexOf(".");
    String extension = path.substring(dot + 1);
    std::string_view table = Config::instance().mimeTypes.view();
    std::string_view wanted = extension.view();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    // Each line of the table is a type followed by its extensions, and a hit counts only as a
    // whole word after a blank. In "text/html html htm" the search for "htm" skips position 5,
    // which follows "/", and position 10, where "l" comes next, and accepts 15; the line's first
    // word is the answer. Starting at 1 keeps table[at - 1] inside the text.
    for (size_t at = table.find(wanted, 1); at != std::string_view::npos;
         at = table.find(wanted, at + 1)) {
        size_t end = at + wanted.size();
        if (!isBlank(table[at - 1])) continue;
        if (end < table.size() && !isBlank(table[end]) && table[end] != '\n' && table[end] != '\r')
            continue;
        size_t start = table.rfind('\n', at);
        start = start == std::string_view::npos ? 0 : start + 1;
        size_t stop = table.find_first_of(" \t", start);
        std::string_view type = table.substr(start, stop - start);
        return String(type.data(), (int)type.size());
    }
    return String("application/octet-stream");
}
