/*
 * Takes jobs through the wait for a writer on a table with one drive. The test's own thread queues
 * an id and blocks in reserveDevice or waitForService, while a helper thread plays the client that
 * reads hints, lets jobs ahead leave, or cancels. Configuration, clock scale and writer status are
 * shared by the whole program, so the fixtures set them before a test and put them back after it.
 * The tests that run with simulation off put shell scripts in place of the root gate and cdrecord,
 * and compare the arguments these scripts recorded.
 */
#include "queue/Reservation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QueueEnvironment.h"
#include "base/Clock.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "queue/WriterQueues.h"
#include "support/FakeConnection.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kTimeScale = 10;  // the 1-second polls take 100 ms

class ReservationTest : public testing::Test {
  protected:
    void SetUp() override {
        Clock::setScale(kTimeScale);
        Config::instance().setValue(keys::simulation, "on");
        // The queues follow the drive table, so this has to come after table_ is filled; it does,
        // because members are constructed before SetUp runs.
        WriterQueues::rebuild();
    }
    void TearDown() override {
        // Tests here end with the only writer still reserved; without this the reservation would
        // carry over into the next test.
        freeWriterStatus();
        Config::instance().setValue(keys::simulation, "off");
        Clock::setScale(1);
    }

    // Restored by the fixture's destructor, thus after TearDown; a DriveTable local to a test body
    // is nested inside it and has put this one back by then.
    DriveTable table_{{{1, "ONE WRITER", kCDWriter}}};
};

struct WaitCase {
    const char* name;
    bool writerQueues;  // else a plain queue, like the spool's session slots
    int ahead;          // ids in line before the client's
    int32_t maxRank;
    std::vector<int> hints;  // the ranks the client is told, in order
};

// The hint tells the distance to being served, rank minus maxRank. SessionSlots starts at rank 4
// with maxRank 2, so the client reads 2, then 1 at rank 3, and is served at rank 2 without another
// hint.
const WaitCase kWaits[] = {
    {"SecondJobOnTheOnlyWriter", true, 1, 0, {1}},
    {"ToldEachStepForward", true, 3, 0, {3, 2, 1}},
    {"ServedAtOnce", true, 0, 0, {}},
    {"SessionSlots", false, 4, 2, {2, 1}},
};

class WaitTest : public ReservationTest, public testing::WithParamInterface<WaitCase> {};

// The client reads what the server sends. After each rank it lets two rounds
// of writer status lines pass, then the job at the head leaves its line.
TEST_P(WaitTest, RankHintsUntilTheHead) {
    const WaitCase& c = GetParam();
    std::shared_ptr<WriterQueues> writers = WriterQueues::current();
    Queue plain;
    // Both kinds are handled as a Queue from here on, so the client thread removes ids the same
    // way for either.
    Queue& queue = c.writerQueues ? *writers : plain;
    for (int i = 0; i < c.ahead; i++) {
        if (c.writerQueues)
            writers->queueForMedium(100000 + i, "CD-R", 1);
        else
            plain.add(100000 + i);
    }
    ClientConnection connection;
    Server& server = connection.server();
    int32_t id = server.connectionNumber * 100;
    if (c.writerQueues)
        writers->queueForMedium(id, "CD-R", 1);
    else
        plain.add(id);

    std::vector<int> hints;
    SteadyClock::time_point lastLeft = SteadyClock::now();
    std::thread client([&] {
        int left = 0;
        int statusLines = 0;
        // Ends once enough jobs have left for the id to be served: 4 - 2 = 2 removals for
        // SessionSlots, none for ServedAtOnce, where the thread ends at once.
        while (left < c.ahead - c.maxRank) {
            std::string line = connection.nextLine();
            // An empty line means a timeout or a closed connection; without this return the loop
            // would go on asking for lines that do not come, and the join below would hang with
            // it.
            if (line.empty()) return;
            if (line.rfind("HINT rank ", 0) == 0) {
                hints.push_back(std::stoi(line.substr(10)));
                // Starts the count anew for this rank. The test for exactly 2 below removes one
                // job per hint, even when a third status line arrives before the next hint.
                statusLines = 0;
            } else if (line == "199 1 ONE WRITER free" && ++statusLines == 2) {
                lastLeft = SteadyClock::now();
                queue.remove(100000 + left++);
            }
        }
    });
    // An exception must not leave the test while the client thread is still joinable, since
    // destroying such a thread ends the program. It is kept as text and checked after the join.
    std::string failure = exceptionText([&] {
        if (c.writerQueues) {
            EXPECT_EQ(reserveDevice(server, id), 0);
        } else {
            EXPECT_FALSE(waitForService(server, queue, c.maxRank, id));
        }
    });
    auto waited = SteadyClock::now() - lastLeft;
    client.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(hints, c.hints);
    EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "ten polls after the head left";
    // The plain queue stands for slots and reserves no writer, so the checks of the writer's entry
    // apply to the other rows only.
    if (!c.writerQueues) return;

    WriterStatus& entry = writerStatus[0];
    EXPECT_EQ(entry.state, WriterStatus::kReserved);
    EXPECT_EQ(entry.owner, &server);
    EXPECT_EQ(entry.ownerThread, std::this_thread::get_id());
    // The deadline counts from the moment of the reservation, a little before this line runs; the
    // tolerance of 2 covers that time.
    EXPECT_NEAR((double)entry.reservationDeadline,
                (double)(Clock::now() + Config::getActiveInt(keys::waitForCD) * 60), 2);
    // The lookup takes no argument and must find the entry by the calling thread, which is the one
    // that made the reservation.
    EXPECT_EQ(&currentWriterStatus(), &entry);
    writers->remove(id);
    EXPECT_EQ(writers->getRank(id), Queue::kNotQueued);
}

INSTANTIATE_TEST_SUITE_P(ReservationTest, WaitTest, testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

struct CancelCase {
    const char* name;
    int32_t id;
    const char* medium;
    const char* message;
};

// The drive table has no pure reader, so the "CD" job also stands in the only writer's line and
// gets rank 1 behind the job ahead.
const CancelCase kCancels[] = {
    {"Writer", 7, "CD-R", "waiting for writer cancelled"},
    {"Reader", -7, "CD", "waiting for reader cancelled"},
};

class CancelTest : public ReservationTest, public testing::WithParamInterface<CancelCase> {};

// The job ahead, 100000, stays in line throughout, so nothing but the cancellation can end the
// wait.
TEST_P(CancelTest, CancelWhileWaiting) {
    const CancelCase& c = GetParam();
    std::shared_ptr<WriterQueues> writers = WriterQueues::current();
    writers->queueForMedium(100000, c.medium, 1);
    writers->queueForMedium(c.id, c.medium, 1);
    FakeConnection connection;
    std::thread client([&] {
        // Cancelling only after the hint makes sure the id is already waiting; a flag set earlier
        // would test another path and change the log lines.
        EXPECT_TRUE(connection.waitForLine("HINT rank 1"));
        connection.cancelWait = true;
    });
    std::vector<std::string> logged;
    {
        LogCapture capture(3);
        EXPECT_EQ(exceptionText([&] { reserveDevice(connection, c.id); }), c.message);
        for (const std::string& line : capture.texts())
            if (line.rfind("Server::waitForService", 0) == 0) logged.push_back(line);
    }
    client.join();
    // The log counts places from one: the id's rank 1, checked below, appears as "now 2".
    EXPECT_EQ(logged, (std::vector<std::string>{"Server::waitForService 0",
                                                "Server::waitForService until 1 now 2",
                                                "Server::waitForService cancelled"}));
    // A cancelled wait reserves nothing and also leaves the id in line, still at rank 1, until the
    // job itself removes it.
    EXPECT_EQ(writerStatus[0].state, WriterStatus::kFree);
    EXPECT_EQ(writers->getRank(c.id), 1);
    writers->remove(c.id);  // the job's final remove
    EXPECT_EQ(writers->getRank(c.id), Queue::kNotQueued);
    EXPECT_EQ(writers->getRank(100000), 0);
}

INSTANTIATE_TEST_SUITE_P(ReservationTest, CancelTest, testing::ValuesIn(kCancels),
                         [](const auto& info) { return std::string(info.param.name); });

struct RescanCase {
    const char* name;
    const char* rawDevice;
    int missingProbes;  // cdrecord runs that report "No such device"
    int rounds;         // gate and cdrecord runs expected
};

// The probe that finds the drive is counted too: two failing probes make three rounds. With 99
// failing probes the rescan stops after 30, and with /dev/sr0 neither program runs.
const RescanCase kRescans[] = {
    {"PresentAtOnce", "/dev/scd0", 0, 1},
    {"BackAfterTwoRescans", "/dev/scd0", 2, 3},
    {"GivesUpAfterThirty", "/dev/scd0", 99, 30},
    {"OnlyForTheFirstSCSIDrive", "/dev/sr0", 0, 0},
};

class RescanTest : public ReservationTest, public testing::WithParamInterface<RescanCase> {
  protected:
    // The scripts lie in a TempDir that ends with the test body, so the paths must return to their
    // defaults before another test uses them.
    void TearDown() override {
        Config& config = Config::instance();
        config.setValue(keys::rootGatePath, Config::getDefaultValue(keys::rootGatePath).cString());
        config.setValue(keys::cdrecordInternalPath,
                        Config::getDefaultValue(keys::cdrecordInternalPath).cString());
        ReservationTest::TearDown();
    }
};

TEST_P(RescanTest, RescansUntilTheDriveAnswers) {
    const RescanCase& c = GetParam();
    // The fixture's TearDown resets this scale, and also the simulation setting changed below.
    Clock::setScale(1000);
    TempDir dir;
    std::string gate = writeScript(dir, "gate", "echo \"$@\" >> \"$0.runs\"");
    // The script first appends its arguments and then counts the lines, so run n sees n lines and
    // reports the drive absent while n is at most missingProbes. It exits with 0 in either case,
    // so only the printed text tells the difference.
    std::string cdrecord =
        writeScript(dir, "cdrecord",
                    "echo \"$@\" >> \"$0.runs\"\n"
                    "[ $(wc -l < \"$0.runs\") -le " +
                        std::to_string(c.missingProbes) +
                        " ] && echo 'cdrecord: No such device. Cannot open SCSI driver.'\n"
                        "exit 0");
    Config& config = Config::instance();
    config.setValue(keys::simulation, "off");
    config.setValue(keys::rootGatePath, gate.c_str());
    config.setValue(keys::cdrecordInternalPath, cdrecord.c_str());
    DriveTable table({{1, "ONE WRITER", kCDWriter, c.rawDevice}});
    // DriveTable copies rawDevice into the address, so the address expected in the "dev=" argument
    // is set separately.
    Config::instance().drives[0].deviceAddress = "0,3,0";

    // This thread owns no writer yet, so the call must throw. It must also run neither script,
    // because the recorded runs are compared in full below; the next two lines then make the
    // thread the owner by hand.
    EXPECT_EQ(exceptionText([] { scsiRescan(); }), "Internal error: Has no writer");
    writerStatus[0].ownerThread = std::this_thread::get_id();
    writerStatus[0].state = WriterStatus::kReserved;
    scsiRescan();

    std::string gateRuns, probeRuns;
    for (int i = 0; i < c.rounds; i++) {
        gateRuns += "-scsi\n";
        probeRuns += "dev=0,3,0 -inq -V\n";
    }
    EXPECT_EQ(readFile(gate + ".runs"), gateRuns);
    EXPECT_EQ(readFile(cdrecord + ".runs"), probeRuns);
}

INSTANTIATE_TEST_SUITE_P(ReservationTest, RescanTest, testing::ValuesIn(kRescans),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// With simulation off, a successful reservation runs the gate once, with prepareDevice, the raw
// device and the configured uid.
TEST_F(ReservationTest, ReservedWritersDeviceIsPrepared) {
    TempDir dir;
    std::string gate = writeScript(dir, "gate", "echo \"$@\" >> \"$0.runs\"");
    dir.write("scd0", "");
    Config& config = Config::instance();
    config.setValue(keys::simulation, "off");
    config.setValue(keys::rootGatePath, gate.c_str());
    config.drives[0].rawDevice = (dir / "scd0").c_str();
    std::shared_ptr<WriterQueues> writers = WriterQueues::current();
    writers->queueForWriter(3, "1 ONE WRITER");
    ClientConnection connection;
    EXPECT_EQ(reserveDevice(connection.server(), 3), 0);
    // The plain fixture does not restore this path, so the test does it itself while the script
    // still exists.
    config.setValue(keys::rootGatePath, Config::getDefaultValue(keys::rootGatePath).cString());
    EXPECT_EQ(readFile(gate + ".runs"),
              "prepareDevice " + dir / "scd0" + " " + std::to_string(config.uid) + "\n");
}
