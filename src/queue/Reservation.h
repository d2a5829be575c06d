#pragma once

#include <cstdint>

class Queue;
class ConnectionView;

// Waiting for a writer (or a session slot) on behalf of a client connection,
// and the reservation of the writer obtained.

// Waits up to millis for input from the client; true when some arrived. A
// thread other than the connection's only sleeps.
bool inputWithin(ConnectionView& connection, int millis);

// Waits until the id's rank in the queue is at most maxRank, telling the
// client its distance from the head ("HINT rank n") at the start and whenever
// it moves forward, and the writer status about once a second in between.
// Returns true when the client cancelled. Holds no lock while it waits.
bool waitForService(ConnectionView& connection, Queue& queue, int32_t maxRank, int32_t id);
// The same with the connection number as the id.
bool waitForService(ConnectionView& connection, Queue& queue, int32_t maxRank);

// Waits in the process-wide writer queues, claims the writer at whose head the
// id stands, reserves its status entry for the calling thread with a deadline
// of waitForCD minutes and prepares its device file (Config::prepareDevice).
// Returns the writer index. Throws "waiting for writer cancelled" ("reader"
// for a negative id) when the client cancels.
int32_t reserveDevice(ConnectionView& connection, int32_t id);

// The bus rescan for the writer the calling thread reserved; throws "Internal
// error: Has no writer" when it holds none. Only for a drive on /dev/scd0.
void scsiRescan();
