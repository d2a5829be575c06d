#pragma once

#include <map>
#include <string>

#include "base/Lock.h"
#include "base/String.h"

// How many of something each client address holds at once (connections,
// unfinished request heads, anonymous sessions), so that one address cannot
// take what all clients share.
class PeerCounter {
  public:
    // One counted holding; released when it is destroyed. An empty place
    // (taken() false) counts nothing.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept : counter_(other.counter_), peer_(std::move(other.peer_)) {
            other.counter_ = nullptr;
        }
        Place& operator=(Place&& other) noexcept;
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        bool taken() const { return counter_ != nullptr; }
        void release();

      private:
        friend class PeerCounter;
        Place(PeerCounter* counter, std::string peer) : counter_(counter), peer_(std::move(peer)) {}
        PeerCounter* counter_ = nullptr;
        std::string peer_;
    };

    // A place for peer, or an empty one when the peer already holds perPeer
    // or all peers together hold total (0: no such limit).
    Place take(const String& peer, int perPeer, int total = 0);
    int count(const String& peer);
    int total();

  private:
    void release(const std::string& peer);

    Mutex lock_;  // guards counts_ and total_
    std::map<std::string, int> counts_;
    int total_ = 0;
};
