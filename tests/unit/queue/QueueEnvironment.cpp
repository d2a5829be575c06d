/*
 * Prepares the surroundings shared by the queue tests and gives them a client connection to talk
 * through. The environment is set up once before the tests: it creates the directories, sets the
 * variables and builds the configuration. ClientConnection joins a server object to a socket pair
 * and returns its output line by line.
 */
#include "QueueEnvironment.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "burn/ServerPro.h"
#include "drives/WriterStatus.h"

const TempDir& QueueEnvironment::dir() {
    // Created at the first call and kept until the program ends, so all users get the same
    // directory.
    static TempDir directory;
    return directory;
}

void QueueEnvironment::SetUp() {
    for (const char* name : {"etc", "log", "spool", "bin", "tools"})
        mkdir((dir() / name).c_str(), 0700);
    setenv("CONFIGDIR", (dir() / "etc").c_str(), 1);
    setenv("LOGDIR", (dir() / "log").c_str(), 1);
    setenv("SPOOLDIR", (dir() / "spool").c_str(), 1);
    setenv("BINDIR", (dir() / "bin").c_str(), 1);
    setenv("TOOLSDIR", (dir() / "tools").c_str(), 1);
    // With its own user and group files the configuration doesn't depend on the accounts of the
    // machine.
    dir().write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
    dir().write("group", "root:x:0:\n");
    Config& config = Config::instance();
    config.passwdFile = (dir() / "passwd").c_str();
    config.groupFile = (dir() / "group").c_str();
    // Built only after the variables and the two file names are set.
    config.build();
    signal(SIGPIPE, SIG_IGN);
}

namespace {
// Registering happens during static initialisation, before the tests start. GoogleTest takes over
// the object and deletes it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QueueEnvironment);
}  // namespace

ClientConnection::ClientConnection() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        // A constructor can't use the ASSERT macros, which return from the function, so the
        // failure is recorded and the constructor left by hand.
        ADD_FAILURE() << "socketpair";
        return;
    }
    client_ = ends[0];
    socket_ = std::make_unique<Socket>(ends[1]);
    server_ = std::make_unique<ServerPro>(*socket_);
}

ClientConnection::~ClientConnection() {
    // The peer goes first, so that closing the socket finds nothing to drain.
    if (client_ >= 0) ::close(client_);
    // The server was built on the socket, so it has to go before it.
    server_.reset();
    socket_.reset();
}

// One read may bring several lines or a part of one. From "OK \nHINT" the first call returns "OK "
// and keeps "HINT" until its line break arrives.
std::string ClientConnection::nextLine() {
    for (;;) {
        size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        struct pollfd wait = {client_, POLLIN, 0};
        char block[4096];
        // The limit of ten seconds applies to each wait for data; a timeout, an error and a closed
        // connection all end in a test failure and an empty line.
        ssize_t n = ::poll(&wait, 1, 10000) > 0 ? ::read(client_, block, sizeof block) : -1;
        if (n <= 0) {
            ADD_FAILURE() << "no line from the server";
            return "";
        }
        buffered_.append(block, (size_t)n);
    }
}

void ClientConnection::send(const std::string& text) {
    EXPECT_EQ(::write(client_, text.data(), text.size()), (ssize_t)text.size());
}

// The table is global and keeps its entries between tests. Clearing the owner also avoids a
// pointer to a connection that no longer exists.
void freeWriterStatus() {
    for (WriterStatus& entry : writerStatus) {
        entry.state = WriterStatus::kFree;
        entry.ownerThread = std::thread::id();
        entry.owner = nullptr;
    }
}
