#pragma once

#include <atomic>
#include <cstdio>

#include "base/Files.h"
#include "base/Lock.h"
#include "base/LogSink.h"
#include "base/String.h"

// The server log: numbered-level lines in logDir/log (or on standard output),
// runs of identical lines folded, a new file after midnight, and the support
// extract kept in memory for support requests.
//
// Line: HHMMSS " T" thread (5 digits) " L" level " " text, line feeds as "<br>".
class Log final : public LogSink {
  public:
    Log();
    ~Log();

    // Opens standard output, or the directory's "log" for appending. A file that
    // cannot be opened leaves the log silent; without a directory it throws.
    void open(bool toStandardOutput);
    void reopen();
    void close();

    void log(int level, const char* text);
    void log(int level, const String& text);
    void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Written at the configured level when that level is above 8 or the
    // category occurs in the debug topics.
    void trace(const char* category, const char* text);
    void trace(const char* category, const String& text);
    void tracef(const char* category, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    bool tracing(const char* category) const;

    // log(1, text), and an error mark in the support extract.
    void error(const char* text);
    void error(const String& text);

    // For signal handlers: writes one line with write(2) in the usual format,
    // taking no lock and allocating nothing.
    void logFromSignal(int level, const char* text);

    // A copy of the support extract; then everything after the start-up part is dropped.
    String takeSupportText();

    // Copies of configuration values, refreshed by the configuration after each reading.
    // The directory (logDir) is used from the next open, reopen or day change.
    void setDirectory(const String& directory);
    void setConfiguredLevel(int level) { level_.store(level); }
    int configuredLevel() const { return level_.load(); }
    void setSupportForm(bool on) { supportForm_.store(on); }
    void setDebugTopics(const String& topics);

    void logLine(int level, const char* text) override { log(level, text); }
    void traceLine(const char* category, const char* text) override { trace(category, text); }

  private:
    void setOutput(FILE* output);
    // The log file in place of the current output.
    void useFile(File file);
    void dayChange(const struct tm& endedDay);
    String filePath() const;  // under lock_

    std::atomic<int> level_{1};
    std::atomic<bool> supportForm_{true};

    mutable Mutex lock_;  // guards every field below
    int repeatCount_ = 0;
    String lastLine_;
    int lastLevel_ = 0;
    int lastHour_ = 0;
    FILE* output_ = nullptr;  // file_ or standard output
    File file_;
    bool toStandardOutput_ = false;
    String directory_;
    bool hasDirectory_ = false;
    StringBuffer supportText_;
    int headEnd_ = 0;
    int cutStart_ = 0;
    int cutEnd_ = 0;
    int supportLines_ = 0;
    std::atomic<int> validity_{2411};
    std::atomic<int> outputDescriptor_{-1};  // of output_, for logFromSignal
    std::atomic<long> utcOffset_{0};         // seconds east of UTC, taken when opening
    String debugTopics_;

    mutable Mutex topicsLock_;  // guards debugTopics_, read by trace without lock_
};

extern Log serverLog;
