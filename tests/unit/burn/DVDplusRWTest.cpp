/*
 * Exercises how the server writes, formats, probes and blanks DVDs. Most tests put recording
 * scripts in the place of growisofs, dvd+rw-format, dvd+rw-mediainfo or cdrecord, then compare the
 * arguments, the HINT lines sent to the client, the writer's status entry and the error message.
 * The rest run the same server methods on virtual writers and look at the resulting discs. In both
 * kinds a writer is reserved first, and its medium facts, set by hand or by the probe, steer the
 * write that follows.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "WritingFixture.h"

namespace {

using Words = std::vector<std::string>;

// Capacity in blocks of 2 KB: 2295104 * 2048 = 4700372992, the byte total in the growisofs lines
// below.
constexpr int kDVDBlocks = 2295104;
constexpr int kLineScale = 100;

// Sets up two DVD+RW writers and an open session with one file. The using declarations make
// inherited members public because the lambdas in the case tables are not members of the class and
// could not reach protected names.
class DVDplusRWTest : public WritingTest {
  public:
    // For the cases of the tables.
    using BurnTest::openSession;
    using BurnTest::put;
    using BurnTest::server;
    using BurnTest::sessionDir;
    using BurnTest::set;

  protected:
    void SetUp() override {
        WritingTest::SetUp();
        // A line time-out of 120 seconds lasts 1.2 s: long enough for a script
        // to start on a busy machine, short enough for the silence tests.
        Clock::setScale(kLineScale);
        addWriters(2, "DVD+RW", true);
        openSession();
        put("docs/readme.txt", "read me\n");
    }

    // A recording script in the place of a DVD tool: "growisofs",
    // "dvd+rw-format" or "dvd+rw-mediainfo".
    ToolScript& fake(const std::string& tool) {
        // The number of scripts so far keeps the paths apart, even when a test replaces the same
        // tool several times. The configuration then points to the newest script.
        auto script = std::make_unique<ToolScript>(dir / (tool + std::to_string(scripts.size())));
        set((tool + "SimulationPath").c_str(), script->path().c_str());
        // All scripts are kept until the fixture ends, so references from earlier calls stay valid
        // and their run counts can still be read.
        scripts.push_back(std::move(script));
        return *scripts.back();
    }
    std::string device(int index = 0) const { return drive(index).rawDevice.cString(); }
    static std::string digestHelper() { return std::string(ORV_BINARY_DIR) + "/bin/ORVmkisofs"; }
    // The words with DEV (writer 1's device file), SOURCE (writer 2's) and
    // TRACK (the session's first track) put in.
    Words expand(const Words& pattern) {
        Words out;
        for (const std::string& word : pattern) {
            std::string w = word;
            // Each marker is replaced once per word, in this order, so "DEV=SOURCE" becomes the
            // two device files joined by "=". The track is looked up for every word, even one
            // without TRACK, so the session must have at least one track.
            for (auto [marker, value] : {std::pair<std::string, std::string>{"DEV", device(0)},
                                         {"SOURCE", device(1)},
                                         {"TRACK", server->sessionTracks()[0].cString()}}) {
                size_t at = w.find(marker);
                if (at != std::string::npos) w.replace(at, marker.size(), value);
            }
            out.push_back(w);
        }
        return out;
    }
    static Words lines(const std::string& text, const std::string& prefix) {
        Words found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

    std::vector<std::unique_ptr<ToolScript>> scripts;
};

// The media line of the greeting shows "_" as a blank and comes before the
// writer selection, which is always last.
TEST_F(DVDplusRWTest, FeatureLinesNameTheMedia) {
    // A speed in this slot makes the second writer count as one for dual layer media, which adds
    // "DVD+R DL" to the media line.
    Config::instance().drives[1].speeds[9] = 4;  // DVD+R_DL
    EXPECT_NO_THROW(server->checkMediumSupported("DVD+R_DL"));
    server->sendFeatures();
    Words hints = lines(received(), "HINT ");
    EXPECT_EQ(
        std::count(hints.begin(), hints.end(), "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R DL"),
        1);
    EXPECT_EQ(hints.back(), "HINT writerSelection");

    set("DVDSupport", "off");
    // The check for a missing media line relies on received() returning just what was sent since
    // its last call; otherwise the first greeting would still be in it.
    server->sendFeatures();
    hints = lines(received(), "HINT ");
    EXPECT_TRUE(std::none_of(hints.begin(), hints.end(), [](const std::string& line) {
        return line.rfind("HINT media", 0) == 0;
    }));
    EXPECT_EQ(hints.back(), "HINT writerSelection");
}

// ---- the argument lists of a write ------------------------------------------------------

struct ArgumentCase {
    const char* name;
    // Changes the session, the options or the medium facts before the write; null leaves the
    // defaults of the test.
    std::function<void(DVDplusRWTest&, Options&, MediumInfo&)> adjust;
    int mode;             // DVDMode
    Words format;         // dvd+rw-format's arguments; empty: not run
    Words growisofs;      // growisofs's own arguments
    bool mkisofsOptions;  // mkisofs options follow
};

class GrowisofsArguments : public DVDplusRWTest,
                           public ::testing::WithParamInterface<ArgumentCase> {};

// Runs a complete writeDVD for a DVD+RW that is not blank, unless the case changes that. Mode 1
// writes the session directory through mkisofs, mode 2 an image track, and mode 0 copies from the
// source drive.
TEST_P(GrowisofsArguments, FollowTheMediumAndTheOptions) {
    const ArgumentCase& c = GetParam();
    ToolScript& growisofs = fake("growisofs");
    ToolScript& format = fake("dvd+rw-format");
    WriterStatus& entry = reserve(0);
    entry.medium.mediumType = "DVD+RW";
    entry.medium.blank = 0;
    // Must follow the default medium facts, which it may override, and precede the write. The
    // expected words are expanded after the write, so TRACK refers to the session the case has
    // opened.
    if (c.adjust) c.adjust(*this, server->options, entry.medium);
    server->job.DVDMode = c.mode;
    server->job.sourceDrive = 1;
    server->writeDVD();

    // An expected empty list means that no format may run at all, which is different from a run
    // without arguments.
    ASSERT_EQ(format.runs(), c.format.empty() ? 0 : 1);
    if (!c.format.empty()) {
        EXPECT_EQ(format.arguments(1), expand(c.format));
    }
    ASSERT_EQ(growisofs.runs(), 1);
    Words words = growisofs.arguments(1);
    Words expected = expand(c.growisofs);
    // Stops the test here if words are missing, since the range on the next line would otherwise
    // reach past the end.
    ASSERT_GE(words.size(), expected.size());
    EXPECT_EQ(Words(words.begin(), words.begin() + (long)expected.size()), expected);
    // The mkisofs options are checked just by their first and last words. Without them the list
    // must end exactly where growisofs's own arguments do.
    if (c.mkisofsOptions) {
        EXPECT_EQ(words[expected.size()], "-disable-deep-relocation");
        EXPECT_EQ(words.back(), ".");
    } else {
        EXPECT_EQ(words.size(), expected.size());
    }
    // growisofs runs the configured mkisofs, given to that child alone: a
    // session's through the helper that takes its digest (a dry run writes none).
    bool helper = c.mode == 1 && std::find(words.begin(), words.end(), "-dry-run") == words.end();
    EXPECT_EQ(growisofs.mkisofsVariables(1),
              helper ? Words({digestHelper(), Config::getToolPath("mkisofs")})
                     : Words({Config::getToolPath("mkisofs"), ""}));
}

// A medium with data gets -M, which appends; a blank one gets -Z, which starts anew, and only the
// rewritable types are formatted first. The format and blankTOC options force -Z on a medium with
// data, and then "tty" joins the -use-the-force-luke list. Dual layer media add "4gms" there.
const ArgumentCase kArgumentCases[] = {
    {"NonBlankDVDPlusRWGetsASession",
     nullptr,
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray"},
     true},
    {"BlankDVDPlusRWIsFormattedAndWrittenAnew",
     [](DVDplusRWTest&, Options&, MediumInfo& m) { m.blank = 1; },
     1,
     {"DEV"},
     {"-Z", "DEV", "-use-the-force-luke=notray"},
     true},
    {"BlankDVDRWIsFormattedToo",
     [](DVDplusRWTest&, Options&, MediumInfo& m) {
         m.blank = 1;
         m.mediumType = "DVD-RW";
     },
     1,
     {"DEV"},
     {"-Z", "DEV", "-use-the-force-luke=notray"},
     true},
    {"BlankDVDRIsNotFormatted",
     [](DVDplusRWTest&, Options&, MediumInfo& m) {
         m.blank = 1;
         m.mediumType = "DVD-R";
     },
     1,
     {},
     {"-Z", "DEV", "-use-the-force-luke=notray"},
     true},
    {"FormatOptionFormatsByForce",
     [](DVDplusRWTest&, Options& o, MediumInfo&) { o.format = 1; },
     1,
     {"-force", "DEV"},
     {"-Z", "DEV", "-use-the-force-luke=notray,tty"},
     true},
    {"BlankTOCWritesAnew",
     [](DVDplusRWTest&, Options& o, MediumInfo&) { o.blankTOC = 1; },
     1,
     {},
     {"-Z", "DEV", "-use-the-force-luke=notray,tty"},
     true},
    {"DualLayer",
     [](DVDplusRWTest&, Options&, MediumInfo& m) { m.mediumType = "DVD+R_DL"; },
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray,4gms"},
     true},
    {"ImageSession",
     [](DVDplusRWTest& t, Options&, MediumInfo&) {
         // The session from SetUp holds a directory tree, so it is closed and replaced by an image
         // session whose track001.iso becomes the first track.
         t.server->closeSession();
         t.openSession("image");
         simtest::writeFile(t.sessionDir() + "/track001.iso", "image");
     },
     2,
     {},
     {"-Z", "DEV=TRACK", "-use-the-force-luke=notray"},
     false},
    {"CopyFromTheSourceDrive",
     nullptr,
     0,
     {},
     {"-Z", "DEV=SOURCE", "-use-the-force-luke=notray"},
     false},
    {"LaserOffOverburnAndSpeed",
     [](DVDplusRWTest& t, Options& o, MediumInfo&) {
         // All three settings at once fix the order of the extra words: -dry-run, -overburn,
         // -speed. In the cases without a client speed no -speed word appears.
         o.laserOff = 1;
         o.speed = 4;
         t.set("overburnSupport", "on");
     },
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray", "-dry-run", "-overburn", "-speed=4"},
     true},
    {"LaserOffInTheConfiguration",
     [](DVDplusRWTest& t, Options&, MediumInfo&) { t.set("laser", "off"); },
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray", "-dry-run"},
     true},
    {"DVDVideoWithAVideoDirectory",
     [](DVDplusRWTest& t, Options& o, MediumInfo&) {
         o.DVDVideo = 1;
         // The option alone is not enough: -dvd-video is passed only when the session has a video
         // directory, as the next case shows. The lower-case name counts as one.
         t.put("video_ts/VIDEO_TS.IFO", "ifo");
     },
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray", "-dvd-video"},
     true},
    {"DVDVideoWithoutOne",
     [](DVDplusRWTest&, Options& o, MediumInfo&) { o.DVDVideo = 1; },
     1,
     {},
     {"-M", "DEV", "-use-the-force-luke=notray"},
     true},
};

// The case names become part of the test names, so they must be unique and consist of characters
// GoogleTest accepts there, without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(DVDplusRWTest, GrowisofsArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what growisofs prints ----------------------------------------------------------------

struct LineCase {
    const char* name;
    const char* output;
    Words hints;  // the HINT lines between "growisofs started" and "capacity"
    // Looks at the writer's entry and the server after the run, for facts that do not show in the
    // hints; null skips it.
    std::function<void(const WriterStatus&, const DVDplusRW&)> check;
};

class GrowisofsLines : public DVDplusRWTest, public ::testing::WithParamInterface<LineCase> {};

// Calls growisofs() directly, so neither formatting nor a retry gets in the way. The first and
// last hints are the same for all cases and are checked here; a case lists just those between
// them.
TEST_P(GrowisofsLines, GiveProgressAndMediumFacts) {
    const LineCase& c = GetParam();
    fake("growisofs").prints(1, c.output);
    WriterStatus& entry = reserve(0);
    entry.medium.mediumType = "DVD+R";
    entry.medium.blank = 0;
    server->job.DVDMode = 1;
    server->growisofs();
    Words hints = lines(received(), "HINT ");
    // Both outer hints must exist, or the range between them would be invalid.
    ASSERT_GE(hints.size(), 2u);
    EXPECT_EQ(hints.front(), "HINT growisofs started");
    EXPECT_EQ(Words(hints.begin() + 1, hints.end() - 1), c.hints);
    const MediumInfo& m = entry.medium;
    // The capacity hint counts in KB while the entry counts in blocks of 2 KB, hence the factor of
    // 2.
    EXPECT_EQ(hints.back(), "HINT capacity " + std::to_string(2 * m.blocksTotal) + " " +
                                std::to_string(2 * m.blocksCurrent) + " " +
                                std::to_string(2 * m.blocksRemaining));
    EXPECT_EQ(m.blocksTotal, kDVDBlocks);
    if (c.check) c.check(entry, *server);
}

// Most cases feed one kind of output line. Hints with a computed percentage have six decimals,
// while the entry holds a whole number: 33.5 is sent as 33.500000 but stored as 33.
const LineCase kLineCases[] = {
    {"BytesOfTotal",
     " 1048576000/4700372992 (22.3%) @2.4x, remaining 5:33 RBU 100.0% UBU 99.8%\n",
     {"HINT percentDone 22.000000"},
     [](const WriterStatus& e, const DVDplusRW&) {
         EXPECT_EQ(e.percentDone.load(), 22);
         // 1048576000 bytes are 512000 blocks, and 2295104 - 512000 = 1783104. The percentage
         // comes from whole numbers, so 22.3 is sent as 22.000000.
         EXPECT_EQ(e.medium.blocksRemaining, 1783104);
         EXPECT_EQ(e.medium.blocksCurrent, kDVDBlocks);
     }},
    // Without a KB to divide by, the bytes themselves give the percentage.
    {"TotalBelowOneKB",
     "512/1000\n",
     {"HINT percentDone 51.000000"},
     [](const WriterStatus& e, const DVDplusRW&) { EXPECT_EQ(e.percentDone.load(), 51); }},
    {"MultisessionRebasesThePercentages",
     "Executing 'mkisofs -C 0,123456 -M /dev/dvd -R . | builtin_dd of=/dev/dvd obs=32k "
     "seek=7716'\n"
     "  50.00% done, estimate finish Thu Jan  1 00:00:10 1970\n"
     "  75.00% done, estimate finish Thu Jan  1 00:00:10 1970\n",
     {"HINT percentDone 0.000000", "HINT percentDone 50.000000"},
     [](const WriterStatus& e, const DVDplusRW&) {
         // In an appended session the first percentage seen counts as the start: 50 becomes 0, and
         // 75 becomes (75 - 50) / (100 - 50), which is 50 percent.
         EXPECT_EQ(e.percentDone.load(), 50);
         // The second number after -C is the block where the new session begins, so the space for
         // it is the total less 123456 blocks.
         EXPECT_EQ(e.medium.blocksCurrent, kDVDBlocks - 123456);
     }},
    {"PercentagesPassUnchangedInAFirstSession",
     "  33.50% done, estimate finish Thu Jan  1 00:00:10 1970\n",
     {"HINT percentDone 33.500000"},
     [](const WriterStatus& e, const DVDplusRW&) { EXPECT_EQ(e.percentDone.load(), 33); }},
    {"ExtentsWritten",
     "Total extents actually written = 12345\n12345 extents written (24 MB)\n",
     {"HINT percentDone 100", "HINT KByte 24690"},
     [](const WriterStatus& e, const DVDplusRW&) {
         // Despite its name the field holds KB: 12345 extents of 2 KB each give 24690. The
         // remaining space below is still counted in blocks.
         EXPECT_EQ(e.medium.extentsWritten, 24690);
         EXPECT_EQ(e.medium.blocksRemaining, kDVDBlocks - 12345);
     }},
    {"LeadOutIsFixation",
     "/dev/dvd: flushing cache\n/dev/dvd: writing lead-out\n",
     {"HINT fixating"},
     [](const WriterStatus& e, const DVDplusRW& s) {
         EXPECT_EQ(e.state.load(), WriterStatus::kFixating);
         // A lead-out without a tray reload from growisofs leaves the reload to the server before
         // it verifies. In the next case growisofs reports the reload itself, and the flag stays
         // false.
         EXPECT_TRUE(s.job.reloadBeforeVerify);
     }},
    {"ClosingSessionIsFixation",
     "/dev/dvd: closing track\n/dev/dvd: closing session\n/dev/dvd: reloading tray\n",
     {"HINT fixating"},
     [](const WriterStatus& e, const DVDplusRW& s) {
         EXPECT_EQ(e.state.load(), WriterStatus::kFixating);
         EXPECT_FALSE(s.job.reloadBeforeVerify);
     }},
};

INSTANTIATE_TEST_SUITE_P(DVDplusRWTest, GrowisofsLines, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DVDplusRWTest, MultisessionStartIsLogged) {
    // 123456 blocks of 2 KB are 246912 KB, or 241 MB when rounded down.
    fake("growisofs").prints(1, "Executing 'mkisofs -C 16,123456 -M /dev/dvd .'\n");
    reserve(0);
    server->job.DVDMode = 2;
    server->growisofs();
    EXPECT_TRUE(contains(serverLogText(), "241 MB already in use"));
    EXPECT_TRUE(contains(serverLogText(), "ServerPro::growisofs " +
                                              std::string(server->sessionTracks()[0].cString())));
}

TEST_F(DVDplusRWTest, ToolLinesReachOnlyAClientThatAskedForThem) {
    // Run number 0 sets the output for every run without one of its own, so both calls below read
    // the same line and differ only in the flag.
    fake("growisofs").prints(0, "/dev/dvd: flushing cache\n");
    reserve(0).medium.mediumType = "DVD+R";
    server->job.DVDMode = 1;
    server->growisofs();
    EXPECT_FALSE(contains(received(), "MKISOFS"));
    server->showMkisofsLines = true;
    server->growisofs();
    EXPECT_TRUE(contains(received(), "MKISOFS /dev/dvd: flushing cache\n"));
}

// ---- the outcome ------------------------------------------------------------------------------

struct OutcomeCase {
    const char* name;
    const char* output;
    int status;
    const char* message;  // "" for success
};

class GrowisofsOutcome : public DVDplusRWTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Uses copy mode, which needs neither mkisofs nor session tracks, so that only the script's lines
// and its exit status decide.
TEST_P(GrowisofsOutcome, FromLinesAndExitStatus) {
    const OutcomeCase& c = GetParam();
    fake("growisofs").prints(1, c.output, c.status);
    reserve(0);
    server->job.DVDMode = 0;
    server->job.sourceDrive = 1;
    std::string expected = c.message;
    size_t at = expected.find("DEV");
    // Fills in the real device file. The "/dev/dvd" in the other messages is lower case and stays
    // as it is, because it comes straight from the script's output.
    if (at != std::string::npos) expected.replace(at, 3, device(0));
    EXPECT_EQ(messageOf([&] { server->growisofs(); }), expected);
}

// With status 0 a complaint is ignored; with another status the last error text becomes the
// message. Without any text, 1 fails but 2 passes. The last three cases fail in spite of status 0,
// because their line by itself ends the run, and UseZ has a further line to show that reading
// stops there.
const OutcomeCase kOutcomeCases[] = {
    {"Success", "builtin_dd: 512*2KB out @ average 4.0x1352KBps\n", 0, ""},
    {"ErrorText",
     ":-[ WRITE@LBA=0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"
     ":-( write failed: Input/output error\n",
     1, "growisofs [write failed: Input/output error]"},
    {"FatalTextWithAnyFailingStatus", ":-( first\nFATAL: the last word\n", 5,
     "growisofs [the last word]"},
    {"ErrorTextOfASuccessIsIgnored", ":-( a complaint\n", 0, ""},
    {"FailureWithoutText", "nothing to say\n", 1, "growisofs failed"},
    {"OtherStatusWithoutTextIsSuccess", "nothing to say\n", 2, ""},
    {"Aborting", ":-( /dev/dvd: 12 blocks are free, 40 to be written, aborting...\n", 0,
     ":-( /dev/dvd: 12 blocks are free, 40 to be written, aborting..."},
    {"UseZ",
     ":-( /dev/dvd: no previous session found, you most likely want to use -Z option\n"
     "never read\n",
     0, ":-( /dev/dvd: no previous session found, you most likely want to use -Z option"},
    {"UnableToOpen", ":-( unable to open64(\"/dev/dvd\",O_RDONLY): Device or resource busy\n", 0,
     "unable to open DEV"},
};

INSTANTIATE_TEST_SUITE_P(DVDplusRWTest, GrowisofsOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Goes through writeDVD, since that is the call expected to start growisofs again.
TEST_F(DVDplusRWTest, UnableToOpenIsTriedThreeTimes) {
    const char busy[] = ":-( unable to open64(\"/dev/dvd\",O_RDONLY): Device or resource busy\n";
    reserve(0);
    server->job.DVDMode = 0;
    server->job.sourceDrive = 1;
    ToolScript& failing = fake("growisofs");
    // Every run reports a busy device, so the error reaches the caller only after the third
    // attempt.
    failing.prints(0, busy, 1);
    EXPECT_EQ(messageOf([&] { server->writeDVD(); }), "unable to open " + device(0));
    EXPECT_EQ(failing.runs(), 3);

    ToolScript& second = fake("growisofs");
    second.prints(1, busy, 1);
    // Applies to every run but the first, which has its own output above. The second attempt
    // succeeds, and no third may follow.
    second.prints(0, "builtin_dd: 512*2KB out\n", 0);
    EXPECT_EQ(messageOf([&] { server->writeDVD(); }), "");
    EXPECT_EQ(second.runs(), 2);

    // Another failure ends the write at once.
    ToolScript& other = fake("growisofs");
    other.prints(0, ":-( write failed: Input/output error\n", 1);
    EXPECT_EQ(messageOf([&] { server->writeDVD(); }),
              "growisofs [write failed: Input/output error]");
    EXPECT_EQ(other.runs(), 1);
}

// Silence before the lead-out ends the write with the time-out; after it the
// longer wait ends only the reading, and the exit status decides.
TEST_F(DVDplusRWTest, SilenceBeforeAndAfterTheLeadOut) {
    // The last two cases differ in the complaint alone. A run cut off after the lead-out passes
    // without error text and fails with it, although the same text is ignored when growisofs ends
    // by itself with status 0.
    struct {
        const char* output;
        const char* message;
    } cases[] = {
        {" 1048576000/4700372992 (22.3%) @2.4x\n", "growisofs timeout"},
        {"/dev/dvd: writing lead-out\n", ""},
        {":-( write failed\n/dev/dvd: writing lead-out\n", "growisofs [write failed]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // The last argument is printed only after a silence longer than the server's wait, so it
        // must never reach the client.
        fake("growisofs").prints(1, c.output, 0, "never printed\n");
        reserve(0);
        server->job.DVDMode = 0;
        server->job.sourceDrive = 1;
        EXPECT_EQ(messageOf([&] { server->growisofs(); }), c.message);
        EXPECT_FALSE(contains(received(), "never printed"));
    }
}

// ---- formatting --------------------------------------------------------------------------------

TEST_F(DVDplusRWTest, FormattingReportsItsProgress) {
    // The tool redraws its percentage with backspaces instead of newlines, so the server has to
    // pick each value out of one unfinished line. Status 5 is written to the log and does not
    // count as a failure.
    ToolScript& format = fake("dvd+rw-format");
    format.prints(1,
                  "* BD/DVD+-RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n"
                  "* 4.7GB DVD+RW media detected.\n"
                  "* formatting 0.0%\b\b\b\b2.5%\b\b\b\b50.0%\b\b\b\b\b100.0%\n",
                  5);
    WriterStatus& entry = reserve(0);
    // A known starting state, so that the change to kWriting checked below must come from the
    // format run.
    entry.state = WriterStatus::kReserved;
    server->run_DVDplusRW_format(false);
    EXPECT_EQ(format.arguments(1), Words({device(0)}));
    EXPECT_EQ(
        lines(received(), "HINT "),
        Words({"HINT dvd-format started", "HINT percentDone 0.000000", "HINT percentDone 2.500000",
               "HINT percentDone 50.000000", "HINT percentDone 100.000000"}));
    EXPECT_EQ(entry.percentDone.load(), 100);
    EXPECT_EQ(entry.state.load(), WriterStatus::kWriting);
    EXPECT_TRUE(contains(serverLogText(), "result of dvd+rw-format = 5"));

    // The line has no newline and is followed by silence, so the wait must end with the time-out
    // even while a partial line is pending.
    fake("dvd+rw-format").prints(1, "* formatting 0.0%", 0, "never printed\n");
    EXPECT_EQ(messageOf([&] { server->run_DVDplusRW_format(true); }),
              "run_DVDplusRW_format timeout");
}

// ---- the media probe -----------------------------------------------------------------------

TEST_F(DVDplusRWTest, MediaProbeLines) {
    struct Case {
        const char* output;
        const char* type;  // "X" when the type stays as it was
        int blank;
    } cases[] = {
        {" Mounted Media:         1Ah, DVD+RW\n Disc status:           blank\n", "DVD+RW", 1},
        {" Mounted Media:         1Bh, DVD+R\n Disc status:           appendable\n"
         " Track State:           complete\n Track State:           blank\n",
         "DVD+R", 0},
        {" Mounted Media:         2Bh, DVD+R Double Layer\n"
         " Track State:           invisible incremental\n Track State:           blank\n",
         "DVD+R_DL", 0},
        {" Mounted Media:         2Bh, DVD+R Double Layer\n Track State:           blank\n",
         "DVD+R_DL", 1},
        {" Mounted Media:         13h, DVD-RW Restricted Overwrite\n", "DVD-RW", 0},
        {" Mounted Media:         11h, DVD-R Sequential\n", "DVD-R", 0},
        {" Mounted Media:         12h, DVD-RAM\n", "DVD-RAM", 0},
        {" Mounted Media:         41h, BD-R SRM\n", "X", 0},
        {":-( non-DVD media mounted, exiting...\n", "CD-R", 0},
    };
    WriterStatus& entry = reserve(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ToolScript& mediainfo = fake("dvd+rw-mediainfo");
        mediainfo.prints(1, c.output, 0);
        // Impossible values, so that a result left over from the previous case cannot pass. The
        // BD-R case keeps the "X" because its type is not taken over, but its blank value still
        // has to become 0.
        entry.medium.mediumType = "X";
        entry.medium.blank = -1;
        server->run_DVDplusRW_mediainfo();
        EXPECT_EQ(mediainfo.arguments(1), Words({device(0)}));
        EXPECT_STREQ(entry.medium.mediumType.cString(), c.type);
        EXPECT_EQ(entry.medium.blank, c.blank);
    }
    // Nothing of it reaches the client.
    EXPECT_EQ(received(), "");
    // One harmless line and then silence: the probe must give up instead of waiting for the end of
    // the tool.
    fake("dvd+rw-mediainfo").prints(1, "INQUIRY: [ORVSIM]\n", 0, "never printed\n");
    EXPECT_EQ(messageOf([&] { server->run_DVDplusRW_mediainfo(); }),
              "run_DVDplusRW_mediainfo timeout");
}

// In simulation the probe asks the virtual writer, which answers as a real
// drive does.
TEST_F(DVDplusRWTest, VirtualWriterIsProbedInSimulation) {
    WriterStatus& entry = reserve(0);
    server->options.medium = "DVD-RW";  // a request says nothing about the medium
    for (const char* type : {"DVD-R", "DVD+R_DL", "CD-RW"}) {
        SCOPED_TRACE(type);
        insert(1, type);
        server->run_DVDplusRW_mediainfo();
        // Any CD is reported as "CD-R" and not blank, even an empty CD-RW, because the probe
        // learns no more than that the medium is not a DVD.
        EXPECT_STREQ(entry.medium.mediumType.cString(),
                     std::string(type) == "CD-RW" ? "CD-R" : type);
        EXPECT_EQ(entry.medium.blank, std::string(type) == "CD-RW" ? 0 : 1);
    }
}

// ---- writing to the virtual writers --------------------------------------------------------

// A data session on a fresh DVD+RW, a second one appended to it; a DVD-R from
// an image.
TEST_F(DVDplusRWTest, WritesSessionsAndImagesToTheVirtualWriters) {
    WriterStatus& entry = reserve(0);
    server->job.DVDMode = 1;
    server->run_DVDplusRW_mediainfo();
    ASSERT_EQ(entry.medium.blank, 1);
    server->writeDVD();
    // Reading the client's output here also empties it, so the check after the second write sees
    // that write alone.
    EXPECT_TRUE(contains(received(), "HINT dvd-format started"));
    EXPECT_TRUE(contains(isoFiles(disc(1)), "/docs/readme.txt"));

    server->closeSession();
    openSession("more");
    put("more.txt", "more\n");
    server->run_DVDplusRW_mediainfo();
    ASSERT_EQ(entry.medium.blank, 0);
    server->writeDVD();
    std::string sent = received();
    EXPECT_FALSE(contains(sent, "HINT dvd-format started"));
    std::string files = isoFiles(disc(1));
    // The first session's file must still be visible next to the new one, which shows that the
    // second write was appended and did not replace the first.
    EXPECT_TRUE(contains(files, "/docs/readme.txt")) << files;
    EXPECT_TRUE(contains(files, "/more.txt")) << files;
    // The start of the second session has been taken off the space, so less than a whole disc is
    // left.
    EXPECT_LT(entry.medium.blocksCurrent, kDVDBlocks);

    server->closeSession();
    openSession("image");
    std::string image = makeImage("image", sessionDir() + "/track001.iso");
    // A fresh disc of another type replaces the written one, and the probe below has to update the
    // entry before the image is written.
    insert(1, "DVD-R");
    server->job.DVDMode = 2;
    server->run_DVDplusRW_mediainfo();
    server->writeDVD();
    EXPECT_TRUE(discStartsWith(disc(1), image));
    EXPECT_EQ(entry.state.load(), WriterStatus::kFixating);
    EXPECT_FALSE(hintsOf(received(), "percentDone").empty());
}

// ---- blanking ---------------------------------------------------------------------------------

TEST_F(DVDplusRWTest, BlankingWritesZerosOrAnEmptyFileSystem) {
    ToolScript& growisofs = fake("growisofs");
    growisofs.prints(0, " 2350186496/4700372992 (50.0%) @4.0x\n", 0);
    WriterStatus& entry = reserve(0);
    server->options.medium = "DVD-RW";
    server->run_cdrecordBlank("all");
    EXPECT_EQ(growisofs.arguments(1),
              Words({"-Z", device(0) + "=/dev/zero", "-use-the-force-luke"}));
    // Unlike a write, blanking sends no capacity hint at the end. 2350186496 is half of
    // 4700372992, hence the 50.
    EXPECT_EQ(lines(received(), "HINT "),
              Words({"HINT growisofs started", "HINT percentDone 50.000000"}));
    EXPECT_EQ(entry.state.load(), WriterStatus::kBlanking);
    EXPECT_EQ(entry.medium.blocksTotal, kDVDBlocks);

    server->options.medium = "DVD+RW";
    server->options.laserOff = 1;
    server->options.speed = 2;
    server->run_cdrecordBlank("fast");
    Words words = growisofs.arguments(2);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], "-Z");
    EXPECT_EQ(words[1], device(0));
    // The directory in words[2] is left out of this comparison because its name is not fixed; it
    // is checked by its properties below.
    EXPECT_EQ(Words(words.begin() + 3, words.end()),
              Words({"-use-the-force-luke", "-dry-run", "-speed=2"}));
    // The empty directory is the daemon's own, not one in the shared /tmp.
    std::string empty = words[2];
    std::string spool = Config::getActiveValue(keys::spoolDir).cString();
    EXPECT_EQ(empty.rfind(spool + "/", 0), 0u) << empty;
    EXPECT_TRUE(std::filesystem::is_directory(empty));
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    struct stat status;
    ASSERT_EQ(::stat(empty.c_str(), &status), 0);
    // Only the permission bits are compared: the owner has full access and nobody else has any.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(growisofs.mkisofsVariables(2), Words({Config::getToolPath("mkisofs"), ""}));
}

// The complaint does not get into the message here, unlike in a write. Status 3 without text is
// merely logged, and silence ends in the time-out as it does elsewhere.
TEST_F(DVDplusRWTest, BlankingOutcome) {
    reserve(0);
    server->options.medium = "DVD-RW";
    fake("growisofs").prints(1, ":-( some complaint\n", 1);
    EXPECT_EQ(messageOf([&] { server->run_cdrecordBlank("all"); }), "growisofs failed");
    fake("growisofs").prints(1, "", 3);
    EXPECT_EQ(messageOf([&] { server->run_cdrecordBlank("all"); }), "");
    EXPECT_TRUE(contains(serverLogText(), "result of growisofs = 3"));
    fake("growisofs").prints(1, "", 0, "never printed\n");
    EXPECT_EQ(messageOf([&] { server->run_cdrecordBlank("fast"); }), "growisofs timeout");
}

// The virtual DVD-RW: zeros leave it blank; the fast blank leaves an empty
// file system; a CD-RW request blanks with cdrecord.
TEST_F(DVDplusRWTest, BlanksTheVirtualWriters) {
    reserve(0);
    insert(1, "DVD-RW");
    server->job.DVDMode = 1;
    server->run_DVDplusRW_mediainfo();
    server->writeDVD();
    // Without this file on the disc the check after the fast blank would pass for nothing, so the
    // test stops here if the write failed.
    ASSERT_TRUE(contains(isoFiles(disc(1)), "/docs/readme.txt"));
    server->options.medium = "DVD-RW";
    server->run_cdrecordBlank("fast");
    EXPECT_FALSE(contains(isoFiles(disc(1)), "/docs/readme.txt"));
    // The empty file system is itself data, so the disc no longer counts as blank until zeros have
    // been written over it.
    EXPECT_TRUE(contains(show(1), "blank=no"));
    server->run_cdrecordBlank("all");
    EXPECT_TRUE(contains(show(1), "blank=yes"));

    ToolScript& cdrecord = fake("cdrecord");
    // The requested medium alone selects the tool here: the DVD-RW is still in the writer, yet
    // cdrecord is run.
    server->options.medium = "CD-RW";
    server->run_cdrecordBlank("all");
    EXPECT_EQ(cdrecord.runsWith("blank=all").size(), 1u);
}

}  // namespace
