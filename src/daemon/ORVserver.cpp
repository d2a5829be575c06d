#include "daemon/ORVserver.h"

#include "base/Exception.h"
#include "log/Log.h"
#include "web/HTTPServer.h"

void ORVserver::run() {
    try {
        HTTPServer server(socket_);
        server.run();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Exception: ").append(e.message));
    }
    serverLog.trace("threads", "terminated");
}
