#pragma once

// Where the value library reports its own problems (leak watch, misuse of
// temporaries, stream errors). The server log registers itself at start-up;
// until then these reports go nowhere.
class LogSink {
  public:
    virtual void logLine(int level, const char* text) = 0;
    virtual void traceLine(const char* category, const char* text) = 0;

  protected:
    ~LogSink() = default;
};

void registerLogSink(LogSink* sink);
LogSink* registeredLogSink();

// Convenience for base code: no-ops while no sink is registered.
void sinkLog(int level, const char* text);
void sinkTrace(const char* category, const char* text);
