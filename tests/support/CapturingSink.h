/*
 * Registers itself as the log sink on construction and puts the former one back on destruction; in
 * between, reports are kept as text lines under one lock.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/LogSink.h"

// Collects what the value library reports, while registered.
class CapturingSink final : public LogSink {
  public:
    CapturingSink() : previous_(registeredLogSink()) { registerLogSink(this); }
    // Sinks alive together must go in reverse order, or a destroyed one is registered again.
    ~CapturingSink() { registerLogSink(previous_); }

    void logLine(int level, const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::to_string(level) + " " + text);
    }
    void traceLine(const char* category, const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::string(category) + " " + text);
    }
    std::vector<std::string> lines() {
        // Returns a copy, so the caller reads it without the lock.
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

  private:
    LogSink* previous_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};
