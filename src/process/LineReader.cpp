#include "process/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/Clock.h"
#include "base/Exception.h"

namespace {

bool isTerminator(char c) {
    return c == '\n' || c == '\r' || c == '\b';
}

// Whether any of the eight bytes of word equals value.
bool holdsByte(uint64_t word, unsigned char value) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t x = word ^ (ones * value);
    return ((x - ones) & ~x & highs) != 0;
}

using SteadyClock = std::chrono::steady_clock;

// Waits until the descriptor is readable. A null deadline waits without limit.
void waitReadable(int descriptor, const SteadyClock::time_point* deadline) {
    for (;;) {
        int millis = -1;
        if (deadline) {
            // Rounded up, and at least one look: bytes already there are never missed.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            millis = (int)std::clamp<long long>(left.count(), 0, 0x7fffffff);
        }
        pollfd wanted{descriptor, POLLIN, 0};
        int ready = ::poll(&wanted, 1, millis);
        if (ready > 0) return;
        if (ready == 0) throw Timeout();
        if (errno != EINTR) return;  // the read that follows reports the fault
    }
}

}  // namespace

int LineReader::findTerminator() const {
    int end = std::min(buffered_, start_ + (kBufferSize - lineLength_));
    int i = std::max(scan_, start_);
    // Eight bytes at a time; a word holding none of the three terminators is skipped.
    for (; i + 8 <= end; i += 8) {
        uint64_t word;
        std::memcpy(&word, buffer_ + i, 8);
        if (!holdsByte(word, '\n') && !holdsByte(word, '\r') && !holdsByte(word, '\b')) continue;
        for (int j = i; j < i + 8; j++)
            if (isTerminator(buffer_[j])) return j;
    }
    for (; i < end; i++)
        if (isTerminator(buffer_[i])) return i;
    return kNone;
}

bool LineReader::lineAvailable() const {
    int held = buffered_ - start_;
    if (held == 0) return false;
    return held >= kBufferSize - lineLength_ || endOfInput_ || findTerminator() != kNone;
}

bool LineReader::lineWaiting() const {
    return lineAvailable();
}

// Consumes a run of backspaces from position; each takes back one accumulated
// character. Returns the position after the run.
int LineReader::eraseBackspaces(int position) {
    while (position < buffered_ && buffer_[position] == '\b') {
        position++;
        if (lineLength_ > 0) lineLength_--;
    }
    return position;
}

// A CR LF pair or a backspace run may be split between two reads; finish it so
// that lines do not depend on how the bytes were chunked.
void LineReader::afterRead() {
    if (start_ == buffered_) return;
    if (skipNewline_) {
        if (buffer_[start_] == '\n') start_++;
        skipNewline_ = false;
    }
    if (inBackspaceRun_) {
        start_ = eraseBackspaces(start_);
        if (start_ < buffered_) inBackspaceRun_ = false;
    }
    scan_ = std::max(scan_, start_);
}

void LineReader::fill(int timeoutSeconds) {
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, buffered_ - start_);
        buffered_ -= start_;
        scan_ -= start_;
        start_ = 0;
    }
    SteadyClock::time_point deadline;
    const SteadyClock::time_point* limit = nullptr;
    if (timeoutSeconds > 0) {
        deadline = SteadyClock::now() +
                   std::chrono::milliseconds(Clock::scaledMillis(timeoutSeconds * 1000LL));
        limit = &deadline;
        waitReadable(descriptor_, limit);
    }
    for (;;) {
        ssize_t count = ::read(descriptor_, buffer_ + buffered_, kReadBufferSize - buffered_);
        if (count > 0) {
            buffered_ += (int)count;
            break;
        }
        if (count == 0) {
            endOfInput_ = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReadable(descriptor_, limit);
            continue;
        }
        endOfInput_ = true;  // nothing more can come from a broken descriptor
        break;
    }
    afterRead();
}

const char* LineReader::readLine(int timeoutSeconds) {
    int terminator;
    for (;;) {
        terminator = findTerminator();
        if (terminator != kNone) break;
        scan_ = buffered_;
        int held = buffered_ - start_;
        if (held >= kBufferSize - lineLength_ || endOfInput_) break;
        fill(timeoutSeconds);
    }
    if (buffered_ == start_) {
        returnedLength_ = 0;
        return nullptr;
    }

    int end = terminator != kNone ? terminator
                                  : std::min(buffered_, start_ + (kBufferSize - lineLength_));
    int count = end - start_;
    std::memcpy(line_ + lineLength_, buffer_ + start_, count);
    returnedLength_ = lineLength_ + count;
    line_[returnedLength_] = 0;

    if (terminator == kNone) {
        lineLength_ = 0;
        start_ = end;
    } else if (buffer_[terminator] == '\b') {
        lineLength_ = returnedLength_;
        start_ = eraseBackspaces(terminator);
        inBackspaceRun_ = start_ == buffered_;
    } else {
        lineLength_ = 0;
        start_ = terminator + 1;
        if (start_ < buffered_) {
            if (buffer_[start_] == '\n') start_++;
        } else {
            skipNewline_ = true;
        }
    }
    scan_ = start_;
    if (start_ == buffered_) start_ = buffered_ = scan_ = 0;
    return line_;
}
