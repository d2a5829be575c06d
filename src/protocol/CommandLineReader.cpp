/*
 * Reads a command line byte by byte into the caller's buffer. A line that outgrows it moves to
 * refused_ and is read on to its line feed, so the next read starts at a new line unless maxKept_
 * stopped it first.
 */
#include "protocol/CommandLineReader.h"

#include <cstring>

#include "base/InputStream.h"

CommandLineReader::CommandLineReader(InputStream& input, size_t maxKept)
    : input_(input), maxKept_(maxKept) {}

CommandLineReader::~CommandLineReader() {
    forgetRefusedLine();
}

void CommandLineReader::forgetRefusedLine() {
    explicit_bzero(refused_.data(), refused_.size());
    refused_.clear();
}

CommandLineReader::Result CommandLineReader::read(char* buffer, int size) {
    forgetRefusedLine();
    if (size < 1) return kOverflow;
    int stored = 0;
    bool any = false;
    // Wipes what was stored, as it may hold a password; only kTooLong keeps refused_ for the
    // caller.
    auto refuse = [&](Result result) {
        explicit_bzero(buffer, (size_t)size);
        if (result != kTooLong) forgetRefusedLine();
        return result;
    };
    for (;;) {
        int c = input_.read();
        if (c < 0) {
            if (!any) {
                buffer[0] = 0;
                return kEnd;
            }
            return refuse(kCutOff);
        }
        any = true;
        if (c == '\n') break;
        // One byte stays free for the NUL: a size of 8 stores 7 characters.
        if (refused_.empty() && stored < size - 1) {
            buffer[stored++] = (char)c;
            continue;
        }
        if (refused_.empty()) refused_.assign(buffer, (size_t)stored);
        if (refused_.size() >= maxKept_) return refuse(kOverflow);
        refused_.push_back((char)c);
    }
    // One carriage return beyond a full buffer: the line itself fits.
    if (refused_.size() == (size_t)stored + 1 && refused_.back() == '\r') forgetRefusedLine();
    if (!refused_.empty()) return refuse(kTooLong);
    buffer[stored] = 0;
    return kLine;
}
