#pragma once

// A client connection as the spool, the queues and the waits see it, without a
// socket: it records the lines it is told and answers a wait's input check
// with a cancel when the test says so.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/ConnectionView.h"

class FakeConnection : public ConnectionView {
  public:
    FakeConnection() : id_(nextId()) {}

    int32_t connectionId() const override { return id_; }
    void message(const char* tag, const String& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::string(tag) + " " + text.cString());
        arrived_.notify_all();
    }
    void sendWriterStatus() override { statusSends++; }
    bool filterCancel(bool) override { return cancelWait.load(); }
    bool waitCancelled() const override { return mediumWaitCancelled.load(); }
    bool isConnectionThread() const override { return false; }
    int inputDescriptor() const override { return -1; }
    bool isLoggedIn() const override { return loggedIn; }
    const String& peerAddress() const override { return peer; }
    const String& accountName() const override { return account; }

    // True once the line has been told, within seconds.
    bool waitForLine(const std::string& line, int seconds = 20) {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, std::chrono::seconds(seconds), [&] {
            for (const std::string& told : lines_)
                if (told == line) return true;
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

    std::atomic<bool> cancelWait{false};  // the client sends "cancel" while it waits
    std::atomic<bool> mediumWaitCancelled{false};
    std::atomic<int> statusSends{0};
    bool loggedIn = false;
    String peer{kUnknown};
    String account{kUnknown};

  private:
    // Far above the numbers real connections of a test process take.
    static int32_t nextId() {
        static std::atomic<int32_t> next{900000};
        return next++;
    }

    const int32_t id_;
    std::mutex lock_;  // guards lines_
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};
