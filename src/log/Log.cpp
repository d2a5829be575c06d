/*
 * Writes each message as one line to the log file or standard output and, when the support form is
 * on, into an extract in memory. The trace and error calls end in log(level, text), which filters
 * by level, escapes the text and does the rest under lock_. Each change of output goes through
 * setOutput, which also publishes the descriptor and UTC offset that logFromSignal needs to work
 * without a lock. setDirectory must come before open unless standard output is used.
 */
#include "log/Log.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Thread.h"

Log serverLog;

namespace {
// Set while this thread writes a line: a log call made from inside the log
// (a configuration accessor during the day change, say) returns at once.
thread_local bool writing = false;

// Clears the flag on each way out of the block, the early returns and an exception from dayChange
// included; a flag left set would silence this thread for good.
struct WritingMark {
    WritingMark() { writing = true; }
    ~WritingMark() { writing = false; }
};

bool pathExists(const String& path) {
    struct stat status {};
    return ::stat(path.cString(), &status) == 0;
}
}  // namespace

Log::Log() : supportText_(8192, 8192) {
    registerLogSink(this);
}

Log::~Log() {
    // log and logFromSignal test this value first and return once it is no longer 2411.
    validity_.store(0);
    // A log that registered itself later keeps its place as the sink.
    if (registeredLogSink() == this) registerLogSink(nullptr);
    close();
}

void Log::open(bool toStandardOutput) {
    if (toStandardOutput) {
        Guard guard(lock_);
        toStandardOutput_ = true;
        useFile(File());
        setOutput(stdout);
        return;
    }
    Guard guard(lock_);
    // Fetched before anything changes: when filePath throws, the present output stays in use. In
    // the mode below, "a" appends and "e" keeps child processes from inheriting the descriptor.
    String path = filePath();
    toStandardOutput_ = false;
    useFile(File(std::fopen(path.cString(), "ae")));
}

void Log::reopen() {
    Guard guard(lock_);
    if (toStandardOutput_) return;
    String path = filePath();
    useFile(File());
    useFile(File(std::fopen(path.cString(), "ae")));
}

void Log::close() {
    Guard guard(lock_);
    useFile(File());
    toStandardOutput_ = false;
}

void Log::useFile(File file) {
    setOutput(nullptr);  // before the old file closes: logFromSignal writes to its descriptor
    file_ = std::move(file);
    setOutput(file_.get());
}

void Log::setOutput(FILE* output) {
    // The descriptor is withdrawn first and published last, after the offset, so a signal handler
    // sees either no output or one with its offset set. The offset is taken here because
    // localtime_r may not be called in a signal handler.
    outputDescriptor_.store(-1);
    output_ = output;
    if (!output) return;
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    utcOffset_.store(local.tm_gmtoff);
    outputDescriptor_.store(fileno(output));
}

void Log::logFromSignal(int level, const char* text) {
    int fd = outputDescriptor_.load();
    if (fd < 0 || validity_.load() != 2411 || level > level_.load()) return;
    // Plain arithmetic gives the local time of day: 3661 seconds after midnight becomes 010101 in
    // the line.
    long seconds = ((long)time(nullptr) + utcOffset_.load()) % 86400;
    if (seconds < 0) seconds += 86400;
    Thread* thread = Thread::currentThread();
    long number = thread ? thread->getNumber() : 0;
    char line[256];
    int n = 0;
    auto digits = [&](long value, int width) {
        // Fills the field from its last digit backwards, which pads with zeros: 43 at width 5
        // gives 00043.
        for (int i = width - 1; i >= 0; i--, value /= 10) line[n + i] = (char)('0' + value % 10);
        n += width;
    };
    digits(seconds / 3600, 2);
    digits(seconds / 60 % 60, 2);
    digits(seconds % 60, 2);
    line[n++] = ' ';
    line[n++] = 'T';
    digits(number % 100000, 5);
    line[n++] = ' ';
    line[n++] = 'L';
    digits(level, level >= 10 ? 2 : 1);
    line[n++] = ' ';
    // Stops one byte early to leave room for the line feed. With a one-digit level the head takes
    // 17 bytes, so 238 bytes of text fit and the rest is cut off.
    for (const char* p = text; *p && n < (int)sizeof line - 1; p++) line[n++] = *p;
    line[n++] = '\n';
    ssize_t ignored = ::write(fd, line, n);
    (void)ignored;
}

void Log::setDirectory(const String& directory) {
    Guard guard(lock_);
    directory_.assign(directory);
    hasDirectory_ = true;
}

String Log::filePath() const {
    if (!hasDirectory_) throw Exception("logDir does not exist");
    String path(directory_);
    path.append("/log");
    return path;
}

void Log::setDebugTopics(const String& topics) {
    Guard guard(topicsLock_);
    debugTopics_.assign(topics);
}

bool Log::tracing(const char* category) const {
    // Above level 8 the topics do not matter, so topicsLock_ is not taken.
    if (level_.load() > 8) return true;
    Guard guard(topicsLock_);
    return category && debugTopics_.indexOf(category) >= 0;
}

void Log::log(int level, const String& text) {
    log(level, text.cString());
}

void Log::log(int level, const char* text) {
    if (validity_.load() != 2411 || writing) return;
    int configured = level_.load();
    // A line above the configured level goes on only for the support extract, and only up to level
    // 5. With level 1 configured, a level 4 line reaches the extract but not the file.
    if (level > configured && (!supportForm_.load() || level > 5)) return;
    if (!text) text = "<null>";

    // One message, one line: no control character of a client's text may
    // end it, start another or reach a terminal that shows the log.
    String converted;
    for (const char* p = text; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\n') {
            converted.append("<br>");
        } else if (c < 32 || c == 127) {
            static const char kDigits[] = "0123456789abcdef";
            // The two hex digits of the byte: a tab, 9, becomes \x09.
            const char escaped[] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 15], 0};
            converted.append(escaped);
        } else {
            converted.append(*p);
        }
    }
    converted.append('\n');

    {
        Guard guard(lock_);
        WritingMark mark;
        if (!output_) return;
        // Only the text is compared, not level or thread. A repeat is just counted, and the count
        // is written when a different line arrives, provided the repeated one was itself written.
        if (converted.equals(lastLine_)) {
            repeatCount_++;
        } else {
            if (repeatCount_ > 0) {
                if (lastLevel_ <= configured)
                    std::fprintf(output_, "repeated %d times\n", repeatCount_);
                repeatCount_ = 0;
            }
            time_t now = Clock::now();
            time_t dayAgo = now - 86400;
            struct tm earlier, local;
            localtime_r(&dayAgo, &earlier);
            localtime_r(&now, &local);
            // The hour of the same time yesterday falls below the last one seen after midnight: a
            // line at 23:50 leaves 23, one at 00:10 gives 0. earlier then carries the date of the
            // day that ended, which names the archive. lastHour_ starts at 0, so the first line
            // cannot trigger this.
            if (configured >= 2 && earlier.tm_hour < lastHour_ && !toStandardOutput_)
                dayChange(earlier);
            lastHour_ = earlier.tm_hour;
            // dayChange may have failed to open the new file.
            if (!output_) return;

            Thread* thread = Thread::currentThread();
            char head[40];
            std::snprintf(head, sizeof head, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min,
                          local.tm_sec, thread ? thread->getNumber() : 0, level);
            if (level <= configured) {
                std::fputs(head, output_);
                std::fputs(converted.cString(), output_);
            }
            if (supportForm_.load()) {
                supportText_.insert(supportText_.length(), head);
                supportText_.append(converted.cString(), converted.length());
                supportLines_++;
                // The first 200 lines, or those up to the first wait for a request, form the
                // start-up part that is never cut. All three marks move along with its end.
                if (supportLines_ <= 200) {
                    headEnd_ = cutStart_ = cutEnd_ = supportText_.length();
                    if (std::strncmp(text, "waiting for request...", 22) == 0) supportLines_ = 200;
                } else if (supportLines_ == 600) {
                    cutEnd_ = supportText_.length();
                } else if (supportLines_ >= 1000) {
                    supportText_.remove(cutStart_, cutEnd_);
                    supportText_.insert(cutStart_, "<-- cut -->\n");
                    cutEnd_ = supportText_.length();
                    supportLines_ = 600;
                }
            }
            lastLine_ = std::move(converted);
            lastLevel_ = level;
        }
        if (output_) std::fflush(output_);
    }
}

void Log::dayChange(const struct tm& endedDay) {
    String base = filePath();
    char date[48];
    std::snprintf(date, sizeof date, "-%04d%02d%02d.txt", endedDay.tm_year + 1900,
                  endedDay.tm_mon + 1, endedDay.tm_mday);
    String archive(base);
    archive.append(date);
    std::fprintf(output_, "End of %s\n", archive.cString());
    useFile(File());
    if (pathExists(archive)) {
        // The plain name is taken, so a letter follows the date; the first free one is used.
        for (char suffix = 'a'; suffix <= 'z'; suffix++) {
            String candidate(base);
            candidate.append(date).append(suffix);
            archive.assign(candidate);
            if (!pathExists(candidate)) break;
        }
    }
    std::rename(base.cString(), archive.cString());
    useFile(File(std::fopen(base.cString(), "ae")));
}

void Log::logf(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 bytes is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(level, text);
}

void Log::trace(const char* category, const String& text) {
    trace(category, text.cString());
}

void Log::trace(const char* category, const char* text) {
    if (!tracing(category)) return;
    String line(category);
    line.append(' ').append(text);
    // Logging at the configured level itself lets the line pass the level test in log.
    log(level_.load(), line);
}

void Log::tracef(const char* category, const char* format, ...) {
    // Tested before formatting, so a topic that is off costs little.
    if (!tracing(category)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    trace(category, text);
}

void Log::error(const String& text) {
    error(text.cString());
}

void Log::error(const char* text) {
    log(1, text);
    // log has released lock_ by now, so a line of another thread can stand before the mark. A
    // repeated error is folded, but its mark is still added.
    Guard guard(lock_);
    supportText_.insert(supportText_.length(), "--> error\n");
}

String Log::takeSupportText() {
    Guard guard(lock_);
    String copy(supportText_);
    supportText_.remove(headEnd_, supportText_.length());
    // Keep the cut marks inside the text that is left.
    cutStart_ = cutEnd_ = headEnd_;
    // The next line then counts as 201, the first after the start-up part.
    if (supportLines_ > 200) supportLines_ = 200;
    return copy;
}
