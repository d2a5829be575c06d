#pragma once

#include <ctime>

#include "base/Lock.h"
#include "base/String.h"
#include "base/StringBuffer.h"

// Carries the query of a launch descriptor request ("start.jnlp?a=1&b=2") into
// the descriptor as "<argument>" elements. One store serves the whole process:
// a request with arguments waits, in one-second steps, while another peer's
// arguments are at most 10 seconds old; a descriptor fetched by the same peer
// within 19 seconds gets them.
class LaunchArguments {
  public:
    static constexpr int kBusySeconds = 10;
    static constexpr int kValidSeconds = 19;

    static LaunchArguments& shared();

    // For every request: a uri containing ".jnlp?" is cut to end with ".jnlp"
    // and its query becomes the pending arguments of peer.
    void captureLaunchArguments(const String& peer, String& uri);

    // For ".jnlp" pages: the pending arguments of peer, inserted before the
    // page's first "<argument>". They stay pending for a second fetch.
    void insertLaunchArguments(StringBuffer& page, const String& peer);

  private:
    Mutex lock_;  // guards pending_, requester_ and storedAt_
    String pending_;
    String requester_;
    time_t storedAt_ = 0;
};
