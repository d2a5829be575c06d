// A client that goes away at any stage of its work leaves nothing behind in
// the daemon (threads, descriptors, child processes, places in the writer
// queues, session slots, anonymous sessions in the spool), and the next
// client is served on the same writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/JobSystemTest.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kSessionSlots = 3;
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr auto kReturnLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Bytes per second of the virtual writers while a write is to be caught in
// progress: the 32 MiB of the stage take 1.6 s, a fixation (23 MB of lead-in
// and lead-out) 1.1 s.
constexpr const char* kSlowRate = "20971520";

// What the daemon holds, as /proc and the status page show it.
struct Holdings {
    size_t threads = 0;
    std::map<std::string, std::string> descriptors;  // number -> what it refers to
    std::set<std::string> children;                  // "pid command"
    int freeWriters = -1;
    int connections = -1;
    int sessions = -1;            // open session slots
    std::set<std::string> spool;  // entries of the spool directory
    bool operator==(const Holdings&) const = default;
};

std::string describe(const Holdings& h) {
    std::ostringstream text;
    text << h.threads << " threads, " << h.freeWriters << " writers free, " << h.connections
         << " connections, " << h.sessions << " sessions open\n  descriptors:";
    for (const auto& [fd, target] : h.descriptors) text << " " << fd << "->" << target;
    text << "\n  children:";
    for (const std::string& child : h.children) text << " [" << child << "]";
    text << "\n  spool:";
    for (const std::string& entry : h.spool) text << " " << entry;
    return text.str();
}

std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The first number in the cell after the row's title cell; -1 without one.
int figureAfter(const std::string& page, const std::string& title) {
    std::smatch match;
    std::regex cell(title + "</td><td[^>]*>([0-9]+)</td>");
    return std::regex_search(page, match, cell) ? std::stoi(match[1]) : -1;
}

struct Stage;

class DisconnectSystemTest : public JobSystemTest, public ::testing::WithParamInterface<Stage> {
  protected:
    void SetUp() override {
        JobSystemTest::SetUp();
        server.config["maxOpenSessions"] = std::to_string(kSessionSlots);
        // The disc stays in the writer until the job is done with it.
        server.config["ejectOnReservation"] = "off";
    }

    Holdings holdings() const {
        Holdings h;
        std::string proc = "/proc/" + std::to_string(server.pid);
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
            h.threads++;
            std::istringstream children(firstLineOf(task.path() / "children"));
            for (std::string child; children >> child;) {
                std::string command;
                std::ifstream file("/proc/" + child + "/cmdline");
                std::getline(file, command, '\0');
                h.children.insert(child + " " + command);
            }
        }
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
            std::error_code gone;
            std::filesystem::path target = std::filesystem::read_symlink(fd.path(), gone);
            if (!gone) h.descriptors[fd.path().filename()] = target;
        }
        // The page after /proc: its own connection has ended when the next look comes.
        std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
        h.freeWriters = 0;
        for (size_t at = page.find(">free</td>"); at != std::string::npos;
             at = page.find(">free</td>", at + 1))
            h.freeWriters++;
        h.connections = figureAfter(page, "Connections");
        h.sessions = figureAfter(page, "Projects");
        for (const auto& entry : std::filesystem::directory_iterator(server.root / "spool", error))
            h.spool.insert(entry.path().filename());
        return h;
    }

    // The daemon at rest: two looks in a row alike, no child running.
    Holdings settled() const {
        Holdings last = holdings();
        for (auto end = SteadyClock::now() + kSettleLimit; SteadyClock::now() < end;) {
            std::this_thread::sleep_for(kPollInterval);
            Holdings now = holdings();
            if (now == last && now.children.empty()) return now;
            last = now;
        }
        ADD_FAILURE() << "the daemon does not settle:\n" << describe(last);
        return last;
    }

    // Waits until the daemon holds again what it held before.
    bool returnsTo(const Holdings& before) const {
        Holdings now;
        for (auto end = SteadyClock::now() + kReturnLimit; SteadyClock::now() < end;) {
            now = holdings();
            if (now == before) return true;
            std::this_thread::sleep_for(kPollInterval);
        }
        ADD_FAILURE() << "before:\n  " << describe(before) << "\nafter:\n  " << describe(now);
        return false;
    }

    size_t logged(const std::string& text) const {
        std::string out = server.output();
        size_t seen = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            seen++;
        return seen;
    }

    // An anonymous client with a session of its own and, when data is given,
    // a file in it.
    std::unique_ptr<ProtocolClient> anonymous(const std::string& data = "") {
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("setProtocol 5"), "OK ");
        EXPECT_EQ(reply(*c, "newSession"), "OK ");
        if (!data.empty()) {
            EXPECT_EQ(putFile(*c, "data.bin", data), "OK file stored");
        }
        return c;
    }

    // The final reply to a line, or a "HINT rank" line: the client waits
    // behind somebody.
    static std::string reply(ProtocolClient& c, const std::string& line) {
        c.write(line + "\n");
        for (;;) {
            std::string got = c.nextLine();
            if (got.rfind("OK ", 0) == 0 || got.rfind("ERR ", 0) == 0 ||
                got.rfind("HINT rank", 0) == 0)
                return got;
        }
    }

    // Reads up to the first line that starts with the text; false when the
    // final reply comes first.
    static bool readUntil(ProtocolClient& c, const std::string& start) {
        for (;;) {
            std::string line = c.nextLine();
            if (line.rfind(start, 0) == 0) return true;
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
                ADD_FAILURE() << "final reply before \"" << start << "\": " << line;
                return false;
            }
        }
    }

    void withoutMedium() {
        orvsim({"autoload", "1", "off"});
        orvsim({"insert", "1", "none"});
    }

    // A logged-in client's small job, while every other session slot is taken:
    // no session and no job waits.
    void nextClientIsServed(const std::string& project) {
        std::vector<std::unique_ptr<ProtocolClient>> others;
        for (int i = 1; i < kSessionSlots; i++) others.push_back(anonymous());
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
        ASSERT_EQ(reply(c, "newSession " + project), "OK ");
        ASSERT_EQ(putFile(c, project + ".txt", project + "\n"), "OK file stored");
        EXPECT_EQ(reply(c, "burnSession"), "OK cdrecord success");
    }

  public:
    // ---- the stages: each ends with its client gone -----------------------

    void midLine() {
        auto c = anonymous();
        c->write(std::string("listWriters\n").substr(0, 6));
    }

    void midUpload() {
        auto c = anonymous();
        std::string data = randomBytes(400000, 1);
        c->write("putFile half.bin " + std::to_string(data.size()) + " 644 0\n" +
                 data.substr(0, data.size() / 2));
        // The server is inside the upload when the connection ends.
        EXPECT_TRUE(server.waitForOutput("command: <putFile half.bin"));
    }

    // Every session slot is taken by others.
    void waitingForASessionSlot() {
        std::vector<std::unique_ptr<ProtocolClient>> holders;
        for (int i = 0; i < kSessionSlots; i++) holders.push_back(anonymous());
        ProtocolClient c(server);
        EXPECT_EQ(c.command("setProtocol 5"), "OK ");
        EXPECT_EQ(reply(c, "newSession"), "HINT rank 1");
    }

    // Behind a job that holds the only writer (it waits for a medium).
    void queuedBehindAnotherJob() {
        withoutMedium();
        auto holder = anonymous("held\n");
        holder->write("burnSession\n");
        ASSERT_TRUE(readUntil(*holder, "HINT writer reserved"));
        size_t ended = logged("Server::~Server terminated");
        {
            auto queued = anonymous("queued\n");
            EXPECT_EQ(reply(*queued, "burnSession"), "HINT rank 1");
        }
        ASSERT_TRUE(server.waitForOutput("Server::~Server terminated", 20, ended + 1));
        // The place the client left is free: a newcomer is next after the holder.
        auto newcomer = anonymous("newcomer\n");
        EXPECT_EQ(reply(*newcomer, "burnSession"), "HINT rank 1");
        EXPECT_EQ(reply(*newcomer, "cancel"), "ERR waiting for writer cancelled");
    }

    void waitingForAMedium() {
        withoutMedium();
        auto c = anonymous("waits\n");
        c->write("burnSession\n");
        EXPECT_TRUE(readUntil(*c, "HINT writer reserved"));
    }

    void writing() {
        auto c = anonymous(randomBytes(32 << 20, 2));
        if (writers > 1) {
            EXPECT_EQ(c->command("setCopies " + std::to_string(writers)), "OK ");
        }
        c->write("burnSession\n");
        EXPECT_TRUE(readUntil(*c, "HINT Track 01:"));
    }

    void verifying() {
        // The reload before the verification keeps the written disc; the first
        // job's disc is still in the open tray.
        orvsim({"autoload", "1", "off"});
        orvsim({"insert", "1", "CD-R"});
        auto c = anonymous(randomBytes(20 << 20, 3));
        EXPECT_EQ(c->command("setVerify"), "OK ");
        c->write("burnSession\n");
        EXPECT_TRUE(readUntil(*c, "ORVverify "));
    }
};

struct Stage {
    const char* name;
    int writers;
    const char* rate;  // of the virtual writers, bytes per second (0: as fast as they go)
    void (DisconnectSystemTest::*leave)();
};

void PrintTo(const Stage& stage, std::ostream* out) {
    *out << stage.name;
}

const Stage kStages[] = {
    {"MidLine", 1, "0", &DisconnectSystemTest::midLine},
    {"MidUpload", 1, "0", &DisconnectSystemTest::midUpload},
    {"WaitingForASessionSlot", 1, "0", &DisconnectSystemTest::waitingForASessionSlot},
    {"QueuedBehindAnotherJob", 1, "0", &DisconnectSystemTest::queuedBehindAnotherJob},
    {"WaitingForAMedium", 1, "0", &DisconnectSystemTest::waitingForAMedium},
    {"Writing", 1, kSlowRate, &DisconnectSystemTest::writing},
    {"WritingOnTwoWriters", 2, kSlowRate, &DisconnectSystemTest::writing},
    {"Verifying", 1, "0", &DisconnectSystemTest::verifying},
};

TEST_P(DisconnectSystemTest, NothingIsLeftAndTheNextClientIsServed) {
    const Stage& stage = GetParam();
    server.env["ORV_SIM_RATE"] = stage.rate;
    startWith(stage.writers, "CD-R");
    addAccount("alice");
    // A job first: what the first use of a part sets up for good is no leak.
    nextClientIsServed("first");
    Holdings before = settled();

    (this->*stage.leave)();
    ASSERT_TRUE(returnsTo(before)) << stage.name;

    for (int w = 1; w <= writers; w++) {
        orvsim({"insert", std::to_string(w), "CD-R"});
        orvsim({"autoload", std::to_string(w), "CD-R"});
    }
    nextClientIsServed("next");
}

INSTANTIATE_TEST_SUITE_P(Stages, DisconnectSystemTest, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<Stage>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
