#pragma once

#include <memory>

#include "base/InputStream.h"
#include "base/SocketReader.h"
#include "base/String.h"

// One connected TCP socket with its two readers: the SocketReader (mark and
// reset, for the HTTP parser) and the InputStream (lines, for the client
// protocol). Destroying it closes the connection gracefully: the sending half
// is shut down and whatever the peer still sends is drained until it closes or
// stays silent for 10 seconds.
class Socket {
  public:
    static constexpr int kReaderSize = 4096;
    static constexpr int kInputSize = 16384;
    static constexpr int kDrainMillis = 10000;  // silence that ends the drain

    // No descriptor, no readers, empty peer name.
    Socket();
    // Takes ownership of a connected descriptor.
    explicit Socket(int descriptor);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Sends all count bytes unless the connection fails; returns the bytes sent.
    virtual int write(const void* bytes, int count);
    int write(const String& text) { return write(text.cString(), text.length()); }
    // Bytes that are data rather than reply lines (an image streamed to the
    // client); only a framing layer tells the two apart.
    virtual int writeData(const void* bytes, int count) { return write(bytes, count); }
    // Up to count bytes as they arrive, for a layer built over this
    // connection; 0 at end of input, negative on failure.
    virtual int receive(void* bytes, int count);

    // Null for a socket without them (the client side of an SSLSocket has no
    // SocketReader).
    SocketReader* getReader() { return reader_.get(); }
    InputStream* getInputStream() { return input_.get(); }
    int getDescriptor() const { return descriptor_; }

    // Dotted IPv4 address of the peer; the last one known ("unknown" for an
    // accepted socket) when the system cannot tell.
    const String& getPeerName();
    // Dotted IPv4 address this connection came in on; empty when unknown.
    String getLocalName() const;
    // Bytes received and decrypted that no read of the input has taken yet
    // (only an SSL connection holds any).
    virtual int pending() { return 0; }

    // Gives the descriptor to a new owner; afterwards this Socket neither uses
    // nor closes it.
    int releaseDescriptor();

  protected:
    int descriptor_ = -1;
    std::unique_ptr<SocketReader> reader_;
    std::unique_ptr<InputStream> input_;
    String peerName_;
};
