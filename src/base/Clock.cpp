/*
 * Supplies the time and the fixed waits, both replaceable through stored functions. One mutex
 * guards these functions, while the divisor is an atomic that is read from the environment on
 * first use and then kept until setScale replaces it. A replaced sleep gets the unscaled wait; the
 * real one goes through scaledMillis.
 */
#include "base/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {
std::mutex sourceLock;  // guards source and sleeper
std::function<time_t()> source;
std::function<void(long long)> sleeper;
std::atomic<int> scale{0};  // 0: not read from the environment yet

int divisor() {
    int s = scale.load();
    if (s == 0) {
        const char* env = std::getenv("ORV_TIME_SCALE");
        s = env ? std::atoi(env) : 1;
        if (s < 1) s = 1;
        scale.store(s);
    }
    return s;
}
}  // namespace

time_t Clock::now() {
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        // The replacement runs with sourceLock held, so it must not call now, setNow, setSleep or
        // sleepMillis itself.
        if (source) return source();
    }
    return std::time(nullptr);
}

void Clock::setNow(std::function<time_t()> s) {
    std::lock_guard<std::mutex> guard(sourceLock);
    source = std::move(s);
}

int Clock::scaledMillis(long long millis) {
    long long scaled = millis / divisor();
    // A positive wait never shrinks to nothing: 50 ms at scale 100 gives 1, not 0.
    if (millis > 0 && scaled == 0) scaled = 1;
    return scaled > 0x7fffffff ? 0x7fffffff : (int)scaled;
}

int Clock::currentScale() {
    return divisor();
}

void Clock::setScale(int d) {
    scale.store(d < 1 ? 1 : d);
}

void Clock::setSleep(std::function<void(long long)> action) {
    std::lock_guard<std::mutex> guard(sourceLock);
    sleeper = std::move(action);
}

void Clock::sleepMillis(long long millis) {
    // Copied out so that the action runs without the lock.
    std::function<void(long long)> taken;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        taken = sleeper;
    }
    if (taken) {
        taken(millis);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scaledMillis(millis)));
}

String dateTimeText(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return String(text);
}
