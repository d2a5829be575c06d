/*
 * Checks how the server examines a medium and moves the tray by running cdrecord against virtual
 * writers. A test inserts or burns a disc, calls a server method, then compares what it left: the
 * writer's status entry, the replies to the client or the state of the virtual drive. Where the
 * exact commands matter, a recording script takes cdrecord's place; where unusual output matters,
 * that script prints prepared text. Writer numbers given to the virtual drives start at 1, while
 * the drive table and reserve count from 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BurnFixture.h"

namespace {

// Compared as a whole with openTray's error, so a change to the message or to the help page has to
// be made here too.
const char kTrayHelp[] = "Cannot open tray https://orvserver.example.org/Calyxen/doc/tray.html";

class MediumInspectionTest : public BurnTest {
  protected:
    // Writers with a blank medium each; the first reserved by the test's thread.
    WriterStatus& writer(const char* medium = "CD-R", int count = 1) {
        addWriters(count, medium);
        // Further writers stay unreserved. Index 0 here is writer 1 for insert, disc and show.
        return reserve(0);
    }

    // An ISO image of a small tree made by genisoimage; preparer "" keeps its default.
    std::string image(const std::string& name, const std::string& preparer) {
        std::string tree = dir / (name + ".tree");
        std::filesystem::create_directories(tree);
        simtest::writeFile(tree + "/readme.txt", name);
        std::string out = dir / (name + ".iso");
        std::vector<std::string> args = {"genisoimage", "-quiet", "-R", "-o", out};
        if (!preparer.empty()) args.insert(args.end(), {"-p", preparer});
        args.push_back(tree);
        simtest::Result r = simtest::run(args);
        // EXPECT and not ASSERT, which can only be used in functions that return void.
        EXPECT_EQ(r.status, 0) << r.output;
        return out;
    }
    // cdrecord-dummy writes the file as one more session of the writer's disc, left open.
    void burn(int writer, const std::string& track) {
        // Runs the program directly and not through the recording script, so a burn adds no line
        // to calls().
        simtest::Result r = simtest::run({simtest::bin("cdrecord-dummy"), "dev=" + disc(writer),
                                          "gracetime=2", "-v", "-data", "-multi", track});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Last session start and next writable address as the virtual writer tells them.
    std::pair<int, int> simMsinfo(int writer) {
        simtest::Result r =
            simtest::run({simtest::bin("cdrecord-dummy"), "dev=" + disc(writer), "-msinfo"});
        // Stays at -1 if the output does not begin with two numbers.
        std::pair<int, int> values{-1, -1};
        EXPECT_EQ(std::sscanf(r.output.c_str(), "%d,%d", &values.first, &values.second), 2)
            << r.output;
        return values;
    }

    // cdrecord behind a script that keeps the arguments of every run, one run a
    // line; the script runs cdrecord-dummy, or with output prints just that.
    void recordCdrecord(const std::string& output = {}) {
        std::string script = dir / "tools/cdrecord-recording";
        // "$*" joins the arguments with blanks into one line, the form in which the tests compare
        // them.
        std::string body =
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "cdrecord.calls") + "'\n";
        if (output.empty()) {
            // exec hands on cdrecord-dummy's exit status, and "$@" its arguments unchanged.
            body += "exec '" + simtest::bin("cdrecord-dummy") + "' \"$@\"\n";
        } else {
            // Kept in a file, the text needs no quoting for the shell. The script then ends with
            // the status of cat, even where the text reports an error.
            simtest::writeFile(dir / "cdrecord.out", output);
            body += "cat '" + (dir / "cdrecord.out") + "'\n";
        }
        simtest::writeFile(script, body);
        chmod(script.c_str(), 0755);
        set("cdrecordSimulationPath", script.c_str());
        std::filesystem::remove(dir / "cdrecord.calls");
    }
    std::vector<std::string> calls() const {
        return simtest::lines(simtest::readFile(dir / "cdrecord.calls"));
    }
    // The address as the drive table holds it, which is how it appears in the recorded runs; index
    // counts from 0.
    static std::string dev(int index) {
        return "dev=" + std::string(Config::instance().drives[index].deviceAddress.cString());
    }
    // Asks the virtual writer itself, not anything the server has noted about the tray.
    bool trayOpen(int writer) const { return contains(show(writer), "tray=open"); }
};

// An empty tray is settled by the second probe, but a drive that is not ready gets up to 20.
// Nineteen such answers still leave a good twentieth; of 25, five remain, so the fault is still
// set afterwards and the tray stays shut although opening was allowed.
TEST_F(MediumInspectionTest, NoDiscProbesUntilReady) {
    struct Case {
        const char* name;
        const char* medium;
        const char* fault;
        const char* count;
        bool openIfEmpty;
        bool noDisc;
        bool trayOpen;
        int probes;
        const char* faultLeft;
    } cases[] = {
        {"ready", "CD-R", nullptr, nullptr, true, false, false, 1, "none"},
        {"emptyTrayLeftClosed", "none", nullptr, nullptr, false, true, false, 2, "none"},
        // the second probe, then openTray's own probe before the eject
        {"emptyTrayOpened", "none", nullptr, nullptr, true, true, true, 3, "none"},
        {"becomingReady19Times", "CD-R", "not-ready", "19", true, false, false, 20, "none"},
        {"neverReady", "CD-R", "not-ready", "25", true, true, false, 20, "not-ready"},
        // rescan (none for this device file), open the tray, probe again
        {"noSuchDevice", "CD-R", "no-such-device", "1", false, true, true, 3, "none"},
    };
    writer();
    recordCdrecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert(1, c.medium);
        if (c.fault) {
            ASSERT_EQ(orvsim({"fault", "1", c.fault, c.count}).status, 0);
        }
        std::filesystem::remove(dir / "cdrecord.calls");
        EXPECT_EQ(server->noDisc(c.openIfEmpty), c.noDisc);
        EXPECT_EQ(trayOpen(1), c.trayOpen);
        int probes = 0;
        // Whole lines are compared, so runs with other arguments, such as an eject, do not count
        // as probes.
        for (const std::string& call : calls()) probes += call == dev(0) + " -inq -V";
        EXPECT_EQ(probes, c.probes);
        EXPECT_TRUE(contains(show(1), std::string("fault=") + c.faultLeft)) << show(1);
        // neverReady leaves part of its fault unused, which would spill into the next case.
        orvsim({"fault", "1", "none"});
    }
}

// Runs have to match in number, order and wording. openTray looks with -inq first and sends -eject
// only if the tray is not open yet.
TEST_F(MediumInspectionTest, ArgumentLists) {
    struct Case {
        const char* name;
        std::function<void(DVDplusRW&)> operation;
        std::vector<std::string> runs;  // after dev=, writer 1 unless "2:" leads
    } cases[] = {
        {"readATIP", [](DVDplusRW& s) { s.readATIP(); }, {"-atip"}},
        {"readTOC", [](DVDplusRW& s) { s.readTOC(); }, {"-toc"}},
        {"msinfo", [](DVDplusRW& s) { s.msinfo(); }, {"-msinfo"}},
        {"closeTray", [](DVDplusRW& s) { s.closeTray(); }, {"-load"}},
        {"openTray", [](DVDplusRW& s) { s.openTray(); }, {"-inq -V", "-eject"}},
        {"openTrayAlreadyOpen", [](DVDplusRW& s) { s.openTray(); }, {"-inq -V"}},
        {"ejectSource",
         [](DVDplusRW& s) {
             // sourceDrive counts from 0, so 1 is the second writer, which the test has not
             // reserved.
             s.job.sourceDrive = 1;
             s.ejectSource();
         },
         {"2:-eject"}},
    };
    writer("CD-R", 2);
    recordCdrecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert(1, "CD-R");
        // Opened from outside the server and before the record is cleared, so only openTray's own
        // probe can show up.
        if (std::string(c.name) == "openTrayAlreadyOpen") orvsim({"eject", "1"});
        std::filesystem::remove(dir / "cdrecord.calls");
        c.operation(*server);
        std::vector<std::string> expected;
        // A leading "2:" is cut off and selects the second drive: "2:-eject" becomes dev(1)
        // followed by -eject.
        for (const std::string& run : c.runs)
            expected.push_back(run.rfind("2:", 0) == 0 ? dev(1) + " " + run.substr(2)
                                                       : dev(0) + " " + run);
        EXPECT_EQ(calls(), expected);
    }
    // Left open by ejectSource, the last case of the loop.
    EXPECT_TRUE(trayOpen(2));
}

TEST_F(MediumInspectionTest, ReadATIPTellsErasableMedia) {
    WriterStatus& entry = writer();
    for (const char* medium : {"CD-RW", "CD-R"}) {
        SCOPED_TRACE(medium);
        insert(1, medium);
        // Cleared so that values read from the first medium cannot pass for those of the second.
        entry.medium = MediumInfo();
        server->readATIP();
        // A separate run supplies the reference, so the test fixes no manufacturer index of its
        // own.
        std::string atip =
            simtest::run({simtest::bin("cdrecord-dummy"), "dev=" + disc(1), "-atip"}).output;
        EXPECT_EQ(entry.medium.erasable, std::string(medium) == "CD-RW");
        std::string index = "Manuf. index: " + std::to_string(entry.medium.manufacturerIndex);
        EXPECT_TRUE(contains(atip, index)) << atip;
    }
}

TEST_F(MediumInspectionTest, TableOfContentsOfBlankAndWrittenDiscs) {
    WriterStatus& entry = writer();
    // Wrong values on purpose: readTOC has to replace both, the session start with -1 because a
    // blank disc has no session.
    entry.burnfreeCapable = 0;
    entry.medium.lastSessionStart = 7;
    server->readTOC();
    EXPECT_EQ(entry.medium.blank, 1);
    EXPECT_EQ(entry.medium.lastSessionStart, -1);
    EXPECT_EQ(entry.burnfreeCapable.load(), 1);  // the writer's driver flags name BURNFREE

    burn(1, image("first", ""));
    burn(1, image("second", ""));
    auto [last, next] = simMsinfo(1);
    // With two sessions the last one starts above 0, so it cannot be confused with the start of
    // the disc.
    ASSERT_GT(last, 0);
    server->readTOC();
    EXPECT_EQ(entry.medium.blank, 0);
    EXPECT_EQ(entry.medium.lastSessionStart, last);

    // Takes out earlier replies, so that the comparison below sees only what msinfo sends.
    received();
    // readTOC has already filled in the session start; cleared, both values must come from msinfo
    // itself.
    entry.medium.lastSessionStart = entry.medium.nextWritableAddress = -1;
    server->msinfo();
    EXPECT_EQ(entry.medium.lastSessionStart, last);
    EXPECT_EQ(entry.medium.nextWritableAddress, next);
    // The reply carries both numbers doubled, while the entry keeps them as cdrecord printed them.
    EXPECT_EQ(received(),
              "HINT msinfo " + std::to_string(last * 2) + " " + std::to_string(next * 2) + "\n");

    // A DVD's blank flag is the media probe's, not the TOC's.
    insert(1, "CD-R");
    entry.medium.mediumType = "DVD+RW";
    // The disc is blank, so this would turn to 1 if readTOC treated it as a CD.
    entry.medium.blank = -1;
    server->readTOC();
    EXPECT_EQ(entry.medium.blank, -1);
}

TEST_F(MediumInspectionTest, TableOfContentsLines) {
    // The session start is the lba of the last numbered track: 25000 replaces 0, and the lout line
    // with 30000 is passed over. A missing TOC means blank for a CD but leaves -1 for a DVD.
    // Driver flags give 1 with BURNFREE and 0 without it; with no such line the field stays as it
    // was.
    struct Case {
        const char* name;
        const char* output;
        const char* mediumType;
        int blank;
        int lastSessionStart;
        int burnfree;
    } cases[] = {
        {"lastTrackWins",
         "Driver flags   : MMC-3 SWABAUDIO\n"
         "first: 1 last 2\n"
         "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
         "track:   2 lba:     25000 (   100000) 05:35:25 adr: 1 control: 4 mode: 1\n"
         "track:lout lba:     30000 (   120000) 06:42:00 adr: 1 control: 4 mode: -1\n",
         "CD-R", 0, 25000, 0},
        {"emptyCD", "Driver flags   : MMC-3 SWABAUDIO BURNFREE\ncdrecord: Cannot read TOC header\n",
         "CD-R", 1, -1, 1},
        {"emptyDVD", "cdrecord: Cannot read TOC header\n", "DVD-RW", -1, -1, 9},
    };
    WriterStatus& entry = writer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordCdrecord(c.output);
        entry.medium = MediumInfo();
        entry.medium.mediumType = c.mediumType;
        // Neither flag result is 9, so a 9 afterwards shows that the field was not touched.
        entry.burnfreeCapable = 9;
        server->readTOC();
        EXPECT_EQ(entry.medium.blank, c.blank);
        EXPECT_EQ(entry.medium.lastSessionStart, c.lastSessionStart);
        EXPECT_EQ(entry.burnfreeCapable.load(), c.burnfree);
    }
}

TEST_F(MediumInspectionTest, MultisessionLines) {
    // The first line decides. A next address below the session start raises an error and sends no
    // reply, yet both numbers are already in the entry. Output without numbers counts as 0,0.
    struct Case {
        const char* output;
        const char* error;
        const char* reply;
        int lastSessionStart;
        int nextWritable;
    } cases[] = {
        {"0,25000\n", "", "HINT msinfo 0 50000\n", 0, 25000},
        {"30000,25000\n", "invalid session offset", "", 30000, 25000},
        {"cdrecord: Cannot read session offset\n", "", "HINT msinfo 0 0\n", 0, 0},
        {"1000,12000\n5,6\n", "", "HINT msinfo 2000 24000\n", 1000, 12000},
    };
    WriterStatus& entry = writer();
    // The entry is not reset between cases, so the third one has to overwrite 30000 and 25000 with
    // zeros.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        recordCdrecord(c.output);
        EXPECT_EQ(messageOf([&] { server->msinfo(); }), c.error);
        EXPECT_EQ(received(), c.reply);
        EXPECT_EQ(entry.medium.lastSessionStart, c.lastSessionStart);
        EXPECT_EQ(entry.medium.nextWritableAddress, c.nextWritable);
    }
}

TEST_F(MediumInspectionTest, PreparerOfTheLastSession) {
    WriterStatus& entry = writer();
    burn(1, image("one", "Key: one, first"));
    burn(1, image("two", "Key: two, second"));
    // Has to run before readISOHeader: it records where the last session starts, and only the
    // second image's preparer may be reported.
    server->readTOC();
    server->readISOHeader();
    EXPECT_STREQ(entry.medium.preparerID.cString(), "Key: two, second");
}

TEST_F(MediumInspectionTest, MediumCheck) {
    // The values index images further down, so both must keep the same order.
    enum Disc { blank, keyAbc, keyWithoutComma, noKey };
    // Flags: W wait for an empty medium, E reject an empty one, U reject one without user ID.
    struct Case {
        const char* name;
        Disc disc;
        bool writeProtection;
        const char* medium;
        const char* acceptKey;
        const char* flags;
        bool accepted;
        std::string replies;
    };
    const std::string toc = "HINT Medium detected. Reading TOC...\n";
    // Contains toc because the user ID is read only after the TOC has shown a written disc. A
    // wrong type is refused before either hint is sent.
    const std::string id = toc + "HINT Medium not empty. Reading user ID...\n";
    // Without write protection only the type and the wish for an empty medium count; a CD-R
    // satisfies a request for CD-RW but not for a DVD. Under protection the user ID is the text
    // between "Key: " and the comma. Without a comma it is empty, which fails against abc but
    // passes if no key is given. A disc without "Key: " passes even if a key is wanted, unless U
    // is set.
    const Case cases[] = {
        {"anyMedium", keyAbc, false, "", "", "", true, ""},
        {"requestForCDRWTakesAnyCD", blank, false, "CD-RW", "", "", true, ""},
        {"wrongType", blank, false, "DVD+RW", "", "", false,
         "901 CD-R\n901 DVD+RW expected, CD-R found -> eject\n"},
        {"wrongTypeProtected", keyAbc, true, "DVD-R", "abc", "", false,
         "901 CD-R\n901 DVD-R expected, CD-R found -> eject\n"},
        {"waitForEmptyGetsWritten", keyAbc, false, "", "", "W", false, "900 not empty -> eject\n"},
        {"waitForEmptyGetsBlank", blank, false, "", "", "W", true, ""},
        {"protectedBlank", blank, true, "", "", "", true, toc},
        {"protectedBlankRejected", blank, true, "", "", "E", false,
         toc + "902 medium is blank -> eject\n"},
        {"protectedWaitForEmpty", keyAbc, true, "", "abc", "W", false,
         toc + "900 not empty -> eject\n"},
        {"matchingKey", keyAbc, true, "CD-RW", "abc", "", true, id + "903 abc\n"},
        {"otherKey", keyAbc, true, "", "xyz", "", false,
         id + "903 abc\n905 invalid user ID \"abc\" -> eject\n"},
        {"noUserID", noKey, true, "", "abc", "", true, id},
        {"noUserIDRejected", noKey, true, "", "", "U", false, id + "904 no user ID -> eject\n"},
        {"keyWithoutCommaIsEmpty", keyWithoutComma, true, "", "", "", true, id},
        {"keyWithoutCommaRejected", keyWithoutComma, true, "", "abc", "", false,
         id + "905 invalid user ID \"\" -> eject\n"},
    };
    WriterStatus& entry = writer();
    set("DVDSupport", "off");
    // The empty first element belongs to blank, for which nothing is burned.
    const std::string images[] = {"", image("abc", "Key: abc, ORVserver Pro 2.7.2"),
                                  image("nocomma", "Key: abc"), image("plain", "Somebody")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert(1, "CD-R");
        if (c.disc != blank) burn(1, images[c.disc]);
        set("writeProtection", c.writeProtection ? "on" : "off");
        entry.medium = MediumInfo();
        // A reference, so the assignments reach the server's own options. Each case sets all five,
        // so no flag carries over.
        Options& o = server->options;
        std::string flags = c.flags;
        o.medium = c.medium;
        o.acceptKey = c.acceptKey;
        o.waitForEmptyCD = contains(flags, "W");
        o.rejectEmptyCD = contains(flags, "E");
        o.rejectWithoutUserID = contains(flags, "U");
        EXPECT_EQ(server->isMediumOK(), c.accepted);
        EXPECT_EQ(received(), c.replies);
        // a rejected medium is ejected, an accepted one stays
        EXPECT_EQ(trayOpen(1), !c.accepted);
        // The requested type must survive the check unchanged, whatever medium was found.
        EXPECT_STREQ(o.medium.cString(), c.medium);
    }
}

// Unlike in MediumCheck, the entry is not reset between the two discs, so an ID left over from the
// first would show.
TEST_F(MediumInspectionTest, UserIDOfARejectedMediumIsNotKept) {
    WriterStatus& entry = writer();
    set("DVDSupport", "off");
    set("writeProtection", "on");
    server->options.acceptKey = "abc";
    burn(1, image("xyz", "Key: xyz, ORVserver Pro 2.7.2"));
    EXPECT_FALSE(server->isMediumOK());
    EXPECT_TRUE(contains(received(), "905 invalid user ID \"xyz\" -> eject"));

    // The next medium of the same wait holds data that is no ISO 9660 file system.
    insert(1, "CD-R");
    std::string noise = dir / "noise.bin";
    // 64 sectors reach past sector 16, where an ISO 9660 volume descriptor would begin, so there
    // is data to read but no header.
    simtest::writeFile(noise, simtest::noise(64 * 2048, 7));
    burn(1, noise);
    // Accepted although the key abc is wanted, because a medium without a user ID is rejected only
    // on request.
    EXPECT_TRUE(server->isMediumOK());
    EXPECT_STREQ(entry.medium.preparerID.cString(), "");
    EXPECT_FALSE(contains(received(), "xyz"));
}

TEST_F(MediumInspectionTest, TrayHandling) {
    writer();
    orvsim({"eject", "1"});
    server->closeTray();
    EXPECT_FALSE(trayOpen(1));
    server->openTray();
    EXPECT_TRUE(trayOpen(1));
    server->openTray();  // already open: nothing to do
    EXPECT_TRUE(trayOpen(1));

    // closeTray ignores a failure; openTray reports one with its help page.
    orvsim({"close", "1"});
    // A count of 3 outlasts closeTray's single run, so openTray still meets the fault.
    ASSERT_EQ(orvsim({"fault", "1", "no-such-device", "3"}).status, 0);
    EXPECT_EQ(messageOf([&] { server->closeTray(); }), "");
    EXPECT_EQ(messageOf([&] { server->openTray(); }), kTrayHelp);
    EXPECT_FALSE(trayOpen(1));
}

TEST_F(MediumInspectionTest, EveryProbeNeedsAWriter) {
    // The writer exists, but without reserve the calling thread holds none, and each operation has
    // to fail on that.
    addWriters(1);
    const std::function<void()> operations[] = {
        [&] { server->noDisc(false); },   [&] { server->readATIP(); },
        [&] { server->readTOC(); },       [&] { server->msinfo(); },
        [&] { server->readISOHeader(); }, [&] { server->isMediumOK(); },
        [&] { server->openTray(); },      [&] { server->closeTray(); },
    };
    for (const auto& operation : operations)
        EXPECT_EQ(messageOf(operation), "Internal error: Has no writer");
}

}  // namespace
