#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/Files.h"
#include "base/PrintWriter.h"
#include "base/String.h"

// One HTTP/1.0 response: status line, header lines, and a body text followed
// by an open file. Every response closes the connection.
class HTTPResponse {
  public:
    static constexpr int kFileBlock = 4096;

    // Status 200 "OK", no body.
    HTTPResponse();
    HTTPResponse(HTTPResponse&&) noexcept = default;
    HTTPResponse& operator=(HTTPResponse&&) noexcept = default;

    // 200, 301, 304, 401, 404 and 501 bring their reason phrase; any other code
    // keeps the previous one.
    void setStatus(int code);
    void setLocation(const String& target);
    void setBody(const String& text, const char* contentType);
    // The file as body with its length, type and modification time; status 304
    // and no body when it has not changed since ifModifiedSince (0: not asked).
    // Throws "Cannot open " + path.
    void setFile(const String& path, int64_t ifModifiedSince);

    void writeHeader(PrintWriter& out);
    void send(PrintWriter& out);

    // 301 to location, 404, 501; each with the error page as body.
    static HTTPResponse redirect(const String& location);
    static HTTPResponse notFound();
    static HTTPResponse notImplemented();
    // 400 or 403 with the error page.
    static HTTPResponse error(int status);
    // 401 asking for the password of realm ("WWW-Authenticate: Basic").
    static HTTPResponse unauthorized(const char* realm);

    // Type for the path's extension from the configuration's "mime.types"
    // text; "application/octet-stream" when it has none.
    static String mimeType(const String& path);

    int getStatus() const { return status_; }
    const String& getReason() const { return reason_; }
    const String& getBody() const { return body_; }
    int64_t getBytesSent() const { return bytesSent_; }

  private:
    void setErrorPage();

    int status_ = 200;
    String reason_{"OK"};
    String locationLine_;
    String authenticateLine_;
    String contentLengthLine_;
    String contentTypeLine_{"Content-Type: application/octet-stream\r\n"};
    String body_;
    File file_;
    int64_t bytesSent_ = 0;
    String lastModifiedLine_;
};
