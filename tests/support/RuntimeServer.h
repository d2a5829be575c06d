#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

// A self-contained installation of the server in a temporary directory:
// configuration, log, spool, projects and export directories, the web tree,
// BINDIR at the built programs, TOOLSDIR with the system's mkisofs and readcd,
// and the virtual writers' state. start() runs the real ORVserver binary on a
// free loopback port; the destructor stops it.
class RuntimeServer {
  public:
    RuntimeServer() {
        for (const char* dir : {"etc", "log", "spool", "projects", "export", "tools", "sim"})
            std::filesystem::create_directories(root / dir);
        link("/usr/bin/genisoimage", "tools/mkisofs");
        link("/usr/bin/readom", "tools/readcd");
        link("/usr/bin/wodim", "tools/cdrecord");
        link("/usr/bin/cdrdao", "tools/cdrdao");
        port = freePort();
        config["portNo"] = std::to_string(port);
        config["simulation"] = "on";
        // Every client of a test comes from the loopback address: the limits
        // per address are off unless a test sets them.
        for (const char* limit :
             {"maxConnectionsPerPeer", "maxClientsPerPeer", "maxAnonymousSessionsPerPeer"})
            config[limit] = "0";
        env["CONFIGDIR"] = root / "etc";
        env["LOGDIR"] = root / "log";
        env["SPOOLDIR"] = root / "spool";
        env["PROJECTSDIR"] = root / "projects";
        env["EXPORTDIR"] = root / "export";
        env["HTTPDIR"] = std::string(ORV_SOURCE_DIR) + "/www";
        env["BINDIR"] = std::string(ORV_BINARY_DIR) + "/bin";
        env["TOOLSDIR"] = root / "tools";
        env["ORV_SIMDIR"] = root / "sim";
        env["pidFile"] = root / "ORVserver.pid";
        env["ORV_SIM_RATE"] = "0";  // virtual writers as fast as they go
        root.write("etc/accounts", "");
        std::filesystem::copy_file(std::string(ORV_SOURCE_DIR) + "/etc/mime.types",
                                   root / "etc/mime.types");
    }

    // Virtual writers (DVD writers with dvd) with blank media and an
    // autoloader, named in `devices`.
    void addWriters(int count, const char* medium = "CD-R", bool dvd = false) {
        std::string orvsim = std::string(ORV_BINARY_DIR) + "/bin/orvsim";
        std::vector<std::string> init = {orvsim, "init", "-n", std::to_string(count)};
        if (dvd) init.push_back("--dvd");
        run(init);
        for (int w = 1; w <= count; w++) {
            run({orvsim, "insert", std::to_string(w), medium});
            run({orvsim, "autoload", std::to_string(w), medium});
        }
        std::string devices = run({orvsim, "devices"}).output;
        while (!devices.empty() && devices.back() == '\n') devices.pop_back();
        config["devices"] = devices;
    }

    ~RuntimeServer() { stop(); }

    // Writes the configuration (the main file from `config`, the root file
    // naming the current user and group) and starts the daemon.
    void start(std::vector<std::string> extraArgs = {}) {
        writeConfiguration();
        std::vector<std::string> args = {std::string(ORV_BINARY_DIR) + "/bin/ORVserver", "--fg"};
        if (toStandardOutput) args.push_back("--stdout");
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid = spawn(args, root / "stdout.txt");
        waitForPort();
    }

    // Sends SIGTERM and waits; returns the exit status (-1 when not running).
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output() const { return root.read("stdout.txt"); }

    // Waits until the server's output contains text (count times); false
    // after the limit.
    bool waitForOutput(const std::string& text, int seconds = 20, size_t count = 1) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::string out = output();
            size_t seen = 0;
            for (size_t at = out.find(text); at != std::string::npos && seen < count;
                 at = out.find(text, at + 1))
                seen++;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    struct Result {
        std::string output;  // standard output and error together
        int status = -1;
    };

    // Runs a program to its end with the server's environment and the given input.
    Result run(const std::vector<std::string>& args, const std::string& input = "") const {
        root.write("run-input.txt", input);
        std::string outputFile = root / "run-output.txt";
        std::filesystem::remove(outputFile);
        pid_t child = spawn(args, outputFile, root / "run-input.txt");
        int status = 0;
        waitpid(child, &status, 0);
        return {root.read("run-output.txt"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    // Writes the configuration files start() would write, without starting.
    void writeConfiguration() const {
        std::string text;
        for (auto& [key, value] : config) text += key + "=" + value + "\n";
        root.write("etc/config", text);
        root.write("etc/config-root", rootFile);
    }

    // Starts a program with the server's environment; returns the child's pid.
    pid_t spawn(const std::vector<std::string>& args, const std::string& outputFile,
                const std::string& inputFile = "/dev/null") const {
        std::vector<std::string> environment;
        for (char** e = environ; *e; e++) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (auto& [key, value] : env) environment.push_back(key + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            int in = ::open(inputFile.c_str(), O_RDONLY);
            dup2(in, 0);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return child;
    }

    // A TCP connection to the server; -1 when it cannot connect.
    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, (sockaddr*)&address, sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Sends a request and reads until the server closes the connection.
    std::string exchange(const std::string& request) const {
        int fd = connect();
        if (fd < 0) return "";
        sendAll(fd, request);
        ::shutdown(fd, SHUT_WR);
        std::string reply = readAll(fd);
        ::close(fd);
        return reply;
    }

    static void sendAll(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += (size_t)n;
        }
    }

    static std::string readAll(int fd, int seconds = 30) {
        std::string reply;
        char buffer[4096];
        struct pollfd wait = {fd, POLLIN, 0};
        while (::poll(&wait, 1, seconds * 1000) > 0) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, (size_t)n);
        }
        return reply;
    }

    static int freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, (sockaddr*)&address, sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, (sockaddr*)&address, &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    TempDir root;
    int port = 0;
    pid_t pid = -1;
    std::map<std::string, std::string> config;  // lines of the main configuration file
    std::map<std::string, std::string> env;     // the daemon's environment
    std::string rootFile = "user=root\ngroup=root\n";
    bool toStandardOutput = true;  // the log on standard output, kept in stdout.txt

  private:
    void link(const char* target, const char* name) const {
        ::symlink(target, (root / name).c_str());
    }

    // True when a socket listens on the port (seen in /proc, without connecting,
    // so that the server logs no extra connection).
    bool listening() const {
        char wanted[16];
        snprintf(wanted, sizeof wanted, ":%04X", port);
        std::ifstream table("/proc/net/tcp");
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (local.size() > 5 && local.substr(local.size() - 5) == wanted && state == "0A")
                return true;
        }
        return false;
    }

    // True once the server catches SIGTERM: its handlers are installed after the
    // configuration reload, which runs while the port already listens.
    bool handlesSignals() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return false;
    }

    void waitForPort() const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (listening() && handlesSignals()) return;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid)
                throw std::runtime_error("server ended: " + output());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("server does not listen: " + output());
    }
};
