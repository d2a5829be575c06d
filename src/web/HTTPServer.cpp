#include "web/HTTPServer.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"

namespace {
bool isDirectory(const String& path) {
    struct stat st;
    return ::stat(path.cString(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const String& path) {
    struct stat st;
    return ::stat(path.cString(), &st) == 0;
}

// Letters, digits, "-" and "." only, and no ".." : a name that cannot lead out
// of the web root.
bool isPlainHostName(const String& host) {
    if (host.isEmpty() || host.indexOf("..") >= 0 || host.charAt(0) == '.') return false;
    for (int i = 0; i < host.length(); i++) {
        int c = host.charAt(i);
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    }
    return true;
}
}  // namespace

String HTTPServer::documentRoot(const HTTPRequest& request) {
    String root(Config::getActiveValue("httpDir"));
    if (isPlainHostName(request.host)) {
        String hostRoot = joinPath(root, request.host.cString());
        if (isDirectory(hostRoot)) return hostRoot;
    }
    return root;
}

void HTTPServer::run() {
    serverLog.log(6, TMP.append("HTTPServer::run() start ").append(socket_->getDescriptor()));
    PrintWriter writer(socket_->getDescriptor());
    HTTPRequest request(*socket_->getReader());
    const String& method = request.method;
    if (method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") || method.equalsIgnoreCase("POST")) {
        serverLog.log(6, TMP.append(socket_->getPeerName()).append(" <").append(method).append("> <")
                             .append(request.uri).append("> <").append(request.protocol).append(">"));
        if (request.uri.indexOf("..") >= 0 || !request.uri.startsWith("/")) {
            answer(request, writer, HTTPResponse::notFound());
        } else if (method.equalsIgnoreCase("POST")) {
            answer(request, writer, HTTPResponse::notImplemented());
        } else {
            try {
                serve(request, writer);
                serverLog.log(6, "HTTPServer::run() OK");
            } catch (const Exception& e) {
                serverLog.log(5, TMP.append("HTTPServer::run(): ").append(e.message));
                answer(request, writer, HTTPResponse::notFound());
            }
        }
    } else {
        answer(request, writer, HTTPResponse::notImplemented());
    }
    serverLog.log(6, "HTTPServer::run() end");
    writer.close();
}

void HTTPServer::serve(HTTPRequest& request, PrintWriter& writer) {
    String root = documentRoot(request);
    String path = joinPath(root, request.uri.cString());
    if (isDirectory(path)) {
        if (!request.uri.endsWith("/")) {
            answer(request, writer, HTTPResponse::redirect(TMP.append(request.uri).append("/")));
            return;
        }
        const char* index = "index.html";
        if (!exists(joinPath(path, "index.html")) && exists(joinPath(path, "toc.html"))) index = "toc.html";
        request.uri.append(index);
        path = joinPath(root, request.uri.cString());
    }
    HTTPResponse response;
    response.setFile(path, request.ifModifiedSince);
    if (request.method.equalsIgnoreCase("HEAD")) {
        response.writeHeader(writer);
        logAccess(request, response);
        return;
    }
    answer(request, writer, std::move(response));
}

void HTTPServer::answer(HTTPRequest& request, PrintWriter& writer, HTTPResponse response) {
    response.send(writer);
    logAccess(request, response);
}

void HTTPServer::logAccess(const HTTPRequest& request, const HTTPResponse& response) {
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    serverLog.log(1, TMP.append(socket_->getPeerName()).append(" - - [").append(when).append("] \"")
                         .append(request.method).append(' ').append(request.uri).append(' ')
                         .append(request.protocol).append("\" ").append(response.getStatus()).append(' ')
                         .append((long long)response.getBytesSent()));
}
