#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "support/FakeConnection.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"

inline std::string randomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, 0);
    for (char& byte : bytes) byte = (char)(generator() & 0xff);
    return bytes;
}

inline int64_t fileSize(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (int64_t)status.st_size : -1;
}

inline bool isLink(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

inline void setModificationTime(const std::string& path, time_t when) {
    struct utimbuf times = {when, when};
    ::utime(path.c_str(), &times);
}

// Runs a program (searched on PATH) to its end; its exit status.
inline int runProgram(const std::vector<std::string>& args) {
    pid_t child = fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An upload as the session sees it: the bytes of a file read through an
// InputStream, followed by whatever the test puts behind them.
class Upload {
  public:
    Upload(const TempDir& dir, const std::string& bytes, int capacity = 16384) {
        static int serial = 0;
        std::string name = "upload" + std::to_string(serial++);
        dir.write(name, bytes);
        fd_ = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        stream_ = std::make_unique<InputStream>(fd_, capacity);
    }
    ~Upload() { ::close(fd_); }
    InputStream& stream() { return *stream_; }
    // What is left to read.
    std::string rest() {
        std::string text;
        for (int c; (c = stream_->read()) >= 0;) text.push_back((char)c);
        return text;
    }

  private:
    int fd_ = -1;
    std::unique_ptr<InputStream> stream_;
};

// A configuration whose spool, log and export directories are private to the
// test, the real audio decoders, and a Store made on demand.
class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        for (const char* d : {"etc", "log", "spool", "export", "bin"})
            std::filesystem::create_directory(dir / d);
        spool = dir / "spool";
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        setenv("SPOOLDIR", spool.c_str(), 1);
        setenv("EXPORTDIR", (dir / "export").c_str(), 1);
        setenv("BINDIR", (dir / "bin").c_str(), 1);
        Config& config = Config::instance();
        config.build();
        config.setValue(keys::soxPath, "/usr/bin/sox");
        config.setValue(keys::mpg123Path, "/usr/bin/mpg123");
        config.setValue(keys::ogg123Path, "/usr/bin/ogg123");
    }
    void TearDown() override {
        Store::setCurrent(nullptr);
        Store::setStatfs(nullptr);
        Config& config = Config::instance();
        config.writerCount = 0;
        config.removeSessions = false;
        for (const char* v : {"CONFIGDIR", "LOGDIR", "SPOOLDIR", "EXPORTDIR", "BINDIR"})
            unsetenv(v);
    }

    void set(const char* key, const char* value) { Config::instance().setValue(key, value); }
    std::shared_ptr<Store> makeStore() { return std::make_shared<Store>(); }
    // A session of user "alice" on a connection of its own.
    std::unique_ptr<Session> open(Store& store, ConnectionView& connection, const char* project,
                                  bool discard = true, const char* user = "alice") {
        return store.createSession(connection, String(user), String(project), discard);
    }
    // A session directory made outside the server, with this info file.
    std::string makeSessionDirectory(const std::string& name, const std::string& info) {
        std::filesystem::create_directories(spool + "/" + name);
        dir.write("spool/" + name + "/ORVserver.info", info);
        return spool + "/" + name;
    }
    // A WAV file made by sox: one second of a tone.
    std::string makeWAV(const std::string& name, int rate, int channels) {
        std::string path = dir / name;
        EXPECT_EQ(
            runProgram({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                        "-b", "16", path, "synth", "1", "sine", "440"}),
            0);
        return path;
    }

    TempDir dir;
    std::string spool;
};
