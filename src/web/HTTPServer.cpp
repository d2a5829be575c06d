/*
 * Serves one connection from its first byte to its end. run has the head read, switching to TLS if
 * the connection opens that way, and then sends the request down one path: a page or file, a
 * configuration form, a CGI program, a WebSocket, or the client protocol named by the method.
 * Pages go through serve, which settles the final path, asks for the administrator's password
 * where needed and fills in templates. Connections share the counters of open places, the login
 * throttle and the editor values, which are used for form posts under editorLock. Answers are
 * logged once they have been sent.
 */
#include "web/HTTPServer.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Lock.h"
#include "base/Product.h"
#include "config/AdminPassword.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/LoginThrottle.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "net/PeerCounter.h"
#include "net/SSLSocket.h"
#include "net/WebSocket.h"
#include "process/Process.h"
#include "web/LaunchArguments.h"
#include "web/ReceiptPage.h"
#include "web/StatusPages.h"
#include "web/Template.h"

namespace {
Mutex editorLock;  // serialises the form posts below "/config/"
HTTPServer::ClientHandler installedClientHandler;
// Atomic because setMaxUnfinishedHeads may change it while connection threads read it.
std::atomic<int> maxUnfinishedHeads{HTTPServer::kMaxUnfinishedHeads};

// A place here is held while a head is being read, whereas clientsByPeer counts client connections
// for as long as they are served. Both are created on first use, which the language makes safe
// between threads.
PeerCounter& unfinishedHeads() {
    static PeerCounter counter;
    return counter;
}

PeerCounter& clientsByPeer() {
    static PeerCounter counter;
    return counter;
}

// The uri with "//" and "/./" taken as "/", as the file system takes them.
std::string normalizedUri(const String& uri) {
    std::string text(uri.view());
    for (size_t at; (at = text.find("//")) != std::string::npos;) text.erase(at, 1);
    for (size_t at; (at = text.find("/./")) != std::string::npos;) text.erase(at, 2);
    return text;
}

// The pages that show the configuration's paths and settings.
bool isConfigurationPage(const String& uri) {
    std::string text = normalizedUri(uri);
    return text == "/config.html" || text.rfind("/config/", 0) == 0;
}

// Whether an Authorization value "Basic base64(name:password)" carries the
// administrator's password.
bool basicPasswordMatches(const String& value) {
    if (value.length() < 7 || ::strncasecmp(value.cString(), "Basic ", 6) != 0) return false;
    std::string encoded(value.view().substr(6));
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 1024) return false;
    std::string decoded(encoded.size() / 4 * 3 + 1, '\0');
    int length = EVP_DecodeBlock((unsigned char*)decoded.data(),
                                 (const unsigned char*)encoded.data(), (int)encoded.size());
    bool matches = false;
    if (length > 0) {
        // EVP_DecodeBlock counts padding as data, so each "=" takes one byte off. "YWI6Yw=="
        // decodes to 6 bytes, less 2 is 4: "ab:c", with the password "c".
        for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; i--) length--;
        decoded.resize((size_t)std::max(length, 0));
        size_t colon = decoded.find(':');
        // The first colon ends the name, so the password may contain colons. A zero byte is
        // refused because the password is passed on as a C string, which would end there.
        if (colon != std::string::npos && decoded.find('\0') == std::string::npos)
            matches = AdminPassword(Config::instance()).matches(decoded.c_str() + colon + 1);
    }
    // Both buffers held the password in readable or base64 form, so they are overwritten before
    // their memory is released.
    explicit_bzero(decoded.data(), decoded.size());
    explicit_bzero(encoded.data(), encoded.size());
    return matches;
}

// "Basic" with base64 of "name:password", the password the administrator's
// (the name is not looked at). Guesses are slowed as those of the editor's form.
bool isAdministrator(const HTTPRequest& request, const String& peer) {
    const String& value = request.authorization;
    if (value.length() < 6 || ::strncasecmp(value.cString(), "Basic ", 6) != 0) return false;
    LoginThrottle::Tries tries;
    LoginThrottle::shared().wait(peer, tries);
    bool matches = basicPasswordMatches(value);
    if (!matches) LoginThrottle::shared().failed(peer, tries, String("administrator password"));
    return matches;
}

std::atomic<int32_t> statusPageNumber{0};
std::once_flag editorControlsInstalled;

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isPageTemplate(const String& path) {
    return path.endsWith(".html") || path.endsWith(".htm") || path.endsWith(".jnlp");
}

// The leading decimal digits of text; 0 without any.
int leadingNumber(const char* text) {
    int value = 0;
    for (; *text >= '0' && *text <= '9' && value < 100000000; text++)
        value = value * 10 + (*text - '0');
    return value;
}

// Pages of the companion client that can only be offered when its files are there.
void applyClientPageRules(HTTPRequest& request) {
    String webRoot(Config::getActiveValue(keys::httpDir));
    String& uri = request.uri;
    if (uri.equals("/Calyxen/4netscape.html")) {
        if (!pathExists(joinPath(webRoot, "Calyxen/4netscape/swing.jar")))
            uri = "/Calyxen/4netscape/swing.html";
        return;
    }
    if (uri.endsWith("/4MJR.html") || uri.endsWith("/4pluginIE.html") ||
        uri.endsWith("/4pluginRSA.html")) {
        String version(HTTPServer::kClientVersion);
        int length = version.length();
        // One lower-case letter at the end of the version is dropped: a version "2.1b" looks for
        // the marker file "version-2.1". Without both the marker and the jar file the information
        // page is shown.
        if (length > 0 && std::islower((unsigned char)version.charAt(length - 1)))
            version = version.substring(0, length - 1);
        String marker = TMP.append("Calyxen/4pluginRSA/version-").append(version);
        if (!pathExists(joinPath(webRoot, "Calyxen/4pluginRSA/Calyxen.jar")) ||
            !pathExists(joinPath(webRoot, marker.cString())))
            uri = "/Calyxen/4pluginRSA/info.html";
    }
}

void replaceStatusMarkers(StringBuffer& page, StatusPages& status) {
    struct Table {
        const char* marker;
        String (StatusPages::*build)();
    } const tables[] = {
        {"<!-- connects -->", &StatusPages::connectsTable},
        {"<!-- sessions -->", &StatusPages::sessionsTable},
        {"<!-- statistics -->", &StatusPages::statisticsTable},
        {"<!-- store -->", &StatusPages::storeTable},
        {"<!-- writers -->", &StatusPages::writersTable},
    };
    // A table is built only if the page has its marker, so a page pays only for what it shows.
    for (const Table& table : tables)
        if (Template::contains(page, table.marker))
            Template::replaceAll(page, table.marker, (status.*table.build)());
}

// A connection that opens with a TLS handshake record is HTTPS. Waits for the
// first byte within the head's time limit.
bool opensWithTLS(int descriptor) {
    constexpr unsigned char kHandshakeRecord = 0x16;
    struct pollfd wait = {descriptor, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, Clock::scaledMillis(HTTPRequest::kHeadMillis));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw Exception("request timeout");
    unsigned char first = 0;
    ssize_t n;
    do {
        // MSG_PEEK leaves the byte in the socket, where the TLS handshake or the plain head reader
        // needs it as its first. A closed connection gives 0 bytes and counts as plain; the head
        // reader then reports the end.
        n = ::recv(descriptor, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    return n == 1 && first == kHandshakeRecord;
}

// The TLS certificate of ORVPS: ssl.pem when there is one, else the generated one.
String certificatePath() {
    String certificate = joinPath(Config::instance().configDir, "ssl.pem");
    return pathExists(certificate) ? certificate : String();
}

// Compares whole items without regard to case. HTTPRequest has already removed the blanks, so
// "keep-alive, Upgrade" arrives as "keep-alive,Upgrade" and matches "upgrade".
bool hasOption(const String& list, const char* wanted) {
    std::string text(list.view());
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (::strcasecmp(text.substr(start, end - start).c_str(), wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The page that opened the WebSocket must come from this server: its Origin,
// without the scheme, is the Host the request was sent to.
bool originIsHost(const HTTPRequest& request) {
    int scheme = request.origin.indexOf("://");
    if (scheme < 0 || request.hostAndPort.isEmpty()) return false;
    return request.origin.substring(scheme + 3).equalsIgnoreCase(request.hostAndPort.cString());
}

// The client protocol on a plain or SSL socket.
void serveClient(Socket& socket) {
    const String& peer = socket.getPeerName();
    int32_t limit = Config::getActiveInt(keys::maxClientsPerPeer);
    PeerCounter::Place place = clientsByPeer().take(peer, limit);
    if (!place.taken()) {
        serverLog.log(2, TMP.append("client connection from ")
                             .append(peer)
                             .append(" refused: ")
                             .append(limit)
                             .append(" are open"));
        socket.write(TMP.append("ERR ").append(limit).append(
            " connections from your address are already open\n"));
        return;
    }
    HTTPServer::clientHandler()(socket);
}

// ORVPS: the announcement goes in the clear, then the handshake.
void serveClientOverSSL(Socket& socket) {
    if (!Config::getActiveBoolean(keys::SSL)) {
        socket.write(String("SSL: not available\n"));
        serveClient(socket);
        return;
    }
    serverLog.log(3, "Switching to SSL...");
    String certificate = certificatePath();
    bool own = !certificate.isEmpty();
    socket.write(String(own ? "SSL: JRE\n" : "SSL: internal\n"));
    SSLSocket ssl(socket, certificate);
    serverLog.log(3, own ? "JRE SSL_accept OK" : "SSL_accept OK");
    serveClient(ssl);
}
}  // namespace

String HTTPServer::documentRoot(const HTTPRequest& request) {
    String root(Config::getActiveValue(keys::httpDir));
    // The Host value comes from the client and becomes part of a path, so only a plain name is
    // tried. A name without a directory of its own gets the common root.
    if (HTTPRequest::isPlainHostName(request.host)) {
        String hostRoot = joinPath(root, request.host.cString());
        if (isDirectory(hostRoot)) return hostRoot;
    }
    return root;
}

// Stored without a lock, so it has to be set before connection threads start reading it.
void HTTPServer::setClientHandler(ClientHandler handler) {
    installedClientHandler = std::move(handler);
}

// Returns a reference that stays valid; until a handler is installed it is one that answers with
// an error line, so callers need no check for an empty function.
const HTTPServer::ClientHandler& HTTPServer::clientHandler() {
    static const ClientHandler refuse = [](Socket& socket) {
        socket.write(String("ERR client protocol not available\n"));
    };
    return installedClientHandler ? installedClientHandler : refuse;
}

String HTTPServer::cgiDirectory() {
    // An empty variable counts as not set.
    const char* replaced = std::getenv("ORV_CGIDIR");
    return String(replaced && *replaced ? replaced : kCGIDirectory);
}

// Gives the page templates their access to the configuration editor. run calls it through
// call_once, so it is in place before the first page is filled.
void HTTPServer::installEditorControls() {
    ConfigurationControls controls;
    controls.firstErrorHelp = [] { return ConfigEditor::firstErrorHelp(); };
    controls.driveTable = [] { return ConfigEditor::driveTable(); };
    controls.itemControl = [](const String& marker) { return ConfigEditor::itemControl(marker); };
    Template::setConfigurationControls(std::move(controls));
}

// Exceptions from reading the head, from POST handling and from the client protocol leave this
// method, while those from serving a page become a 404. The order of the tests matters: the check
// of the uri comes before all code that joins it to a path, and POST is sorted out before the
// client endpoint and the pages.
void HTTPServer::run() {
    std::call_once(editorControlsInstalled, installEditorControls);
    serverLog.log(6, TMP.append("HTTPServer::run() start ").append(socket_->getDescriptor()));
    std::optional<HTTPRequest> head = readHead();
    if (!head) return;
    HTTPRequest& request = *head;
    // Made after readHead, because only then is it known whether answers must go through TLS.
    PrintWriter writer =
        tls_ ? PrintWriter(static_cast<ByteSink&>(*tls_)) : PrintWriter(socket_->getDescriptor());
    const String& method = request.method;
    if (method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
        method.equalsIgnoreCase("POST")) {
        serverLog.log(6, TMP.append(socket_->getPeerName())
                             .append(" <")
                             .append(method)
                             .append("> <")
                             .append(request.uri)
                             .append("> <")
                             .append(request.protocol)
                             .append(">"));
        if (request.uri.indexOf("..") >= 0 || !request.uri.startsWith("/")) {
            answer(request, writer, HTTPResponse::notFound());
        } else if (!method.equalsIgnoreCase("POST") &&
                   normalizedUri(request.uri).rfind("/cgi-bin/", 0) == 0) {
            // CGI programs run on POST; their text is never sent.
            answer(request, writer, HTTPResponse::notFound());
        } else if (method.equalsIgnoreCase("POST")) {
            post(request, writer);
        } else if (method.equalsIgnoreCase("GET") && isClientEndpoint(request.uri)) {
            upgradeToClient(request, writer);
        } else {
            try {
                if (request.uri.endsWith(".html")) applyClientPageRules(request);
                serve(request, writer, false, false);
                serverLog.log(6, "HTTPServer::run() OK");
            } catch (const Exception& e) {
                serverLog.log(5, TMP.append("HTTPServer::run(): ").append(e.message));
                answer(request, writer, HTTPResponse::notFound());
            }
        }
    } else if (method.equalsIgnoreCase("ORVP")) {
        serveClient(*socket_);
    } else if (method.equalsIgnoreCase("ORVPS") && !tls_) {
        serveClientOverSSL(*socket_);
    } else {
        answer(request, writer, HTTPResponse::notImplemented());
    }
    serverLog.log(6, "HTTPServer::run() end");
    writer.close();
}

// Returns nothing when too many heads are unfinished; the connection is then already closed and
// run has nothing to answer. The place is a local object, so it is given back as soon as the head
// is complete or has failed and does not limit requests being answered.
std::optional<HTTPRequest> HTTPServer::readHead() {
    const String& peer = socket_->getPeerName();
    PeerCounter::Place place = unfinishedHeads().take(peer, 0, maxUnfinishedHeads.load());
    if (!place.taken()) {
        serverLog.log(2, TMP.append("connection from ")
                             .append(peer)
                             .append(" closed: ")
                             .append(maxUnfinishedHeads.load())
                             .append(" requests are unfinished"));
        // Closed at once: the drain of a graceful close would hold the thread.
        ::close(socket_->releaseDescriptor());
        return std::nullopt;
    }
    if (opensWithTLS(socket_->getDescriptor())) {
        if (!Config::getActiveBoolean(keys::SSL)) throw Exception("TLS refused: SSL is off");
        auto tls = std::make_unique<SSLSocket>(*socket_, certificatePath());
        // tls_ points to the object that socket_ owns from the next line on, so it is valid only
        // as long as socket_ is not replaced again. run and postsAllowed use it to tell whether
        // the connection is encrypted.
        tls_ = tls.get();
        socket_ = std::move(tls);
    }
    return HTTPRequest(*socket_->getReader());
}

// A query may follow, but "/clients" or "/client/x" is an ordinary page.
bool HTTPServer::isClientEndpoint(const String& uri) {
    std::string text = normalizedUri(uri);
    return text == "/client" || text.rfind("/client?", 0) == 0;
}

// A handshake that is incomplete or has the wrong version gets 400, one from another site's page
// gets 403. Only after both checks does the 101 go out, and from then on the connection carries
// frames instead of HTTP.
void HTTPServer::upgradeToClient(HTTPRequest& request, PrintWriter& writer) {
    if (!request.upgrade.equalsIgnoreCase("websocket") ||
        !hasOption(request.connection, "upgrade") || !request.webSocketVersion.equals("13") ||
        !WebSocketFrames::isValidKey(request.webSocketKey)) {
        answer(request, writer, HTTPResponse::error(400));
        return;
    }
    if (!originIsHost(request)) {
        serverLog.log(2,
                      TMP.append("WebSocket from ")
                          .append(socket_->getPeerName())
                          .append(" refused: origin ")
                          .append(request.origin.length() > 200 ? request.origin.substring(0, 200)
                                                                : request.origin)
                          .append(" is not this server"));
        answer(request, writer, HTTPResponse::error(403));
        return;
    }
    writer.print(TMP.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: ")
                     .append(WebSocketFrames::acceptKey(request.webSocketKey))
                     .append("\r\n\r\n"));
    // Logged now rather than at the end, because serveClient returns only when the client session
    // is over.
    logAccess(request, 101, 0);
    // What came with the head through TLS is the start of the frames.
    std::vector<unsigned char> early(Socket::kReaderSize + 2048);
    // The reader may hold bytes beyond the empty line. They are handed to the WebSocket, because
    // reading the socket again would not bring them back.
    int count = socket_->getReader()->takeBuffered(early.data(), (int)early.size());
    WebSocket connection(*socket_, early.data(), count);
    serveClient(connection);
}

void HTTPServer::setMaxUnfinishedHeads(int maximum) {
    maxUnfinishedHeads = maximum;
}

int HTTPServer::unfinishedHeadCount() {
    return unfinishedHeads().total();
}

// The test for HTTPS comes first, so a refused form is answered without its body being read. The
// uri is compared as sent: "//config/x" matches neither prefix and gets 501.
void HTTPServer::post(HTTPRequest& request, PrintWriter& writer) {
    if (request.uri.startsWith("/config/") && !postsAllowed())
        answer(request, writer, plainPostRefusal(request));
    else if (request.uri.startsWith("/config/"))
        formPost(request, writer);
    else if (request.uri.startsWith("/cgi-bin/"))
        cgiPost(request, writer);
    else
        answer(request, writer, HTTPResponse::notImplemented());
}

// Returns the bytes undecoded. Without a Content-Length, or with 0 or less, the loop does not run
// and the body is empty.
String HTTPServer::readBody(const HTTPRequest& request) {
    // A form is a few kilobytes; a larger body is refused before it is read.
    if (request.contentLength > kMaxFormBytes) throw Exception("request body too large");
    std::string bytes;
    SocketReader& reader = *socket_->getReader();
    ReadTimeLimit limit(reader, Clock::scaledMillis(HTTPRequest::kHeadMillis));
    for (int32_t i = 0; i < request.contentLength; i++) {
        int c = reader.read();
        // A cut-off form is not applied in part.
        if (c < 0)
            throw Exception(reader.timedOut() ? "request timeout" : "request body incomplete");
        bytes.push_back((char)c);
    }
    return String(bytes.data(), (int)bytes.size());
}

// Turns a form into lines, one for each field: "a=1%2B2&b=x+y" becomes "a=1+2" and "b=x y". A
// "\r\n" pair gives a single line end. An escape with bad digits or a value of 0x80 and above
// becomes "_", so "%C3%BC" gives "__". A "%" with fewer than two characters after it stays as it
// is.
String HTTPServer::decodeFormBody(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        if (c == '\r') {
            text.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') i++;
        } else if (c == '&') {
            text.push_back('\n');
        } else if (c == '+') {
            text.push_back(' ');
        } else if (c == '%' && i + 2 < bytes.size()) {
            int high = hexDigit((unsigned char)bytes[i + 1]);
            int low = hexDigit((unsigned char)bytes[i + 2]);
            int value = high < 0 || low < 0 ? -1 : high * 16 + low;
            text.push_back(value < 0 || value >= 0x80 ? '_' : (char)value);
            i += 2;
        } else {
            text.push_back(c);
        }
    }
    return String(text.data(), (int)text.size());
}

// Applies a form and then shows the page again, with the result in it. The editor values are
// shared by all connections, so the form is applied, the page built and the values reset under one
// hold of editorLock; letting go in between would show one administrator the entries of another. A
// form that is refused still gets its page, and 501 is sent only if the body or the page fails.
void HTTPServer::formPost(HTTPRequest& request, PrintWriter& writer) {
    serverLog.log(2, TMP.append("POST").append(request.uri));
    bool support = request.uri.indexOf("/support.html") >= 0;
    bool accepted = false;
    bool served = false;
    // The body is read before the lock is taken, so that a slow client holds
    // up no other administrator.
    String body;
    try {
        body = decodeFormBody(readBody(request).view());
    } catch (const Exception& e) {
        serverLog.log(5, TMP.append("HTTPServer::run():").append(e.message));
        answer(request, writer, HTTPResponse::notImplemented());
        return;
    }
    // Password guessing waits here, holding up no other administrator.
    const String& peer = socket_->getPeerName();
    LoginThrottle::Tries tries;
    LoginThrottle::shared().wait(peer, tries);
    Guard guard(editorLock);
    Config& config = Config::instance();
    try {
        ConfigEditor::applyForm(body, peer);
        if (support) {
            if (config.getErrorLevel() <= 99) config.clearErrorTextAndHint();
        } else {
            // The reload copies the file values onto the editor values.
            ConfigItem* password = config.findConfigItem(keys::password);
            // Kept aside because the reload overwrites the editor values, and put back so that the
            // page built afterwards still has it.
            String typed = password ? password->editorValue().toString() : String();
            config.requestReload();
            if (password) password->setEditorValueFromText(typed.cString());
        }
        if (ConfigItem* password = config.findConfigItem(keys::password))
            password->errorText = ConfigEditor::kAccepted;
        accepted = true;
    } catch (const Exception& e) {
        serverLog.log(5, TMP.append("HTTPServer::run():").append(e.message));
    }
    try {
        if (accepted) {
            // The accepted form lets serve skip its demand for the Basic password. A refused one
            // is served like an ordinary request and meets that demand, except for the support
            // form: its page is not a configuration page, and the last argument has its markers
            // filled in nevertheless.
            serve(request, writer, true, false);
        } else if (support) {
            request.uri = "/support.html";
            serve(request, writer, false, true);
        } else {
            serve(request, writer, false, false);
        }
        served = true;
    } catch (const Exception& e) {
        serverLog.log(5, TMP.append("HTTPServer::run():").append(e.message));
    }
    // Done on success and failure alike while the lock is held, so that nothing typed here reaches
    // the next form.
    ConfigEditor::resetEditorValues();
    if (!served) answer(request, writer, HTTPResponse::notImplemented());
}

bool HTTPServer::postsAllowed() const {
    return tls_ || Config::getActiveBoolean(keys::plainConfigPosts);
}

// The address is written into a page, so a Host value that is not a plain name is replaced by the
// local name. The uri is kept, so the link leads to the same page over HTTPS.
String HTTPServer::secureAddress(const HTTPRequest& request) const {
    String host =
        HTTPRequest::isPlainHostName(request.host) ? request.host : socket_->getLocalName();
    return TMP.append("https://")
        .append(host)
        .append(':')
        .append(Config::getActiveInt(keys::portNo))
        .append(request.uri);
}

// The password a form carries must not cross the network in the clear.
HTTPResponse HTTPServer::plainPostRefusal(const HTTPRequest& request) const {
    // The log line is the only record of the attempt besides the access log; the form's content is
    // not read.
    serverLog.log(2, TMP.append("POST ").append(request.uri).append(" refused: not over HTTPS"));
    String address = secureAddress(request);
    HTTPResponse response;
    response.setStatus(403);
    response.setBody(TMP.append("<html>\n<head><title>Forbidden</title></head>\n<body><h1>Error "
                                "403: Forbidden</h1>\n<p>Changes are taken over HTTPS only: "
                                "<a href=\"")
                         .append(address)
                         .append("\">")
                         .append(address)
                         .append("</a></p></body>\n</html>\n"),
                     "text/html");
    return response;
}

// Runs a program with the request body as its input and sends back what it prints. One loop moves
// data both ways, because a program that fills its output while the server is still writing input
// would otherwise block both. The output is collected completely before a byte goes out, so a
// timeout or an oversized answer can still become a 501.
void HTTPServer::cgiPost(HTTPRequest& request, PrintWriter& writer) {
    serverLog.log(2, TMP.append("POST2 ").append(request.uri));
    String program = joinPath(cgiDirectory(), request.uri.cString());
    if (!pathExists(program)) {
        answer(request, writer, HTTPResponse::notImplemented());
        serverLog.log(2, "POST2 end");
        return;
    }
    Process process(program);
    process.logCommand();
    process.start(nullptr, false);

    // The program supplies its own header lines and the empty line after them; only the status
    // line is added. It counts towards kMaxCGIOutput and the logged size.
    std::string reply("HTTP/1.0 200 OK\n");
    SocketReader& reader = *socket_->getReader();
    // The body and the program's answer must come within the time of a
    // head, and the answer within kMaxCGIOutput: neither a silent client nor
    // an endless program holds the connection for ever.
    int millis = Clock::scaledMillis(HTTPRequest::kHeadMillis);
    ReadTimeLimit limit(reader, millis);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    const char* failure = nullptr;
    int32_t passed = 0;
    bool feeding = request.contentLength > 0;
    // A program that reads its input to the end must see the end even without a body.
    if (!feeding) process.closeInput();
    char buffer[4096];
    for (;;) {
        // poll ignores an entry with descriptor -1, so once the input is finished only the output
        // is waited for.
        struct pollfd waits[2] = {{process.outputDescriptor(), POLLIN, 0},
                                  {feeding ? process.inputDescriptor() : -1, POLLOUT, 0}};
        // Rounded up, so that a last fraction of a millisecond does not become 0 and end the wait
        // early. The clamp is needed because a negative time would make poll wait without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
                        .count();
        int ready = ::poll(waits, 2, (int)std::clamp<long long>(left, 0, INT_MAX));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            failure = feeding ? "request body timeout" : "program timeout";
            break;
        }
        if (waits[0].revents) {
            // A hang-up is reported in revents too; the read then returns 0 and ends the loop. The
            // program's end of output thus finishes the request even if part of the body was not
            // passed on.
            ssize_t n = process.readOutput(buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            if (reply.size() + (size_t)n > (size_t)kMaxCGIOutput) {
                failure = "program output too large";
                break;
            }
            reply.append(buffer, (size_t)n);
            serverLog.tracef("POST2", "%d bytes from the program", (int)n);
        }
        if (feeding && waits[1].revents) {
            // One byte a round, so the output is looked at again after each and cannot stay full
            // for long.
            int c = reader.read();
            unsigned char byte = (unsigned char)c;
            if (c < 0 && reader.timedOut()) {
                failure = "request body timeout";
                break;
            }
            // A client that stops early or a program that no longer reads ends only the input. The
            // program sees the end of it, and its answer is still collected and sent.
            if (c < 0 || process.writeInput(&byte, 1) != 1) {
                serverLog.tracef("POST2", "input ended after %d bytes", (int)passed);
                feeding = false;
                process.closeInput();
                continue;
            }
            passed++;
            if (passed >= request.contentLength) {
                serverLog.tracef("POST2", "%d bytes to the program", (int)passed);
                feeding = false;
                process.closeInput();
            }
        }
    }
    if (failure) {
        // The program is killed with its Process; nothing of its answer goes out.
        serverLog.log(2, TMP.append("POST2 ").append(failure));
        answer(request, writer, HTTPResponse::notImplemented());
    } else {
        writer.write(reply.data(), 0, (int)reply.size());
        logAccess(request, 200, (int64_t)reply.size());
    }
    serverLog.log(2, "POST2 end");
}

// Returns nothing if the directory cannot be opened, and serve then leaves the marker in the page
// as it is.
std::optional<String> HTTPServer::directoryListing(const String& directory, const String& uri) {
    DIR* dir = ::opendir(directory.cString());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name(entry->d_name);
        // "toc.html" is left out as the page that shows the list. ".." stays as the link upwards;
        // browsers resolve it before they ask, so run does not see it in the uri.
        if (name == "." || name == "toc.html") continue;
        // The limit applies before sorting, so of a larger directory the first 400 names in the
        // file system's order are shown.
        if (names.size() >= 400) break;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });

    // Everything up to the last "/" is kept: "/docs/toc.html" gives "/docs/".
    String text = TMP.append("<h1>Directory ")
                      .append(uri.substring(0, uri.lastIndexOf("/") + 1))
                      .append("</h1>\n");
    text.append(
        "<table>\n<tr><th><i18n>Name</i18n></th><th><i18n>Size</i18n></th><th><i18n>Date</i18n></"
        "th></tr>\n");
    for (const std::string& name : names) {
        String full = joinPath(directory, name.c_str());
        struct stat st;
        // An entry that cannot be examined, such as a link to nowhere, is still listed, with size
        // 0 and no date.
        bool known = ::stat(full.cString(), &st) == 0;
        String shown(name.c_str());
        if (known && S_ISDIR(st.st_mode)) shown.append('/');
        text.append("<tr><td><a href=\"")
            .append(shown)
            .append("\">")
            .append(shown)
            .append("</a></td><td align=\"right\">")
            .append(known ? (long long)st.st_size : 0LL)
            .append("</td><td align=\"right\">")
            .append(known ? dateTimeText(st.st_mtime) : String())
            .append("</td></tr>\n");
    }
    text.append("</table>\n");
    return text;
}

// Answers the two addresses meant for programs and returns true if it did. The query is cut off
// for the comparison only. An empty text means there is nothing to offer, and the request goes on
// to be looked up as a file.
bool HTTPServer::serveStatusData(HTTPRequest& request, PrintWriter& writer) {
    std::string_view uri = request.uri.view();
    uri = uri.substr(0, uri.find('?'));
    String body;
    const char* type = nullptr;
    if (uri == "/status.json") {
        body = StatusPages::current()->statusJson();
        type = "application/json; charset=utf-8";
    } else if (uri == "/metrics") {
        body = StatusPages::current()->metricsText();
        type = "text/plain; version=0.0.4; charset=utf-8";
    }
    if (!type || body.isEmpty()) return false;
    HTTPResponse response;
    response.setBody(body, type);
    if (request.method.equalsIgnoreCase("HEAD")) {
        response.writeHeader(writer);
        logAccess(request, response);
    } else {
        answer(request, writer, std::move(response));
    }
    return true;
}

// Works in stages that build on each other: special addresses first, then the final path, then the
// password, and last the content. request.uri is rewritten on the way, and later stages, the page
// context and the access log all use the rewritten value. Exceptions are left to the caller, which
// answers 404 for a page and 501 after a form.
void HTTPServer::serve(HTTPRequest& request, PrintWriter& writer, bool afterFormPost,
                       bool supportFailed) {
    int refreshInterval = 0;
    if (request.uri.startsWith("/status.html?interval=")) {
        refreshInterval = leadingNumber(request.uri.cString() + request.uri.indexOf("=") + 1);
        // The query is removed because the uri is used as a file name below:
        // "/status.html?interval=5" leaves the interval 5 and the page "/status.html".
        request.uri = "/status.html";
    }
    if (serveStatusData(request, writer)) return;
    const String& peer = socket_->getPeerName();
    LaunchArguments::shared().captureLaunchArguments(peer, request.uri);

    if (request.uri.startsWith("/receipt/")) {
        bool administrator = isAdministrator(request, peer);
        // Without a receipt for this address the request continues as one for an ordinary file.
        if (std::optional<HTTPResponse> receipt = receiptPage(request, administrator)) {
            answer(request, writer, std::move(*receipt));
            return;
        }
    }

    String root = documentRoot(request);
    String path = joinPath(root, request.uri.cString());
    if (isDirectory(path)) {
        // Without the final "/" a browser would resolve the page's relative links against the
        // directory above.
        if (!request.uri.endsWith("/")) {
            answer(request, writer, HTTPResponse::redirect(TMP.append(request.uri).append("/")));
            return;
        }
        const char* index = "index.html";
        // "toc.html" is taken only when it exists and "index.html" does not, so with neither the
        // name is "index.html" and the replacement below can apply.
        if (!pathExists(joinPath(path, "index.html")) && pathExists(joinPath(path, "toc.html")))
            index = "toc.html";
        request.uri.append(index);
        path = joinPath(root, request.uri.cString());
    }
    if (!pathExists(path)) {
        // A site without a start page shows the status page instead. Other missing files run on to
        // the code that opens them.
        if (request.uri.equals("/index.html")) {
            request.uri = "/status.html";
            path = joinPath(root, request.uri.cString());
        } else if (request.uri.startsWith("/Calyxen/doc/")) {
            answer(request, writer,
                   HTTPResponse::redirect(
                       TMP.append(Product::kDocumentationSite).append(request.uri)));
            return;
        }
    }

    // Must stay behind all changes of request.uri and before any content is made: a request for
    // the directory "/config/" is tested as "/config/index.html". After an accepted form the check
    // is skipped, since the browser need not have sent an Authorization header with it.
    if (!afterFormPost && isConfigurationPage(request.uri) &&
        !isAdministrator(request, socket_->getPeerName())) {
        answer(request, writer, HTTPResponse::unauthorized(kConfigurationRealm));
        return;
    }

    HTTPResponse response;
    // Other files are sent as they are and may be answered with 304. Templates are filled in anew
    // for each request, so the age of their file says nothing about their content.
    if (!isPageTemplate(path)) {
        response.setFile(path, request.ifModifiedSince);
        if (request.ifModifiedSince != 0)
            serverLog.trace("HTTPRequest2",
                            TMP.append("ifModifiedSince = ")
                                .append(dateTimeText((time_t)request.ifModifiedSince)));
    } else {
        PageContext context;
        context.languages = request.languages;
        context.uri = request.uri;
        context.host = request.host;
        context.localAddress = socket_->getLocalName();
        context.peer = peer;
        context.documentRoot = root;
        context.path = path;
        context.refreshInterval = refreshInterval;
        StringBuffer page = Template::readPage(context);

        if (request.uri.equals("/about.html")) {
            String about = StatusPages::current()->aboutPage();
            // An empty text keeps the page from the template file.
            if (!about.isEmpty()) {
                page.clear();
                page.append(about.cString(), about.length());
            }
        } else if (request.uri.equals("/status.html")) {
            Config& config = Config::instance();
            if (config.getErrorLevel() > 99) config.requestReload();
            // The counter is atomic, so two status pages built at once get different numbers.
            Template::replaceAll(page, "@STATUSNO@", String::valueOf(++statusPageNumber));
            replaceStatusMarkers(page, *StatusPages::current());
        }
        if (request.uri.equals("/config.html") && Template::contains(page, "<!-- config -->"))
            Template::replaceAll(page, "<!-- config -->", Config::instance().configurationView());
        // A refused support form needs this too, although its uri is outside "/config/".
        if (request.uri.startsWith("/config/") || supportFailed)
            Template::applyConfigurationMarkers(page, context, afterFormPost);
        // Announces before the form is filled in what post would refuse afterwards, with a link to
        // the same page over HTTPS.
        if (isConfigurationPage(request.uri) && !postsAllowed() &&
            Template::contains(page, "<body>")) {
            String address = secureAddress(request);
            Template::replaceAll(page, "<body>",
                                 TMP.append("<body>\n<p class=\"notice\">")
                                     .append("<i18n>Changes are taken over HTTPS only</i18n>")
                                     .append(": <a href=\"")
                                     .append(address)
                                     .append("\">")
                                     .append(address)
                                     .append("</a></p>"));
        }
        if (Template::contains(page, "<!-- directory -->")) {
            std::optional<String> listing = directoryListing(directoryOf(path), request.uri);
            if (listing) Template::replaceAll(page, "<!-- directory -->", *listing);
        }
        // Comes last so that text inserted above, such as the i18n parts of the notice and the
        // directory list, passes through it as well.
        Template::applyCommonSteps(page, context);
        response.setBody(String(std::move(page)),
                         path.endsWith(".jnlp") ? "application/x-java-jnlp-file" : "text/html");
    }
    // The body has been built or the file opened all the same, so the header carries the length
    // and type a GET would get. The log shows 0 bytes, because send was not called.
    if (request.method.equalsIgnoreCase("HEAD")) {
        response.writeHeader(writer);
        logAccess(request, response);
        return;
    }
    answer(request, writer, std::move(response));
}

// The order matters: send counts the bytes that the log line reports.
void HTTPServer::answer(HTTPRequest& request, PrintWriter& writer, HTTPResponse response) {
    response.send(writer);
    logAccess(request, response);
}

void HTTPServer::logAccess(const HTTPRequest& request, const HTTPResponse& response) {
    logAccess(request, response.getStatus(), response.getBytesSent());
}

// Writes one line per answer: peer, local time, request line, status and body bytes. The method
// and uri are those the request has now, so a rewritten uri appears as the page actually served.
void HTTPServer::logAccess(const HTTPRequest& request, int status, int64_t bytesSent) {
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    serverLog.log(1, TMP.append(socket_->getPeerName())
                         .append(" - - [")
                         .append(when)
                         .append("] \"")
                         .append(request.method)
                         .append(' ')
                         .append(request.uri)
                         .append(' ')
                         .append(request.protocol)
                         .append("\" ")
                         .append(status)
                         .append(' ')
                         .append((long long)bytesSent));
}
