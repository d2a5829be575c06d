// The virtual writers as the server reads them: their output goes through the server's own
// cdrecord and cdrdao parsers.
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "config/Config.h"
#include "fixtures/sim/VirtualWriters.h"
#include "process/Cdrdao.h"
#include "process/Cdrecord.h"

namespace {

// The server's configuration at its defaults, with logs in a directory of the test.
const TempDir& configured() {
    static TempDir dir;
    // The initializer of a static runs once in the process, so the configuration is built for the
    // first test and later calls just return the directory. The log directory and the variables
    // are in place before Config is used.
    static bool built = [] {
        mkdir((dir / "log").c_str(), 0700);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        Config& config = Config::instance();
        config.passwdFile = (dir / "passwd").c_str();
        config.groupFile = (dir / "group").c_str();
        config.build();
        return true;
    }();
    (void)built;
    return dir;
}

class ServerParsersTest : public VirtualWriters {
  protected:
    void SetUp() override {
        configured();
        // The server's children inherit its environment.
        for (const std::string& e : env()) {
            // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to
            // "b=c".
            size_t eq = e.find('=');
            // The variables outlive a test in this process, so each setup has to overwrite those
            // of the test before.
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        setUp({"-n", "2"});
        insert(1, "CD-R");
    }
    // Runs the command to its end and returns the object with what it parsed. The exit code goes
    // to result, which the next call overwrites, so check it first. medium may be null when no
    // disc data is wanted; address takes a device path as well as a triple.
    std::unique_ptr<Cdrecord> cdrecord(const std::vector<std::string>& args, MediumInfo* medium,
                                       const char* address = "1,0,0") {
        auto c = std::make_unique<Cdrecord>(simtest::bin("cdrecord-dummy").c_str(), String(address),
                                            medium);
        for (const std::string& a : args) c->addArg(String(a.c_str()));
        result = c->run().code();
        return c;
    }
    int result = -1;
};

TEST_F(ServerParsersTest, InquiryTellsTrayAndMedium) {
    auto ready = cdrecord({"-inq", "-V"}, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ready->unitReady());
    EXPECT_FALSE(ready->noMedium());

    ASSERT_EQ(orvsim({"eject", "1"}).status, 0);
    auto open = cdrecord({"-inq", "-V"}, nullptr);
    EXPECT_FALSE(open->unitReady());
    EXPECT_TRUE(open->noMedium());
    EXPECT_TRUE(open->trayOpen());
    EXPECT_STREQ(open->commandStatus(0).errorText.cString(), "medium not present - tray open");

    // Closes the tray with nothing in it. Both this and the open tray count as no medium, and only
    // trayOpen and trayClosed tell them apart.
    insert(1, "none");
    auto empty = cdrecord({"-inq", "-V"}, nullptr);
    EXPECT_TRUE(empty->noMedium());
    EXPECT_TRUE(empty->trayClosed());

    insert(1, "CD-R");
    // The final 1 limits the fault to one use: the first inquiry below finds the drive becoming
    // ready, the second finds it ready.
    ASSERT_EQ(orvsim({"fault", "1", "not-ready", "1"}).status, 0);
    EXPECT_TRUE(cdrecord({"-inq", "-V"}, nullptr)->becomingReady());
    EXPECT_TRUE(cdrecord({"-inq", "-V"}, nullptr)->unitReady());

    ASSERT_EQ(orvsim({"fault", "1", "no-such-device"}).status, 0);
    EXPECT_TRUE(cdrecord({"-inq", "-V"}, nullptr)->noSuchDevice());
}

TEST_F(ServerParsersTest, WriteFillsProgressBlocksAndFixation) {
    std::string iso = image(tree("d", {{"f.bin", simtest::noise(3 << 20, 1)}}), "d.iso");
    MediumInfo medium;
    // Addresses the writer by its device path here, where the other calls use the triple.
    auto w = cdrecord({"gracetime=2", "-multi", "speed=8", "-v", "-data", "padsize=64s", iso},
                      &medium, disc(1).c_str());
    EXPECT_EQ(result, 0);
    int written = 0, total = 0;
    w->getProgress(written, total);
    // Progress is in whole megabytes. The file alone is 3 MiB, and the file system around it and
    // 64 sectors of padding (128 KiB) do not bring the count to 4.
    EXPECT_EQ(written, 3);
    EXPECT_EQ(total, 3);
    EXPECT_TRUE(w->fixating);
    // At 75 blocks a second, 359847 blocks are 79 minutes, 57 seconds and 72 blocks.
    EXPECT_EQ(medium.blocksTotal, 359847);
    EXPECT_EQ(medium.blocksCurrent, 359847);
    EXPECT_GT(medium.blocksRemaining, 11249);
    EXPECT_EQ(medium.singleSession, 0);
    EXPECT_EQ(medium.speed, 8);
    EXPECT_EQ(medium.erasable, 0);
    EXPECT_EQ(w->firstErrorText(), nullptr);

    // A fresh object, so that values left by the write cannot satisfy the checks on -atip.
    MediumInfo atip;
    cdrecord({"-atip"}, &atip);
    EXPECT_EQ(atip.erasable, 0);
    EXPECT_GE(atip.manufacturerIndex, 0);
}

TEST_F(ServerParsersTest, FaultsGiveTheServersErrors) {
    std::string iso = image(tree("d", {{"f.bin", simtest::noise(3 << 20, 2)}}), "d.iso");
    // Pairs a fault set in the writer with the exact text the server's parser must report for it,
    // not the tool's own wording.
    struct Case {
        const char* fault;
        const char* text;
    } cases[] = {{"power-calibration", "power calibration area error"},
                 {"write-error", "write error"},
                 {"no-medium", "medium not present - tray closed"}};
    for (const Case& c : cases) {
        // Set anew before each write, as every case needs its own fault in place when the tool
        // starts.
        ASSERT_EQ(orvsim({"fault", "1", c.fault}).status, 0);
        MediumInfo medium;
        auto w = cdrecord({"gracetime=2", "-v", "-data", iso}, &medium);
        EXPECT_NE(result, 0) << c.fault;
        ASSERT_NE(w->firstErrorText(), nullptr) << c.fault;
        EXPECT_STREQ(w->firstErrorText(), c.text);
    }
}

TEST_F(ServerParsersTest, CdrdaoCopyMarksDataTrack) {
    // Writer 2 takes the copy; writer 1 holds the source, which has to be burned before cdrdao can
    // read it.
    insert(2, "CD-R");
    ASSERT_EQ(
        burn(1, {image(tree("d", {{"f.bin", simtest::noise(3 << 20, 3)}}), "d.iso")}, false).status,
        0);
    MediumInfo medium;
    Cdrdao copy(simtest::bin("cdrdao-dummy").c_str(), &medium);
    // With --on-the-fly the source is read while the copy is written, so both drives are needed at
    // once. The -n skips cdrdao's pause before writing.
    for (const char* a : {"copy", "-n", "--on-the-fly", "--speed", "8", "-v", "2",
                          "--source-device", "1,0,0", "--device", "1,1,0"})
        copy.addArg(String(a));
    EXPECT_EQ(copy.run().code(), 0);
    // The source was burned from an ISO image, so its first track is data and the parser must mark
    // it so.
    EXPECT_EQ(medium.firstTrackIsData, 1);
    EXPECT_EQ(copy.writtenMB, 3);
    EXPECT_EQ(copy.totalMB, 3);
    EXPECT_EQ(copy.bufferPercent, 100);
}

}  // namespace
