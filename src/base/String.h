#pragma once

#include <cstdint>
#include <string_view>

#include "base/Object.h"
#include "base/StringBuffer.h"

// Text value of the server. Messages are built by append chains that start at
// TMP:
//     serverLog.log(2, TMP.append("Connection ").append(n).append(" accepted"));
// TMP.append makes a new String marked temporary; the rest of the chain appends
// to that same temporary in place, and the receiver takes it at the end of the
// statement. A chain cannot outlive its statement.
class String : public Object {
  public:
    String();
    String(const char* text);  // a null pointer gives "<null>"
    String(const char* bytes, int count);
    String(const String& other);
    String(String&& other) noexcept;
    explicit String(const StringBuffer& buffer);
    explicit String(StringBuffer&& buffer);
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String();

    bool instanceOf(const char* className) const override;
    String toString() const override { return *this; }

    String& append(const char* text) &;
    String& append(char c) &;
    String& append(int value) &;
    String& append(unsigned value) &;
    String& append(long value) &;
    String& append(unsigned long value) &;
    String& append(long long value) &;
    String& append(unsigned long long value) &;
    String& append(const String& other) &;
    String& append(std::string_view text) &;
    String&& append(const char* text) && { return std::move(append(text)); }
    String&& append(char c) && { return std::move(append(c)); }
    String&& append(int value) && { return std::move(append(value)); }
    String&& append(unsigned value) && { return std::move(append(value)); }
    String&& append(long value) && { return std::move(append(value)); }
    String&& append(unsigned long value) && { return std::move(append(value)); }
    String&& append(long long value) && { return std::move(append(value)); }
    String&& append(unsigned long long value) && { return std::move(append(value)); }
    String&& append(const String& other) && { return std::move(append(other)); }
    String&& append(std::string_view text) && { return std::move(append(text)); }

    // Appends the text of a heap String and deletes it.
    String& appendFree(String* heap);

    // Deletes a heap String marked temporary; any other String is left alone and
    // the misuse is logged.
    static void free(String* s);

    void assign(const String& other);
    void assign(const char* text);
    // Exchanges contents with a heap String, then deletes it.
    void take(String* heap);

    int length() const { return buffer_.length(); }
    bool isEmpty() const { return buffer_.length() == 0; }
    int charAt(int index) const { return buffer_.charAt(index); }
    const char* cString() const { return buffer_.data(); }
    std::string_view view() const { return {buffer_.data(), (size_t)buffer_.length()}; }
    const StringBuffer& buffer() const { return buffer_; }

    bool equals(const char* text) const { return buffer_.equals(text); }
    bool equals(const String& other) const { return buffer_.equals(other.buffer_); }
    bool equalsIgnoreCase(const char* text) const { return buffer_.equalsIgnoreCase(text); }
    int compareIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const { return buffer_.startsWith(text); }
    bool endsWith(const char* text) const { return buffer_.endsWith(text); }
    int indexOf(const char* text, int start = 0) const { return buffer_.indexOf(text, start); }
    int lastIndexOf(const char* text) const { return buffer_.lastIndexOf(text); }
    String substring(int begin) const;
    String substring(int begin, int end) const;
    String replace(char oldChar, char newChar) const;

    bool isTmp() const { return tmp_ != 0; }
    static String valueOf(long long value);

  protected:
    friend class TmpAnchor;
    static constexpr uint32_t kValid = 0x12488421;

    StringBuffer buffer_;
    int tmp_ = 0;
    uint32_t validity_ = kValid;
};

// The shared start of every message chain. It is never changed: each append
// creates a new temporary holding only the argument.
class TmpAnchor final : public String {
  public:
    String append(const char* text) const { return make(String(text)); }
    String append(std::string_view text) const {
        return make(String(text.data(), (int)text.size()));
    }
    String append(char c) const { return make(String(&c, 1)); }
    String append(int value) const { return make(String::valueOf(value)); }
    String append(unsigned value) const { return make(String::valueOf(value)); }
    String append(long value) const { return make(String::valueOf(value)); }
    String append(unsigned long value) const;
    String append(long long value) const { return make(String::valueOf(value)); }
    String append(unsigned long long value) const { return append((unsigned long)value); }
    String append(const String& other) const { return make(String(other)); }
    // Marks a heap String temporary and hands it back.
    String* appendFree(String* heap) const;

  private:
    static String make(String&& s);
};

extern const TmpAnchor TMP;
