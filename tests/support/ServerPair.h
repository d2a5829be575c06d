#pragma once

// A client connection object on one end of a socket pair, the test being the
// client on the other end; and what the unit tests of connection objects share.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "drives/WriterStatus.h"
#include "net/Socket.h"

// The message of the Exception action throws, "" when it throws none.
inline std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message.cString();
    }
    return "";
}

// Every writer entry free again: no owner, no medium.
inline void freeWriterEntries() {
    for (WriterStatus& entry : writerStatus) {
        entry.state = WriterStatus::kFree;
        entry.ownerThread = std::thread::id();
        entry.owner = nullptr;
        entry.medium = MediumInfo();
        entry.writeStartTime = 0;
    }
}

// Open once made; fixtures whose connection needs the configuration first are
// made closed (kDeferred) and call open() in SetUp.
struct ServerPair {
    enum Deferred { kDeferred };
    ServerPair() { open(); }
    explicit ServerPair(Deferred) {}
    ~ServerPair() { close(); }
    ServerPair(const ServerPair&) = delete;
    ServerPair& operator=(const ServerPair&) = delete;

    void open() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        client = ends[0];
        socket = std::make_unique<Socket>(ends[1]);
        server = std::make_unique<ServerPro>(*socket);
    }
    void close() {
        // The peer goes first, so that closing the socket finds nothing to wait for.
        if (client >= 0) ::close(client);
        client = -1;
        server.reset();
        socket.reset();
    }

    void send(const std::string& text) const { (void)!::write(client, text.data(), text.size()); }
    // What the server sent until text arrived (or the wait ended); with an
    // empty text, everything sent so far.
    std::string receiveUntil(const std::string& text, int seconds = 20) const {
        std::string received;
        char block[65536];
        struct pollfd wait = {client, POLLIN, 0};
        while ((text.empty() || received.find(text) == std::string::npos) &&
               ::poll(&wait, 1, text.empty() ? 0 : seconds * 1000) > 0) {
            ssize_t n = ::read(client, block, sizeof block);
            if (n <= 0) break;
            received.append(block, (size_t)n);
        }
        return received;
    }
    std::string received() const { return receiveUntil(""); }

    int client = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> server;
};
