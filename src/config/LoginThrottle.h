#pragma once

#include <ctime>
#include <map>
#include <string>

#include "base/Lock.h"
#include "base/String.h"

// Slows password guessing: after kFreeFailures failed logins of a connection
// or of a peer address, each further attempt waits 1 s, then 2, 4, ... up to
// kMaxDelaySeconds. The attempts of one peer take turns, so that parallel
// connections gain nothing. A peer is forgotten kForgetSeconds after its last
// failure; a success clears only the connection's count, so that one known
// account cannot lift the peer's. Waits go through the Clock seam.
class LoginThrottle {
  public:
    static constexpr int kFreeFailures = 3;
    static constexpr int kMaxDelaySeconds = 30;
    static constexpr int kForgetSeconds = 15 * 60;
    static constexpr size_t kMaxPeers = 4096;

    // The failures of one connection (or of one form post).
    struct Tries {
        int failures = 0;
    };

    // The one throttle of the process.
    static LoginThrottle& shared();

    // Seconds an attempt waits after this many failures in a row.
    static int delaySeconds(int failures);

    // Waits as the failures of the connection and of the peer ask for. Call
    // it before the password is checked, holding no lock.
    void wait(const String& peer, Tries& tries);
    // Counts a failed attempt and logs it at level 1 with the peer.
    void failed(const String& peer, Tries& tries, const String& what);
    void succeeded(Tries& tries) { tries.failures = 0; }

    // Forgets every peer.
    void clear();

  private:
    struct Peer {
        int failures = 0;
        time_t lastFailure = 0;
        time_t nextTurn = 0;  // when the next waiting attempt of the peer may go
    };
    // The peer's record, forgotten when its last failure is old. Lock held.
    Peer& peerLocked(const std::string& peer, time_t now);

    Mutex lock_;  // guards peers_
    std::map<std::string, Peer> peers_;
};
