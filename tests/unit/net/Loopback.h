#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/ServerSocket.h"

// A client descriptor connected over loopback to a listener of the test.
inline int connectTo(int port) {
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, (struct sockaddr*)&address, sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Both ends of one loopback connection: the server's accepted Socket and the client's descriptor.
struct Loopback {
    Loopback() : listener(0) {
        client = connectTo(listener.localPort());
        server = listener.accept();
    }
    ~Loopback() {
        if (client >= 0) ::close(client);
    }
    void closeClient() {
        ::close(client);
        client = -1;
    }
    void send(const std::string& text) const { (void)!::write(client, text.data(), text.size()); }
    // Everything the client receives until the server closes.
    std::string receiveAll() const {
        std::string text;
        char block[4096];
        ssize_t n;
        while ((n = ::read(client, block, sizeof block)) > 0) text.append(block, (size_t)n);
        return text;
    }

    ServerSocket listener;
    int client = -1;
    std::unique_ptr<Socket> server;
};
