#pragma once

#include <cstdint>

#include "base/String.h"

// The few things the spool, the writer queues, the waits and a job's writers
// need of the client connection they serve: telling the client, letting it
// cancel, knowing who it is. The connection object implements it; tests use a
// small fake.
class ConnectionView {
  public:
    // Every identity text of a connection until it is known.
    static constexpr const char* kUnknown = "unknown";

    virtual ~ConnectionView() = default;

    // The serial number of the connection, the id of its waits.
    virtual int32_t connectionId() const = 0;
    // A tagged line to the client ("HINT", "INFO", ...).
    virtual void message(const char* tag, const String& text) = 0;
    // The numbered lines on the writers a waiting client is shown.
    virtual void sendWriterStatus() = 0;
    // Handles input that came in while a job waits; true ends the wait.
    virtual bool filterCancel(bool inputWaiting) = 0;
    // The client has cancelled the job's wait for a medium.
    virtual bool waitCancelled() const = 0;
    // Only the connection thread may read the client's input.
    virtual bool isConnectionThread() const = 0;
    // The descriptor the client's input arrives on; -1 without one.
    virtual int inputDescriptor() const = 0;
    virtual bool isLoggedIn() const = 0;
    // Dotted address of the client, "unknown" until known.
    virtual const String& peerAddress() const = 0;
    virtual const String& accountName() const = 0;
};
