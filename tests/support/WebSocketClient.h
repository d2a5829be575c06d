/*
 * Performs a WebSocket handshake over a plain or TLS socket and then exchanges frames with the
 * server, blocking the caller. Incoming bytes pass through fill() into pending_, from which the
 * constructor cuts the HTTP head and next() cuts whole frames; the line and reply helpers build on
 * next(). Outgoing data is encoded by frame() and written by sendRaw(), which tests can also call
 * directly with bytes of their own making.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// A small WebSocket client of our own, as a browser page speaks to /client:
// masked frames out, the server's frames in; plain or over TLS.
class WebSocketClient {
  public:
    struct Frame {
        int opcode = -1;
        std::string payload;
        bool fin = true;
    };

    // Connects to 127.0.0.1:port (TLS when tls) and sends the upgrade
    // request with extraHeaders; status() is the answer's code.
    WebSocketClient(int port, bool tls, const std::string& extraHeaders = "",
                    const std::string& origin = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, (sockaddr*)&address, sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        if (tls) {
            context_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(context_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
        }
        std::string host = "127.0.0.1:" + std::to_string(port);
        // Each line in extraHeaders must bring its own CRLF, because the one appended after it
        // forms the blank line ending the request. Without an origin argument, Origin names the
        // host being contacted, with the scheme matching tls.
        std::string request =
            "GET /client HTTP/1.1\r\nHost: " + host +
            "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
            (origin.empty() ? std::string(tls ? "https://" : "http://") + host : origin) + "\r\n" +
            extraHeaders + "\r\n";
        sendRaw(request);
        // Collects the head in head_ until its blank line. A connection ending earlier leaves the
        // partial head there, so a refused upgrade can still be inspected.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) break;
            head_ += pending_;
            pending_.clear();
        }
        size_t end = head_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The server's first frames may arrive in the same read as the head; they go back to
            // pending_ for next().
            pending_ = head_.substr(end + 4);
            head_.resize(end + 4);
        }
        // In "HTTP/1.1 101" the code starts at offset 9 and ends at 12. A shorter head leaves the
        // status at 0.
        if (head_.size() > 12) status_ = std::atoi(head_.c_str() + 9);
    }
    ~WebSocketClient() {
        // SSL_set_fd leaves the descriptor with the caller, so freeing the TLS object does not
        // close it.
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    int status() const { return status_; }
    const std::string& head() const { return head_; }

    // One frame as a client sends it: masked unless told otherwise, with the
    // 7-, 16- or 64-bit length its size needs.
    static std::string frame(int opcode, const std::string& payload, bool fin = true,
                             bool masked = true) {
        std::string out;
        // The first byte holds the final-fragment bit above the opcode: a complete text frame
        // starts with 0x81.
        out.push_back((char)((fin ? 0x80 : 0) | opcode));
        uint8_t maskBit = masked ? 0x80 : 0;
        size_t n = payload.size();
        // Lengths go out high byte first. A payload of 125 bytes fits the second byte itself,
        // while 300 is sent as marker 126 followed by 0x01 0x2c.
        if (n < 126) {
            out.push_back((char)(maskBit | n));
        } else if (n <= 0xffff) {
            out.push_back((char)(maskBit | 126));
            out.push_back((char)(n >> 8));
            out.push_back((char)n);
        } else {
            out.push_back((char)(maskBit | 127));
            for (int i = 7; i >= 0; i--) out.push_back((char)((uint64_t)n >> (8 * i)));
        }
        if (!masked) return out + payload;
        // A fixed mask makes equal arguments give equal bytes.
        unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        out.append((const char*)mask, 4);
        for (size_t i = 0; i < n; i++) out.push_back((char)(payload[i] ^ mask[i & 3]));
        return out;
    }

    void sendRaw(const std::string& bytes) {
        // One call may take only part of the bytes, so the loop continues from sent. MSG_NOSIGNAL
        // turns a write to a closed plain socket into an error rather than SIGPIPE.
        for (size_t sent = 0; sent < bytes.size();) {
            int n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, (int)(bytes.size() - sent))
                         : (int)::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += (size_t)n;
        }
    }
    void send(int opcode, const std::string& payload) { sendRaw(frame(opcode, payload)); }
    void line(const std::string& text) { send(1, text); }

    // The next frame from the server (opcode -1 when the connection ended).
    Frame next() {
        Frame f;
        // Nothing leaves pending_ until the whole frame is there, so each early return keeps
        // opcode -1 and the partial bytes.
        if (!want(2)) return f;
        uint8_t first = (uint8_t)pending_[0], second = (uint8_t)pending_[1];
        size_t at = 2;
        uint64_t length = second & 0x7f;
        size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (!want(at + extended)) return f;
        if (extended) {
            length = 0;
            // Rebuilds the big-endian length: 0x01 0x2c gives 1 << 8 | 0x2c, which is 300.
            for (size_t i = 0; i < extended; i++) length = length << 8 | (uint8_t)pending_[at + i];
            at += extended;
        }
        // The protocol forbids masking from server to client, so a set mask bit fails the test.
        if (second & 0x80) throw std::runtime_error("masked server frame");
        if (!want(at + length)) return f;
        f.opcode = first & 0x0f;
        f.fin = first & 0x80;
        f.payload = pending_.substr(at, length);
        pending_.erase(0, at + length);
        return f;
    }
    // The next text frame, skipping nothing: anything else fails.
    std::string nextLine() {
        Frame f = next();
        if (f.opcode != 1) throw std::runtime_error("no text frame: " + std::to_string(f.opcode));
        return f.payload;
    }
    // Collects lines through the first that starts with "OK " or "ERR "; the space keeps longer
    // words from matching.
    std::vector<std::string> untilFinal() {
        std::vector<std::string> lines;
        do {
            lines.push_back(nextLine());
        } while (lines.back().rfind("OK ", 0) != 0 && lines.back().rfind("ERR ", 0) != 0);
        return lines;
    }
    // A command line, then its upload bytes in binary frames of chunk bytes.
    std::string command(const std::string& text, const std::string& data = "",
                        size_t chunk = 1000) {
        line(text);
        // 2500 bytes with the default chunk become frames of 1000, 1000 and 500; empty data sends
        // none. chunk must not be 0, or the loop would never advance.
        for (size_t at = 0; at < data.size(); at += chunk) send(2, data.substr(at, chunk));
        return untilFinal().back();
    }
    // True when the server ended the connection (nothing more arrives).
    bool ended() { return !fill(); }

  private:
    bool want(size_t count) {
        while (pending_.size() < count)
            if (!fill()) return false;
        return true;
    }
    // More bytes, waiting up to a minute; false at the end of the connection.
    bool fill() {
        char block[65536];
        int n;
        // Bytes already decrypted inside the TLS object no longer make the socket readable, so
        // polling first could wait the full minute for data that is already here.
        if (ssl_ && SSL_pending(ssl_) > 0) {
            n = SSL_read(ssl_, block, sizeof block);
        } else {
            struct pollfd wait = {fd_, POLLIN, 0};
            if (::poll(&wait, 1, 60000) <= 0) return false;
            n = ssl_ ? SSL_read(ssl_, block, sizeof block) : (int)::read(fd_, block, sizeof block);
        }
        if (n <= 0) return false;
        pending_.append(block, (size_t)n);
        return true;
    }

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string head_;
    std::string pending_;
    int status_ = 0;
};
