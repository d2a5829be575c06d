#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "base/Lock.h"
#include "base/String.h"

// At most `count` events per peer address within any `seconds`, by the Clock
// seam. The table of peers is bounded: when full, peers without a recent
// event go first, then the one whose latest event is oldest.
class PeerRateLimit {
  public:
    static constexpr size_t kMaxPeers = 4096;

    PeerRateLimit(int count, int seconds) : count_(count), seconds_(seconds) {}
    PeerRateLimit(const PeerRateLimit&) = delete;
    PeerRateLimit& operator=(const PeerRateLimit&) = delete;

    // True, counting the event, when the peer is still within its limit.
    bool allow(const String& peer);

  private:
    void makeRoomLocked(time_t now);

    const int count_;
    const int seconds_;
    Mutex lock_;  // guards events_
    std::map<std::string, std::deque<time_t>> events_;
};
