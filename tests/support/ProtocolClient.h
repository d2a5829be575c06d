#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RuntimeServer.h"

// One protocol connection: lines out, reply lines in.
class ProtocolClient {
  public:
    explicit ProtocolClient(const RuntimeServer& server) : fd_(server.connect()) {
        if (fd_ < 0) throw std::runtime_error("cannot connect");
        server_ = &server;
        write("ORVP\r\n");
        untilFinal();  // greeting
    }
    ~ProtocolClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void write(const std::string& bytes) const { RuntimeServer::sendAll(fd_, bytes); }
    // The lines the server sends up to its final reply, that one included.
    std::vector<std::string> untilFinal() {
        std::vector<std::string> lines;
        do {
            lines.push_back(nextLine());
        } while (lines.back().rfind("OK ", 0) != 0 && lines.back().rfind("ERR ", 0) != 0);
        return lines;
    }
    std::string nextLine() {
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) fill();
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }
    // Exactly count raw bytes (after the lines read so far).
    std::string readBytes(size_t count) {
        while (pending_.size() < count) fill();
        std::string bytes = pending_.substr(0, count);
        pending_.erase(0, count);
        return bytes;
    }
    // The final reply to a command line followed by its upload bytes.
    std::string command(const std::string& line, const std::string& data = "") {
        write(line + "\n" + data);
        return untilFinal().back();
    }

  private:
    // More bytes from the server, waiting up to a minute.
    void fill() {
        struct pollfd wait = {fd_, POLLIN, 0};
        char block[65536];
        ssize_t n = ::poll(&wait, 1, 60000) > 0 ? ::read(fd_, block, sizeof block) : -1;
        if (n <= 0) throw std::runtime_error("connection ended: " + pending_ + server_->output());
        pending_.append(block, (size_t)n);
    }

    int fd_;
    std::string pending_;
    const RuntimeServer* server_ = nullptr;
};

inline std::string randomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, 0);
    for (char& byte : bytes) byte = (char)(generator() & 0xff);
    return bytes;
}

// Standard output of a program, which must succeed.
inline std::string outputOf(const std::vector<std::string>& args) {
    int ends[2];
    if (pipe(ends) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        ::close(ends[0]);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(ends[1]);
    std::string output;
    char block[65536];
    for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;)
        output.append(block, (size_t)n);
    ::close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
    return output;
}
