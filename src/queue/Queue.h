#pragma once

#include <cstdint>
#include <vector>

#include "base/Lock.h"

// A first-come-first-served line of waiting ids. Ids are chosen by the
// caller (connection numbers, their negation for readers, connection number *
// 100 + writer index for the writers of one job).
class Queue {
  public:
    static constexpr int32_t kCapacity = 1000;
    static constexpr int32_t kNotQueued = 1000;  // the rank of an id that is not in the queue

    Queue() = default;
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends the id; throws "too many users at the same time" when the queue
    // holds kCapacity ids already, leaving it unchanged.
    virtual void add(int32_t id);
    // Index of the first occurrence of the id (0 = first in line), or kNotQueued.
    virtual int32_t getRank(int32_t id);
    // Removes the first occurrence of the id; nothing when it is absent.
    virtual void remove(int32_t id);

    int32_t count();

  private:
    Mutex lock_;                  // guards items_
    std::vector<int32_t> items_;  // in arrival order
};
