/*
 * Checks the server's cdrdao copy in two ways: against a recording script in the place of cdrdao,
 * and against the virtual writers. The script shows which arguments the server passes and how it
 * takes prepared output and exit statuses; the virtual writers show what ends up on the target
 * disc. The tests reserve a target writer before they call run_cdrdaoCopy, while SetUp makes the
 * writer with index 0 the source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "WritingFixture.h"

namespace {

using Words = std::vector<std::string>;

// Copies from writer 1 (the master) to a writer of the test's choice.
class CdrdaoCopyTest : public WritingTest {
  protected:
    void SetUp() override {
        WritingTest::SetUp();
        addWriters(3);
        server->job.sourceDrive = 0;
    }
    ToolScript& fakeCdrdao() {
        // The counter gives each script a path of its own. The assignment destroys the previous
        // script, so a reference from an earlier call must not be used after the next one.
        cdrdao = std::make_unique<ToolScript>(dir / ("cdrdao" + std::to_string(++scripts)));
        set("cdrdaoSimulationPath", cdrdao->path().c_str());
        return *cdrdao;
    }
    std::string address(int index) const { return drive(index).deviceAddress.cString(); }

    std::unique_ptr<ToolScript> cdrdao;
    int scripts = 0;
};

struct ArgumentCase {
    const char* name;
    const char* cdrdaoArgs;  // null: the default
    int writer;              // index
    int speed;               // the client's, 0 for none
    bool laserOffFlag;
    bool laserOff;
    Words expected;  // between "copy -n" and "-v 2 --source-device ..."
};

class CdrdaoArguments : public CdrdaoCopyTest,
                        public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CdrdaoArguments, FollowOptionsAndConfiguration) {
    const ArgumentCase& c = GetParam();
    ToolScript& tool = fakeCdrdao();
    if (c.cdrdaoArgs) set("cdrdaoArgs", c.cdrdaoArgs);
    if (c.laserOff) set("laser", "off");
    set("defaultSpeed", "8");
    server->options.speed = c.speed;
    server->options.laserOff = c.laserOffFlag;
    reserve(c.writer);
    server->run_cdrdaoCopy();
    Words expected = {"copy", "-n"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    for (const std::string& word :
         {std::string("-v"), std::string("2"), std::string("--source-device"), address(0),
          std::string("--device"), address(c.writer)})
        expected.push_back(word);
    EXPECT_EQ(tool.arguments(1), expected);
}

// The second case has blanks and a tab around its words, which must not produce empty arguments.
// Writer index 2 has the number 3, so "0x${ID}0" becomes "0x30"; the later ${ID} stays as it is.
const ArgumentCase kArgumentCases[] = {
    {"Defaults",
     nullptr,
     1,
     0,
     false,
     false,
     {"--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver", "generic-mmc", "--speed",
      "8"}},
    {"FirstWriterNumberOnlyAndClientSpeed",
     " --driver generic-mmc:0x${ID}0\t--buffers ${ID} ",
     2,
     4,
     false,
     false,
     {"--driver", "generic-mmc:0x30", "--buffers", "${ID}", "--speed", "4"}},
    {"LaserOffFlagSimulates",
     "--driver generic-mmc",
     1,
     0,
     true,
     false,
     {"--driver", "generic-mmc", "--simulate", "--speed", "8"}},
    {"LaserOffSimulates",
     "--driver generic-mmc",
     1,
     0,
     false,
     true,
     {"--driver", "generic-mmc", "--simulate", "--speed", "8"}},
};

INSTANTIATE_TEST_SUITE_P(CdrdaoCopyTest, CdrdaoArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdrdaoCopyTest, ProgressOnBothDrives) {
    // One progress line ends in a bare carriage return, the next in a carriage return and a
    // newline; both must be recognised as line ends. 350 of 700 MB gives the 50 percent expected
    // below.
    fakeCdrdao().prints(1,
                        "Starting write at speed 8...\n"
                        "Wrote 100 of 700 MB (Buffer 100%).\r"
                        "Wrote 350 of 700 MB (Buffer  95%).\r\n"
                        "Flushing cache...\n");
    WriterStatus& entry = reserve(1);
    WriterStatus& source = writerStatus[0];
    source.state = WriterStatus::kReading;
    server->run_cdrdaoCopy();
    EXPECT_EQ(hintsOf(received(), "Track"), Words({"01: 100 of 700", "01: 350 of 700"}));
    EXPECT_EQ(entry.percentDone.load(), 50);
    EXPECT_EQ(entry.bufferPercent.load(), 95);
    EXPECT_EQ(entry.state.load(), WriterStatus::kWriting);
    // The source's entry follows the percentage of the copy but keeps its own state.
    EXPECT_EQ(source.percentDone.load(), 50);
    EXPECT_EQ(source.state.load(), WriterStatus::kReading);
    EXPECT_TRUE(contains(serverLogText(), "Server::run_cdrdaoCopy"));
}

// A copy that cdrdao did not complete must not count as done.
TEST_F(CdrdaoCopyTest, FailedRunFailsTheCopy) {
    // The first ERROR line supplies the message, without its prefix, and the second does not
    // replace it. A failing status without such a line gives the bare message, and status 0 gives
    // none.
    struct {
        const char* output;
        int status;
        const char* message;
    } cases[] = {
        {"ERROR: Write command failed: power calibration area error\n"
         "ERROR: Write data failed.\n",
         1, "cdrdao failed: Write command failed: power calibration area error"},
        {"Starting write at speed 8...\n", 2, "cdrdao failed"},
        {"Writing finished successfully.\n", 0, ""},
    };
    reserve(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        fakeCdrdao().prints(1, c.output, c.status);
        EXPECT_EQ(messageOf([&] { server->run_cdrdaoCopy(); }), c.message);
    }
    server->job.sourceDrive = -1;
    EXPECT_EQ(messageOf([&] { server->run_cdrdaoCopy(); }), "Internal error: Has no source drive");
}

TEST_F(CdrdaoCopyTest, CopiesTheMasterOnTheVirtualWriters) {
    std::string image = makeImage("master", dir / "master.iso");
    writeDisc(0, image);
    // The simulated copy has to come first: it leaves the disc blank, which the real copy after it
    // needs.
    for (bool laserOff : {true, false}) {
        SCOPED_TRACE(laserOff ? "laser off" : "laser on");
        WriterStatus& entry = reserve(1);
        // Cleared so that the firstTrackIsData value checked below must come from this run and not
        // from the previous pass.
        entry.medium = MediumInfo();
        server->options.laserOff = laserOff;
        server->run_cdrdaoCopy();
        EXPECT_EQ(entry.medium.firstTrackIsData, 1);
        if (laserOff) {
            // Discs are counted from 1 here, so disc(2) belongs to the writer reserved with index
            // 1.
            EXPECT_EQ(std::filesystem::file_size(disc(2)), 0u);
            EXPECT_TRUE(contains(show(2), "blank=yes")) << show(2);
            continue;
        }
        EXPECT_TRUE(discStartsWith(disc(2), image));
        EXPECT_TRUE(contains(isoFiles(disc(2)), "/docs/readme.txt"));
        EXPECT_TRUE(contains(show(2), "sessions=1 closed=yes")) << show(2);
        EXPECT_EQ(entry.percentDone.load(), 100);
        EXPECT_EQ(writerStatus[0].percentDone.load(), 100);
    }
    // The copy needs a blank medium: the virtual cdrdao refuses the written one.
    reserve(1);
    EXPECT_EQ(messageOf([&] { server->run_cdrdaoCopy(); }),
              "cdrdao failed: Medium in recorder is not empty.");
}

}  // namespace
