#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "config/DriveDetection.h"
#include "drives/WriterStatus.h"
#include "fixtures/sim/Tools.h"
#include "net/Socket.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"

// A connection object (the client is the test) in a configuration of its own
// with simulation on: the virtual writers of ORV_SIMDIR stand for the drives,
// the real genisoimage makes images, the fixed waits are cut short.
//
//     addWriters(2);                       // writers 1 and 2, blank CD-R, tray closed
//     reserve(0);                          // writer 1 for the calling thread
//     openSession();                       // a session for user "alice"
//     put("a/b.txt", "content");           // a file in its data track
//     server->run_mkisofs();
//     EXPECT_NE(received().find("HINT image"), std::string::npos);
class BurnTest : public ::testing::Test, protected ServerPair {
  protected:
    BurnTest() : ServerPair(kDeferred) {}
    static constexpr int kTimeScale = 1000;  // a 5-second wait lasts 5 ms

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        for (const char* d : {"etc", "log", "spool", "export", "projects", "tools", "sim"})
            std::filesystem::create_directory(dir / d);
        std::filesystem::create_symlink("/usr/bin/genisoimage", dir / "tools/mkisofs");
        std::filesystem::create_symlink("/usr/bin/readom", dir / "tools/readcd");
        simDir = dir / "sim";
        environment = {{"CONFIGDIR", dir / "etc"},
                       {"LOGDIR", dir / "log"},
                       {"SPOOLDIR", dir / "spool"},
                       {"EXPORTDIR", dir / "export"},
                       {"PROJECTSDIR", dir / "projects"},
                       {"TOOLSDIR", dir / "tools"},
                       {"BINDIR", std::string(ORV_BINARY_DIR) + "/bin"},
                       {"ORV_SIMDIR", simDir},
                       {"ORV_SIM_RATE", "0"},
                       {"ORV_TIME_SCALE", std::to_string(kTimeScale)}};
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        Clock::setScale(kTimeScale);
        Config& config = Config::instance();
        config.build();
        config.setValue(keys::simulation, "on");
        config.setValue(keys::soxPath, "/usr/bin/sox");
        config.setValue(keys::mpg123Path, "/usr/bin/mpg123");
        config.setValue(keys::ogg123Path, "/usr/bin/ogg123");
        open();
        ASSERT_GE(client, 0);
        server->account = "alice";
        server->userName = "alice";
        server->loginKey = String("alice");
    }

    void TearDown() override {
        if (server) server->closeSession();
        close();
        freeWriterEntries();
        Store::setCurrent(nullptr);
        Config& config = Config::instance();
        config.writerCount = 0;
        Clock::setScale(1);
        for (const auto& entry : environment) unsetenv(entry.first.c_str());
    }

    // ---- the virtual writers ----------------------------------------------------
    simtest::Result orvsim(std::vector<std::string> args) const {
        args.insert(args.begin(), simtest::bin("orvsim"));
        return simtest::run(args);
    }
    // count writers (DVD writers with dvd), each holding a blank medium, and
    // the drive table made from them.
    void addWriters(int count, const char* medium = "CD-R", bool dvd = false) {
        std::vector<std::string> init = {"init", "-n", std::to_string(count)};
        if (dvd) init.push_back("--dvd");
        ASSERT_EQ(orvsim(init).status, 0);
        for (int w = 1; w <= count; w++) insert(w, medium);
        std::string devices = orvsim({"devices"}).output;
        while (!devices.empty() && devices.back() == '\n') devices.pop_back();
        set("devices", devices.c_str());
        // The probes' time limits are not what these tests shorten: a loaded
        // machine may take longer than a scaled one to start the tools.
        int scale = Clock::currentScale();
        Clock::setScale(1);
        DriveDetection(Config::instance()).detectDrives();
        Clock::setScale(scale);
        ASSERT_EQ(Config::instance().writerCount, count);
    }
    void insert(int writer, const std::string& medium) {
        ASSERT_EQ(orvsim({"insert", std::to_string(writer), medium}).status, 0);
    }
    std::string disc(int writer) const {
        return simDir + "/writer" + std::to_string(writer) + "/disc";
    }
    std::string show(int writer) const { return orvsim({"show", std::to_string(writer)}).output; }
    // The file list isoinfo reads from a disc or image file (of the session
    // starting at a sector).
    static std::string isoFiles(const std::string& path, long long session = -1) {
        std::vector<std::string> args = {"isoinfo", "-R", "-f", "-i", path};
        if (session >= 0) {
            args.push_back("-T");
            args.push_back(std::to_string(session));
        }
        return simtest::run(args).output;
    }

    // ---- the connection -----------------------------------------------------------
    void set(const char* key, const char* value) { Config::instance().setValue(key, value); }
    // Writer entry index (0 for writer 1) reserved by the calling thread.
    WriterStatus& reserve(int index) {
        WriterStatus& entry = writerStatus[index];
        entry.owner = server.get();
        entry.ownerThread = std::this_thread::get_id();
        entry.state = WriterStatus::kReserved;
        return entry;
    }
    // A fresh session of the connection in a store of the test's spool.
    void openSession(const char* project = "disc") {
        if (!Store::current()) Store::setCurrent(std::make_shared<Store>());
        server->openSession(String(project), true);
    }
    std::string sessionDir() const { return server->session->directory().cString(); }
    // A file of the session's data track.
    void put(const std::string& name, const std::string& content) {
        std::string path = sessionDir() + "/track001/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        simtest::writeFile(path, content);
    }

    void clientSends(const std::string& text) {
        ASSERT_EQ(::write(client, text.data(), text.size()), (ssize_t)text.size());
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    TempDir dir;
    std::string simDir;
    std::vector<std::pair<std::string, std::string>> environment;
};
