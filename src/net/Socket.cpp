/*
 * Owns a connected descriptor and moves raw bytes over it, retrying calls that a signal
 * interrupts. The value -1 in descriptor_ marks a Socket that owns nothing: the address queries
 * then skip the system call and the destructor closes nothing. releaseDescriptor() brings about
 * that state.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Clock.h"

Socket::Socket() = default;

Socket::Socket(int descriptor)
    : descriptor_(descriptor),
      reader_(std::make_unique<SocketReader>(descriptor, kReaderSize)),
      input_(std::make_unique<InputStream>(descriptor, kInputSize)),
      peerName_("unknown") {}

Socket::~Socket() {
    input_.reset();
    reader_.reset();
    if (descriptor_ < 0) return;
    // The drain below waits with poll; reads must not fail with EAGAIN after it.
    int flags = fcntl(descriptor_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
    ::shutdown(descriptor_, SHUT_WR);
    // Unread input at close() can make TCP send a reset, which may cost the peer the last bytes
    // sent to it. So input is read and thrown away first. Each poll starts a new wait, so the
    // limit measures silence, not the drain's total length.
    char discard[4096];
    for (;;) {
        struct pollfd wait = {descriptor_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&wait, 1, Clock::scaledMillis(kDrainMillis));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) break;
        ssize_t n = ::read(descriptor_, discard, sizeof discard);
        if (n <= 0) break;
    }
    ::close(descriptor_);
}

// One send() may take only part: of 10000 bytes it may accept 4096, and the next call starts at
// offset 4096 with 5904 left. A result below count means the connection failed on the way.
int Socket::write(const void* bytes, int count) {
    const char* next = static_cast<const char*>(bytes);
    int sent = 0;
    while (sent < count) {
        // A peer that has gone away fails the write; no SIGPIPE for it.
        ssize_t n = ::send(descriptor_, next + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += (int)n;
    }
    return sent;
}

int Socket::receive(void* bytes, int count) {
    ssize_t n;
    do {
        n = ::recv(descriptor_, bytes, (size_t)count, 0);
    } while (n < 0 && errno == EINTR);
    return (int)n;
}

// Asks the system on each call and overwrites peerName_ only on success, so an earlier answer
// survives a disconnect. The returned reference shows later updates.
const String& Socket::getPeerName() {
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (descriptor_ >= 0 && ::getpeername(descriptor_, (struct sockaddr*)&address, &length) == 0 &&
        address.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) peerName_ = text;
    }
    return peerName_;
}

String Socket::getLocalName() const {
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN];
    if (descriptor_ < 0 || ::getsockname(descriptor_, (struct sockaddr*)&address, &length) != 0 ||
        address.sin_family != AF_INET || !inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return String();
    return String(text);
}

int Socket::releaseDescriptor() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}
