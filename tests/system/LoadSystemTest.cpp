// The real daemon under many clients at once: idle connections by the
// thousand, parallel uploads into separate sessions, and jobs queueing for two
// virtual writers. Each test prints the figures it measured.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/JobSystemTest.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

long long millisSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

// Entries of a directory of /proc/<pid>: "task" (threads) or "fd".
int procEntries(pid_t pid, const char* what) {
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str());
    if (!dir) return -1;
    while (struct dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') count++;
    ::closedir(dir);
    return count;
}

int threadCount(pid_t pid) {
    return procEntries(pid, "task");
}

// Polls until done(count of the entries) holds; returns the count last seen.
int waitForEntries(pid_t pid, const char* what, const std::function<bool(int)>& done, int seconds) {
    auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    int count = procEntries(pid, what);
    while (!done(count) && SteadyClock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = procEntries(pid, what);
    }
    return count;
}

// Connections that wait in the listen backlog of a port, from /proc/net/tcp
// (the receive queue of a listening socket).
int backlogOf(int port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() > 5 && local.substr(local.size() - 5) == wanted && state == "0A")
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Waits up to millis until the server has taken in every connection.
bool backlogEmpty(int port, int millis) {
    auto end = SteadyClock::now() + std::chrono::milliseconds(millis);
    while (backlogOf(port) != 0) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// VmRSS of a process in KiB.
long long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// Runs work(i) for every i below count, each on a thread of its own; what a
// client throws fails the test with the client's number.
void onThreads(int count, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++)
        threads.emplace_back([&work, i] {
            try {
                work(i);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client " << i << ": " << std::string(e.what()).substr(0, 400);
            }
        });
    for (std::thread& thread : threads) thread.join();
}

// The rank of a "HINT rank N" line; 0 for other lines.
int rankOf(const std::string& line) {
    static const std::regex kRank(".*HINT rank ([0-9]+)");
    std::smatch match;
    return std::regex_match(line, match, kRank) ? std::stoi(match[1]) : 0;
}

int highestRank(const std::vector<std::string>& lines) {
    int highest = 0;
    for (const std::string& line : lines) highest = std::max(highest, rankOf(line));
    return highest;
}

// The lines up to the final reply; without one by the deadline (or, with
// stopAtRank, once the client hears a rank), what came.
std::vector<std::string> linesUntilFinal(ProtocolClient& c, SteadyClock::time_point deadline,
                                         bool stopAtRank) {
    std::vector<std::string> lines;
    while (SteadyClock::now() < deadline) {
        lines.push_back(c.nextLine());
        if (lines.back().rfind("OK ", 0) == 0 || lines.back().rfind("ERR ", 0) == 0) break;
        if (stopAtRank && rankOf(lines.back()) > 0) break;
    }
    return lines;
}

// Session directories of the spool (those with an info file) and what their
// files hold in KiB as the store counts it: every file rounded up to whole
// KiB, the info file itself not counted.
struct SpoolOnDisk {
    std::map<std::string, long long> sessionKiB;
    long long totalKiB = 0;
};

SpoolOnDisk spoolOnDisk(const std::string& spool) {
    namespace fs = std::filesystem;
    SpoolOnDisk disk;
    for (const fs::directory_entry& session : fs::directory_iterator(spool)) {
        if (!fs::exists(session.path() / "ORVserver.info")) continue;
        long long kib = 0;
        for (const fs::directory_entry& file : fs::recursive_directory_iterator(session.path()))
            if (file.is_regular_file() && !file.is_symlink() &&
                file.path().filename() != "ORVserver.info" &&
                file.path().filename() != "ORVserver.sha256")
                kib += ((long long)file.file_size() + 1023) / 1024;
        disk.sessionKiB[session.path().filename()] = kib;
        disk.totalKiB += kib;
    }
    return disk;
}

// "sizeInKBytes" of a session's info file.
long long infoKiB(const std::string& sessionDirectory) {
    std::ifstream info(sessionDirectory + "/ORVserver.info");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("sizeInKBytes=", 0) == 0) return std::stoll(line.substr(13));
    return -1;
}

class LoadSystemTest : public JobSystemTest {
  protected:
    void SetUp() override {
        JobSystemTest::SetUp();
        started = SteadyClock::now();
    }
    void TearDown() override {
        JobSystemTest::TearDown();
        long long millis = millisSince(started);
        RecordProperty("milliseconds", std::to_string(millis));
        std::printf("[ figures  ] %s: %lld ms\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), millis);
    }

    std::string statusPage() const { return server.exchange("GET /status.html HTTP/1.0\r\n\r\n"); }
    // A figure of the status page: the first number that follows the pattern.
    static long long figure(const std::string& page, const std::string& pattern) {
        std::smatch match;
        if (!std::regex_search(page, match, std::regex(pattern))) return -1;
        return std::stoll(match[1]);
    }
    // The open protocol connections the status page shows.
    static long long openConnections(const std::string& page) {
        return figure(page, "Connections</td><td[^>]*>([0-9]+)</td>");
    }
    // The spool's size on the status page, in whole MB.
    static long long spoolMB(const std::string& page) { return figure(page, ">([0-9]+) MB</td>"); }

    // The store's figures against the spool on disk: every session's info
    // file, and the store's running total on the status page (in whole MB).
    void expectAccountingMatchesDisk(size_t sessions) const {
        std::string spool = server.root / "spool";
        SpoolOnDisk disk = spoolOnDisk(spool);
        EXPECT_EQ(disk.sessionKiB.size(), sessions);
        for (const auto& [name, kib] : disk.sessionKiB)
            EXPECT_EQ(infoKiB(spool + "/" + name), kib) << name;
        EXPECT_EQ(spoolMB(statusPage()), disk.totalKiB / 1024) << disk.totalKiB << " KiB on disk";
    }

    // Once every client has left: no project open on the status page, and
    // every one of the session slots free, without a wait, for as many new
    // clients at once (the store's waiting line holds nobody who left).
    void expectSessionSlotsFree(int slots) const {
        ASSERT_TRUE(waitForNoConnections());
        EXPECT_EQ(figure(statusPage(), "Projects</td><td[^>]*>([0-9]+)</td>"), 0);
        std::vector<std::unique_ptr<ProtocolClient>> clients;
        for (int i = 0; i < slots; i++) {
            clients.push_back(std::make_unique<ProtocolClient>(server));
            clients.back()->write("newSession\n");
            std::vector<std::string> lines = linesUntilFinal(
                *clients.back(), SteadyClock::now() + std::chrono::seconds(10), true);
            ASSERT_EQ(lines.back(), "OK ") << i;
        }
    }

    // Once the clients have gone: the daemon's threads and descriptors as
    // many as before, no connection on the status page, a new client served.
    void expectBackTo(int threads, int descriptors) const {
        EXPECT_EQ(waitForEntries(
                      server.pid, "task", [&](int n) { return n <= threads; }, 30),
                  threads);
        EXPECT_EQ(waitForEntries(
                      server.pid, "fd", [&](int n) { return n <= descriptors; }, 10),
                  descriptors);
        EXPECT_EQ(openConnections(statusPage()), 0);
        ProtocolClient after(server);
        EXPECT_EQ(after.command("noop"), "OK ");
    }

    // Polls the status page until it shows no open connection.
    bool waitForNoConnections() const {
        auto end = SteadyClock::now() + std::chrono::seconds(20);
        while (openConnections(statusPage()) != 0) {
            if (SteadyClock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    SteadyClock::time_point started;
};

// 1000 idle HTTP connections (half of them with half a request line) and 200
// protocol connections at once: the status page comes within a second, the
// resident memory stays below 300 MB, and once they close the connection
// threads are gone and the server serves as before.
TEST_F(LoadSystemTest, ThousandsOfIdleConnections) {
    constexpr int kHTTP = 1000, kProtocol = 200;
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The daemon, which inherits the limit, holds two descriptors a connection
    // (its socket and the reply writer's duplicate).
    rlim_t needed = 2 * (kHTTP + kProtocol) + 200;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed)
        GTEST_SKIP() << "descriptor limit " << files.rlim_max << " below " << needed;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        files.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    // The first request line's time limit stays a minute, longer than this test.
    server.env.erase("ORV_TIME_SCALE");
    server.config["logLevel"] = "3";
    server.config["maxOpenConnections"] = std::to_string(kProtocol + 10);
    startWith(1, "CD-R");
    const int baseline = threadCount(server.pid), descriptors = procEntries(server.pid, "fd");
    ASSERT_GT(baseline, 0);

    std::vector<int> idle;
    for (int i = 0; i < kHTTP; i++) {
        int fd = server.connect();
        ASSERT_GE(fd, 0) << i;
        if (i % 2) RuntimeServer::sendAll(fd, "GET /status.ht");
        idle.push_back(fd);
        // A connection beyond the listen backlog waits a second for its SYN
        // to be sent again: each batch is taken in before the next.
        if (i % 4 == 3) {
            ASSERT_TRUE(backlogEmpty(server.port, 10000)) << i;
        }
    }
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < kProtocol; i++) {
        clients.push_back(std::make_unique<ProtocolClient>(server));
        ASSERT_EQ(clients.back()->command("noop"), "OK ") << i;
    }
    const int loaded = baseline + kHTTP + kProtocol;
    EXPECT_EQ(waitForEntries(
                  server.pid, "task", [&](int n) { return n == loaded; }, 20),
              loaded);

    auto asked = SteadyClock::now();
    std::string page = statusPage();
    long long pageMillis = millisSince(asked);
    EXPECT_LT(pageMillis, 1000);
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page.substr(0, 200);
    EXPECT_EQ(openConnections(page), kProtocol);
    long long rss = residentKiB(server.pid);
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 300 * 1024);
    RecordProperty("residentKiB", std::to_string(rss));
    RecordProperty("statusPageMilliseconds", std::to_string(pageMillis));
    std::printf(
        "[ figures  ] %d idle HTTP + %d protocol connections: %d threads, VmRSS %lld KiB "
        "(%.1f MB), status page in %lld ms\n",
        kHTTP, kProtocol, threadCount(server.pid), rss, rss / 1024.0, pageMillis);

    for (int fd : idle) ::close(fd);
    clients.clear();
    expectBackTo(baseline, descriptors);
}

// A daemon out of descriptors refuses nothing for good: once the clients that
// hold them leave, it takes the connections that waited and serves again.
TEST_F(LoadSystemTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
    // A connection whose request has not come holds one of the daemon's
    // descriptors (its socket; the reply writer's duplicate comes later): room for 40.
    constexpr int kRoom = 40, kConnections = 50;
    server.env.erase("ORV_TIME_SCALE");
    server.config["logLevel"] = "3";
    startWith(1, "CD-R");
    const int baseline = threadCount(server.pid), descriptors = procEntries(server.pid, "fd");
    struct rlimit files;
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &files), 0);
    files.rlim_cur = (rlim_t)(descriptors + kRoom);
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &files, nullptr), 0);

    // Connected without waiting: beyond the limit they stay in the listen
    // backlog or wait for it.
    std::vector<int> idle;
    for (int i = 0; i < kConnections; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)server.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, (sockaddr*)&address, sizeof address);
        idle.push_back(fd);
        backlogEmpty(server.port, 100);
    }
    EXPECT_TRUE(server.waitForOutput("accept() failed on port", 20));
    EXPECT_LT(threadCount(server.pid), baseline + kConnections);

    for (int fd : idle) ::close(fd);
    std::string page = statusPage();
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page.substr(0, 200);
    expectBackTo(baseline, descriptors);
}

// 50 clients upload 20 MB each at once, each into a session of its own, half
// of them logged in and half anonymous: every upload is stored whole, the
// store counts exactly what is on disk, and once the clients leave (taking
// the anonymous sessions with them) exactly what stays, with every session
// slot free.
TEST_F(LoadSystemTest, FiftyParallelUploads) {
    constexpr int kClients = 50;
    constexpr size_t kMiB = 1048576, kSize = 20 * kMiB, kShift = 409601;
    server.config["logLevel"] = "3";
    server.config["maxOpenConnections"] = std::to_string(kClients + 10);
    server.config["maxOpenSessions"] = std::to_string(kClients + 10);
    server.config["maxMBytesInSpoolDir"] = "2000";
    startWith(1, "CD-R");
    addAccount("loader");
    // Client i sends one random block rotated by i * kShift bytes, so that
    // every upload differs while only the block is held.
    const std::string block = randomBytes(kSize, 7);
    auto piece = [&block](int client, size_t k) {
        size_t start = ((size_t)client * kShift + k * kMiB) % kSize;
        std::string bytes = block.substr(start, kMiB);
        return bytes + block.substr(0, kMiB - bytes.size());
    };

    std::vector<std::unique_ptr<ProtocolClient>> clients(kClients);
    auto uploading = SteadyClock::now();
    onThreads(kClients, [&](int i) {
        auto& c = clients[(size_t)i];
        c = std::make_unique<ProtocolClient>(server);
        ASSERT_EQ(c->command("setProtocol 5"), "OK ");
        if (i % 2 == 0) {
            ASSERT_EQ(c->command("login loader secret"), "OK LOGIN completed");
        }
        ASSERT_EQ(c->command("newSession upload" + std::to_string(i)), "OK ");
        c->write("putFile big.bin " + std::to_string(kSize) + " 644 0\n");
        for (size_t k = 0; k < kSize / kMiB; k++) c->write(piece(i, k));
        EXPECT_EQ(c->untilFinal().back(), "OK file stored");
        EXPECT_EQ(c->command("closeSession"), "OK ");
    });
    long long uploadMillis = millisSince(uploading);
    RecordProperty("uploadMilliseconds", std::to_string(uploadMillis));
    std::printf("[ figures  ] %d uploads of 20 MB in %lld ms\n", kClients, uploadMillis);

    expectAccountingMatchesDisk(kClients);
    // Every client's bytes are in one session, told apart by their start.
    std::vector<int> stored(kClients, 0);
    for (const auto& session : std::filesystem::directory_iterator(server.root / "spool")) {
        std::ifstream file(session.path() / "track001/big.bin", std::ios::binary);
        std::string content(kMiB, 0);
        if (!file.read(content.data(), (std::streamsize)kMiB)) continue;
        int client = 0;
        while (client < kClients && content.compare(0, 64, piece(client, 0), 0, 64) != 0) client++;
        ASSERT_LT(client, kClients) << session.path();
        bool same = content == piece(client, 0);
        for (size_t k = 1; k < kSize / kMiB && same; k++)
            same = file.read(content.data(), (std::streamsize)kMiB) && content == piece(client, k);
        EXPECT_TRUE(same && file.peek() == EOF) << session.path();
        stored[(size_t)client] += same;
    }
    EXPECT_EQ(stored, std::vector<int>(kClients, 1));

    clients.clear();
    ASSERT_TRUE(waitForNoConnections());
    expectAccountingMatchesDisk(kClients / 2);
    expectSessionSlotsFree(kClients + 10);
}

// 10 clients write a disc each at once on two virtual writers: every job
// ends with success after waiting its turn, both writers end free, a job for
// either writer then gets it at once (its queue is empty), and the store
// counts what is on disk with every session slot free.
TEST_F(LoadSystemTest, TenClientsQueueForTwoWriters) {
    constexpr int kClients = 10;
    server.config["maxOpenConnections"] = std::to_string(kClients + 10);
    server.config["maxOpenSessions"] = std::to_string(kClients + 10);
    // Each disc then takes about half a second, mostly its fixation (22 MB).
    server.env["ORV_SIM_RATE"] = "40000000";
    startWith(2, "CD-R");
    addAccount("loader");

    // One client's disc: a session of 1 MiB, burnt; the lines of the job.
    auto burn = [this](const std::string& project, const std::string& writer, unsigned seed,
                       std::vector<std::string>& lines) {
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        ASSERT_EQ(c.command("login loader secret"), "OK LOGIN completed");
        ASSERT_EQ(c.command("newSession " + project), "OK ");
        ASSERT_EQ(c.command("setJoliet"), "OK ");
        ASSERT_EQ(c.command("setRockRidge"), "OK ");
        if (!writer.empty()) {
            ASSERT_EQ(c.command("setWriter " + writer), "OK ");
        }
        ASSERT_EQ(putFile(c, "data.bin", randomBytes(1048576, seed)), "OK file stored");
        c.write("burnSession\n");
        lines = linesUntilFinal(c, SteadyClock::now() + std::chrono::seconds(40), !writer.empty());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "OK cdrecord success") << project;
        EXPECT_EQ(c.command("closeSession"), "OK ");
    };

    std::vector<std::vector<std::string>> jobs(kClients);
    auto queueing = SteadyClock::now();
    onThreads(kClients, [&](int i) {
        burn("queue" + std::to_string(i), "", (unsigned)i + 100, jobs[(size_t)i]);
    });
    long long jobMillis = millisSince(queueing);
    int highest = 0;
    for (const auto& lines : jobs) highest = std::max(highest, highestRank(lines));
    EXPECT_GE(highest, 1);  // some waited in line
    RecordProperty("jobMilliseconds", std::to_string(jobMillis));
    std::printf("[ figures  ] %d jobs on 2 writers in %lld ms, highest rank %d\n", kClients,
                jobMillis, highest);
    EXPECT_EQ(freeWriters(), writers);

    // Nothing is left in either writer's line: a job for each writer gets it
    // without a rank.
    std::vector<std::string> labels;
    {
        ProtocolClient c(server);
        c.write("listWriters\n");
        for (const std::string& line : c.untilFinal())
            if (line.rfind("HINT ", 0) == 0) labels.push_back(line.substr(5));
    }
    ASSERT_EQ(labels.size(), 2u);
    for (size_t w = 0; w < labels.size(); w++) {
        std::string label = labels[w];
        for (size_t at; (at = label.find(' ')) != std::string::npos;) label.replace(at, 1, "%20");
        std::vector<std::string> lines;
        burn("probe" + std::to_string(w), label, (unsigned)w + 200, lines);
        EXPECT_EQ(highestRank(lines), 0) << labels[w];
    }

    expectAccountingMatchesDisk(kClients + 2);
    expectSessionSlotsFree(kClients + 10);
    std::string history = server.root.read("log/sessions");
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), kClients + 2);
}

}  // namespace
