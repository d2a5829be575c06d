/*
 * Opens the TCP connection to the server, wraps it in TLS on request, and then carries commands
 * out and replies back as lines, with raw bytes in between. Constructing the object runs the whole
 * opening: connect, choice of protocol, greeting and identification. Outgoing text gathers in
 * pending_, and every read flushes it first, so no reply is awaited for a command still held here.
 * socket_ points at whichever of plain_ or ssl_ carries the traffic. usable_ turns false once the
 * stream is lost, and the destructor then skips the farewell.
 */
#include "Connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Failure.h"
#include "Messages.h"
#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "net/SSLSocket.h"
#include "net/Socket.h"

namespace {

constexpr size_t kLongestLine = 65536;  // a reply line is far shorter; more is a broken peer
constexpr int kQuitMillis = 5000;

std::string addressText(const sockaddr* address) {
    char host[NI_MAXHOST] = "?";
    getnameinfo(address,
                address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family != AF_INET) return false;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

Connection::Connection(const Settings& settings) : settings_(settings) {
    open();
    greet();
}

Connection::~Connection() {
    if (usable_) {
        try {
            sendLine("quit");
            // A timeout gives nullopt and ends the loop. The limit holds for each wait, not for
            // the whole farewell.
            while (std::optional<Reply> reply = next(kQuitMillis)) {
                if (reply->isFinal()) break;
            }
        } catch (const Failure&) {
            usable_ = false;
        }
    }
    if (!usable_ && socket_) {
        // Nothing more is wanted from the server: no graceful drain.
        int descriptor = socket_->releaseDescriptor();
        ssl_.reset();
        if (descriptor >= 0) ::close(descriptor);
    }
    // ssl_ was built on *plain_, so it must go first.
    ssl_.reset();
    plain_.reset();
}

void Connection::open() {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string where = settings_.host + ":" + settings_.port;
    int problem = getaddrinfo(settings_.host.c_str(), settings_.port.c_str(), &hints, &found);
    if (problem != 0)
        throw Failure("cannot find the server " + where + ": " + gai_strerror(problem),
                      kConnection);
    // Frees the address list however open() is left, by return or by throw. It takes ownership
    // only after getaddrinfo succeeded.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string reason = "no address";
    // Addresses are tried in the resolver's order and the first that connects wins. reason keeps
    // only the last failure, which is the one reported if none connects.
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // Read errno before close, which may overwrite it.
            reason = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // A command line and the file after it must not wait for an acknowledgement.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        peerIsLocal_ = isLoopback(a->ai_addr);
        if (settings_.verbose)
            std::fprintf(stderr, "connected to %s\n", addressText(a->ai_addr).c_str());
        plain_ = std::make_unique<Socket>(fd);
        socket_ = plain_.get();
        break;
    }
    if (!socket_)
        throw Failure("cannot connect to the server " + where + ": " + reason +
                          " (is ORVserver running there? make run starts one)",
                      kConnection);
    // Set before the first line goes out, since a failed write or read clears it again.
    usable_ = true;
    // This first line picks the protocol. queueLine adds the newline, so it ends in CR LF; the
    // verbose trace shows it without the CR.
    sendLine(settings_.ssl ? "ORVPS\r" : "ORVP\r", settings_.ssl ? "ORVPS" : "ORVP");
    if (!settings_.ssl) return;
    // The answer still comes in plain text, because socket_ stays on plain_ until the handshake is
    // done.
    std::string announcement = readLine();
    if (settings_.verbose) std::fprintf(stderr, "< %s\n", announcement.c_str());
    // This must be tested before the general prefix below, which this line would also match.
    if (announcement == "SSL: not available") {
        usable_ = false;
        throw Failure("the server " + where +
                          " does not offer SSL; without --ssl the connection is not encrypted",
                      kConnection);
    }
    if (announcement.rfind("SSL: ", 0) != 0) {
        usable_ = false;
        throw Failure(
            "the server " + where + " did not start SSL (it said \"" + announcement + "\")",
            kConnection);
    }
    // The struct holds pointers into the strings of settings_, which must stay unchanged while it
    // is in use.
    SSLSocket::ClientSettings tls;
    tls.hostName = settings_.host.c_str();
    tls.caFile = settings_.caFile.c_str();
    tls.verify = settings_.verifyCertificate;
    try {
        ssl_ = std::make_unique<SSLSocket>(*plain_, tls);
    } catch (const Exception& e) {
        usable_ = false;
        std::string message = e.message.cString();
        // The hint hangs on the wording of the exception: if that text changes, the message still
        // appears but without the advice.
        if (message.find("not trusted") != std::string::npos)
            message += settings_.caFile.empty()
                           ? "; name the server's certificate with --cacert FILE, or accept "
                             "the server's self-signed default with --insecure"
                           : "; " + settings_.caFile + " does not hold the server's certificate";
        throw Failure("SSL with " + where + " failed: " + message, kConnection);
    }
    socket_ = ssl_.get();
    if (!settings_.verifyCertificate)
        std::fprintf(stderr,
                     "orvclient: warning: the server's certificate was not checked (--insecure); "
                     "its SHA-256 fingerprint is %s\n",
                     ssl_->peerFingerprint().cString());
}

void Connection::greet() {
    for (;;) {
        // next() gives nullopt only after a timed wait, so it may be dereferenced here only while
        // its default timeout is negative.
        Reply reply = *next();
        if (reply.kind == Reply::error) {
            usable_ = false;
            throw Failure("the server refused the connection: " + explain(reply.text), kRefused);
        }
        if (reply.kind == Reply::ok) break;
        if (reply.is("HINT"))
            features_.push_back(reply.text);
        else if (reply.is("INFO"))
            greeting_.push_back(reply.text);
    }
    // Each require waits for its final reply before the next line is sent, and a refusal of any of
    // them makes the constructor throw.
    require("setProtocol", "setProtocol " + std::to_string(kProtocol));
    // Who is writing, for the server's status pages and histories.
    struct utsname system;
    std::string release = uname(&system) == 0 ? system.release : "unknown";
    require("system", "system Linux " + encode(release));
    const passwd* me = getpwuid(getuid());
    // A user id without a passwd entry gives a null pointer; the number is still sent, with
    // "unknown" as the name.
    std::string name = me && me->pw_name ? me->pw_name : "unknown";
    require("user", "user " + std::to_string(getuid()) + " " + encode(name));
}

// Tells an absent feature (nullopt) from one without a value (empty string). For the word "abc",
// the line "abc=5" gives "5" and "abc" gives an empty string, while "abcd" does not match because
// neither a space nor '=' follows the word. The first match wins.
std::optional<std::string> Connection::feature(const std::string& word) const {
    for (const std::string& line : features_) {
        if (line == word) return std::string();
        if (line.size() > word.size() && line.compare(0, word.size(), word) == 0 &&
            (line[word.size()] == ' ' || line[word.size()] == '='))
            return line.substr(word.size() + 1);
    }
    return std::nullopt;
}

// Never returns: the read and write loops rely on the throw to stop. Being const, it leaves
// clearing usable_ to its callers.
void Connection::lost() const {
    throw Failure(
        "the connection to the server " + settings_.host + ":" + settings_.port + " was lost",
        kConnection);
}

void Connection::queueLine(const std::string& line, const std::string& shown) {
    // Checked before anything is appended, so a refused line leaves pending_ as it was. The
    // newline is not counted.
    if (line.size() > kMaxLine)
        throw Failure("a command is too long for the protocol (" + std::to_string(line.size()) +
                          " bytes, at most " + std::to_string(kMaxLine) + ")",
                      kLocalInput);
    if (settings_.verbose) std::fprintf(stderr, "> %s\n", (shown.empty() ? line : shown).c_str());
    pending_.append(line).push_back('\n');
    if (pending_.size() >= kFlushSize) flush();
}

void Connection::queueBytes(const char* bytes, size_t count) {
    if (settings_.verbose) std::fprintf(stderr, "> [%zu bytes]\n", count);
    // Small pieces join the pending text and leave in one write. Larger ones skip the copy, but
    // pending_ must be flushed first or the bytes would overtake their command line.
    if (pending_.size() + count <= kFlushSize) {
        pending_.append(bytes, count);
        if (pending_.size() >= kFlushSize) flush();
        return;
    }
    flush();
    writeAll(bytes, count);
}

void Connection::flush() {
    if (pending_.empty()) return;
    std::string bytes;
    // Emptied before writing, so bytes of a failed write are not sent again by a later flush.
    bytes.swap(pending_);
    writeAll(bytes.data(), bytes.size());
}

void Connection::writeAll(const char* bytes, size_t count) {
    while (count > 0) {
        // write takes an int, so large blocks go in pieces of at most 1 MiB: 2.5 MiB becomes 1, 1
        // and 0.5. A short write counts as a lost connection.
        int piece = (int)std::min<size_t>(count, 1 << 20);
        if (socket_->write(bytes, piece) != piece) {
            usable_ = false;
            lost();
        }
        bytes += piece;
        count -= (size_t)piece;
    }
}

void Connection::sendLine(const std::string& line, const std::string& shown) {
    queueLine(line, shown);
    flush();
}

void Connection::sendBytes(const char* bytes, size_t count) {
    queueBytes(bytes, count);
    flush();
}

std::string Connection::readLine() {
    flush();
    InputStream* input = socket_->getInputStream();
    std::string line;
    for (;;) {
        int c = input->read();
        if (c < 0) {
            usable_ = false;
            lost();
        }
        if (c == '\n') break;
        // Excess bytes are dropped but reading goes on to the newline, so the next call starts at
        // a line's beginning.
        if (line.size() < kLongestLine) line.push_back((char)c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<Reply> Connection::next(int timeoutMillis) {
    flush();
    // poll sees only what is still in the kernel. Bytes already buffered in the stream or held
    // decrypted by TLS would not wake it, so they skip the wait. The timeout covers only the
    // arrival of the first data; readLine then blocks until the line is whole. A negative timeout
    // never polls.
    if (timeoutMillis >= 0 && socket_->getInputStream()->available() == 0 &&
        !(ssl_ && ssl_->pending() > 0)) {
        struct pollfd wait = {socket_->getDescriptor(), POLLIN, 0};
        if (::poll(&wait, 1, timeoutMillis) <= 0) return std::nullopt;
    }
    Reply reply = Reply::parse(readLine());
    if (settings_.verbose) std::fprintf(stderr, "< %s\n", reply.line.c_str());
    return reply;
}

void Connection::readBytes(char* bytes, size_t count) {
    flush();
    InputStream* input = socket_->getInputStream();
    size_t got = 0;
    // One read may bring less than asked: of 100 bytes, 60 may come first and 40 next. End of
    // stream before count is a lost connection.
    while (got < count) {
        int n = input->read(reinterpret_cast<unsigned char*>(bytes) + got, (int)(count - got));
        if (n <= 0) {
            usable_ = false;
            lost();
        }
        got += (size_t)n;
    }
    if (settings_.verbose) std::fprintf(stderr, "< [%zu bytes]\n", count);
}

// An error reply is returned like any other final one; judging it is left to the caller. Lines
// before it go to onLine, or are dropped if that is empty.
Reply Connection::finalReply(const std::function<void(const Reply&)>& onLine) {
    for (;;) {
        Reply reply = *next();
        if (reply.isFinal()) return reply;
        if (onLine) onLine(reply);
    }
}

Reply Connection::expect(const std::string& what, const std::function<void(const Reply&)>& onLine) {
    Reply reply = finalReply(onLine);
    // Thrown only after the final reply was read, so the stream stays in step and usable_ stays
    // true for further commands.
    if (reply.kind == Reply::error) throw Failure(what + ": " + explain(reply.text), kRefused);
    return reply;
}

// For callers that handle a refusal themselves; require throws instead.
Reply Connection::command(const std::string& line, const std::function<void(const Reply&)>& onLine,
                          const std::string& shown) {
    sendLine(line, shown);
    return finalReply(onLine);
}

Reply Connection::require(const std::string& what, const std::string& line,
                          const std::function<void(const Reply&)>& onLine,
                          const std::string& shown) {
    sendLine(line, shown);
    return expect(what, onLine);
}

// The last argument replaces the line in the verbose trace, which keeps the password out of it.
void Connection::login(const std::string& user, const std::string& password) {
    require("login as " + user, "login " + encode(user) + " " + encode(password), {},
            "login " + encode(user) + " xxxx");
}

std::string Connection::encode(const std::string& text) {
    String coded = encodeName(text.c_str());
    return std::string(coded.cString(), (size_t)coded.length());
}

std::string Connection::decode(const std::string& text) {
    // Decodes by the rules of kProtocol, the same version greet() announced to the server.
    String plain = decodeArgument(text.c_str(), kProtocol, true);
    return std::string(plain.cString(), (size_t)plain.length());
}
