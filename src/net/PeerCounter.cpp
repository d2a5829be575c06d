/*
 * Counts holdings by peer and in total: take hands out a Place, and releasing or destroying that
 * Place gives the holding back.
 */
#include "net/PeerCounter.h"

PeerCounter::Place& PeerCounter::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // The old holding is given back first; overwritten, it would stay counted.
        release();
        counter_ = other.counter_;
        peer_ = std::move(other.peer_);
        other.counter_ = nullptr;
    }
    return *this;
}

void PeerCounter::Place::release() {
    if (counter_) counter_->release(peer_);
    counter_ = nullptr;
}

PeerCounter::Place PeerCounter::take(const String& peer, int perPeer, int total) {
    std::string key(peer.view());
    Guard guard(lock_);
    int& held = counts_[key];
    if ((perPeer > 0 && held >= perPeer) || (total > 0 && total_ >= total)) {
        // The lookup above has created an entry of 0, which a refused peer must not leave behind.
        if (held == 0) counts_.erase(key);
        return Place();
    }
    held++;
    total_++;
    return Place(this, std::move(key));
}

int PeerCounter::count(const String& peer) {
    Guard guard(lock_);
    auto found = counts_.find(std::string(peer.view()));
    return found == counts_.end() ? 0 : found->second;
}

int PeerCounter::total() {
    Guard guard(lock_);
    return total_;
}

void PeerCounter::release(const std::string& peer) {
    Guard guard(lock_);
    auto found = counts_.find(peer);
    if (found == counts_.end()) return;
    // The map keeps only peers that hold something.
    if (--found->second <= 0) counts_.erase(found);
    total_--;
}
