#pragma once

#include <cstdint>
#include <functional>

#include "base/Thread.h"
#include "protocol/Server.h"

// A further writer of a job that writes several copies at once: a thread that
// runs one writer's part of the job on the connection's Server under a queue
// id of its own, logs how its part ended and then sets its done flag, which
// the connection thread polls. It never reports to the client by itself.
class Server::Worker : public Thread {
  public:
    // One writer's part of the job, given the writer's queue id (the job's
    // burnOnWriter).
    using Part = std::function<void(int32_t queueId)>;

    // queueId: connection number * 100 + writer index (1 and up).
    Worker(Server* server, int32_t queueId, Part part);

    void run() override;

    // Clears done flag i and starts a worker for each writer index i from 1 to
    // writers - 1. A worker that cannot be started counts as done.
    static void startAll(Server& server, int32_t writers, const Part& part);
    // Polls done flags 1 to writers - 1 once a second until all are set.
    static void awaitAll(Server& server, int32_t writers);

    Server* const server;  // not owned
    const int32_t queueId;

  private:
    Part part_;
};
