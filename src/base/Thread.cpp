/*
 * Runs heap records as detached threads and lets code find the record of the thread it runs on. A
 * static object registers the main thread during static initialization, and start() hands other
 * records to startRoutine(), which sets current, calls run() and deletes the record. Construction
 * and destruction keep the count and the numbers under threadsLock.
 */
#include "base/Thread.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/Exception.h"
#include "base/Lock.h"
#include "base/LogSink.h"

namespace {
constinit Mutex threadsLock;              // guards liveCount and nextNumber
constinit std::atomic<int> liveCount{0};  // changed under threadsLock, read without it
constinit int nextNumber = 0;
constinit thread_local Thread* current = nullptr;
std::unique_ptr<Thread> mainThread;

struct MainRegistration {
    MainRegistration() {
        // Must precede the Thread below, whose constructor takes its number from here: process id
        // 4000 gives the main thread 4000 and the next record 4001.
        nextNumber = (int)getpid();
        mainThread = std::make_unique<Thread>();
        current = mainThread.get();
    }
    ~MainRegistration() {
        current = nullptr;
        mainThread.reset();
    }
} mainRegistration;
}  // namespace

Thread::Thread() : handle_(pthread_self()) {
    Guard guard(threadsLock);
    ::liveCount++;
    number_ = nextNumber++;
}

Thread::~Thread() {
    Guard guard(threadsLock);
    ::liveCount--;
}

int Thread::liveCount() {
    return ::liveCount.load();
}

bool Thread::start() {
    pthread_t id;
    if (pthread_create(&id, nullptr, &Thread::startRoutine, this) != 0) return false;
    // The new thread may already have deleted this record, so only the local id is used.
    pthread_detach(id);
    return true;
}

void* Thread::startRoutine(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    current = self;
    self->handle_ = pthread_self();
    if (mainThread && (int)getpid() != mainThread->number_) self->number_ = (int)getpid();
    // run() should catch its own exceptions; one that escapes is logged and the
    // record deleted all the same, so its destructor still releases what it owns.
    try {
        self->run();
    } catch (const Exception& e) {
        String line("Exception: ");
        line.append(e.message);
        sinkLog(1, line.cString());
    } catch (...) {
        sinkLog(1, "Exception: unknown");
    }
    // current is cleared afterwards, so a subclass destructor can still call currentThread().
    delete self;
    current = nullptr;
    return nullptr;
}

Thread* Thread::currentThread() {
    return ::liveCount.load() == 0 ? nullptr : current;
}

void Thread::afterFork(int pid) {
    if (liveCount() != 1 || !mainThread || pid == mainThread->number_) return;
    mainThread.reset();
    {
        // The guard ends before the new record is made, because the Thread constructor takes
        // threadsLock itself.
        Guard guard(threadsLock);
        nextNumber = pid;
    }
    mainThread = std::make_unique<Thread>();
    current = mainThread.get();
}
