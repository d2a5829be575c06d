#pragma once

#include <ctime>
#include <functional>

#include "base/Lock.h"
#include "base/String.h"

// The history files below logDir ("connects", "sessions", "CDinfos"), written
// by Server operations, and the hand-off of finished jobs to the status pages.

// Held by a job while it writes its "sessions" line, the "CDinfos" line and
// the status history entry (the error mail is sent after it is released); the
// copies done counter of a multi-writer job is counted under it as well.
extern Mutex historyLock;

// A finished job as the status pages show it.
struct HistoryEntry {
    time_t when = 0;
    String user;  // login name + "@" + the connection's host
    String kind;  // the "sessions" line's job letters: "S", "A", "I" or "C", "D" after for a DVD
    int64_t bytes = 0;
    String result;
    String project[4];  // from, to, label, contents ("-" when not given)
};

// Receives every finished job, under the history lock; an empty function
// turns the hand-off off.
void setHistoryListener(std::function<void(const HistoryEntry&)> listener);
