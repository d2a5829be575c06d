#pragma once

// The real daemon for the bench programs: the system tests' runtime tree, a
// line client of the protocol and figures of the daemon's process.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spool/Session.h"
#include "support/RuntimeServer.h"

namespace bench {

// A directory in memory for what a benchmark writes (discs, images): on the
// disk, writeback of earlier rounds throttles later ones at random.
struct MemoryDir {
    std::string path;
    MemoryDir() {
        char name[] = "/dev/shm/orv-bench-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("no directory in /dev/shm");
        path = name;
    }
    ~MemoryDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A daemon set up for timed jobs on one virtual CD-R writer: no verification,
// no ejects (an eject at reservation costs the fixed 5-second wait for the
// medium; each job gets a blank put in beforehand instead), room for 1000 MB.
inline void prepareForJobs(RuntimeServer& server, bool onTheFly) {
    server.config["imageOnTheFly"] = onTheFly ? "on" : "off";
    server.config["verify"] = "0";
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    server.config["maxMBytesPerSession"] = "1000";
    server.addWriters(1, "CD-R");
}

// One protocol connection, greeted.
class LineClient {
  public:
    explicit LineClient(const RuntimeServer& server) : fd_(server.connect()) {
        if (fd_ < 0) throw std::runtime_error("cannot connect");
        RuntimeServer::sendAll(fd_, "ORVP\r\n");
        untilFinal();
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // The final reply to a line, the lines before it skipped.
    std::string command(const std::string& line) {
        RuntimeServer::sendAll(fd_, line + "\n");
        return untilFinal();
    }
    // Raw bytes: lines and uploads, sent in one go.
    void send(const std::string& bytes) { RuntimeServer::sendAll(fd_, bytes); }
    // putFile with the bytes of a local file as the upload.
    std::string putFile(const std::string& name, const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(0, std::ios::end);
        long long size = in.tellg();
        in.seekg(0);
        RuntimeServer::sendAll(fd_, "putFile " + name + " " + std::to_string(size) + " 644 0\n");
        std::string block(1 << 20, 0);
        while (in.read(block.data(), (std::streamsize)block.size()) || in.gcount() > 0)
            RuntimeServer::sendAll(fd_, block.substr(0, (size_t)in.gcount()));
        return untilFinal();
    }
    std::string untilFinal() {
        for (;;) {
            std::string line = nextLine();
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
        }
    }

  private:
    std::string nextLine() {
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) {
            struct pollfd wait = {fd_, POLLIN, 0};
            char block[4096];
            ssize_t n = ::poll(&wait, 1, 120000) > 0 ? ::read(fd_, block, sizeof block) : -1;
            if (n <= 0) throw std::runtime_error("connection ended: " + pending_);
            pending_.append(block, (size_t)n);
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    int fd_;
    std::string pending_;
};

// A number field of /proc/PID/status ("VmRSS" in KiB, "Threads"); -1 if none.
inline long long procStatus(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// burnSession of the client's session, the disk synced first: the seconds to
// its final reply, and the reply.
inline std::pair<double, std::string> timedBurnSession(LineClient& client) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    std::string reply = client.command("burnSession");
    return {secondsSince(start), reply};
}

// The full path of a program on PATH; empty when there is none.
inline std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    for (size_t start = 0, end; start <= dirs.size(); start = end + 1) {
        end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// files files of bytes bytes each below tree, spread over folders folders;
// each file's first byte is its number, so that no two are alike.
inline void writeTree(const std::string& tree, int files, int folders, size_t bytes) {
    std::string content(bytes, 'x');
    for (int f = 0; f < files; f++) {
        std::string folder = tree + "/folder" + std::to_string(f % folders);
        if (f < folders) std::filesystem::create_directories(folder);
        content[0] = (char)f;
        std::ofstream(folder + "/file" + std::to_string(f) + ".txt", std::ios::binary) << content;
    }
}

// The daemon takes the digests of its receipts (on), or, as the baseline of
// their cost, does not; it is restarted when that changes.
inline void takeDigests(RuntimeServer& server, bool on) {
    if (on == !server.env.count("ORV_NO_DIGESTS")) return;
    // A session directory without its info file is one the daemon is still
    // removing: cut off by the stop, it would keep its name from the sessions
    // of the restarted daemon, whose connection numbers start again.
    auto removing = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(server.root / "spool"))
            if (entry.is_directory() && entry.path().filename().string()[0] != '.' &&
                !std::filesystem::exists(entry.path() / Session::kInfoFile))
                return true;
        return false;
    };
    for (int wait = 0; wait < 3000 && removing(); wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
    if (on)
        server.env.erase("ORV_NO_DIGESTS");
    else
        server.env["ORV_NO_DIGESTS"] = "1";
    server.start();
}

// One run of orvclient with args against port: the seconds up to the first
// line of its output after the uploading phase (which follows the last reply),
// and to its end; a failed run gives none and prints the client's output.
inline std::optional<std::pair<double, double>> timeClient(RuntimeServer& server,
                                                           const std::vector<std::string>& args,
                                                           int port) {
    std::vector<std::string> command = {"/usr/bin/env", "ORV_PORT=" + std::to_string(port),
                                        std::string(ORV_BINARY_DIR) + "/bin/orvclient"};
    command.insert(command.end(), args.begin(), args.end());
    std::string output = server.root / "client-output.txt";
    std::filesystem::remove(output);  // the last round's must not be read
    ::sync();
    auto start = std::chrono::steady_clock::now();
    pid_t client = server.spawn(command, output);
    int status = -1;
    for (;;) {
        std::ifstream in(output);
        std::string line;
        bool uploading = false, uploaded = false;
        while (std::getline(in, line)) {
            if (line.rfind("uploading", 0) == 0)
                uploading = true;
            else if (uploading)
                uploaded = true;
        }
        if (uploaded) break;
        if (::waitpid(client, &status, WNOHANG) == client) {
            std::fprintf(stderr, "%s\n", server.root.read("client-output.txt").c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double uploaded = secondsSince(start);
    ::waitpid(client, &status, 0);
    if (status != 0) return std::nullopt;
    return std::make_pair(uploaded, secondsSince(start));
}

}  // namespace bench
