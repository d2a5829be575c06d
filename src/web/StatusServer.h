#pragma once

#include "base/Thread.h"

// The second listening port (statusPortNo): every request on it is answered
// with a redirection to "/status.html" on the main port, one request at a time.
class StatusServer : public Thread {
  public:
    // A peer that sends no request within this time is given up, so that one
    // silent connection cannot hold the port.
    static constexpr int kRequestMillis = 10000;

    explicit StatusServer(int port) : port_(port) {}

    void run() override;

  private:
    int port_;
};
