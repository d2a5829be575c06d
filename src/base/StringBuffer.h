#pragma once

#include <cstdint>
#include <memory>

class String;

// Growable character buffer behind String. Characters are kept as bytes; charAt
// answers with the byte sign-extended, so 0x80..0xFF read as negative numbers.
// The storage always carries a NUL after the last character, which is what
// String::cString hands out.
class StringBuffer {
  public:
    explicit StringBuffer(int capacity = 0, int increment = 16);
    StringBuffer(const StringBuffer& other);
    StringBuffer(StringBuffer&& other) noexcept;
    explicit StringBuffer(const char* text);
    explicit StringBuffer(const String& text);
    StringBuffer& operator=(const StringBuffer& other);
    StringBuffer& operator=(StringBuffer&& other) noexcept;
    ~StringBuffer();

    int length() const { return length_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }

    int charAt(int index) const;
    void setCharAt(int index, int c);
    StringBuffer substring(int begin, int end) const;

    void insert(int position, char c);
    void insert(int position, int32_t value);
    void insert(int position, int64_t value);
    void insert(int position, const char* text);
    void insert(int position, const char* bytes, int offset, int count);
    void append(const char* bytes, int count) { insert(length_, bytes, 0, count); }
    void remove(int begin, int end);
    void ensureCapacity(int extra);
    void clear();

    bool equals(const StringBuffer& other) const;
    bool equals(const char* text) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int indexOf(const char* text, int start = 0) const;
    int lastIndexOf(const char* text) const;

    // NUL-terminated contents; valid until the next change.
    const char* data() const { return cells_ ? cells_.get() : ""; }

    // Leak watch: buffers created so far, alive now, and the next report level.
    static int64_t createdCount();
    static int32_t aliveCount();
    static int32_t reportThreshold();

  private:
    void born();
    void insertDigits(int position, uint64_t magnitude, bool negative);

    std::unique_ptr<char[]> cells_;  // capacity_ + 1 bytes when allocated
    int32_t length_ = 0;
    int32_t capacity_ = 0;
    int32_t increment_ = 16;
};
