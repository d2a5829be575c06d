/*
 * Checks that Worker::startAll runs a part on a thread of its own for each writer but the first,
 * and that awaitAll waits for those parts. The parts block on a shared future, so the test can see
 * awaitAll still waiting before it lets them go on. Afterwards it compares the served ids, the
 * done flags and the log, which it reads only when the last worker is gone.
 */
#include "queue/Worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "QueueEnvironment.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Thread.h"

namespace {

struct WorkerCase {
    const char* name;
    int32_t writers;
    std::vector<int> failing;  // writer indexes whose part throws
};

const WorkerCase kCases[] = {
    {"OneWriter", 1, {}},
    {"TwoWriters", 2, {}},
    {"FailureLogged", 3, {2}},
};

class WorkerTest : public testing::TestWithParam<WorkerCase> {
  protected:
    void SetUp() override { Clock::setScale(100); }
    void TearDown() override { Clock::setScale(1); }
};

TEST_P(WorkerTest, PartsReportReady) {
    const WorkerCase& c = GetParam();
    BurnJob job;
    const int32_t connectionNumber = 7;
    const int32_t base = connectionNumber * 100;
    for (auto& flag : job.writerDone) flag = true;  // left over from an earlier job

    std::mutex lock;
    std::vector<int32_t> served;
    std::atomic<int> ownThreads{0};
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // Dies with the last copy of the part, that is when the last worker is deleted.
    struct Sentinel {
        std::promise<void> gone;
        ~Sentinel() { gone.set_value(); }
    };
    auto sentinel = std::make_shared<Sentinel>();
    std::future<void> allGone = sentinel->gone.get_future();
    Worker::Part part = [&, sentinel](int32_t queueId) {
        // Counts a part only when it runs on a Worker whose queue id and job match, so a part run
        // on the test's own thread would show up as a shortfall.
        auto* self = dynamic_cast<Worker*>(Thread::currentThread());
        if (self && self->queueId == queueId && self->job == &job) ownThreads++;
        started.wait();
        {
            std::lock_guard<std::mutex> guard(lock);
            served.push_back(queueId);
        }
        // Thrown after the id is recorded, so a failing writer still counts as served and must
        // still report ready.
        if (std::count(c.failing.begin(), c.failing.end(), queueId - base))
            throw Exception("writer %d failed", queueId - base);
    };

    std::vector<std::string> logged;
    {
        LogCapture capture(5);
        Worker::startAll(job, connectionNumber, c.writers, part);
        // This function object and the local pointer hold the sentinel too; unless both let go,
        // allGone would never become ready.
        part = nullptr;
        sentinel.reset();
        auto waiting = std::async(std::launch::async, [&] { Worker::awaitAll(job, c.writers); });
        // A single writer has no worker to wait for, so awaitAll may return before the parts are
        // released.
        if (c.writers > 1) {
            EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "the done flags of the earlier job count";
        }
        go.set_value();
        waiting.get();
        allGone.wait();
        for (const std::string& line : capture.texts())
            if (line.rfind("worker ", 0) == 0) logged.push_back(line);
    }

    std::vector<int32_t> expectedIds;
    std::vector<std::string> expectedLines;
    // Starts at 1 because writer 0 gets no worker. With three writers and base 700, FailureLogged
    // expects "worker 701 ready", "worker 702: writer 2 failed" and "worker 702 ready".
    for (int i = 1; i < c.writers; i++) {
        std::string id = std::to_string(base + i);
        expectedIds.push_back(base + i);
        if (std::count(c.failing.begin(), c.failing.end(), i))
            expectedLines.push_back("worker " + id + ": writer " + std::to_string(i) + " failed");
        expectedLines.push_back("worker " + id + " ready");
        EXPECT_TRUE(job.writerDone[i]);
    }
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, expectedIds);
    EXPECT_EQ(ownThreads, c.writers - 1);
    // Workers interleave, but each logs its failure before its ready line.
    EXPECT_EQ(logged.size(), expectedLines.size());
    for (size_t i = 0; i < expectedLines.size(); i++) {
        auto at = std::find(logged.begin(), logged.end(), expectedLines[i]);
        EXPECT_NE(at, logged.end()) << expectedLines[i];
        if (i > 0 && expectedLines[i].ends_with(" ready") &&
            !expectedLines[i - 1].ends_with(" ready")) {
            EXPECT_LT(std::find(logged.begin(), logged.end(), expectedLines[i - 1]), at);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WorkerTest, WorkerTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
