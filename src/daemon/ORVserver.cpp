/*
 * Serves one accepted connection on its own thread: run counts the peer in, then either closes the
 * socket at once or lets HTTPServer work on it until the connection ends.
 */
#include "daemon/ORVserver.h"

#include <unistd.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "web/HTTPServer.h"

PeerCounter& ORVserver::connectionsByPeer() {
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static PeerCounter counter;
    return counter;
}

void ORVserver::run() {
    try {
        const String& peer = socket_->getPeerName();
        int32_t limit = Config::getActiveInt("maxConnectionsPerPeer");
        place_ = connectionsByPeer().take(peer, limit);
        if (!place_.taken()) {
            serverLog.log(2, TMP.append("connection from ")
                                 .append(peer)
                                 .append(" refused: ")
                                 .append(limit)
                                 .append(" connections from there are open"));
            // Closed at once: a refused connection must not hold a thread for the drain.
            ::close(socket_->releaseDescriptor());
        } else {
            HTTPServer server(socket_);
            server.run();
        }
    } catch (const Exception& e) {
        // Caught here, an exception ends this connection only and does not leave the thread's run.
        serverLog.log(1, TMP.append("Exception: ").append(e.message));
    }
    serverLog.trace("threads", "terminated");
}
