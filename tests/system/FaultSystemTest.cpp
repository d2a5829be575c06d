// Faults from outside the daemon: a burning tool killed in the middle of a
// write, a full spool disk, an accounts file that cannot be written, a
// configuration file of garbage, and a restart during a job. Each gives the
// client its error and loses nothing that the design keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/JobSystemTest.h"
#include "support/Mount.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes per second of the slowed writers: 24 MB take a second and a half, long
// enough to find the writing tool while it writes.
constexpr const char* kRate = "16000000";

// The command name and parent of every process, from /proc.
struct ProcessEntry {
    std::string name;
    pid_t parent = 0;
};
std::map<pid_t, ProcessEntry> processTable() {
    std::map<pid_t, ProcessEntry> table;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string text;
        std::getline(file, text);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcessEntry process;
        process.name = text.substr(open + 1, close - open - 1);
        char state;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &process.parent) != 2 ||
            state == 'Z')
            continue;
        table[std::stoi(pid)] = process;
    }
    return table;
}

// The live processes below root (named name unless it is empty).
std::vector<pid_t> descendants(pid_t root, const std::string& name = "") {
    std::map<pid_t, ProcessEntry> table = processTable();
    std::vector<pid_t> found;
    for (const auto& [pid, process] : table) {
        pid_t up = process.parent;
        for (int depth = 0; up > 1 && up != root && depth < 64; depth++)
            up = table.count(up) ? table[up].parent : 0;
        if (up == root && (name.empty() || process.name == name)) found.push_back(pid);
    }
    return found;
}

bool alive(pid_t pid, const std::string& name) {
    auto table = processTable();
    return table.count(pid) && table[pid].name == name;
}

// Polls a condition every 20 ms for at most seconds.
template <typename Condition>
bool waitFor(Condition condition, int seconds = 20) {
    auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class FaultSystemTest : public JobSystemTest {
  protected:
    void SetUp() override {
        JobSystemTest::SetUp();
        // The autoloader would swap a written disc for a blank before it is read.
        server.config["ejectOnDone"] = "off";
    }
    void TearDown() override {
        JobSystemTest::TearDown();
        server.stop();
        mount.release();
    }

    // A client (anonymous without a user) with a new session of its own.
    std::unique_ptr<ProtocolClient> client(const std::string& project,
                                           const std::string& user = "alice",
                                           const std::string& password = "secret") {
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("setProtocol 5"), "OK ");
        if (!user.empty()) {
            EXPECT_EQ(c->command("login " + user + " " + password), "OK LOGIN completed");
        }
        EXPECT_EQ(c->command("newSession " + project), "OK ");
        EXPECT_EQ(c->command("setJoliet"), "OK ");
        EXPECT_EQ(c->command("setRockRidge"), "OK ");
        return c;
    }
    // Sends burnSession and reads until the writing tool runs (and reports
    // progress when progress is set); returns the tool's pid (0 when none came).
    pid_t burnUntilWriting(ProtocolClient& c, bool progress = true) {
        c.write("burnSession\n");
        bool started = false;
        for (int line = 0; line < 10000; line++) {
            std::string text = c.nextLine();
            if (text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0) {
                ADD_FAILURE() << "job ended before writing: " << text;
                return 0;
            }
            started = started || contains(text, "cdrecord started");
            if (started && (!progress || contains(text, "HINT Track 01:"))) break;
        }
        std::vector<pid_t> found;
        waitFor([&] { return !(found = descendants(server.pid, "cdrecord-dummy")).empty(); }, 10);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? 0 : found[0];
    }
    std::string isoinfo(const std::string& path, const std::string& file) const {
        return outputOf({"isoinfo", "-R", "-i", path, "-x", file});
    }
    std::string statusPage() const { return server.exchange("GET /status.html HTTP/1.0\r\n\r\n"); }

    Mount mount;  // the spool or the configuration directory
};

// A writing tool killed with SIGKILL fails the job with an error, frees the
// writer and leaves the session to be written again.
TEST_F(FaultSystemTest, ToolKilledMidWriteFailsTheJobAndKeepsTheSession) {
    server.env["ORV_SIM_RATE"] = kRate;
    startWith(1, "CD-R");
    addAccount("alice");
    const std::string data = randomBytes(24000000, 11);
    {
        auto c = client("killed");
        ASSERT_EQ(putFile(*c, "big.bin", data), "OK file stored");
        pid_t tool = burnUntilWriting(*c);
        ASSERT_GT(tool, 0);
        ASSERT_EQ(::kill(tool, SIGKILL), 0);
        // A tool that ends without an error text of its own.
        EXPECT_EQ(c->untilFinal().back(), "ERR unknown cdrecord error");
        EXPECT_TRUE(waitFor([&] { return freeWriters() == 1; }));
    }
    EXPECT_TRUE(server.root.read("spool/alice-killed/track001/big.bin") == data);
    auto c = std::make_unique<ProtocolClient>(server);
    ASSERT_EQ(c->command("setProtocol 5"), "OK ");
    ASSERT_EQ(c->command("login alice secret"), "OK LOGIN completed");
    c->write("openSession killed\n");
    EXPECT_EQ(c->untilFinal(), (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
    ASSERT_EQ(c->command("setJoliet"), "OK ");
    ASSERT_EQ(c->command("setRockRidge"), "OK ");
    EXPECT_EQ(c->command("burnSession"), "OK cdrecord success");
    EXPECT_TRUE(isoinfo(disc(1), "/big.bin") == data);
    std::string sessions = server.root.read("log/sessions");
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 2) << sessions;
}

// An upload beyond a full spool disk first takes the inactive sessions of
// the cache, then fails with "out of disk space"; the open session keeps its
// files and its count, and a smaller upload fits again.
TEST_F(FaultSystemTest, DiskFullDuringAnUpload) {
    if (!mount.tmpfs(server.root / "spool", "8m")) GTEST_SKIP() << "cannot mount a tmpfs";
    server.config["reservedMBytes"] = "0";
    startWith(1, "CD-R");
    addAccount("alice");
    addAccount("bob");
    const std::string old = randomBytes(1000000, 21), first = randomBytes(50000, 22),
                      huge = randomBytes(12000000, 23), later = randomBytes(300000, 24);
    {
        auto b = client("old", "bob");
        ASSERT_EQ(putFile(*b, "old.bin", old), "OK file stored");
        ASSERT_EQ(b->command("closeSession"), "OK ");
    }
    auto c = client("full");
    ASSERT_EQ(putFile(*c, "first.bin", first), "OK file stored");
    EXPECT_EQ(putFile(*c, "huge.bin", huge), "ERR out of disk space");
    EXPECT_EQ(c->command("noop"), "OK ");
    // The cache gave up the inactive session before the disk ran out.
    EXPECT_FALSE(std::filesystem::exists(server.root / "spool/bob-old"));
    const std::string track = "spool/alice-full/track001/";
    EXPECT_TRUE(server.root.read(track + "first.bin") == first);
    std::string partial = server.root.read(track + "huge.bin");
    EXPECT_LT(partial.size(), huge.size());
    EXPECT_TRUE(huge.compare(0, partial.size(), partial) == 0);

    // The client sends the file again, smaller: it replaces the partial one.
    EXPECT_EQ(putFile(*c, "huge.bin", later), "OK file stored");
    ASSERT_EQ(c->command("closeSession"), "OK ");
    EXPECT_TRUE(server.root.read(track + "huge.bin") == later);
    EXPECT_TRUE(server.root.read(track + "first.bin") == first);
    // Counters are running totals: the partial file stays counted, and its
    // failed write whole, at most one chunk more than reached the disk.
    std::string info = server.root.read("spool/alice-full/ORVserver.info");
    long long counted = std::stoll(info.substr(info.find('=') + 1));
    long long landed = (long long)(first.size() + partial.size() + later.size()) / 1024;
    EXPECT_GE(counted, landed) << info;
    EXPECT_LE(counted, landed + 3 + 64) << info;
    EXPECT_EQ(info.substr(info.find('\n') + 1), "files=3\ntracks=1\n");
    // The spool's figure on the status page is the same count, in whole MB.
    EXPECT_TRUE(contains(statusPage(), ">" + std::to_string(counted / 1024) + " MB</td>"));
}

// With the configuration directory read-only, every change of the accounts
// file is refused with its message, the file stays as it was, logins go on,
// and once writable again the same change works.
TEST_F(FaultSystemTest, UnwritableAccountsFileRefusesChangesAndKeepsLogins) {
    startWith(1, "CD-R");
    addAccount("alice");
    const std::string accounts = server.root / "etc/accounts";
    const std::string before = server.root.read("etc/accounts");
    if (!mount.readOnly(server.root / "etc")) GTEST_SKIP() << "cannot mount read-only";
    ASSERT_NE(::access(accounts.c_str(), W_OK), 0);
    {
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        EXPECT_EQ(c.command("newAccount carol carol@localhost"),
                  "ERR Cannot write to the accounts file.");
        ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
        EXPECT_EQ(c.command("changePassword other"), "ERR Cannot write " + accounts);
        EXPECT_EQ(c.command("noop"), "OK ");
    }
    std::string addTool = server.root / "ZIZuvovere";
    RuntimeServer::Result added = server.run({addTool, "dave"}, "pw\n");
    EXPECT_EQ(added.status, 1);
    EXPECT_TRUE(contains(added.output, "Cannot write to the accounts file.")) << added.output;
    std::string passwordTool = server.root / "VARoruzar";
    std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", passwordTool);
    RuntimeServer::Result changed = server.run({passwordTool, "alice"}, "pw\n");
    EXPECT_EQ(changed.status, 1);
    EXPECT_TRUE(contains(changed.output, "Cannot write " + accounts)) << changed.output;

    EXPECT_EQ(server.root.read("etc/accounts"), before);
    {
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        EXPECT_EQ(c.command("login alice secret"), "OK LOGIN completed");
        EXPECT_EQ(c.command("newSession still"), "OK ");
    }
    mount.release();
    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
    EXPECT_EQ(c.command("changePassword other"), "OK ");
    ProtocolClient again(server);
    ASSERT_EQ(again.command("setProtocol 5"), "OK ");
    EXPECT_EQ(again.command("login alice other"), "OK LOGIN completed");
}

// A configuration file with garbage: the daemon runs, names the first bad
// line in its log, applies the good items, refuses clients until the file is
// mended, and keeps the lines that are no item's when the editor saves it.
TEST_F(FaultSystemTest, GarbageConfigurationKeepsTheDaemonAndTheFile) {
    const std::string overlong(3000, 'x');
    const std::vector<std::string> garbage = {
        "\x01\x02\xff\xfe binary\x7f", "justAWordWithoutEquals", "noSuchItem = 12",
        "organization=" + overlong,    "showUsers = perhaps",    "maxOpenConnections = many",
    };
    // The lines behind the first belong to no key of the map.
    std::string extra = "on";
    for (const std::string& line : garbage) extra += "\n" + line;
    extra += "\nmaxCopies = 7\nreservedMBytes = 17";
    server.config["audioCDSupport"] = extra;
    startWith(1, "CD-R");
    const std::string path = server.root / "etc/config";
    const std::string written = server.root.read("etc/config");

    // The first bad line is named with its file and number.
    std::string log = server.output();
    size_t line =
        1 + (size_t)std::count(written.begin(), written.find(garbage[0]) + written.begin(), '\n');
    const std::string named = "Error in " + path + ": line " + std::to_string(line) + ": \"";
    size_t at = log.find(named);
    ASSERT_NE(at, std::string::npos) << log;
    std::string error = log.substr(at, log.find('\n', at) - at);
    // Its control characters are escaped in the log.
    EXPECT_TRUE(error == named +
                             "\\x01\\x02\xff\xfe"
                             "=binary\\x7f"
                             "\": unknown symbol")
        << error;
    EXPECT_TRUE(contains(log, "\"reservedMBytes\" \"17\"")) << log;
    EXPECT_TRUE(contains(log, "\"audioCDSupport\" \"true\"")) << log;
    EXPECT_TRUE(contains(statusPage(), "HTTP/1.0 200 OK"));
    std::string greeting = server.exchange("ORVP\r\n");
    EXPECT_TRUE(contains(greeting, "ERR Server Configuration Error - see http://")) << greeting;
    ::kill(server.pid, SIGHUP);
    EXPECT_TRUE(server.waitForOutput("sigHupHandler: reopening the log file"));
    EXPECT_EQ(server.root.read("etc/config"), written);

    // A save of the editor changes its item and leaves every other line.
    std::string password = server.root.read("etc/password.initial").substr(0, 8);
    const std::string body = "maxOpenSessions=5&reservedMBytes=300&password=" + password;
    std::string reply = server.exchange("POST /config/spool.html HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(contains(reply, "HTTP/1.0 200 OK")) << reply;
    std::string saved = server.root.read("etc/config");
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE(contains(saved, garbage[i] + "\n")) << garbage[i];
    // The lines of items with bad values now hold the values in force.
    EXPECT_TRUE(contains(saved, "\nshowUsers=on\n")) << saved;
    EXPECT_TRUE(contains(saved, "\nmaxOpenConnections=10\n")) << saved;
    EXPECT_TRUE(contains(saved, "\nreservedMBytes=300\n")) << saved;
    EXPECT_TRUE(contains(saved, "\nmaxCopies = 7\n")) << saved;
    EXPECT_TRUE(server.waitForOutput("Config::reload() started", 20, 2));
    EXPECT_TRUE(server.waitForOutput("\"reservedMBytes\" \"300\""));

    // Mended, a reload takes the client back.
    server.config["audioCDSupport"] = "on";
    server.writeConfiguration();
    statusPage();  // a look at the status page reloads a configuration in error
    EXPECT_TRUE(waitFor([&] { return !contains(server.exchange("ORVP\r\n"), "ERR "); }));
    auto c = client("mended", "");
    EXPECT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
}

// SIGTERM during a job ends the daemon and its tools in time; started again on
// the same directories it finds every session, their files byte for byte,
// and writes one of them.
TEST_F(FaultSystemTest, RestartAfterSIGTERMDuringAJobFindsEverySession) {
    startWith(1, "CD-R");
    addAccount("alice");
    const std::string a = randomBytes(2000000, 31), b = "second file\n",
                      anonymous = randomBytes(70000, 32);
    auto guest = client("", "");
    ASSERT_EQ(putFile(*guest, "guest.bin", anonymous), "OK file stored");
    auto c = client("kept");
    ASSERT_EQ(putFile(*c, "tree/a.bin", a), "OK file stored");
    ASSERT_EQ(putFile(*c, "tree/b.txt", b), "OK file stored");
    // A writer that stops answering in the middle: only an ending daemon takes
    // its tool along.
    orvsim({"fault", "1", "hang"});
    pid_t tool = burnUntilWriting(*c, false);
    ASSERT_GT(tool, 0);
    std::map<pid_t, ProcessEntry> table = processTable();
    std::vector<pid_t> children = descendants(server.pid);

    auto stopped = SteadyClock::now();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(SteadyClock::now() - stopped, std::chrono::seconds(10));
    for (pid_t child : children) {
        const std::string& name = table[child].name;
        if (waitFor([&] { return !alive(child, name); }, 10)) continue;
        ADD_FAILURE() << name << " " << child << " outlived the daemon";
        ::kill(child, SIGKILL);
    }
    EXPECT_TRUE(waitFor([&] { return contains(orvsim({"show", "1"}).output, "busy=no"); }));
    guest.reset();
    c.reset();

    orvsim({"insert", "1", "CD-R"});
    server.start();
    std::string guestFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.root / "spool"))
        if (entry.path().filename() == "guest.bin") guestFile = entry.path();
    ASSERT_FALSE(guestFile.empty());
    EXPECT_TRUE(server.root.read(guestFile.substr(server.root.path().size() + 1)) == anonymous);
    EXPECT_TRUE(server.root.read("spool/alice-kept/track001/tree/a.bin") == a);

    ProtocolClient again(server);
    ASSERT_EQ(again.command("setProtocol 5"), "OK ");
    ASSERT_EQ(again.command("login alice secret"), "OK LOGIN completed");
    again.write("listSessions\n");
    EXPECT_TRUE(containsLine(again.untilFinal(), "HINT kept"));
    again.write("getSessionInfo kept\n");
    EXPECT_EQ(again.untilFinal(),
              (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}));
    again.write("openSession kept\n");
    EXPECT_EQ(again.untilFinal(),
              (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}));
    ASSERT_EQ(again.command("setJoliet"), "OK ");
    ASSERT_EQ(again.command("setRockRidge"), "OK ");
    EXPECT_EQ(again.command("burnSession"), "OK cdrecord success");
    EXPECT_TRUE(isoinfo(disc(1), "/tree/a.bin") == a);
    EXPECT_EQ(isoinfo(disc(1), "/tree/b.txt"), b);
}

}  // namespace
