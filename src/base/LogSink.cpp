/*
 * Forwards reports to the one registered sink, or drops them. Each report loads the atomic pointer
 * once, so the test and the call see the same sink.
 */
#include "base/LogSink.h"

#include <atomic>

namespace {
std::atomic<LogSink*> sink{nullptr};
}

void registerLogSink(LogSink* s) {
    sink.store(s);
}

LogSink* registeredLogSink() {
    return sink.load();
}

void sinkLog(int level, const char* text) {
    if (LogSink* s = sink.load()) s->logLine(level, text);
}

void sinkTrace(const char* category, const char* text) {
    if (LogSink* s = sink.load()) s->traceLine(category, text);
}
