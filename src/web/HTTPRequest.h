#pragma once

#include <cstdint>

#include "base/SocketReader.h"
#include "base/String.h"
#include "web/AcceptLanguage.h"

// One HTTP/1.0 request head. A word longer than 1024 characters or a head
// longer than 64 KiB is refused, and a header value keeps at most 1001 words,
// so no request grows memory without bound.
class HTTPRequest {
  public:
    static constexpr int kMaxToken = 1024;
    static constexpr int kMaxValueWords = 1001;
    // Bytes of the request line and the header lines together.
    static constexpr int kMaxHeadBytes = 64 * 1024;
    // The request line and the header must have arrived within this time
    // (nginx's client_header_timeout), so that silent connections do not hold
    // their threads for ever.
    static constexpr int kHeadMillis = 60000;

    // Reads the request line and, for GET, HEAD and POST, the header lines up
    // to the empty line. Any other method stops right after it. Throws
    // "method expected", "URI expected", "protocol expected", "EOL expected",
    // ": expected", the integer reader's exception for a bad number,
    // "request word too long", "request head too large", or "request timeout"
    // when the head is not complete within kHeadMillis.
    explicit HTTPRequest(SocketReader& input);

    // Letters, digits, "-" and "." without "..": a name that can stand in a
    // page, a URL or a path below the web root as it is.
    static bool isPlainHostName(const String& host);

    String method;
    String uri;
    String protocol;
    String host;           // first word of "Host"
    String authorization;  // the "Authorization" value; never logged
    // For a WebSocket upgrade: the values as sent, without blanks.
    String hostAndPort;  // the whole "Host" value
    String origin;
    String upgrade;
    String connection;  // the options, "," between them
    String webSocketKey;
    String webSocketVersion;
    AcceptLanguage languages;
    int32_t contentLength = 0;
    // "If-Modified-Since" in seconds since 1970 (RFC 1123 form only); 0 when absent.
    int64_t ifModifiedSince = 0;
};
