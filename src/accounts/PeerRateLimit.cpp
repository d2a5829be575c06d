/*
 * Keeps the times of each peer's accepted events in order, so allow can drop expired ones from the
 * front and count the rest; makeRoomLocked runs first when a new peer meets a full table.
 */
#include "accounts/PeerRateLimit.h"

#include "base/Clock.h"

bool PeerRateLimit::allow(const String& peer) {
    time_t now = Clock::now();
    Guard guard(lock_);
    std::string key(peer.view());
    if (events_.size() >= kMaxPeers && events_.find(key) == events_.end()) makeRoomLocked(now);
    std::deque<time_t>& times = events_[key];
    while (!times.empty() && now - times.front() >= seconds_) times.pop_front();
    // A refused event is not recorded, so repeated attempts do not lengthen the wait.
    if ((int)times.size() >= count_) return false;
    times.push_back(now);
    return true;
}

void PeerRateLimit::makeRoomLocked(time_t now) {
    auto oldest = events_.end();
    for (auto it = events_.begin(); it != events_.end();) {
        if (it->second.empty() || now - it->second.back() >= seconds_) {
            it = events_.erase(it);
            continue;
        }
        if (oldest == events_.end() || it->second.back() < oldest->second.back()) oldest = it;
        ++it;
    }
    if (events_.size() >= kMaxPeers && oldest != events_.end()) events_.erase(oldest);
}
