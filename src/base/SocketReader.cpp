#include "base/SocketReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

SocketReader::SocketReader(int descriptor, int size)
    : descriptor_(descriptor),
      buffer_(std::make_unique<unsigned char[]>(size > 0 ? size : 1)),
      size_(size > 0 ? size : 1) {}

void SocketReader::mark(int limit) {
    if (limit < 0) limit = 0;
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
    ssize_t n;
    do {
        n = ::read(descriptor_, buffer_.get() + count_, size_ - count_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    count_ += (int)n;
    return buffer_[position_++];
}
