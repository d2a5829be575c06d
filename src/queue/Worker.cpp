#include "queue/Worker.h"

#include <memory>

#include "base/Clock.h"
#include "base/Exception.h"
#include "log/Log.h"

namespace {

constexpr int32_t kIdsPerConnection = 100;

}  // namespace

Server::Worker::Worker(Server* server, int32_t queueId, Part part)
    : server(server), queueId(queueId), part_(std::move(part)) {}

void Server::Worker::run() {
    {
        // Set however the part ends: the connection thread waits for it. This
        // is the worker's last use of the Server; the job may end right after.
        struct DoneFlag {
            std::atomic<bool>& flag;
            ~DoneFlag() { flag = true; }
        } done{server->writerDone[queueId % kIdsPerConnection]};
        try {
            part_(queueId);
        } catch (const Exception& e) {
            serverLog.log(5, TMP.append("worker ").append(queueId).append(": ").append(e.message));
        }
    }
    serverLog.log(5, TMP.append("worker ").append(queueId).append(" ready"));
}

void Server::Worker::startAll(Server& server, int32_t writers, const Part& part) {
    for (int32_t i = 1; i < writers && i < (int32_t)server.writerDone.size(); i++) {
        server.writerDone[i] = false;
        auto worker = std::make_unique<Worker>(
            &server, server.connectionNumber * kIdsPerConnection + i, part);
        if (worker->start()) {
            worker.release();  // the thread deletes it
        } else {
            serverLog.log(
                1, TMP.append("worker ").append(worker->queueId).append(": cannot start a thread"));
            server.writerDone[i] = true;
        }
    }
}

void Server::Worker::awaitAll(Server& server, int32_t writers) {
    for (int32_t i = 1; i < writers && i < (int32_t)server.writerDone.size(); i++) {
        while (!server.writerDone[i]) Clock::sleepMillis(1000);
    }
}
