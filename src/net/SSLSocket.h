#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/InputStream.h"
#include "base/Lock.h"
#include "base/PrintWriter.h"
#include "base/SocketReader.h"
#include "net/Socket.h"

class SSLSocket;

// The client protocol's line reader over an SSL connection. A connection the
// peer closes reads as end of input.
class SSLInputStream final : public InputStream {
  public:
    static constexpr int kCapacity = 16384;

    SSLInputStream(int descriptor, SSLSocket& connection);
    // Throws ConnectionClosed "SSL connection error N" when the peer has closed (end of input
    // for read()) and "SSL_read error N" for any other failure.
    int fill() override;

  private:
    SSLSocket& connection_;
};

// The server side of TLS on an accepted connection: built after the plain
// announcement line, it takes over the accepted socket's descriptor and runs
// the handshake. Only TLS 1.2 and later are accepted.
//
// Certificate: the PEM file given (certificate chain and private key), or, for
// an empty path, a self-signed certificate with a generated key, kept in a file
// when start-up named one (prepareServerContext), else in memory only. The
// one process-wide context loads its pair when the first SSLSocket creates it
// and keeps it until the process ends.
//
// The client side (orvclient) runs the handshake on a connected socket with a
// context of its own.
//
// A server-side connection also reads and writes for the web server: its
// SocketReader and its ByteSink go through TLS.
class SSLSocket final : public Socket, public ByteSource, public ByteSink {
  public:
    struct ClientSettings {
        String hostName;  // checked against the certificate's names or addresses
        String caFile;    // PEM certificates to trust; empty: the system's
        bool verify = true;
    };

    // The peer's part of the handshake must be done within this time (scaled by Clock).
    static constexpr int kHandshakeMillis = 60000;

    // Throws "SSL_CTX_new failed", "SSL_new failed", "SSL_set_fd failed",
    // "SSL handshake timeout" or "SSL_accept failed (r, code)"; the descriptor
    // is then closed gracefully.
    SSLSocket(Socket& accepted, const String& certificatePath);
    // Client handshake; throws "SSL_connect failed: " + the reason, naming the
    // certificate check's verdict when that failed.
    SSLSocket(Socket& connected, const ClientSettings& settings);
    ~SSLSocket() override;

    // SHA-256 of the peer's certificate as "AA:BB:..."; empty without one.
    String peerFingerprint() const;
    // Decrypted bytes the SSL connection holds that no read has taken yet.
    int pending() override;

    int write(const void* bytes, int count) override;
    int receive(void* bytes, int count) override;

    // ByteSource: the web server's reads, each under the reader's time limit.
    int buffered() override { return pending(); }
    ssize_t receiveNow(unsigned char* into, int count) override;
    // ByteSink: the web server's answers; a wait for the peer longer than
    // PrintWriter::kWriteTimeoutMillis throws Timeout.
    int sendAll(const void* bytes, int count) override;

    // One SSL_read into buffer; error receives SSL_get_error's code.
    int readSome(void* buffer, int count, int& error);

    // Creates the process-wide context now with the generated pair kept in the file at
    // pairPath (mode 0600, this process's own): loaded when it is there, made and written
    // once otherwise. Start-up calls it while it still has the rights to read that file;
    // later contexts of an empty certificate path use the same file. Returns the line to
    // log, which names the certificate's SHA-256 fingerprint.
    static String prepareServerContext(const String& pairPath);
    // Drops the process-wide context; the next SSLSocket creates it anew (tests).
    static void discardContext();

  private:
    // Runs operation until it no longer waits for the peer; a wait past
    // deadline throws "SSL handshake timeout", or Timeout once established.
    template <typename Call>
    int call(Call operation, int& error,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
             int waitMillis = -1);

    struct Free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    struct FreeContext {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, FreeContext> clientContext_;
    // Guards every call on ssl_: the connection thread reads while worker
    // threads of a job write reply lines. Never held while waiting for the peer.
    Mutex lock_;
    std::unique_ptr<SSL, Free> ssl_;
    bool established_ = false;
    bool failed_ = false;  // a fatal error: no close notification may be sent
};
