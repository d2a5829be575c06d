/*
 * Runs an accept loop that answers a connection with a redirect to the status page on the main
 * port. A connection is read, answered and released before the next is accepted, so the receive
 * limit has to be set ahead of parsing: a silent peer would otherwise hold up all others. An
 * exception is traced and the loop goes on.
 */
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/ServerSocket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

namespace {

// The address the peer reached us on, for a request without a Host header.
String localAddress(int descriptor) {
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    // Stays empty unless the socket turns out to have an IPv4 address.
    char text[INET_ADDRSTRLEN] = "";
    if (::getsockname(descriptor, (struct sockaddr*)&address, &length) == 0 &&
        address.sin_family == AF_INET)
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return String(text);
}

void limitReceiveTime(int descriptor) {
    int millis = Clock::scaledMillis(StatusServer::kRequestMillis);
    // timeval takes whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    struct timeval limit = {millis / 1000, (suseconds_t)(millis % 1000) * 1000};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void redirectToStatusPage(Socket& socket) {
    limitReceiveTime(socket.getDescriptor());
    HTTPRequest request(*socket.getReader());
    // Only a plain name goes into the Location line.
    String host = HTTPRequest::isPlainHostName(request.host) ? request.host
                                                             : localAddress(socket.getDescriptor());
    PrintWriter writer(socket.getDescriptor());
    HTTPResponse::redirect(TMP.append("http://")
                               .append(host)
                               .append(':')
                               .append(Config::getActiveInt(keys::portNo))
                               .append("/status.html"))
        .send(writer);
}

}  // namespace

void StatusServer::run() {
    serverLog.trace("StatusServer", "started");
    // Outside the try block, so an exception from opening the port would leave run instead of
    // being traced.
    ServerSocket listener(port_);
    for (int n = 1;; n++) {
        try {
            std::unique_ptr<Socket> socket;
            try {
                socket = listener.accept();
            } catch (const Exception&) {
                // Out of descriptors: give the others time to end.
                Clock::sleepMillis(100);
                // The outer handler traces it and the loop tries again.
                throw;
            }
            serverLog.tracef("StatusServer", "Status-Request %d accepted", n);
            redirectToStatusPage(*socket);
            // Released before the trace, so "terminated" is written only once the socket object is
            // gone.
            socket.reset();
            serverLog.tracef("StatusServer", "Status-Request %d terminated", n);
        } catch (const Exception& e) {
            serverLog.tracef("StatusServer", "Exception: %s", e.message.cString());
        }
    }
}
