#pragma once

#include <memory>

#include "net/Socket.h"

// A TCP listener on every local IPv4 address. Binding is retried once a second
// for up to 600 attempts, so that a restarted daemon waits for its old port.
// The listening and the accepted descriptors are close-on-exec.
class ServerSocket {
  public:
    static constexpr int kBindAttempts = 600;
    static constexpr int kBindRetryMillis = 1000;
    // Room for a burst of clients: beyond the backlog a SYN waits a second
    // for its retransmission.
    static constexpr int kBacklog = 128;

    // Throws "socket() failed", "cannot bind socket to port N", "listen() failed".
    explicit ServerSocket(int port);
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Waits for the next connection; throws "accept() failed on port N".
    std::unique_ptr<Socket> accept();

    int getPort() const { return port_; }
    // The port actually bound (differs from getPort() for port 0).
    int localPort() const;
    int getDescriptor() const { return descriptor_; }

  private:
    int port_;
    int descriptor_;
};
