/*
 * Keeps failure counts per peer in a locked map and turns them into waiting time. An attempt first
 * calls wait, which reserves the peer's next turn; if the password is wrong, failed raises the
 * counts of connection and peer, which the next wait reads.
 */
#include "config/LoginThrottle.h"

#include <algorithm>

#include "base/Clock.h"
#include "log/Log.h"

LoginThrottle& LoginThrottle::shared() {
    static LoginThrottle instance;
    return instance;
}

int LoginThrottle::delaySeconds(int failures) {
    if (failures < kFreeFailures) return 0;
    int delay = 1;
    // Five failures double 1 twice and give 4 s; eight reach 32, which is cut to 30. Stopping at
    // the limit also keeps large counts from overflowing.
    for (int i = kFreeFailures; i < failures && delay < kMaxDelaySeconds; i++) delay *= 2;
    return std::min(delay, kMaxDelaySeconds);
}

LoginThrottle::Peer& LoginThrottle::peerLocked(const std::string& peer, time_t now) {
    // A peer already in the map never causes this sweep, so its record is not evicted by its own
    // attempt.
    if (peers_.size() >= kMaxPeers && peers_.find(peer) == peers_.end()) {
        // Room for a new peer: the forgotten ones go, or else the oldest.
        auto oldest = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (now - it->second.lastFailure > kForgetSeconds) {
                it = peers_.erase(it);
                continue;
            }
            if (oldest == peers_.end() || it->second.lastFailure < oldest->second.lastFailure)
                oldest = it;
            ++it;
        }
        if (peers_.size() >= kMaxPeers && oldest != peers_.end()) peers_.erase(oldest);
    }
    Peer& record = peers_[peer];
    if (record.failures > 0 && now - record.lastFailure > kForgetSeconds) record = Peer();
    return record;
}

void LoginThrottle::wait(const String& peer, Tries& tries) {
    time_t now = Clock::now();
    long long seconds = delaySeconds(tries.failures);
    {
        Guard guard(lock_);
        Peer& record = peerLocked(std::string(peer.view()), now);
        int delay = delaySeconds(record.failures);
        if (delay > 0) {
            // Attempts of the peer take turns, each a delay after the one before.
            time_t turn = std::max(record.nextTurn, now) + delay;
            record.nextTurn = turn;
            seconds = std::max(seconds, (long long)(turn - now));
        }
    }
    // Sleeps after the guard is gone, so other peers are not held up.
    if (seconds > 0) Clock::sleepMillis(seconds * 1000);
}

void LoginThrottle::failed(const String& peer, Tries& tries, const String& what) {
    time_t now = Clock::now();
    tries.failures++;
    int failures;
    {
        Guard guard(lock_);
        Peer& record = peerLocked(std::string(peer.view()), now);
        record.failures++;
        record.lastFailure = now;
        failures = std::max(record.failures, tries.failures);
    }
    serverLog.log(1, TMP.append("failed ")
                         .append(what)
                         .append(" from ")
                         .append(peer)
                         .append(", failure ")
                         .append(failures)
                         .append(" in a row"));
}

void LoginThrottle::clear() {
    Guard guard(lock_);
    peers_.clear();
}
