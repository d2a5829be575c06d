#include <filesystem>

#include "fixtures/sim/VirtualWriters.h"

using simtest::readFile;

namespace {

class OrvsimTest : public VirtualWriters {
  protected:
    void SetUp() override { setUp({"-n", "2"}); }
    // Joins the state files of both writers, so one comparison notices a change to either.
    std::string allState() const {
        std::string s;
        for (int w = 1; w <= 2; ++w)
            s += readFile(simDir + "/writer" + std::to_string(w) + "/state");
        return s;
    }
};

TEST_F(OrvsimTest, BadArgumentsGiveUsageAndChangeNothing) {
    insert(1, "CD-R");
    std::string before = allState();
    // Besides missing, surplus and unknown words, the list holds writer numbers outside the two
    // that exist (0, 3 and 9) and counts that init refuses (0 and 21).
    std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"insert"},
        {"insert", "1"},
        {"insert", "3", "CD-R"},
        {"insert", "0", "CD-R"},
        {"insert", "1", "CD-X"},
        {"insert", "1", "DVD+RW"},  // a CD writer
        {"insert", "1", "CD-R", "more"},
        {"eject", "x"},
        {"close", "1", "2"},
        {"show", "9"},
        {"disc"},
        {"autoload", "1"},
        {"autoload", "1", "sometimes"},
        {"fault", "1"},
        {"fault", "1", "melt"},
        {"fault", "1", "hang", "0"},
        {"fault", "1", "hang", "lots"},
        {"init", "-n", "0"},
        {"init", "-n", "21"},
        {"init", "--cd"},
        {"devices", "1"},
    };
    for (const auto& args : cases) {
        simtest::Result r = orvsim(args);
        // Labels a failure with at most the first two words, so {"insert", "3", "CD-R"} shows as
        // "insert 3". The empty case is handled apart because args[0] would not exist.
        std::string shown =
            args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_TRUE(contains(r.output, "usage: orvsim")) << shown << "\n" << r.output;
    }
    EXPECT_EQ(allState(), before);
    simtest::Result noDir = simtest::run({simtest::bin("orvsim"), "show"}, {"ORV_SIMDIR="});
    EXPECT_EQ(noDir.status, 2);
}

TEST_F(OrvsimTest, ShowDiscAndDevicesDescribeTheWriters) {
    insert(2, "CD-RW");
    EXPECT_TRUE(contains(show(2), "writer=2 tray=closed medium=CD-RW blank=yes sessions=0"));
    EXPECT_EQ(orvsim({"disc", "2"}).output, disc(2) + "\n");
    // All devices come on one line, each path followed by itself in parentheses; show, below,
    // prints a line for each writer.
    EXPECT_EQ(orvsim({"devices"}).output,
              disc(1) + "(" + disc(1) + ") " + disc(2) + "(" + disc(2) + ")\n");
    std::string all = orvsim({"show"}).output;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
}

TEST_F(OrvsimTest, AutoloaderFeedsWhenAToolUsesIt) {
    insert(1, "CD-R");
    // The autoloader's medium differs in type from the inserted CD-R, so show reveals whether a
    // swap took place.
    ASSERT_EQ(orvsim({"autoload", "1", "CD-RW"}).status, 0);
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-eject"}).status, 0);
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-inq"}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=closed medium=CD-R blank=yes"));  // nothing was written

    std::string iso = image(tree("d", {{"f.txt", "x"}}), "d.iso");
    ASSERT_EQ(burn(1, {iso}).status, 0);
    // Saved now, because disc(1) names whatever is in the drive and will read as empty once the
    // fresh medium is loaded.
    std::string written = readFile(disc(1));
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-eject"}).status, 0);
    // Looking at the writer leaves the written disc where it is.
    for (const std::vector<std::string>& look :
         {std::vector<std::string>{"show"}, {"show", "1"}, {"disc", "1"}, {"discs", "1"}})
        EXPECT_EQ(orvsim(look).status, 0) << look[0];
    EXPECT_TRUE(contains(show(1), "tray=open medium=CD-R blank=no"));
    EXPECT_EQ(readFile(disc(1)), written);
    // The next tool that uses the drive gets the fresh medium.
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-inq"}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=closed medium=CD-RW blank=yes"));
    EXPECT_EQ(readFile(disc(1)), "");
    simtest::Result removed = orvsim({"discs", "1"});
    ASSERT_FALSE(removed.output.empty());
    // The first line of discs is the path of the removed disc, whose content must have survived
    // the swap.
    EXPECT_EQ(readFile(removed.output.substr(0, removed.output.find('\n'))), written);

    ASSERT_EQ(orvsim({"autoload", "1", "off"}).status, 0);
    ASSERT_EQ(orvsim({"eject", "1"}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=open"));
}

// A finished disc put in as the master of a copy: one closed data session that
// the autoloader leaves in the drive and a copy reads whole.
TEST_F(OrvsimTest, MasterIsAFinishedDiscTheAutoloaderKeeps) {
    std::string iso = image(tree("m", {{"master.txt", "the master\n"}}), "m.iso");
    ASSERT_EQ(orvsim({"master", "1", iso}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=closed medium=CD-R blank=no sessions=1 closed=yes"));
    EXPECT_EQ(readFile(disc(1)), readFile(iso));
    // In the autoloader test, the same eject and inquiry replaced a written disc. Here the master
    // must come back. Both media are CD-R, so only blank=no tells them apart.
    ASSERT_EQ(orvsim({"autoload", "1", "CD-R"}).status, 0);
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-eject"}).status, 0);
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-inq"}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=closed medium=CD-R blank=no"));
    insert(2, "CD-R");
    // The target in an address is the writer's number less one: dev=1,1,0 is writer 2, and the
    // source 1,0,0 is writer 1 with the master.
    simtest::Result copy =
        tool("cdrecord-dummy", {"dev=1,1,0", "gracetime=2", "-isosize", "1,0,0"});
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_EQ(readFile(disc(2)), readFile(iso));
    // A missing image is a failure (1), a missing argument a usage error (2). Neither may disturb
    // the master in the drive.
    EXPECT_EQ(orvsim({"master", "1", dir / "nowhere.iso"}).status, 1);
    EXPECT_EQ(orvsim({"master", "1"}).status, 2);
    EXPECT_TRUE(contains(show(1), "medium=CD-R blank=no"));
    // Once copied the master comes out, for a blank.
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-eject"}).status, 0);
    ASSERT_EQ(tool("cdrecord-dummy", {"dev=1,0,0", "-inq"}).status, 0);
    EXPECT_TRUE(contains(show(1), "tray=closed medium=CD-R blank=yes"));
    // find gives npos when the name is absent, so a false comparison means that the master is
    // listed among the removed discs.
    EXPECT_EQ(orvsim({"discs", "1"}).output.find("001-CD-R.disc") == std::string::npos, false);
}

TEST_F(OrvsimTest, WriterInUseIsNotTouched) {
    insert(1, "CD-R");
    // A hanging write holds the writer until it is killed.
    ASSERT_EQ(orvsim({"fault", "1", "hang"}).status, 0);
    std::string iso = image(tree("d", {{"f.bin", simtest::noise(3 << 20, 9)}}), "d.iso");
    // Runs in the background, so the test can try the writer while this process holds it.
    simtest::Child writing({simtest::bin("cdrecord-dummy"), "dev=1,0,0", "gracetime=2", iso},
                           env());
    // Waiting for progress makes sure the write has begun; the busy checks would otherwise race
    // with the start of the process.
    ASSERT_TRUE(writing.readUntil("MB written"));
    EXPECT_TRUE(contains(show(1), "busy=yes"));
    simtest::Result eject = orvsim({"eject", "1"});
    EXPECT_EQ(eject.status, 1);
    EXPECT_TRUE(contains(eject.output, "busy"));
    EXPECT_TRUE(contains(tool("cdrecord-dummy", {"dev=1,0,0", "gracetime=2", iso}).output,
                         "Device or resource busy"));
    writing.signal(SIGTERM);
    // A process ended by a signal is reported as 128 plus its number, 143 for SIGTERM. The wait
    // must come before the last check, since the writer is free only once the process is gone.
    EXPECT_EQ(writing.wait(), 128 + SIGTERM);
    EXPECT_TRUE(contains(show(1), "busy=no"));
}

}  // namespace
