/*
 * Binds and listens on an IPv4 port in the constructor, then hands out accepted connections one by
 * one as Socket objects that own their descriptors. A constructed ServerSocket is already
 * listening, so accept() may follow at once. The listening descriptor stays open until the
 * destructor closes it.
 */
#include "net/ServerSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"

ServerSocket::ServerSocket(int port)
    : port_(port), descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (descriptor_ < 0) throw Exception("socket() failed");
    int on = 1;
    if (setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        serverLog.log(1, "SO_REUSEADDR activated");
    } else {
        // Copied first, because the calls below may change errno. The listener can work without
        // the option, so a failure is only logged.
        int error = errno;
        serverLog.log(1, TMP.append("set SO_REUSEADDR: errno = ")
                             .append(error)
                             .append(" <")
                             .append(std::strerror(error))
                             .append(">"));
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16_t)port);
    for (int attempt = 1;; attempt++) {
        if (::bind(descriptor_, (struct sockaddr*)&address, sizeof address) == 0) break;
        // A constructor that throws gets no destructor call, so the failure paths close the
        // descriptor themselves. Testing before the sleep gives 600 attempts with 599 pauses
        // between them.
        if (attempt == kBindAttempts) {
            ::close(descriptor_);
            throw Exception(TMP.append("cannot bind socket to port ").append(port));
        }
        Clock::sleepMillis(kBindRetryMillis);
    }
    if (::listen(descriptor_, kBacklog) != 0) {
        ::close(descriptor_);
        throw Exception("listen() failed");
    }
}

ServerSocket::~ServerSocket() {
    ::close(descriptor_);
}

std::unique_ptr<Socket> ServerSocket::accept() {
    for (;;) {
        int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            // Replies and progress lines are small writes in a row; none may
            // wait for the peer's delayed acknowledgement.
            int on = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return std::make_unique<Socket>(connection);
        }
        // A connection reset before it was taken is the peer's failure, not the listener's.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw Exception(TMP.append("accept() failed on port ").append(port_));
    }
}

// With port 0 the kernel picks a free port, which getsockname() reveals; -1 means the query
// failed.
int ServerSocket::localPort() const {
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (getsockname(descriptor_, (struct sockaddr*)&address, &length) != 0) return -1;
    return ntohs(address.sin_port);
}
