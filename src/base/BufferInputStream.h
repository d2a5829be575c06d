#pragma once

#include "base/InputStream.h"

// An InputStream whose owner writes the data into the buffer directly; each
// refill counts the whole buffer as fresh data.
class BufferInputStream : public InputStream {
  public:
    explicit BufferInputStream(int capacity) : InputStream(-1, capacity) {}

    int fill() override;

    unsigned char* data() { return buffer_.get(); }
    int capacity() const { return capacity_; }
};
