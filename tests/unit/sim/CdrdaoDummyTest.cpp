/*
 * Copies a disc between two virtual writers with cdrdao-dummy and checks the output, the exit
 * status and the target disc. Each test starts with a burned, closed CD-R in writer 1 and a blank
 * one in writer 2. The copy reads from device 1,0,0 and writes to 1,1,0.
 */
#include <cstdio>

#include "fixtures/sim/VirtualWriters.h"

using simtest::readFile;

namespace {

class CdrdaoDummyTest : public VirtualWriters {
  protected:
    void SetUp() override {
        setUp({"-n", "2"});
        insert(1, "CD-R");
        insert(2, "CD-R");
        std::string iso = image(tree("master", {{"m.bin", simtest::noise(3 << 20, 5)}}), "m.iso");
        ASSERT_EQ(burn(1, {iso}, false).status, 0);
    }
    simtest::Result copy(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {
            "copy",     "-n",         "--on-the-fly", "--source-driver", "generic-mmc-raw",
            "--driver", "generic-mmc"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"--speed", "8", "-v", "2", "--source-device", "1,0,0", "--device", "1,1,0"});
        return tool("cdrdao-dummy", args);
    }
};

TEST_F(CdrdaoDummyTest, CopyWritesTheMasterWithProgress) {
    simtest::Result r = copy();
    ASSERT_EQ(r.status, 0) << r.output;
    // The lines the server reads: the first track's kind and the write progress.
    int first = 0, flags = -1;
    // A line that merely begins with a number may change first, but flags stays -1 until a whole
    // track line matches, so output without one fails the checks.
    for (const std::string& l : simtest::lines(r.output))
        if (sscanf(l.c_str(), "%d DATA %d", &first, &flags) == 2) break;
    EXPECT_EQ(first, 1) << r.output;
    EXPECT_EQ(flags, 4);
    EXPECT_TRUE(contains(r.output, "Wrote 3 of 3 MB (Buffer 100%)")) << r.output;
    EXPECT_EQ(readFile(disc(2)), readFile(disc(1)));
    EXPECT_TRUE(contains(show(2), "sessions=1 closed=yes"));
    simtest::Result verify = tool("ORVverify-dummy", {"1,0,0", "1,1,0"});
    EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(CdrdaoDummyTest, SimulationAndRefusalsWriteNothing) {
    simtest::Result simulated = copy({"--simulate"});
    ASSERT_EQ(simulated.status, 0) << simulated.output;
    EXPECT_EQ(readFile(disc(2)), "");
    // This copy succeeds only because the simulated one left the target blank; it then fills the
    // target, which is why the next copy must be refused.
    ASSERT_EQ(copy().status, 0);
    simtest::Result again = copy();
    EXPECT_NE(again.status, 0);
    EXPECT_TRUE(contains(again.output, "ERROR: ")) << again.output;
    EXPECT_NE(tool("cdrdao-dummy", {"copy", "--bogus"}).status, 0);
}

}  // namespace
