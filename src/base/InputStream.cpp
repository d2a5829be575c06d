/*
 * Serves bytes and lines from one buffer that is refilled once it has been read empty. Both read
 * methods, and readLine through them, rely on haveData, which calls the virtual fill, so a
 * subclass can change the source alone. The unread bytes lie between readPosition_ and fillCount_.
 */
#include "base/InputStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"

InputStream::InputStream(int descriptor, int capacity)
    : descriptor_(descriptor),
      buffer_(std::make_unique<unsigned char[]>(capacity)),
      capacity_(capacity) {}

InputStream::~InputStream() = default;

int InputStream::fill() {
    if (readPosition_ == fillCount_) readPosition_ = fillCount_ = 0;
    ssize_t n;
    do {
        n = ::read(descriptor_, buffer_.get() + fillCount_, capacity_ - fillCount_);
    } while (n < 0 && errno == EINTR);
    if (n > 0) fillCount_ += (int)n;
    return (int)n;
}

bool InputStream::haveData() {
    if (readPosition_ < fillCount_) return true;
    try {
        // A failed read (-1) counts as the end of input, just like 0.
        if (fill() < 1) return false;
    } catch (const ConnectionClosed&) {
        return false;
    }
    return readPosition_ < fillCount_;
}

int InputStream::read() {
    if (!haveData()) return -1;
    return buffer_[readPosition_++];
}

int InputStream::read(unsigned char* bytes, int count) {
    if (count <= 0 || !haveData()) return 0;
    int n = std::min(count, fillCount_ - readPosition_);
    std::memcpy(bytes, buffer_.get() + readPosition_, (size_t)n);
    readPosition_ += n;
    return n;
}

char* InputStream::readLine(char* buffer, int size) {
    int stored = 0;
    bool any = false;
    lineEnded_ = true;
    // One byte stays free for the closing zero: size 4 stores at most 3 bytes and leaves the rest
    // of the line for the next call.
    while (stored < size - 1) {
        int c = read();
        if (c < 0) {
            lineEnded_ = false;
            break;
        }
        any = true;
        if (c == '\n') break;
        buffer[stored++] = (char)c;
    }
    if (size > 0) buffer[stored] = 0;
    return any || stored > 0 ? buffer : nullptr;
}
