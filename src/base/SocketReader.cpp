/*
 * Reads a descriptor byte by byte out of a buffer and can go back to a marked place. read serves
 * buffered bytes first; when they run out it makes room, keeping what a valid mark still needs,
 * and calls receive. That asks the ByteSource if there is one, otherwise the socket or, after
 * ENOTSOCK, plain read. waitForInput applies the deadline on each of these paths.
 */
#include "base/SocketReader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

SocketReader::SocketReader(int descriptor, int size)
    : descriptor_(descriptor),
      buffer_(std::make_unique<unsigned char[]>(size > 0 ? size : 1)),
      size_(size > 0 ? size : 1) {}

SocketReader::SocketReader(int descriptor, int size, ByteSource& source)
    : SocketReader(descriptor, size) {
    source_ = &source;
}

int SocketReader::takeBuffered(unsigned char* bytes, int count) {
    int n = std::min(count, count_ - position_);
    if (n <= 0) return 0;
    std::memcpy(bytes, buffer_.get() + position_, (size_t)n);
    position_ += n;
    // The bytes may now belong to another layer, so reset must not return to them.
    markPosition_ = -1;
    return n;
}

void SocketReader::mark(int limit) {
    if (limit < 0) limit = 0;
    // Leaves room for the marked bytes and 1024 more: a limit of 4096 on a 1024-byte buffer grows
    // it to 5120.
    if (limit + 1024 > size_) {
        auto grown = std::make_unique<unsigned char[]>(limit + 1024);
        std::memcpy(grown.get(), buffer_.get(), count_);
        buffer_ = std::move(grown);
        size_ = limit + 1024;
    }
    markPosition_ = position_;
    markLimit_ = limit;
}

void SocketReader::reset() {
    if (markPosition_ < 0) return;
    if (position_ - markPosition_ > markLimit_) {
        markPosition_ = -1;
        return;
    }
    position_ = markPosition_;
}

int SocketReader::read() {
    if (position_ < count_) return buffer_[position_++];
    if (!markValid()) {
        markPosition_ = -1;
        count_ = position_ = 0;
    } else if (markPosition_ > 0) {
        // Moves the marked bytes to the front to free space behind them: with the mark at 100 and
        // position and count at 300, they become 0, 200 and 200.
        std::memmove(buffer_.get(), buffer_.get() + markPosition_, count_ - markPosition_);
        count_ -= markPosition_;
        position_ -= markPosition_;
        markPosition_ = 0;
    }
    if (count_ == size_) {
        // A mark whose limit fills the whole buffer: it cannot be kept any longer.
        markPosition_ = -1;
        count_ = position_ = 0;
    }
    ssize_t n = receive(buffer_.get() + count_, size_ - count_);
    if (n <= 0) return -1;
    count_ += (int)n;
    return buffer_[position_++];
}

void SocketReader::limitTime(int millis) {
    timedOut_ = false;
    if (millis < 0)
        deadline_.reset();
    else
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
}

bool SocketReader::waitForInput() {
    if (!deadline_) return true;
    for (;;) {
        // Rounded up, so that a last fraction of a millisecond is waited for and not spent on
        // repeated zero-time polls.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                                 std::chrono::steady_clock::now())
                        .count();
        struct pollfd wait = {descriptor_, POLLIN, 0};
        // When the time is up, poll still runs once with 0, so input that has already arrived is
        // accepted.
        int ready = ::poll(&wait, 1, left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left);
        if (ready > 0) return true;
        if (ready == 0 && left <= 0) {
            timedOut_ = true;
            return false;
        }
        if (ready < 0 && errno != EINTR) return false;
    }
}

ssize_t SocketReader::receive(unsigned char* into, int count) {
    if (source_) {
        for (;;) {
            if (source_->buffered() == 0 && !waitForInput()) return -1;
            // Without a deadline waitForInput returns at once; this endless poll keeps the loop
            // from spinning while the layer has nothing.
            if (!deadline_ && source_->buffered() == 0) {
                struct pollfd wait = {descriptor_, POLLIN, 0};
                while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
                }
            }
            ssize_t n = source_->receiveNow(into, count);
            if (n != ByteSource::kNothingYet) return n;
        }
    }
    if (!waitForInput()) return -1;
    ssize_t n;
    if (socket_) {
        // Looks at what has arrived, then takes it up to the first line feed.
        do {
            n = ::recv(descriptor_, into, (size_t)count, MSG_PEEK);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == ENOTSOCK) {
            // Remembered, so that later calls go straight to read.
            socket_ = false;
        } else {
            if (n <= 0) return n;
            const void* end = std::memchr(into, '\n', (size_t)n);
            // With "ab", a line feed and "cd" waiting, wanted is 2 + 1 = 3, and "cd" stays with
            // the system.
            size_t wanted =
                end ? (size_t)(static_cast<const unsigned char*>(end) - into) + 1 : (size_t)n;
            do {
                n = ::recv(descriptor_, into, wanted, 0);
            } while (n < 0 && errno == EINTR);
            return n;
        }
    }
    do {
        n = ::read(descriptor_, into, (size_t)count);
    } while (n < 0 && errno == EINTR);
    return n;
}
