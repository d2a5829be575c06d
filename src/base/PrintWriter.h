#pragma once

#include "base/String.h"

// Where a writer's bytes go when a layer (TLS) lies between it and the
// descriptor: all count bytes, or fewer when the connection failed; a peer
// that stops reading ends the work with Timeout.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual int sendAll(const void* bytes, int count) = 0;
};

// Writes to its own duplicate of a descriptor, so that closing the writer never
// closes the socket. Each wait for the peer is bounded by 60 seconds; a peer
// that stops reading ends the work with Timeout.
class PrintWriter {
  public:
    explicit PrintWriter(int descriptor);
    // Writes through sink, which the caller keeps alive; descriptor() is -1.
    explicit PrintWriter(ByteSink& sink) : descriptor_(-1), sink_(&sink) {}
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
    ByteSink* sink_ = nullptr;
};
