#pragma once

#include <stdexcept>
#include <string>

// Exit statuses of orvclient.
enum ExitStatus {
    kSuccess = 0,
    kRefused = 1,     // the server answered "ERR", or the job failed
    kUsage = 2,       // a bad command line
    kLocalInput = 3,  // a missing, unreadable or unusable local file or directory
    kConnection = 4,  // no connection, TLS failed, or the server went away
    kInterrupted = 130,
};

// What ends a command: the message for the user and the exit status.
class Failure : public std::runtime_error {
  public:
    Failure(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};
