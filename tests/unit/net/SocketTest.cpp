/*
 * Exercises Socket and ServerSocket over real loopback connections: reading, writing and naming
 * the peer, closing, handing over a descriptor, and binding. Closing a Socket half-closes it and
 * then drains what the peer still sends until the peer closes or stays silent, so a test that
 * keeps its client open must close the server on another thread or shorten the wait.
 * Clock::setScale shortens such waits for the whole process, and each test that changes it sets it
 * back to 1.
 */
#include "net/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "Loopback.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "net/ServerSocket.h"

namespace {
bool closeOnExec(int descriptor) {
    return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0;
}
}  // namespace

TEST(SocketTest, AcceptedConnectionReadsWritesAndNamesItsPeer) {
    Loopback link;
    ASSERT_GE(link.client, 0);
    EXPECT_TRUE(closeOnExec(link.listener.getDescriptor()));
    EXPECT_TRUE(closeOnExec(link.server->getDescriptor()));
    // getPort() is the port asked for, localPort() the one the system chose.
    EXPECT_EQ(link.listener.getPort(), 0);
    EXPECT_GT(link.listener.localPort(), 0);
    EXPECT_EQ(link.server->getPeerName().cString(), std::string("127.0.0.1"));
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(link.server->getDescriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size),
              0);
    EXPECT_NE(noDelay, 0) << "small replies would wait for delayed acknowledgements";

    // The byte 0xff must come back as 255; sign extension would turn it into -1.
    link.send("G\xff");
    SocketReader* reader = link.server->getReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->read(), 'G');
    EXPECT_EQ(reader->read(), 255);
    EXPECT_NE(link.server->getInputStream(), nullptr);
    EXPECT_EQ(link.server->write("OK\n", 3), 3);
    EXPECT_EQ(link.server->write("", 0), 0);
    char answer[4] = {};
    ASSERT_EQ(::read(link.client, answer, 3), 3);
    EXPECT_STREQ(answer, "OK\n");
}

TEST(SocketTest, PeerNameIsUnknownWhenTheSystemCannotTell) {
    int pair[2];
    // A UNIX socket pair has no internet address to name.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket local(pair[0]);
    EXPECT_EQ(local.getPeerName().cString(), std::string("unknown"));
    ::close(pair[1]);
    Socket empty;
    EXPECT_EQ(empty.getPeerName().cString(), std::string(""));
    EXPECT_EQ(empty.getReader(), nullptr);
}

TEST(SocketTest, CloseHalfClosesThenDrainsUntilThePeerCloses) {
    Loopback link;
    // Closing blocks until the client closes, so it needs a thread of its own.
    std::thread closer([&] { link.server.reset(); });
    // The server's half-close arrives while it still drains what the client sends.
    char byte;
    EXPECT_EQ(::read(link.client, &byte, 1), 0);
    link.send(std::string(100000, 'x'));
    link.closeClient();
    closer.join();
}

TEST(SocketTest, DrainEndsAfterThePeerStaysSilent) {
    // At this scale the 10 seconds take a tenth of a second.
    Clock::setScale(100);
    Loopback link;
    link.send("late bytes");
    link.server.reset();  // returns after the scaled 10 seconds of silence
    Clock::setScale(1);
    EXPECT_EQ(link.receiveAll(), "");
}

TEST(SocketTest, ReleasedDescriptorIsNotClosed) {
    Loopback link;
    // From here on the descriptor is the caller's to close.
    int descriptor = link.server->releaseDescriptor();
    link.server.reset();
    EXPECT_EQ(fcntl(descriptor, F_GETFD) >= 0, true);
    EXPECT_EQ(::write(descriptor, "x", 1), 1);
    ::close(descriptor);
}

TEST(ServerSocketTest, BusyPortIsRetriedUntilItIsFree) {
    auto holder = std::make_unique<ServerSocket>(0);
    int port = holder->localPort();
    Clock::setScale(1000000);  // 600 attempts of 1 ms
    try {
        ServerSocket second(port);
        ADD_FAILURE() << "bound a busy port";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message.cString(), "cannot bind socket to port " + std::to_string(port));
    }

    Clock::setScale(10);  // 100 ms per attempt
    std::unique_ptr<ServerSocket> second;
    // Starts while the port may still be held; freeing it below lets a later attempt succeed.
    std::thread binder([&] { second = std::make_unique<ServerSocket>(port); });
    holder.reset();
    binder.join();
    Clock::setScale(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->localPort(), port);
}

// A burst of clients is taken in without SYN retransmissions: the listening
// socket's queue, as the kernel reports it (ss's Send-Q), holds 128.
TEST(ServerSocketTest, ListensWithABacklogOf128) {
    ServerSocket listener(0);
    std::string command =
        "ss -ltnH 'sport = :" + std::to_string(listener.localPort()) + "' 2>/dev/null";
    FILE* ss = ::popen(command.c_str(), "r");
    ASSERT_NE(ss, nullptr);
    char line[512] = {};
    bool read = std::fgets(line, sizeof line, ss) != nullptr;
    ::pclose(ss);
    // A missing tool or an empty listing is no fault of the listener.
    if (!read) GTEST_SKIP() << "ss shows no sockets here";
    std::istringstream fields(line);
    std::string state;
    int received = -1, backlog = -1;
    // The columns are state, receive queue and send queue: "LISTEN 0 128" gives a backlog of 128.
    fields >> state >> received >> backlog;
    EXPECT_EQ(state, "LISTEN");
    EXPECT_EQ(backlog, 128);
    EXPECT_EQ(ServerSocket::kBacklog, 128);
}
