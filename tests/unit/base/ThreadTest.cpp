/*
 * Checks how thread records are numbered, looked up and removed: for the main thread, a plain
 * std::thread, a started thread that returns or throws, and a forked child. ProbeThread reports
 * through two promises that the test owns, one set in run() and one in its destructor, so the test
 * can wait for both moments.
 */
#include "base/Thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/Exception.h"
#include "support/CapturingSink.h"

namespace {
// Reports what it saw from inside the thread, and when its record is gone.
class ProbeThread : public Thread {
  public:
    ProbeThread(std::promise<Thread*>& seen, std::promise<void>& gone, bool fail)
        : seen_(seen), gone_(gone), fail_(fail) {}
    ~ProbeThread() override { gone_.set_value(); }
    void run() override {
        seen_.set_value(currentThread());
        if (fail_) throw Exception("probe failed");
    }

  private:
    std::promise<Thread*>& seen_;
    std::promise<void>& gone_;
    bool fail_;
};
}  // namespace

TEST(ThreadTest, MainThreadIsRegisteredWithTheProcessId) {
    ASSERT_NE(Thread::currentThread(), nullptr);
    EXPECT_EQ(Thread::currentThread()->getNumber(), (int)getpid());
}

TEST(ThreadTest, ForeignThreadHasNoRecord) {
    // Starts non-null, so the null checked below must come from the lookup.
    Thread* seen = reinterpret_cast<Thread*>(1);
    std::thread([&] { seen = Thread::currentThread(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(ThreadTest, StartedThreadSeesItselfAndDeletesItsRecord) {
    for (bool fail : {false, true}) {
        CapturingSink sink;
        std::promise<Thread*> seen;
        std::promise<void> gone;
        int before = Thread::liveCount();
        auto* thread = new ProbeThread(seen, gone, fail);
        int number = thread->getNumber();
        EXPECT_NE(number, Thread::currentThread()->getNumber());
        ASSERT_TRUE(thread->start());
        EXPECT_EQ(seen.get_future().get(), thread);
        // The promise is set in the derived destructor, before the base part is destroyed, so the
        // live count may still drop a moment later; the loop below waits for that.
        gone.get_future().wait();
        while (Thread::liveCount() != before) std::this_thread::yield();
        if (fail) {
            ASSERT_EQ(sink.lines().size(), 1u);
            EXPECT_EQ(sink.lines()[0], "1 Exception: probe failed");
        }
    }
}

TEST(ThreadTest, ForkedChildRenumbersTheMainThread) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Thread::afterFork((int)getpid());
        Thread* main = Thread::currentThread();
        // _exit leaves without running the parent's exit handlers a second time; the verdict
        // travels as the exit status.
        _exit(main && main->getNumber() == (int)getpid() && Thread::liveCount() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
