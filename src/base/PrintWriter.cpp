/*
 * Sends bytes either through a ByteSink or to a duplicated descriptor, where write alternates
 * between waiting for room and a non-blocking send until nothing is left. A wait that runs out
 * throws Timeout; other send errors are traced and end the write without an exception. The print
 * forms all end in write.
 */
#include "base/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/LogSink.h"

namespace {
void traceErrno(const char* call, int error) {
    String line(call);
    line.append(": errno = ").append(error).append(" <").append(std::strerror(error)).append(">");
    sinkTrace("PrintWriter::write", line.cString());
}
}  // namespace

PrintWriter::PrintWriter(int descriptor) : descriptor_(fcntl(descriptor, F_DUPFD_CLOEXEC, 0)) {
    if (descriptor_ < 0) {
        int error = errno;
        throw Exception("PrintWriter::PrintWriter: dup %d %s", error, std::strerror(error));
    }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : descriptor_(other.descriptor_), sink_(other.sink_) {
    // The source gives up the descriptor, or its destructor would close the one now owned here.
    other.descriptor_ = -1;
    other.sink_ = nullptr;
}

void PrintWriter::close() {
    sink_ = nullptr;
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

void PrintWriter::print(const char* text) {
    if (!text) text = "<null>";
    write(text, 0, (int)std::strlen(text));
}

void PrintWriter::write(const void* bytes, int offset, int count) {
    const char* next = static_cast<const char*>(bytes) + offset;
    if (sink_) {
        if (count > 0) sink_->sendAll(next, count);
        return;
    }
    while (count > 0) {
        struct pollfd wait = {descriptor_, POLLOUT, 0};
        int ready;
        do {
            // Each partial send starts the limit anew, so a slow but steady peer may take longer
            // in all.
            ready = ::poll(&wait, 1, Clock::scaledMillis(kWriteTimeoutMillis));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) traceErrno("select", errno);
        if (ready == 0) throw Timeout();
        // Write only what fits now, so that a peer which stops reading meets the time-out
        // above instead of blocking this thread for good.
        ssize_t n;
        do {
            n = ::send(descriptor_, next, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Pipes and files refuse send with ENOTSOCK and get a plain write instead.
            if (n < 0 && errno == ENOTSOCK) n = ::write(descriptor_, next, count);
        } while (n < 0 && errno == EINTR);
        // The room that poll saw may be gone by now; wait again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            traceErrno("write", errno);
            return;
        }
        if (n == 0) return;
        next += n;
        count -= (int)n;
    }
}
