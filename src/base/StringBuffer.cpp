/*
 * Keeps text as counted bytes in one heap block and counts the living buffers so that a leak shows
 * up in the log. Text, characters and numbers all enter through the byte-range insert(), which
 * clamps the position, asks ensureCapacity() for room and restores the closing NUL. Constructors
 * reach born() once per object, directly or by delegation, and the destructor takes the object off
 * the count again. Comparisons and searches work on views of the contents and change nothing. The
 * counters are atomic and shared between threads, while a buffer itself takes no lock.
 */
#include "base/StringBuffer.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Exception.h"
#include "base/LogSink.h"
#include "base/String.h"

namespace {
std::atomic<int64_t> created{0};
std::atomic<int32_t> alive{0};
std::atomic<int32_t> threshold{100};

std::string_view view(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}
}  // namespace

// Raises both counters and logs when the living count passes the threshold. With the threshold at
// 100, the 101st living buffer reports and moves it to 200. A failed exchange reloads limit, so
// the loop tests again against the level another thread has set.
void StringBuffer::born() {
    int64_t made = created.fetch_add(1) + 1;
    int32_t now = alive.fetch_add(1) + 1;
    int32_t limit = threshold.load();
    // Only the thread that moves the threshold reports, so each level is reported once.
    while (now > limit) {
        if (threshold.compare_exchange_weak(limit, limit + 100)) {
            // A local array is used because building the line in a String would create a buffer
            // and enter born() again.
            char line[96];
            std::snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %d",
                          (long long)made, now);
            sinkLog(1, line);
            break;
        }
    }
}

int64_t StringBuffer::createdCount() {
    return created.load();
}
int32_t StringBuffer::aliveCount() {
    return alive.load();
}
int32_t StringBuffer::reportThreshold() {
    return threshold.load();
}

// The increment is forced positive because ensureCapacity() adds it in a loop that would not end
// with 0. A capacity of 0 allocates nothing, and data() then answers with an empty literal.
StringBuffer::StringBuffer(int capacity, int increment)
    : capacity_(capacity < 0 ? 0 : capacity), increment_(increment > 0 ? increment : 16) {
    if (capacity_ > 0) {
        cells_ = std::make_unique<char[]>(capacity_ + 1);
        cells_[0] = 0;
    }
    born();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : length_(other.length_), capacity_(other.capacity_), increment_(other.increment_) {
    if (capacity_ > 0) {
        cells_ = std::make_unique<char[]>(capacity_ + 1);
        // The extra byte is the closing NUL.
        std::memcpy(cells_.get(), other.data(), length_ + 1);
    }
    born();
}

StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : cells_(std::move(other.cells_)),
      length_(other.length_),
      capacity_(other.capacity_),
      increment_(other.increment_) {
    // The source has lost its storage, so its length and capacity must drop to 0 with it. It still
    // counts as alive until its own destructor runs, which is why the new object is counted too.
    other.length_ = other.capacity_ = 0;
    born();
}

// A null text gives an empty buffer here, unlike insert(), which writes "<null>" for it.
StringBuffer::StringBuffer(const char* text) : StringBuffer(0, 16) {
    std::string_view t = view(text);
    ensureCapacity((int)t.size());
    append(t.data(), (int)t.size());
}

StringBuffer::StringBuffer(const String& text) : StringBuffer(text.buffer()) {}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this != &other) {
        // Copying first means that a failed allocation leaves this buffer as it was.
        StringBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept {
    if (this != &other) {
        cells_ = std::move(other.cells_);
        length_ = other.length_;
        capacity_ = other.capacity_;
        increment_ = other.increment_;
        other.length_ = other.capacity_ = 0;
    }
    return *this;
}

StringBuffer::~StringBuffer() {
    alive.fetch_sub(1);
}

int StringBuffer::charAt(int index) const {
    if (index < 0 || index >= length_)
        throw Exception(TMP.append("StringBuffer::charAt:")
                            .append(" index = ")
                            .append(index)
                            .append(", len = ")
                            .append(length_));
    // The cast makes the result the same whether plain char is signed or not: byte 0xE9 gives -23.
    return (signed char)cells_[index];
}

void StringBuffer::setCharAt(int index, int c) {
    if (index < 0 || index >= length_)
        throw Exception(TMP.append("StringBuffer::setCharAt:")
                            .append(" index = ")
                            .append(index)
                            .append(", len = ")
                            .append(length_));
    cells_[index] = (char)c;
}

StringBuffer StringBuffer::substring(int begin, int end) const {
    if (begin < 0 || end < begin || end > length_)
        throw Exception(TMP.append("StringBuffer::substring:")
                            .append(" beginIndex = ")
                            .append(begin)
                            .append(", endIndex = ")
                            .append(end)
                            .append(", len = ")
                            .append(length_));
    // The capacity is exact, so the append below does not allocate again. Equal bounds give an
    // empty buffer.
    StringBuffer result(end - begin, increment_);
    result.append(data() + begin, end - begin);
    return result;
}

// Makes room for extra more characters beyond the current length, growing in whole increments.
// With capacity 16, length 10 and extra 10, wanted becomes 32 and 33 bytes are allocated. Growth
// replaces the storage, so earlier pointers from data() become invalid.
void StringBuffer::ensureCapacity(int extra) {
    if (capacity_ - length_ >= extra) return;
    int64_t wanted = capacity_;
    while (wanted - length_ < extra) wanted += increment_;
    auto grown = std::make_unique<char[]>(wanted + 1);
    if (length_ > 0) std::memcpy(grown.get(), cells_.get(), length_);
    grown[length_] = 0;
    cells_ = std::move(grown);
    capacity_ = (int32_t)wanted;
}

void StringBuffer::insert(int position, const char* bytes, int offset, int count) {
    if (count <= 0) return;
    if (position < 0) position = 0;
    if (position > length_) position = length_;
    ensureCapacity(count);
    // Fetched only after ensureCapacity(), which may have replaced the storage.
    char* cells = cells_.get();
    // The tail overlaps its new place, hence memmove. Inserting "XY" at 1 into "abc" first moves
    // "bc" to 3 and ends as "aXYbc".
    std::memmove(cells + position + count, cells + position, length_ - position);
    std::memcpy(cells + position, bytes + offset, count);
    length_ += count;
    cells[length_] = 0;
}

void StringBuffer::insert(int position, char c) {
    insert(position, &c, 0, 1);
}

void StringBuffer::insert(int position, const char* text) {
    std::string_view t = text ? std::string_view(text) : std::string_view("<null>");
    insert(position, t.data(), 0, (int)t.size());
}

void StringBuffer::insertDigits(int position, uint64_t magnitude, bool negative) {
    if (magnitude == 0 && !negative) {
        insert(position, '0');
        return;
    }
    if (negative) insert(position++, '-');
    // Least significant digit first, always at the same position.
    do {
        // Each digit pushes the earlier ones to the right. For -120 at position 2, the sign goes
        // to 2, then '0', '2' and '1' are inserted in turn at 3.
        insert(position, (char)('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
}

void StringBuffer::insert(int position, int32_t value) {
    insert(position, (int64_t)value);
}

void StringBuffer::insert(int position, int64_t value) {
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does not
    // fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    insertDigits(position, magnitude, value < 0);
}

void StringBuffer::remove(int begin, int end) {
    if (begin < 0) begin = 0;
    if (end > length_) end = length_;
    // Also covers a buffer without storage, where end has been clamped to 0.
    if (end <= begin) return;
    std::memmove(cells_.get() + begin, cells_.get() + end, length_ - end);
    length_ -= end - begin;
    cells_[length_] = 0;
}

void StringBuffer::clear() {
    length_ = 0;
    if (cells_) cells_[0] = 0;
}

bool StringBuffer::equals(const StringBuffer& other) const {
    return length_ == other.length_ && std::memcmp(data(), other.data(), length_) == 0;
}

bool StringBuffer::equals(const char* text) const {
    return std::string_view(data(), length_) == view(text);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    std::string_view t = view(text);
    if (t.size() != (size_t)length_) return false;
    // Both sides have the same length here. The casts matter because toupper() is undefined for
    // negative values other than EOF.
    for (int i = 0; i < length_; i++)
        if (std::toupper((unsigned char)cells_[i]) != std::toupper((unsigned char)t[i]))
            return false;
    return true;
}

bool StringBuffer::startsWith(const char* text) const {
    return std::string_view(data(), length_).starts_with(view(text));
}

bool StringBuffer::endsWith(const char* text) const {
    return std::string_view(data(), length_).ends_with(view(text));
}

int StringBuffer::indexOf(const char* text, int start) const {
    if (start < 0) start = 0;
    // An empty buffer therefore gives -1 even for an empty text, whereas lastIndexOf() answers 0
    // there.
    if (start >= length_) return -1;
    size_t at = std::string_view(data(), length_).find(view(text), start);
    return at == std::string_view::npos ? -1 : (int)at;
}

int StringBuffer::lastIndexOf(const char* text) const {
    size_t at = std::string_view(data(), length_).rfind(view(text));
    return at == std::string_view::npos ? -1 : (int)at;
}
