#pragma once

#include <cstddef>
#include <string>

class InputStream;

// Reads the command lines of a connection. A line is everything before a line
// feed; one that does not fit the caller's buffer is refused whole, so that no
// piece of it is ever taken for a command of its own.
class CommandLineReader {
  public:
    enum Result {
        kLine,      // a whole line is in the buffer
        kTooLong,   // read to its line feed and refused; refusedLine() holds it
        kOverflow,  // longer than maxKept: reading stopped inside the line
        kCutOff,    // the input ended within a line
        kEnd        // the input ended before the line began
    };
    static constexpr size_t kMaxKept = 65536;

    explicit CommandLineReader(InputStream& input, size_t maxKept = kMaxKept);
    ~CommandLineReader();
    CommandLineReader(const CommandLineReader&) = delete;
    CommandLineReader& operator=(const CommandLineReader&) = delete;

    // The next line into buffer (size bytes, NUL included), without its line
    // feed; a carriage return before it stays, except for the one that alone
    // would not fit. Anything but kLine leaves an empty buffer.
    Result read(char* buffer, int size);
    // The whole of the last line refused with kTooLong, until the next read.
    const std::string& refusedLine() const { return refused_; }
    // Wipes the refused line (it may hold a password).
    void forgetRefusedLine();

  private:
    InputStream& input_;
    size_t maxKept_;
    std::string refused_;
};
