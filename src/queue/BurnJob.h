#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/String.h"

// The state of one writing job of a connection, shared by the connection
// thread and the worker threads of its further writers. Each writer of a job
// touches only its own done flag; copiesRemaining is taken under the jobs'
// copies lock.
struct BurnJob {
    static constexpr int kMaxWriters = 10;

    time_t jobStartTime = 0;      // a burnSession began; the image's publisher text
    int32_t copiesRemaining = 0;  // guarded by the jobs' copies lock
    int32_t copiesDone = 0;
    int32_t parallelWriters = 0;
    std::array<std::atomic<bool>, kMaxWriters> writerDone{};
    std::atomic<bool> cancelled{false};  // the client cancelled a wait for a medium
    int32_t sourceDrive = -1;            // drive table index of a copy's reader
    int32_t queueKey = 0;                // connection number * 100 + writer index
    int32_t DVDMode = 0;  // 0 copy from the source drive, 1 data session, 2 image session
    bool reloadBeforeVerify = true;
    // The session's track paths, listed once when a job starts so that the
    // writers of a job never walk the session at the same time; its first
    // entry decides the history letter ("S", "A" or "I").
    std::vector<String> jobTracks;
    String jobKind;
};
