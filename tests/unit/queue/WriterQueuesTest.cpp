/*
 * Checks which writers' lines a job joins and how claims and removals move the jobs behind it. The
 * table tests ask for a medium and speed, or for a writer by its label, and expect either the
 * lines joined or the text of a refusal. The other tests follow ids from queueing to removal, and
 * the last one replaces the shared WriterQueues while the old one is still held. The drive table
 * has to be in place before a WriterQueues is built, since its lines come from that table.
 */
#include "queue/WriterQueues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QueueEnvironment.h"
#include "config/Config.h"

namespace {

// CD-R is switched off with speed 0, but CD-RW stays at 4, so the drive still counts as a writer
// and not as a pure reader.
const std::array<int32_t, Drive::kSpeedTypes> kNoCDR = {32, 0, 4, 0, 0, 0, 0, 0, 0, 0};

// Just one outcome is set per row: error is null when writers lists lines, and writers is empty
// when error has a text.
struct EligibilityCase {
    const char* name;
    std::vector<TestDrive> drives;
    const char* medium;
    int32_t speed;
    std::vector<int> writers;  // the lines joined, in order
    const char* error;         // or the refusal
};

// For writing, a drive needs a speed for that very medium that is at least the one asked for:
// kCDWriter has CD-R 8, so 8 is accepted and 16 refused, and kDVDWriter has DVD+R_DL 0, so even 1
// is refused. For reading, a drive that writes nothing takes the job alone; only without such a
// drive do the writers' lines get it.
const EligibilityCase kEligibility[] = {
    {"EmptyMediumAndSpeedZeroMeanOneTimesCDR", {{1, "W", kCDWriter}}, "", 0, {0}, nullptr},
    {"WritersOwnSpeedIsEnough", {{1, "W", kCDWriter}}, "CD-R", 8, {0}, nullptr},
    {"FasterThanAnyWriter", {{1, "W", kCDWriter}}, "CD-R", 16, {}, "No 16x CD-R writer available!"},
    {"DefaultsNamedInTheRefusal", {{1, "R", kCDReader}}, "", 0, {}, "No 1x CD-R writer available!"},
    {"ReadingGoesToTheReaderOnly",
     {{1, "W", kCDWriter}, {2, "R", kCDReader}},
     "CD",
     1,
     {1},
     nullptr},
    {"WritingSkipsTheReader", {{1, "R", kCDReader}, {2, "W", kCDWriter}}, "CD-R", 4, {1}, nullptr},
    {"ReadingWithoutReaderUsesEveryWriter",
     {{1, "W", kCDWriter}, {2, "D", kDVDWriter}},
     "CD",
     1,
     {0, 1},
     nullptr},
    {"WithdrawnMediumStillReads", {{1, "W", kNoCDR}}, "CD", 1, {0}, nullptr},
    {"WithdrawnMedium", {{1, "W", kNoCDR}}, "CD-R", 1, {}, "No 1x CD-R writer available!"},
    {"DVDOnlyOnTheDVDWriter",
     {{1, "W", kCDWriter}, {2, "D", kDVDWriter}},
     "DVD+RW",
     2,
     {1},
     nullptr},
    {"DualLayerNeedsItsOwnSpeed",
     {{1, "D", kDVDWriter}},
     "DVD+R_DL",
     1,
     {},
     "No 1x DVD+R_DL writer available!"},
    {"MediumNamesAreExact", {{1, "D", kDVDWriter}}, "cd-r", 1, {}, "No 1x cd-r writer available!"},
};

class EligibilityTest : public testing::TestWithParam<EligibilityCase> {};

TEST_P(EligibilityTest, JoinsTheCapableWriters) {
    const EligibilityCase& c = GetParam();
    DriveTable table(c.drives);
    // Asks about the drives one by one, so a drive accepted by mistake is found as well as one
    // left out. The answer depends on the whole table: the same kCDWriter may read a CD in one row
    // and not in another that also has a reader.
    for (int i = 0; i < (int)c.drives.size(); i++) {
        bool expected = std::find(c.writers.begin(), c.writers.end(), i) != c.writers.end();
        EXPECT_EQ(WriterQueues::writerSupports(i, c.medium, c.speed), expected) << "writer " << i;
    }
    EXPECT_EQ(WriterQueues::countWriters(c.medium, c.speed), (int32_t)c.writers.size());

    WriterQueues queues;
    if (c.error) {
        EXPECT_EQ(exceptionText([&] { queues.queueForMedium(7, c.medium, c.speed); }), c.error);
        // A refused job must not be left standing in some line, where nobody would remove it.
        EXPECT_EQ(queues.getRank(7), Queue::kNotQueued);
        return;
    }
    EXPECT_EQ(queues.queueForMedium(7, c.medium, c.speed), (int32_t)c.writers.size());
    // All lines were empty, so the id heads each line it joined and the claim gives the lowest
    // index, for example 0 when it joined {0, 1}.
    EXPECT_EQ(queues.claimWriter(7), c.writers.front());
}

INSTANTIATE_TEST_SUITE_P(WriterQueuesTest, EligibilityTest, testing::ValuesIn(kEligibility),
                         [](const auto& info) { return std::string(info.param.name); });

struct LabelCase {
    const char* name;
    const char* label;
    std::vector<int> writers;
};

const std::vector<TestDrive> kLabelDrives = {{1, "PLEXTOR DVDR PX-716A", kDVDWriter},
                                             {12, "HL-DT-ST DVDRAM GSA-H42N RL00", kDVDWriter}};

// The limit of 27 applies to the whole label: "12 " takes 3 characters and "HL-DT-ST DVDRAM
// GSA-H42N" the other 24, so " RL00" falls away. A label that still carries it is refused.
const LabelCase kLabels[] = {
    {"NumberBlankName", "1 PLEXTOR DVDR PX-716A", {0}},
    {"OtherLetterCaseMatchesNothing", "1 plextor dvdr px-716a", {}},
    {"CutTo27Characters", "12 HL-DT-ST DVDRAM GSA-H42N", {1}},
    {"UncutNameMatchesNothing", "12 HL-DT-ST DVDRAM GSA-H42N RL00", {}},
    {"NameWithoutNumber", "PLEXTOR DVDR PX-716A", {}},
};

class LabelTest : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, QueuesByExactLabel) {
    const LabelCase& c = GetParam();
    DriveTable table(kLabelDrives);
    WriterQueues queues;
    if (c.writers.empty()) {
        EXPECT_EQ(exceptionText([&] { queues.queueForWriter(5, c.label); }),
                  std::string("Writer \"") + c.label + "\" not available!");
        EXPECT_EQ(queues.getRank(5), Queue::kNotQueued);
        return;
    }
    EXPECT_EQ(queues.queueForWriter(5, c.label), (int32_t)c.writers.size());
    EXPECT_EQ(queues.claimWriter(5), c.writers.front());
}

INSTANTIATE_TEST_SUITE_P(WriterQueuesTest, LabelTest, testing::ValuesIn(kLabels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(WriterQueuesTest, SecondJobWaitsForTheOnlyWriter) {
    DriveTable table({{1, "W", kCDWriter}});
    WriterQueues queues;
    ASSERT_EQ(queues.numOfQueues(), 1);
    queues.queueForMedium(100, "CD-R", 1);
    queues.queueForMedium(200, "CD-R", 1);
    EXPECT_EQ(queues.getRank(200), 1);
    // Only the head of a line can claim; -1 says that no writer is available to this id yet.
    EXPECT_EQ(queues.claimWriter(200), -1);
    EXPECT_EQ(queues.claimWriter(100), 0);
    EXPECT_EQ(queues.getRank(200), 1);  // the claimed id blocks the writer until removed
    queues.remove(100);
    EXPECT_EQ(queues.getRank(100), Queue::kNotQueued);
    EXPECT_EQ(queues.getRank(200), 0);
    EXPECT_EQ(queues.claimWriter(200), 0);
}

TEST(WriterQueuesTest, ClaimFreesTheOtherWritersForLaterJobs) {
    DriveTable table({{1, "A", kCDWriter}, {2, "B", kCDWriter}});
    WriterQueues queues;
    EXPECT_EQ(queues.queueForMedium(100, "CD-R", 1), 2);
    EXPECT_EQ(queues.queueForMedium(200, "CD-R", 1), 2);
    EXPECT_EQ(queues.getRank(200), 1);
    EXPECT_EQ(queues.claimWriter(100), 0);
    EXPECT_EQ(queues.getRank(200), 0);
    EXPECT_EQ(queues.claimWriter(200), 1);
    queues.remove(100);
    queues.remove(200);
    // Only drive B is asked for here, so rank 0 shows that id 200 has really left that line.
    EXPECT_EQ(queues.queueForWriter(300, "2 B"), 1);
    EXPECT_EQ(queues.getRank(300), 0);
}

// The capacity of a Queue holds for a writer's line too: ids 0 to 999 fill it, and the refused id
// leaves the last one at rank 999.
TEST(WriterQueuesTest, FullWriterLineRefusesTheNextJob) {
    DriveTable table({{1, "W", kCDWriter}});
    WriterQueues queues;
    for (int32_t id = 0; id < Queue::kCapacity; id++) queues.queueForMedium(id, "CD-R", 1);
    EXPECT_EQ(exceptionText([&] { queues.queueForMedium(5000, "CD-R", 1); }),
              "too many users at the same time");
    EXPECT_EQ(queues.getRank(5000), Queue::kNotQueued);
    EXPECT_EQ(queues.getRank(999), 999);
}

TEST(WriterQueuesTest, RebuildFollowsTheDriveTableUnlessTheConfigurationIsBroken) {
    Config& config = Config::instance();
    DriveTable two({{1, "A", kCDWriter}, {2, "B", kCDWriter}});
    WriterQueues::rebuild();
    std::shared_ptr<WriterQueues> before = WriterQueues::current();
    EXPECT_EQ(before->numOfQueues(), 2);
    before->queueForMedium(100, "CD-R", 1);

    // Nested in the table above: the destructors run in reverse order, so the two-drive table
    // comes back first and then the original one.
    DriveTable three({{1, "A", kCDWriter}, {2, "B", kCDWriter}, {3, "C", kCDWriter}});
    // While the configuration has an error, rebuild() must keep the current object, although the
    // drive table already shows three drives.
    config.setError(100, "broken", "");
    WriterQueues::rebuild();
    config.clearError();
    EXPECT_EQ(WriterQueues::current(), before);

    WriterQueues::rebuild();
    std::shared_ptr<WriterQueues> after = WriterQueues::current();
    // The old object is still held by before, so its address cannot be reused and the two pointers
    // differ only if a new object was made.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->numOfQueues(), 3);
    EXPECT_EQ(after->getRank(100), Queue::kNotQueued);  // waiting ids are discarded
    EXPECT_EQ(before->getRank(100), 0);                 // a holder's object stays intact
}
