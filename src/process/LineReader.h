#pragma once

// Splits a child's output into lines. Terminators are newline, carriage return
// and backspace; CR LF is one line; a run of backspaces hands out the text as it
// stood before it and keeps the line open with the characters removed, so a
// counter redrawn with backspaces gives one line per redraw. A line holds at
// most 4096 bytes. The descriptor belongs to the caller.
class LineReader {
  public:
    static constexpr int kBufferSize = 4096;  // longest line
    // Bytes taken from the pipe per read; larger than a line so that a chatty
    // child costs few system calls.
    static constexpr int kReadBufferSize = 65536;

    explicit LineReader(int descriptor) : descriptor_(descriptor) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or null at the end of input. With a positive time-out,
    // throws Timeout when no byte arrives for that many seconds of a
    // wait (shortened by the Clock scale in tests); 0 waits without limit. The
    // text stays valid until the next call.
    const char* readLine(int timeoutSeconds);

    // Length of the line last returned.
    int lineLength() const { return returnedLength_; }

    // A complete line is buffered: readLine would return it without waiting.
    bool lineWaiting() const;

  private:
    enum : int { kNone = -1 };

    // Index of the first terminator among the bytes a line may still take, or kNone.
    int findTerminator() const;
    bool lineAvailable() const;
    void fill(int timeoutSeconds);
    void afterRead();
    int eraseBackspaces(int position);

    int lineLength_ = 0;  // characters accumulated in line_
    int returnedLength_ = 0;
    int start_ = 0;     // first unconsumed byte of buffer_
    int buffered_ = 0;  // end of the bytes held in buffer_
    int scan_ = 0;      // bytes from start_ up to here hold no terminator
    bool endOfInput_ = false;
    bool skipNewline_ = false;     // the last line ended at CR or LF just at the end of the bytes
    bool inBackspaceRun_ = false;  // the last line ended at a backspace run just at the end
    int descriptor_;
    char buffer_[kReadBufferSize];
    char line_[kBufferSize + 1];
};
