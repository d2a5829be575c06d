// Folders of many small files: pipelined uploads through orvclient and over
// the protocol, refusals in the middle of a window, counters after a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Mount.h"
#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"
#include "support/TempDir.h"

namespace {

using Result = RuntimeServer::Result;

class SmallFilesSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "2";
        server.env["ORV_TIME_SCALE"] = "4";
        server.addWriters(1);
    }

    Result client(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {"/usr/bin/env",
                                            "ORV_PORT=" + std::to_string(server.port),
                                            std::string(ORV_BINARY_DIR) + "/bin/orvclient"};
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command);
    }

    // count files of a few bytes to a few KB in folders of 100, plus extra
    // ones; remembered by their names on the disc.
    void makeTree(const std::string& top, int count) {
        for (int i = 0; i < count; i++) {
            std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
            files[name] = randomBytes((size_t)(i * 37 % 3000), (unsigned)i);
        }
        for (const auto& [name, content] : files) {
            std::filesystem::create_directories(
                std::filesystem::path(top + "/" + name).parent_path());
            std::ofstream(top + "/" + name, std::ios::binary) << content;
        }
    }

    // Every remembered file is on the image, byte for byte: the listing gives
    // each file's first sector, and the bytes are read from the image there.
    void expectFilesOn(const std::string& image) {
        std::string listing = outputOf({"isoinfo", "-R", "-l", "-i", image});
        std::ifstream disc(image, std::ios::binary);
        std::regex heading("^Directory listing of (.*)$");
        std::regex entry("^-.* (\\d+) \\w{3} [ \\d]\\d \\d{4} \\[ *(\\d+) \\d+\\]  (.*)$");
        std::istringstream lines(listing);
        std::string line, directory;
        size_t found = 0;
        while (std::getline(lines, line)) {
            std::smatch match;
            if (std::regex_match(line, match, heading)) {
                directory = match[1].str().substr(1);
            } else if (std::regex_match(line, match, entry)) {
                std::string name = directory + match[3].str();
                while (!name.empty() && name.back() == ' ') name.pop_back();
                auto known = files.find(name);
                if (known == files.end()) continue;
                found++;
                std::string content(std::stoul(match[1]), 0);
                disc.seekg((std::streamoff)std::stoll(match[2]) * 2048);
                disc.read(content.data(), (std::streamsize)content.size());
                EXPECT_TRUE(content == known->second) << name;
            }
        }
        EXPECT_EQ(found, files.size());
    }

    RuntimeServer server;
    TempDir local;
    std::map<std::string, std::string> files;
};

// Thousands of small files in a hundred folders reach the disc whole.
TEST_F(SmallFilesSystemTest, ThousandsReachTheDisc) {
    server.start();
    makeTree(local / "tree", 3000);
    Result burn = client({"burn", local / "tree"});
    ASSERT_EQ(burn.status, 0) << burn.output;
    std::string disc =
        server.run({std::string(ORV_BINARY_DIR) + "/bin/orvsim", "disc", "1"}).output;
    while (!disc.empty() && disc.back() == '\n') disc.pop_back();
    expectFilesOn(disc);
}

// A whole window of uploads in one write, with a bad name and a file over
// the session's limit in the middle: each gets its own reply in order, every
// later file is stored whole, the refused ones leave nothing, and the counters
// match the files, also when the daemon is stopped before the client waits.
TEST_F(SmallFilesSystemTest, RefusalInAWindow) {
    server.config["maxMBytesPerSession"] = "1";
    std::string tool = server.root / "ZIZuvovere";
    std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
    ASSERT_EQ(server.run({tool, "alice"}, "secret\n").status, 0);
    server.start();
    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
    ASSERT_EQ(c.command("newSession kept"), "OK ");

    struct Upload {
        std::string name, content, reply;
    };
    std::vector<Upload> uploads;
    for (int i = 0; i < 400; i++)
        uploads.push_back(
            {"w/f" + std::to_string(i), randomBytes(1000 + i, 100 + i), "OK file stored"});
    uploads[150] = {"w/../escape", randomBytes(5000, 1), "ERR file name contains /../"};
    uploads[200] = {"w/huge", randomBytes(1 << 20, 2), "ERR session too big"};
    std::string stream;
    for (const Upload& u : uploads)
        stream +=
            "putFile " + u.name + " " + std::to_string(u.content.size()) + " 644 0\n" + u.content;
    // Part of a next command follows at once: the daemon is stopped before
    // the connection's counters would be written for an idle client.
    c.write(stream + "noo");
    for (const Upload& u : uploads) EXPECT_EQ(c.untilFinal().back(), u.reply) << u.name;

    long long bytes = 0, stored = 0;
    for (const Upload& u : uploads) {
        std::string path = server.root / ("spool/alice-kept/track001/" + u.name);
        if (u.reply[0] == 'E') {
            EXPECT_FALSE(std::filesystem::exists(path)) << u.name;
            continue;
        }
        EXPECT_TRUE(server.root.read("spool/alice-kept/track001/" + u.name) == u.content) << u.name;
        bytes += (long long)u.content.size();
        stored++;
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.root.read("spool/alice-kept/ORVserver.info"),
              "sizeInKBytes=" + std::to_string((bytes + 1023) / 1024) +
                  "\nfiles=" + std::to_string(stored) + "\ntracks=1\n");
}

// The termination signal taken by a thread other than the main one (the
// kernel picks another when the main one has a signal pending) still ends the
// daemon with its open sessions counted.
TEST_F(SmallFilesSystemTest, TerminationOnAnotherThreadSavesTheCounters) {
    server.start();
    ProtocolClient c(server);
    ASSERT_EQ(c.command("newSession"), "OK ");
    ASSERT_EQ(c.command("putFile a.txt 5 644 0", "hello"), "OK file stored");
    std::string info;
    for (const auto& entry : std::filesystem::directory_iterator(server.root / "spool"))
        if (std::filesystem::exists(entry.path() / "track001/a.txt"))
            info = (entry.path() / "ORVserver.info").string();
    ASSERT_FALSE(info.empty());
    int other = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid) + "/task"))
        if (std::stoi(entry.path().filename().string()) != server.pid)
            other = std::stoi(entry.path().filename().string());
    ASSERT_NE(other, 0);
    ASSERT_EQ(::syscall(SYS_tgkill, server.pid, other, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid, &status, 0), server.pid);
    server.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(info);
    std::string counters((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(counters, "sizeInKBytes=1\nfiles=1\ntracks=1\n");
}

// Clients uploading at once into sessions of their own each get every file
// stored whole.
TEST_F(SmallFilesSystemTest, ParallelClients) {
    constexpr int kClients = 8;
    server.config["maxOpenSessions"] = std::to_string(kClients);
    server.start();
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int c = 0; c < kClients; c++) {
        clients.push_back(std::make_unique<ProtocolClient>(server));
        ASSERT_EQ(clients.back()->command("newSession"), "OK ");
    }
    std::vector<std::string> contents;
    for (int f = 0; f < 30; f++) contents.push_back(randomBytes(f == 0 ? 2 << 20 : 700 + f, f));
    std::vector<std::vector<std::string>> replies(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++)
        threads.emplace_back([&, c] {
            std::string stream;
            for (size_t f = 0; f < contents.size(); f++)
                stream += "putFile f" + std::to_string(f) + " " +
                          std::to_string(contents[f].size()) + " 644 0\n" + contents[f];
            clients[(size_t)c]->write(stream);
            for (size_t f = 0; f < contents.size(); f++)
                replies[(size_t)c].push_back(clients[(size_t)c]->untilFinal().back());
        });
    for (std::thread& thread : threads) thread.join();
    for (int c = 0; c < kClients; c++)
        EXPECT_EQ(replies[(size_t)c], std::vector<std::string>(contents.size(), "OK file stored"));
    size_t sessions = 0;
    for (const auto& entry : std::filesystem::directory_iterator(server.root / "spool")) {
        std::string track =
            entry.path().string().substr(server.root.path().size() + 1) + "/track001/";
        if (!std::filesystem::exists(entry.path() / "track001")) continue;
        sessions++;
        // The info file is rewritten once the client waits, which is just
        // after its last reply has gone out.
        std::string info;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((info = server.root.read(track + "../ORVserver.info")).find("files=30\n") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(info.find("files=30\n"), std::string::npos) << info;
        for (size_t f = 0; f < contents.size(); f++)
            EXPECT_TRUE(server.root.read(track + "f" + std::to_string(f)) == contents[f])
                << track << f;
    }
    EXPECT_EQ(sessions, (size_t)kClients);
}

// orvclient names the file the server refused, plain and over TLS, although
// the files after it were already sent. A limit the client knows of it checks
// before the upload; a full spool disk only the server finds.
TEST_F(SmallFilesSystemTest, ClientNamesTheRefusedFile) {
    Mount mount;
    if (!mount.tmpfs(server.root / "spool", "1m")) GTEST_SKIP() << "cannot mount a tmpfs";
    server.config["reservedMBytes"] = "0";
    server.start();
    // Small files, which are sent in windows (a large one would be linked).
    for (int i = 0; i < 400; i++)
        files["f" + std::to_string(100 + i)] = randomBytes(4000, (unsigned)i);
    for (const auto& [name, content] : files)
        std::ofstream(local / name, std::ios::binary) << content;
    for (bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "TLS" : "plain");
        std::vector<std::string> args = {"burn", local.path()};
        if (ssl) args.insert(args.begin(), "--insecure");
        Result burn = client(args);
        EXPECT_EQ(burn.status, 1) << burn.output;
        EXPECT_TRUE(std::regex_search(
            burn.output, std::regex("uploading " + (local / "f") + "[0-9]+: .*out of disk space")))
            << burn.output;
    }
    server.stop();
}

}  // namespace
