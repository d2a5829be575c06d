/*
 * Keeps waiting ids in arrival order, with each operation locking for itself. A rank or count may
 * therefore be outdated once it is returned.
 */
#include "queue/Queue.h"

#include <algorithm>

#include "base/Exception.h"

void Queue::add(int32_t id) {
    {
        Guard guard(lock_);
        if ((int32_t)items_.size() < kCapacity) {
            items_.push_back(id);
            return;
        }
    }
    throw Exception("too many users at the same time");
}

int32_t Queue::getRank(int32_t id) {
    Guard guard(lock_);
    auto found = std::find(items_.begin(), items_.end(), id);
    // Ranks run from 0 to 999 at most, so kNotQueued, 1000, cannot be mistaken for a place.
    return found == items_.end() ? kNotQueued : (int32_t)(found - items_.begin());
}

void Queue::remove(int32_t id) {
    Guard guard(lock_);
    auto found = std::find(items_.begin(), items_.end(), id);
    if (found != items_.end()) items_.erase(found);
}

int32_t Queue::count() {
    Guard guard(lock_);
    return (int32_t)items_.size();
}
