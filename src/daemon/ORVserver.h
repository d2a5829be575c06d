#pragma once

#include <memory>

#include "base/Thread.h"
#include "net/PeerCounter.h"
#include "net/Socket.h"

// The thread of one accepted connection. It owns the socket; deleting the
// thread record at the end closes the connection gracefully.
class ORVserver : public Thread {
  public:
    explicit ORVserver(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

    void run() override;

    // Connections open at once by client address, the graceful close included.
    static PeerCounter& connectionsByPeer();

  private:
    // Declared before the socket: the place is left only once the socket is closed.
    PeerCounter::Place place_;
    std::unique_ptr<Socket> socket_;
};
