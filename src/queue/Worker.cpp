/*
 * Runs the additional writers' parts of a multi-copy job, one thread each, beside the connection
 * thread. startAll clears a done flag and launches a thread per writer, run executes the part and
 * sets that flag, and awaitAll polls the flags, so job must outlive that wait.
 */
#include "queue/Worker.h"

#include <memory>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"

namespace {

// Ids pack both numbers: connection 7, writer 3 gives 703, and 703 % 100 finds flag 3 again.
constexpr int32_t kIdsPerConnection = 100;

}  // namespace

Worker::Worker(BurnJob* job, int32_t queueId, Part part)
    : job(job), queueId(queueId), part_(std::move(part)) {}

void Worker::run() {
    {
        // Set however the part ends: the connection thread waits for it. This
        // is the worker's last use of the job; it may end right after.
        struct DoneFlag {
            std::atomic<bool>& flag;
            ~DoneFlag() { flag = true; }
        } done{job->writerDone[queueId % kIdsPerConnection]};
        try {
            part_(queueId);
        } catch (const Exception& e) {
            serverLog.log(5, TMP.append("worker ").append(queueId).append(": ").append(e.message));
        }
    }
    // Past the flag only the worker's own queueId is used, as the job may be gone.
    serverLog.log(5, TMP.append("worker ").append(queueId).append(" ready"));
}

void Worker::startAll(BurnJob& job, int32_t connectionNumber, int32_t writers, const Part& part) {
    for (int32_t i = 1; i < writers && i < (int32_t)job.writerDone.size(); i++) {
        // Cleared before the start: cleared afterwards, it could wipe out a quick worker's true
        // and leave awaitAll polling forever.
        job.writerDone[i] = false;
        auto worker =
            std::make_unique<Worker>(&job, connectionNumber * kIdsPerConnection + i, part);
        if (worker->start()) {
            worker.release();  // the thread deletes it
        } else {
            serverLog.log(
                1, TMP.append("worker ").append(worker->queueId).append(": cannot start a thread"));
            job.writerDone[i] = true;
        }
    }
}

void Worker::awaitAll(BurnJob& job, int32_t writers) {
    for (int32_t i = 1; i < writers && i < (int32_t)job.writerDone.size(); i++) {
        while (!job.writerDone[i]) Clock::sleepMillis(1000);
    }
}
