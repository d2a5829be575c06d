#include "base/InputStream.h"

#include <unistd.h>

#include <cerrno>

#include "base/Exception.h"

InputStream::InputStream(int descriptor, int capacity)
    : descriptor_(descriptor), buffer_(std::make_unique<unsigned char[]>(capacity)), capacity_(capacity) {}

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

int InputStream::read() {
    if (readPosition_ == fillCount_) {
        try {
            if (fill() < 1) return -1;
        } catch (const Exception& e) {
            // An SSL connection that ends counts as end of input.
            if (e.message.indexOf("SSL connection") >= 0) return -1;
            throw;
        }
        if (readPosition_ == fillCount_) return -1;
    }
    return buffer_[readPosition_++];
}

char* InputStream::readLine(char* buffer, int size) {
    int stored = 0;
    bool any = false;
    while (stored < size - 1) {
        int c = read();
        if (c < 0) break;
        any = true;
        if (c == '\n') break;
        buffer[stored++] = (char)c;
    }
    if (size > 0) buffer[stored] = 0;
    return any || stored > 0 ? buffer : nullptr;
}
