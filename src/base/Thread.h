#pragma once

#include <pthread.h>

// Base of every thread the server creates. A started record must be on the
// heap: the thread deletes it when run() returns. Each record carries a
// number, printed in log lines; numbers start at the process id.
class Thread {
  public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() {}

    // Starts a detached thread running run(). Returns false when the system
    // could not create one; the record then stays with the caller.
    bool start();

    int getNumber() const { return number_; }

    // Null when no record exists, or for a thread not created through Thread.
    static Thread* currentThread();

    // In a forked child: gives the main thread the child's process id as number.
    static void afterFork(int pid);

    static int liveCount();

  private:
    static void* startRoutine(void* self);

    pthread_t handle_;
    int number_;
};
