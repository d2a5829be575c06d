#pragma once

#include "base/String.h"

// Writes to its own duplicate of a descriptor, so that closing the writer never
// closes the socket. Each wait for the peer is bounded by 60 seconds; a peer
// that stops reading ends the work with Timeout.
class PrintWriter {
  public:
    explicit PrintWriter(int descriptor);
    PrintWriter(PrintWriter&& other) noexcept;
    PrintWriter& operator=(PrintWriter&&) = delete;
    PrintWriter(const PrintWriter&) = delete;
    ~PrintWriter() { close(); }

    void write(const void* bytes, int offset, int count);
    void print(const char* text);
    void print(const String& text) { write(text.cString(), 0, text.length()); }
    void print(const StringBuffer& text) { write(text.data(), 0, text.length()); }
    void close();

    int descriptor() const { return descriptor_; }

    static constexpr int kWriteTimeoutMillis = 60000;

  private:
    int descriptor_;
};
