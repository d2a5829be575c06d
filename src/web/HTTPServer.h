#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/PrintWriter.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

// Serves the first request of a connection: the web methods as one HTTP/1.0
// exchange, ORVP and ORVPS as a session of the client protocol, any other
// method with 501.
class HTTPServer {
  public:
    // CGI programs are looked up here whatever httpDir says: "/cgi-bin/x" is
    // "/var/ORVserver/cgi-bin/x", beside the web tree and never inside it. The
    // environment variable ORV_CGIDIR replaces it, for tests only.
    static constexpr const char* kCGIDirectory = "/var/ORVserver";
    // The companion client whose download pages are checked for its files.
    static constexpr const char* kClientVersion = "2.6.8";
    // Largest form post body read (bytes).
    static constexpr int32_t kMaxFormBytes = 1 << 20;
    // Largest answer of a CGI program passed on (bytes).
    static constexpr int kMaxCGIOutput = 16 << 20;
    // Request heads being read at once, from all clients; a connection beyond
    // them is closed at once.
    static constexpr int kMaxUnfinishedHeads = 2048;
    // The configuration pages ask for the administrator's password in this realm.
    static constexpr const char* kConfigurationRealm = "ORVserver configuration";

    // Runs the client protocol on a connection (plain or TLS) until it ends.
    using ClientHandler = std::function<void(Socket&)>;

    explicit HTTPServer(std::unique_ptr<Socket>& socket) : socket_(socket) {}

    // Set once at start-up, before the first connection is accepted.
    static void setClientHandler(ClientHandler handler);
    static const ClientHandler& clientHandler();

    void run();
    // The answer to a GET or HEAD request, and the page shown after a form post
    // (afterFormPost: accepted; supportFailed: the support form was refused).
    void serve(HTTPRequest& request, PrintWriter& writer, bool afterFormPost, bool supportFailed);
    void logAccess(const HTTPRequest& request, const HTTPResponse& response);

    // The directory that serves a request: the web root, or the host's own tree
    // below it when the Host header is a plain host name with such a directory.
    static String documentRoot(const HTTPRequest& request);

    // A form body as text lines: CR and "&" end a line, "+" is a blank, "%hh" a
    // byte below 0x80 (others, and bad digits, give "_").
    static String decodeFormBody(std::string_view bytes);

    // The "<!-- directory -->" listing of directory, headed by uri up to its
    // last "/"; none when the directory cannot be opened.
    static std::optional<String> directoryListing(const String& directory, const String& uri);

    static String cgiDirectory();

    // Lowers the limit of unfinished heads (tests); the count of those being read.
    static void setMaxUnfinishedHeads(int maximum);
    static int unfinishedHeadCount();

    // The configuration editor's controls for the page templates. Done once by
    // the first request; tests that fill templates without one call it.
    static void installEditorControls();

    // "GET /client" upgrades to the client protocol over WebSocket.
    static bool isClientEndpoint(const String& uri);

  private:
    // The first request of the connection, after the TLS handshake when the
    // connection opens with one; none when too many heads are being read (the
    // connection is then closed).
    std::optional<HTTPRequest> readHead();
    void upgradeToClient(HTTPRequest& request, PrintWriter& writer);
    // Form posts of the editor: over HTTPS, or over plain HTTP when
    // plainConfigPosts allows it.
    bool postsAllowed() const;
    String secureAddress(const HTTPRequest& request) const;
    HTTPResponse plainPostRefusal(const HTTPRequest& request) const;
    void post(HTTPRequest& request, PrintWriter& writer);
    // "/status.json" and "/metrics" from the installed status pages; false
    // for any other uri.
    bool serveStatusData(HTTPRequest& request, PrintWriter& writer);
    void formPost(HTTPRequest& request, PrintWriter& writer);
    void cgiPost(HTTPRequest& request, PrintWriter& writer);
    // The body of a form post: Content-Length bytes, within the head's time
    // limit; throws "request body too large", "request timeout" or
    // "request body incomplete".
    String readBody(const HTTPRequest& request);
    void logAccess(const HTTPRequest& request, int status, int64_t bytesSent);
    void answer(HTTPRequest& request, PrintWriter& writer, HTTPResponse response);

    std::unique_ptr<Socket>& socket_;
    SSLSocket* tls_ = nullptr;  // the connection, once it turned out to be HTTPS
};
