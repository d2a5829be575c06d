/*
 * Formats the fields of the history lines and passes finished jobs to one listener, which is set
 * and called under historyLock.
 */
#include "log/History.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

Mutex historyLock;

namespace {

// Receives the finished jobs; guarded by historyLock.
std::function<void(const HistoryEntry&)> historyListener;

}  // namespace

String formatText(const char* format, ...) {
    va_list values;
    va_start(values, format);
    // The first vsnprintf only measures, but it uses up values; the second needs a copy of its
    // own.
    va_list again;
    va_copy(again, values);
    int length = std::vsnprintf(nullptr, 0, format, values);
    va_end(values);
    std::string text(length > 0 ? (size_t)length : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return String(text.data(), (int)text.size());
}

String durationText(time_t elapsed) {
    if (elapsed < 0) elapsed = 0;
    // For example 93784 seconds, a day and 2:03:04, gives 02:03:04.
    return formatText("%02d:%02d:%02d", (int)(elapsed / 3600 % 24), (int)(elapsed / 60 % 60),
                      (int)(elapsed % 60));
}

String historyWord(const String& text) {
    std::string word(text.view());
    for (char& c : word) {
        // Without the cast, a signed char would make the bytes of UTF-8 letters negative, and they
        // would turn into underscores too.
        if ((unsigned char)c <= ' ' || c == 127) c = '_';
    }
    return String(word.data(), (int)word.size());
}

void setHistoryListener(std::function<void(const HistoryEntry&)> listener) {
    Guard guard(historyLock);
    historyListener = std::move(listener);
}

bool hasHistoryListener() {
    return static_cast<bool>(historyListener);
}

void handOffFinishedJob(const HistoryEntry& entry) {
    if (historyListener) historyListener(entry);
}
