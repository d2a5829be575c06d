#pragma once

#include <ctime>
#include <functional>

#include "base/String.h"

// The one seam through which the server reads the wall clock and scales its
// fixed waits. In production the scale is 1; a test may divide every wait by
// setting ORV_TIME_SCALE in the daemon's environment, or by setScale in a unit
// test, and may replace the clock with setNow.
class Clock {
  public:
    static time_t now();
    static void setNow(std::function<time_t()> source);  // empty restores the system clock

    // A fixed wait of the product, in milliseconds, after the scale is applied.
    static int scaledMillis(long long millis);
    static void setScale(int divisor);
    static int currentScale();  // the divisor in force
    static void sleepMillis(long long millis);  // scaled
    // A test may take over the sleeps: the action gets each wait in
    // milliseconds before scaling, and nothing sleeps. Empty restores sleeping.
    static void setSleep(std::function<void(long long millis)> action);
};

// Date and time as "YYYYMMDD HH:MM:SS" (local time): the form of the log's
// connection lines, the history files and directory listings.
String dateTimeText(time_t when);
