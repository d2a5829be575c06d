#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Reply.h"

class Socket;
class SSLSocket;

// One connection to an ORVserver: the method line ("ORVP", or "ORVPS" and a TLS
// handshake), the greeting with its feature lines, protocol 6, then command
// lines and their replies. Arguments are sent in the coding of protocol 4 and
// later; a password is never shown by --verbose.
class Connection {
  public:
    static constexpr int kProtocol = 6;
    static constexpr size_t kMaxLine = 1023;  // bytes of a command line

    struct Settings {
        std::string host = "localhost";
        std::string port = "12411";
        bool ssl = false;
        bool verifyCertificate = true;
        std::string caFile;  // trusted certificates for --ssl; empty: the system's
        bool verbose = false;
    };

    // Connects, greets and sets the protocol; throws Failure.
    explicit Connection(const Settings& settings);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Text of the feature line that is word or starts with word + " "; nullopt
    // when the server sent no such line. "maxCopies" gives "10", "mp3" gives "".
    std::optional<std::string> feature(const std::string& word) const;
    // "ORVserver Pro 2.7.2" and the lines of the server's greeting file.
    const std::vector<std::string>& greeting() const { return greeting_; }
    bool peerIsLocal() const { return peerIsLocal_; }

    // Sends one command line; shown replaces it in --verbose output.
    void sendLine(const std::string& line, const std::string& shown = "");
    void sendBytes(const char* bytes, size_t count);
    // As sendLine and sendBytes, but held back, so that many lines and their
    // bytes leave in few writes: until flush, a read, or 256 KiB are held.
    void queueLine(const std::string& line, const std::string& shown = "");
    void queueBytes(const char* bytes, size_t count);
    void flush();
    // The next line; nullopt when none arrived within timeoutMillis (or a
    // signal interrupted the wait). -1 waits for ever.
    std::optional<Reply> next(int timeoutMillis = -1);
    // Exactly count raw bytes following a reply line.
    void readBytes(char* bytes, size_t count);
    // Reads up to the final reply of the line sent last, handing every other
    // line to onLine.
    Reply finalReply(const std::function<void(const Reply&)>& onLine = {});
    // As finalReply, but an "ERR" reply throws Failure with what went wrong.
    Reply expect(const std::string& what, const std::function<void(const Reply&)>& onLine = {});
    // Sends the line and reads up to its final reply, handing every other line
    // to onLine; returns the final reply (OK or ERR).
    Reply command(const std::string& line, const std::function<void(const Reply&)>& onLine = {},
                  const std::string& shown = "");
    // As command, but an "ERR" reply throws Failure with what went wrong.
    Reply require(const std::string& what, const std::string& line,
                  const std::function<void(const Reply&)>& onLine = {},
                  const std::string& shown = "");

    // Logs in; the password is sent in the argument coding, shown as "xxxx".
    void login(const std::string& user, const std::string& password);

    // An argument in the coding of protocol 4 and later.
    static std::string encode(const std::string& text);
    // A name the server sent, back to its bytes (UTF-8).
    static std::string decode(const std::string& text);

    bool verbose() const { return settings_.verbose; }
    // The server is left in the middle of something: no quit, no graceful close.
    void abandon() { usable_ = false; }

  private:
    void open();
    void greet();
    std::string readLine();
    void writeAll(const char* bytes, size_t count);
    [[noreturn]] void lost() const;

    Settings settings_;
    std::unique_ptr<Socket> plain_;
    std::unique_ptr<SSLSocket> ssl_;
    Socket* socket_ = nullptr;  // the one in use
    static constexpr size_t kFlushSize = 256 << 10;
    std::string pending_;  // queued, not yet written
    std::vector<std::string> features_;
    std::vector<std::string> greeting_;
    bool peerIsLocal_ = false;
    bool usable_ = false;
};
