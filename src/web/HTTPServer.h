#pragma once

#include <memory>

#include "base/PrintWriter.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

// Serves the first request of a connection: the web methods as one HTTP/1.0
// exchange, ORVP and ORVPS as a session of the client protocol, any other
// method with 501.
class HTTPServer {
public:
    explicit HTTPServer(std::unique_ptr<Socket>& socket) : socket_(socket) {}

    void run();
    void serve(HTTPRequest& request, PrintWriter& writer);
    void logAccess(const HTTPRequest& request, const HTTPResponse& response);

    // The directory that serves a request: the web root, or the host's own tree
    // below it when the Host header is a plain host name with such a directory.
    static String documentRoot(const HTTPRequest& request);

private:
    void answer(HTTPRequest& request, PrintWriter& writer, HTTPResponse response);

    std::unique_ptr<Socket>& socket_;
};
