#pragma once

#include <ctime>
#include <functional>

#include "base/Lock.h"
#include "base/String.h"

// What the history files below logDir ("connects", "sessions", "CDinfos")
// share: the history lock, the forms of their fields and the hand-off of
// finished jobs to the status pages. The connection and the job write them.

// Held by a job while it writes its "sessions" line, the "CDinfos" line and
// the status history entry (the error mail is sent after it is released); the
// copies done counter of a multi-writer job is counted under it as well.
extern Mutex historyLock;

// A finished job as the status pages show it.
struct HistoryEntry {
    time_t when = 0;
    String user;  // login name + "@" + the connection's host
    String kind;  // the "sessions" line's job letters: "S", "A", "I", "C" or "V" (a disc
                  // checked against its receipt), "D" after for a DVD
    int64_t bytes = 0;
    String result;
    String project[4];  // from, to, label, contents ("-" when not given)
    String receipt;     // the id of the disc's receipt; empty without one
};

// Receives every finished job, under the history lock; an empty function
// turns the hand-off off.
void setHistoryListener(std::function<void(const HistoryEntry&)> listener);
// The caller holds the history lock.
bool hasHistoryListener();
void handOffFinishedJob(const HistoryEntry& entry);

// printf into a String of any length.
String formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hours, minutes and seconds, "%02d:%02d:%02d"; a day or more wraps.
String durationText(time_t elapsed);
// The readers split history lines at blanks and tabs: a word keeps none, nor a
// line end or any other control character (the user name and the project
// details are the client's text).
String historyWord(const String& text);
