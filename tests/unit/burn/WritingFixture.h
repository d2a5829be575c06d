#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BurnFixture.h"
#include "log/Log.h"

// A stand-in for a writing tool: a shell script that records the arguments of
// each run, prints the lines the test gave for that run and exits with its
// status. A run can be held at a point of its output until the test lets it go.
//
//     ToolScript cdrecord(dir / "cdrecord");
//     cdrecord.prints(1, "Fixating...\n", 0, "Fixating time: 1s\n");  // held between the parts
//     set("cdrecordSimulationPath", cdrecord.path().c_str());
class ToolScript {
  public:
    explicit ToolScript(std::string path) : path_(std::move(path)), data_(path_ + ".d") {
        std::filesystem::create_directories(data_);
        simtest::writeFile(path_,
                           "#!/bin/sh\n"
                           "d='" +
                               data_ +
                               "'\n"
                               "n=$(( $(cat \"$d/runs\" 2>/dev/null || echo 0) + 1 ))\n"
                               "echo $n > \"$d/runs\"\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.$n\"\n"
                               "printf '%s\\n%s\\n' \"$MKISOFS\" \"$ORV_MKISOFS\" > \"$d/env.$n\"\n"
                               "for a in \"$@\"; do [ \"$a\" = - ] && cat > \"$d/stdin.$n\"; done\n"
                               "pick() { if [ -e \"$d/$1.$n\" ]; then echo \"$d/$1.$n\"; "
                               "else echo \"$d/$1\"; fi; }\n"
                               "[ -f \"$(pick out)\" ] && cat \"$(pick out)\"\n"
                               "if [ -f \"$(pick after)\" ]; then read x < \"$d/hold\"; "
                               "cat \"$(pick after)\"; fi\n"
                               "exit $(cat \"$(pick status)\" 2>/dev/null || echo 0)\n");
        ::chmod(path_.c_str(), 0755);
        ::mkfifo((data_ + "/hold").c_str(), 0600);
        // Held open for both directions, so that a run's open never blocks and
        // its read ends at the latest when the script is destroyed.
        hold_ = ::open((data_ + "/hold").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~ToolScript() {
        if (hold_ >= 0) ::close(hold_);
    }
    ToolScript(const ToolScript&) = delete;
    ToolScript& operator=(const ToolScript&) = delete;

    const std::string& path() const { return path_; }
    // What run n (from 1; 0 for every run without its own) prints and returns;
    // with after, the run prints it only when released.
    void prints(int run, const std::string& out, int status = 0, const std::string& after = "") {
        std::string suffix = run > 0 ? "." + std::to_string(run) : "";
        simtest::writeFile(data_ + "/out" + suffix, out);
        simtest::writeFile(data_ + "/status" + suffix, std::to_string(status) + "\n");
        if (!after.empty()) simtest::writeFile(data_ + "/after" + suffix, after);
    }
    // Lets one held run go on.
    void release() { (void)!::write(hold_, "\n", 1); }

    int runs() const { return std::atoi(simtest::readFile(data_ + "/runs").c_str()); }
    std::vector<std::string> arguments(int run) const {
        std::vector<std::string> words;
        std::istringstream in(simtest::readFile(data_ + "/args." + std::to_string(run)));
        for (std::string word; std::getline(in, word);) words.push_back(word);
        return words;
    }
    // Runs (from 1) whose arguments contain the word.
    std::vector<int> runsWith(const std::string& word) const {
        std::vector<int> found;
        for (int run = 1; run <= runs(); run++) {
            std::vector<std::string> words = arguments(run);
            if (std::find(words.begin(), words.end(), word) != words.end()) found.push_back(run);
        }
        return found;
    }
    // MKISOFS and ORV_MKISOFS of run n's environment.
    std::vector<std::string> mkisofsVariables(int run) const {
        std::vector<std::string> values;
        std::istringstream in(simtest::readFile(data_ + "/env." + std::to_string(run)));
        for (std::string value; std::getline(in, value);) values.push_back(value);
        return values;
    }
    std::string input(int run) const {
        return simtest::readFile(data_ + "/stdin." + std::to_string(run));
    }

  private:
    std::string path_;
    std::string data_;
    int hold_ = -1;
};

// What the client receives while the connection thread (the test's own) runs
// an operation: read on another thread, which may act on what it sees, and
// then goes on reading until the operation has ended.
class ClientWatch {
  public:
    ClientWatch(int client, std::function<void(ClientWatch&)> watcher) : client_(client) {
        (void)!::pipe2(stop_, O_CLOEXEC);
        // The client keeps reading: a connection that nobody reads blocks the server.
        thread_ = std::thread([this, watcher] {
            watcher(*this);
            waitFor([](const std::string&) { return false; });
        });
    }
    ~ClientWatch() { finish(); }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // Reads until seen holds what the test waits for; false when the operation
    // ended first.
    bool waitFor(const std::function<bool(const std::string&)>& done) {
        char block[65536];
        while (!done(seen)) {
            pollfd wanted[2] = {{client_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(wanted, 2, 20000) <= 0 || wanted[1].revents) return false;
            ssize_t n = ::read(client_, block, sizeof block);
            if (n <= 0) return false;
            seen.append(block, (size_t)n);
        }
        return true;
    }
    bool waitFor(const std::string& text) {
        return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    // After the operation: stops the watcher; seen holds what it read.
    void finish() {
        if (!thread_.joinable()) return;
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::string seen;

  private:
    int client_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// The burning fixture with the server log in logDir/log at level 5, and the
// means to stand in for the tools or to prepare discs with the virtual writers.
class WritingTest : public BurnTest {
  protected:
    void SetUp() override {
        BurnTest::SetUp();
        simtest::writeFile(dir / "log/log", "");
        set("logLevel", "5");
        serverLog.open(false);
    }
    void TearDown() override {
        Clock::setNow({});
        serverLog.close();
        serverLog.setConfiguredLevel(1);
        for (WriterStatus& entry : writerStatus) {
            entry.burnfreeCapable = 1;
            entry.bufferPercent = 100;
            entry.percentDone = 0;
        }
        BurnTest::TearDown();
    }

    std::string serverLogText() const { return dir.read("log/log"); }
    const Drive& drive(int index) const { return Config::instance().drives[index]; }

    // An ISO image of a tree with a few files; returns the image's path.
    std::string makeImage(const std::string& name, const std::string& image) {
        std::string tree = dir / ("tree-" + name);
        std::filesystem::create_directories(tree + "/docs");
        simtest::writeFile(tree + "/docs/readme.txt", "read me, " + name + "\n");
        simtest::writeFile(tree + "/data.bin", std::string(300000, 'x') + name);
        simtest::Result made = simtest::run({"genisoimage", "-quiet", "-R", "-o", image, tree});
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }
    // Writes an image to a virtual writer's disc with the virtual cdrecord itself.
    void writeDisc(int index, const std::string& image) {
        simtest::Result written = simtest::run(
            {simtest::bin("cdrecord-dummy"),
             "dev=" + std::string(drive(index).deviceAddress.cString()), "-data", image});
        ASSERT_EQ(written.status, 0) << written.output;
    }
    // The disc's first bytes equal the file.
    static bool discStartsWith(const std::string& disc, const std::string& file) {
        std::string size = std::to_string(std::filesystem::file_size(file));
        return simtest::run({"cmp", "-n", size, file, disc}).status == 0;
    }
    static std::vector<std::string> hintsOf(const std::string& received, const std::string& word) {
        std::vector<std::string> values;
        std::istringstream in(received);
        std::string prefix = "HINT " + word + " ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
        return values;
    }
};
