#pragma once

#include <cstdint>
#include <functional>

#include "base/Thread.h"
#include "queue/BurnJob.h"

// A further writer of a job that writes several copies at once (the
// connection's Server::Worker): a thread that runs one writer's part of the
// job under a queue id of its own, logs how its part ended and then sets its
// done flag in the job, which the connection thread polls. It never reports
// to the client by itself.
class Worker : public Thread {
  public:
    // One writer's part of the job, given the writer's queue id (the job's
    // burnOnWriter).
    using Part = std::function<void(int32_t queueId)>;

    // queueId: connection number * 100 + writer index (1 and up).
    Worker(BurnJob* job, int32_t queueId, Part part);

    void run() override;

    // Clears done flag i and starts a worker for each writer index i from 1 to
    // writers - 1. A worker that cannot be started counts as done.
    static void startAll(BurnJob& job, int32_t connectionNumber, int32_t writers, const Part& part);
    // Polls done flags 1 to writers - 1 once a second until all are set.
    static void awaitAll(BurnJob& job, int32_t writers);

    BurnJob* const job;  // not owned: the connection's job
    const int32_t queueId;

  private:
    Part part_;
};
