/*
 * Implements a text value as a layer over StringBuffer, which holds the characters. Beside them,
 * tmp_ marks a String as temporary: TmpAnchor sets it, move construction carries it along,
 * assignment leaves it alone, and String::free deletes only objects that have it. appendFree and
 * take consume a heap String, so the caller must not use it afterwards.
 */
#include "base/String.h"

#include <strings.h>

#include <cstring>

#include "base/LogSink.h"

const TmpAnchor TMP;

String::String() : buffer_(0, 16) {}

String::String(const char* text) : buffer_(text ? text : "<null>") {}

String::String(const char* bytes, int count) : buffer_(count, 16) {
    buffer_.append(bytes, count);
}

String::String(const String& other) : Object(), buffer_(other.buffer_) {}

String::String(String&& other) noexcept
    : Object(), buffer_(std::move(other.buffer_)), tmp_(other.tmp_) {}

String::String(const StringBuffer& buffer) : buffer_(buffer) {}

String::String(StringBuffer&& buffer) : buffer_(std::move(buffer)) {}

String& String::operator=(const String& other) {
    assign(other);
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) buffer_ = std::move(other.buffer_);
    return *this;
}

String::~String() {
    // An object whose marker is not kValid is reported; its members are destroyed in either case.
    if (validity_ != kValid) {
        sinkLog(1, "tried to free invalid String");
        return;
    }
    validity_ = 0;
}

bool String::instanceOf(const char* className) const {
    return className &&
           (std::strcmp(className, "String") == 0 || std::strcmp(className, "Object") == 0);
}

String& String::append(const char* text) & {
    buffer_.insert(buffer_.length(), text);
    return *this;
}

String& String::append(std::string_view text) & {
    buffer_.append(text.data(), (int)text.size());
    return *this;
}

String& String::append(char c) & {
    buffer_.insert(buffer_.length(), c);
    return *this;
}

String& String::append(int value) & {
    buffer_.insert(buffer_.length(), (int32_t)value);
    return *this;
}

String& String::append(unsigned value) & {
    // Widened to 64 bits, so that 4000000000 does not turn negative.
    buffer_.insert(buffer_.length(), (int64_t)value);
    return *this;
}

String& String::append(long value) & {
    buffer_.insert(buffer_.length(), (int64_t)value);
    return *this;
}

String& String::append(long long value) & {
    buffer_.insert(buffer_.length(), (int64_t)value);
    return *this;
}

String& String::append(unsigned long value) & {
    return append((unsigned long long)value);
}

String& String::append(unsigned long long value) & {
    char digits[24];
    int n = 0;
    do {
        // Digits fill the array from its end, lowest first: 407 stores 7, 0, 4, and with n = 3 the
        // text starts at index 21. The do loop gives 0 its one digit.
        digits[sizeof digits - 1 - n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    buffer_.append(digits + sizeof digits - n, n);
    return *this;
}

String& String::append(const String& other) & {
    // Appending to itself goes through a copy, because growing the buffer could move the bytes
    // being read.
    if (&other == this) {
        String copy(other);
        return append(copy);
    }
    buffer_.append(other.cString(), other.length());
    return *this;
}

String& String::appendFree(String* heap) {
    if (!heap) return append((const char*)nullptr);
    // heap must not be this object, as it is deleted once its text has been added.
    append(*heap);
    delete heap;
    return *this;
}

void String::free(String* s) {
    if (!s) return;
    if (s->tmp_) {
        delete s;
        return;
    }
    String line("String::free: non-tmp string:");
    line.append(" <").append(*s).append(">");
    sinkLog(1, line.cString());
}

void String::assign(const String& other) {
    // Without this test, clear would wipe the source before it is copied.
    if (&other == this) return;
    buffer_.clear();
    buffer_.append(other.cString(), other.length());
}

void String::assign(const char* text) {
    // text may point into this String's own buffer, so it is copied in full before that buffer is
    // replaced.
    String copy(text);
    buffer_ = std::move(copy.buffer_);
}

void String::take(String* heap) {
    if (!heap) return;
    std::swap(buffer_, heap->buffer_);
    delete heap;
}

int String::compareIgnoreCase(const char* text) const {
    return strcasecmp(cString(), text ? text : "<null>");
}

String String::substring(int begin) const {
    return String(buffer_.substring(begin, length()));
}

String String::substring(int begin, int end) const {
    return String(buffer_.substring(begin, end));
}

String String::replace(char oldChar, char newChar) const {
    String result(*this);
    for (int i = 0; i < result.length(); i++)
        if ((char)result.buffer_.charAt(i) == oldChar) result.buffer_.setCharAt(i, newChar);
    return result;
}

String String::valueOf(long long value) {
    StringBuffer digits(32, 16);
    digits.insert(0, (int64_t)value);
    return String(std::move(digits));
}

String TmpAnchor::make(String&& s) {
    // The mark survives the return because the move constructor passes it on.
    s.tmp_ = 1;
    return std::move(s);
}

String TmpAnchor::append(unsigned long value) const {
    String s;
    s.append(value);
    return make(std::move(s));
}

String* TmpAnchor::appendFree(String* heap) const {
    // The caller's own object gets the mark and comes back, so that a later String::free deletes
    // it.
    if (heap) heap->tmp_ = 1;
    return heap;
}
