/*
 * Checks how Cdrecord derives medium, tray, error and progress state from the text that cdrecord
 * prints. Most of the checks are rows of a table: a parameterized test feeds a row's lines to
 * interpretLine without starting a child, then looks at the parser and at the MediumInfo it fills
 * in. The remaining tests cover the constructor that takes a writer number, and runs of small
 * scripts whose output passes through the process reading code before it reaches the same parser.
 */
#include "process/Cdrecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "base/Exception.h"
#include "config/Config.h"

namespace {

std::string fixture(const char* name) {
    return std::string(ORV_SOURCE_DIR) + "/tests/fixtures/process/" + name;
}

// Its 50 characters exceed the 44 that firstErrorText keeps, and the cut falls after "tray open",
// inside "released". Keep it longer than 44 when changing it, or the row that uses it no longer
// tests the cut.
const std::string kFiftyCharacters = "medium not present - tray open, door lock released";

// One row of the table: a fresh parser gets all the lines in order, so later lines build on the
// state left by earlier ones, and the check sees only the final state.
struct ParserCase {
    // Becomes part of the generated test name, so it has to be unique and may hold only letters
    // and digits.
    const char* name;
    std::vector<std::string> lines;
    // When false, the parser is built with a null medium, and a line that reports medium facts
    // must pass without a place to store them.
    bool withMedium;
    std::function<void(Cdrecord&, MediumInfo&)> before;  // may be empty
    // Null means that no line may throw. Otherwise the text has to match exactly, and the throwing
    // line must be the last one, since nothing after it is fed.
    const char* thrown;                                  // message thrown by the last line, or null
    // Left empty in rows where the exception is all there is to verify.
    std::function<void(const Cdrecord&, const MediumInfo&)> check;
};

// Current equals total and remaining, so nothing is used yet. Rows for the fixation time start
// from this and expect the 11250 block figure; the row that lowers blocksCurrent and appends a
// session expects 6750.
MediumInfo blankMedium() {
    MediumInfo medium;
    medium.blocksTotal = medium.blocksCurrent = 359847;
    medium.blocksRemaining = 359847;
    return medium;
}

// Several rows come in pairs that pin a limit or an order. With 11249 blocks remaining the
// last-chance line throws restartWithoutMulti, with 11250 it does not, and in single session mode
// even 100 remaining blocks are accepted. The row earlierRowWins has a line with two known phrases
// and only 10 blocks remaining: the erasable phrase is taken and the last-chance phrase, which
// would throw, is not acted on.
const ParserCase kCases[] = {
    {"blockCounts",
     {"Blocks total: 359847 Blocks current: 300000 Blocks remaining: 206232"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo& m) {
         EXPECT_EQ(c.lineKind, Cdrecord::blockCountLine);
         EXPECT_EQ(m.blocksTotal, 359847);
         EXPECT_EQ(m.blocksCurrent, 300000);
         EXPECT_EQ(m.blocksRemaining, 206232);
     }},
    {"withoutMediumOnlyTheLineKind",
     {"Current Secsize: 2352", "Is erasable", "Manuf. index: 7",
      "Starting to write CD/DVD at speed 16.0 in real TAO mode for multi session.",
      "Blocks total: 100 Blocks current: 50 Blocks remaining: 50"},
     false,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_EQ(c.lineKind, Cdrecord::blockCountLine);
         // The line with speed 16.0 went by, but without a medium the estimate is not scaled by it
         // and reads 150.
         EXPECT_EQ(c.fixationSeconds, 150);
     }},
    {"mediumFacts",
     {"Current Secsize: 2352", "  Is erasable", "Manuf. index: 7"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo& m) {
         EXPECT_EQ(c.lineKind, Cdrecord::otherLine);
         EXPECT_EQ(m.sectorSize, 2352);
         EXPECT_EQ(m.erasable, 1);
         EXPECT_EQ(m.manufacturerIndex, 7);
     }},
    {"notErasable",
     {"Is erasable", "  Is not erasable"},
     true,
     {},
     nullptr,
     [](const Cdrecord&, const MediumInfo& m) { EXPECT_EQ(m.erasable, 0); }},
    {"noMediumTrayOpen",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
      "cmd finished after 0.000s timeout 40s"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.noMedium());
         // The qualifier tells the tray positions apart: 0x02 means open here, and 0x01 in the
         // next row means closed, both under sense code 0x3A.
         EXPECT_TRUE(c.trayOpen());
         EXPECT_FALSE(c.trayClosed());
         EXPECT_FALSE(c.unitReady());
         EXPECT_STREQ(c.firstErrorText(), "medium not present - tray open");
         EXPECT_EQ(c.commandStatus(0).senseKey, 2);
         // The "cmd finished" line also follows a failed command, so it counts as a success only
         // if no sense data came since the CDB line. That is why unitReady stays false.
         EXPECT_EQ(c.commandStatus(0).successCount, 0);
         // Opcode 0 is a real command, so "no error yet" has to be a different value, -1.
         EXPECT_EQ(c.firstErrorOpcode(), 0);
     }},
    {"noMediumTrayClosed",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.noMedium());
         EXPECT_TRUE(c.trayClosed());
         EXPECT_FALSE(c.trayOpen());
     }},
    {"longErrorTextIsCut",
     {"CDB:  00 00 00 00 00 00", "Sense Code: 0x3A Qual 0x02 (" + kFiftyCharacters + ") Fru 0x0"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_EQ(kFiftyCharacters.size(), 50u);
         // The text is cut but the tray state is still found, so it does not depend on the
         // complete message.
         EXPECT_EQ(std::string(c.firstErrorText()), kFiftyCharacters.substr(0, 44));
         EXPECT_TRUE(c.trayOpen());
     }},
    {"unitReadyAfterCleanCommand",
     {"CDB:  00 00 00 00 00 00", "cmd finished after 0.000s timeout 40s"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.unitReady());
         EXPECT_EQ(c.firstErrorText(), nullptr);
     }},
    {"becomingReady",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
      "cmd finished after 0.000s timeout 40s"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.becomingReady());
         EXPECT_FALSE(c.noMedium());
         EXPECT_FALSE(c.mediumAbsent());
         // -1 stands for an unknown tray; this sense code says nothing about it. Mode Sense data
         // can fill it in, as rows below show: a byte of 03 turns -1 into 1, a later 02 does not
         // overwrite that 1, and 00 leaves -1.
         EXPECT_EQ(c.trayState(), -1);
     }},
    {"cdbResetsTheEntry",
     {"CDB:  00 00 00 00 00 00", "Sense Code: 0x04 Qual 0x01", "CDB:  00 00 00 00 00 00",
      "cmd finished"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_FALSE(c.becomingReady());
         // The second CDB line has the same opcode and clears its entry, so the finish line after
         // it counts as a success. The record of the first error is separate and survives: its
         // text is empty rather than null.
         EXPECT_TRUE(c.unitReady());
         EXPECT_STREQ(c.firstErrorText(), "");  // that line had no text in parentheses
     }},
    {"firstAndLastErrorOpcodes",
     {"CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x3 Medium Error",
      "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", "CDB:  35 00 00 00 00 00 00 00 00 00",
      "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         // The opcode is the first CDB byte, read as hexadecimal. First and last error are kept
         // apart, so the later failure of 0x35 does not replace the text "write error".
         EXPECT_EQ(c.firstErrorOpcode(), 0x2A);
         EXPECT_EQ(c.lastErrorOpcode(), 0x35);
         EXPECT_STREQ(c.firstErrorText(), "write error");
         // No Sense Key line follows the second CDB, so the 3 was read while 0x2A was the current
         // command.
         EXPECT_EQ(c.commandStatus(0x35).senseKey, 3);  // the pending key stays
         EXPECT_EQ(c.commandStatus(0x35).qualifier, 3);
     }},
    {"cdbAboveFFHasNoEntry",
     {"CDB:  00 00 00 00 00 00", "CDB: 1BE 00", "cmd finished after 0.000s",
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open)"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         // 0x1BE is beyond one byte, so no command is current afterwards and the lines that follow
         // are dropped. If opcode 00 stayed current, the finish line would make the unit ready and
         // the 0x3A line would report a missing medium.
         EXPECT_EQ(c.currentOpcode(), -1);
         EXPECT_FALSE(c.unitReady());
         EXPECT_FALSE(c.noMedium());
         EXPECT_EQ(c.firstErrorOpcode(), -1);
         EXPECT_EQ(c.firstErrorText(), nullptr);
     }},
    {"modeSenseSetsAnUnknownTray",
     {"Mode Sense Data 00 1C 03 00", "Mode Sense Data 00 1C 02 00"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_EQ(c.trayState(), 1); }},
    {"modeSenseZeroChangesNothing",
     {"Mode Sense Data 00 1C 00 00"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_EQ(c.trayState(), -1); }},
    {"noSuchDevice",
     {"cdrecord: No such device. Cannot open SCSI driver."},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_TRUE(c.noSuchDevice()); }},
    {"unreadableTOCAndSessionOffset",
     {"Cannot read TOC header", "Cannot read session offset"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.tocUnreadable);
         EXPECT_TRUE(c.sessionOffsetUnreadable);
     }},
    {"unreadablePMA",
     {"x: Cannot read TOC/PMA"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_TRUE(c.tocUnreadable); }},
    {"fixating",
     {"Fixating...", "Fixating time:   12.117s"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_TRUE(c.fixating); }},
    {"fixatingOnlyAtTheStart",
     {" Fixating..."},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_FALSE(c.fixating); }},
    {"progressAcrossTwoTracks",
     {"Track 01: audio  300 MB (29:43.00) no preemp", "Track 02: data   200 MB",
      "Track 01:  300 of  300 MB written (fifo  98%) [buf  99%]  16.1x.",
      "Track 02:   10 of  200 MB written."},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         int written = 0, total = 0;
         c.getProgress(written, total);
         // The totals come from the two track headers, 300 + 200. The written figure adds the
         // finished track to the running one, 300 + 10.
         EXPECT_EQ(written, 310);
         EXPECT_EQ(total, 500);
         // The latest progress line has no fifo part, which counts as 100; the 98 of the line
         // before it must not linger.
         EXPECT_EQ(c.fifoPercent, 100);
         EXPECT_EQ(c.lineKind, Cdrecord::trackProgressLine);
     }},
    {"fifoOfTheLatestLine",
     {"Track 01:   20 of  300 MB written (fifo  98%) [buf  99%]"},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         int written = 0, total = 0;
         c.getProgress(written, total);
         EXPECT_EQ(written, 20);
         EXPECT_EQ(c.fifoPercent, 98);
     }},
    {"fixationOfABlankMedium",
     {"Starting to write CD/DVD at speed  16.0 in real TAO mode for single session."},
     true,
     [](Cdrecord&, MediumInfo& m) { m = blankMedium(); },
     nullptr,
     [](const Cdrecord& c, const MediumInfo& m) {
         EXPECT_EQ(m.speed, 16);
         EXPECT_EQ(m.singleSession, 1);
         // Each division drops its fraction before the next step: 150 / 16 gives 9 and 12.6
         // becomes 12. Computed in one go with fractions, the result would be 13.
         EXPECT_EQ(c.fixationSeconds, 12);  // 11250 / 75 / 16 = 9, * 140 / 100
     }},
    {"fixationOfAnErasableAppendedMedium",
     {"Starting to write CD/DVD at speed 16 in real TAO mode for multi session."},
     true,
     [](Cdrecord&, MediumInfo& m) {
         m = blankMedium();
         m.blocksCurrent = 100000;
         m.erasable = 1;
         // Set to the opposite of what the line says, so the 0 expected below can only come from
         // "multi session".
         m.singleSession = 1;
     },
     nullptr,
     [](const Cdrecord& c, const MediumInfo& m) {
         EXPECT_EQ(m.singleSession, 0);
         EXPECT_EQ(c.fixationSeconds, 11);  // 6750 / 75 / 16 = 5, * 220 / 100
     }},
    {"speedZeroCountsAsOne",
     {"Starting to write CD/DVD at speed 0"},
     true,
     [](Cdrecord&, MediumInfo& m) { m = blankMedium(); },
     nullptr,
     [](const Cdrecord& c, const MediumInfo& m) {
         // The speed is a divisor in the estimate, so 0 has to be replaced before it is used: 150
         // / 1 * 140 / 100 = 210.
         EXPECT_EQ(m.speed, 1);
         EXPECT_EQ(c.fixationSeconds, 210);
     }},
    {"restartWithoutMultiAt11249",
     {"Blocks total: 359847 Blocks current: 348598 Blocks remaining: 11249",
      "Last chance to quit, starting real write in    9 seconds."},
     true,
     {},
     "restartWithoutMulti",
     {}},
    {"noRestartAt11250",
     {"Blocks total: 359847 Blocks current: 348597 Blocks remaining: 11250",
      "Last chance to quit, starting real write in    9 seconds."},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_EQ(c.firstErrorText(), nullptr); }},
    {"noRestartForSingleSession",
     {"Blocks total: 359847 Blocks current: 359847 Blocks remaining: 100",
      "Starting to write CD/DVD at speed 16 in real TAO mode for single session.",
      "Last chance to quit, starting real write in    9 seconds."},
     true,
     {},
     nullptr,
     [](const Cdrecord&, const MediumInfo&) {}},
    {"mayNotFit",
     {"cdrecord: WARNING: Data may not fit on current disk.",
      "Last chance to quit, starting real write in    9 seconds."},
     true,
     [](Cdrecord&, MediumInfo& m) { m = blankMedium(); },
     "may not fit",
     {}},
    {"mayNotFitIgnoredWhenOverburning",
     {"cdrecord: WARNING: Data may not fit on current disk.",
      "Last chance to quit, starting real write in    9 seconds."},
     true,
     [](Cdrecord& c, MediumInfo& m) {
         m = blankMedium();
         // Has to be set before the first line is fed, because the warning is then not recorded at
         // all, neither as mayNotFit nor as an error text.
         c.ignoreSizeWarning = true;
     },
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_FALSE(c.mayNotFit());
         EXPECT_EQ(c.firstErrorText(), nullptr);
     }},
    {"mayNotFitIsAnError",
     {"Data may not fit on current disk."},
     true,
     {},
     nullptr,
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_STREQ(c.firstErrorText(), "may not fit"); }},
    {"earlierRowWins",
     {"Is erasable. Last chance to quit"},
     true,
     [](Cdrecord&, MediumInfo& m) { m.blocksRemaining = 10; },
     nullptr,
     [](const Cdrecord&, const MediumInfo& m) { EXPECT_EQ(m.erasable, 1); }},
    {"firstWritableAddress",
     {"cdrecord: Cannot read first writable address"},
     true,
     {},
     "can't read first writable address",
     {}},
    {"reloadDisk", {"Re-load disk and hit <CR>"}, true, {}, "Hardware error. Try again!", {}},
    {"highSpeedMedium",
     {"cdrecord: Trying to use high speed medium on low speed writer."},
     true,
     {},
     "Trying to use high speed medium on low speed writer.",
     {}},
};

// GoogleTest finds this through the namespace of ParserCase, so it must stay in the same one.
// Without it, a failing row would be shown as raw bytes.
void PrintTo(const ParserCase& c, std::ostream* out) {
    *out << c.name;
}

class CdrecordLineTest : public testing::TestWithParam<ParserCase> {};

}  // namespace

TEST_P(CdrecordLineTest, DerivesStateFromTheLines) {
    const ParserCase& c = GetParam();
    MediumInfo medium;
    // The program is only a placeholder here: start is not called, and the lines come from the
    // row.
    Cdrecord parser("/bin/true", String("1,0,0"), c.withMedium ? &medium : nullptr);
    // Runs before the copy below is taken, so changes made by the row itself belong to the
    // baseline.
    if (c.before) c.before(parser, medium);
    MediumInfo untouched = medium;
    std::string thrown;
    for (size_t i = 0; i < c.lines.size(); i++) {
        try {
            parser.interpretLine(c.lines[i].c_str());
        } catch (const Exception& e) {
            thrown = e.message.cString();
            // An exception before the last line would leave the rest of the row unread, so it is
            // reported even if its text is the expected one.
            EXPECT_EQ(i + 1, c.lines.size()) << "thrown early: " << thrown;
            // The caller retries on the type, never on the text.
            EXPECT_EQ(dynamic_cast<const RestartWithoutMulti*>(&e) != nullptr,
                      thrown == "restartWithoutMulti");
            break;
        }
    }
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
    // Calling an empty std::function throws std::bad_function_call, hence the test here and the
    // one for before.
    if (c.check) c.check(parser, medium);
    if (!c.withMedium) {
        EXPECT_EQ(medium.blocksTotal, untouched.blocksTotal);
        EXPECT_EQ(medium.erasable, untouched.erasable);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CdrecordLineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParserCase>& info) {
                             // Names the tests after their rows instead of by index, so a row can
                             // be picked with a filter and keeps its name when others are
                             // inserted.
                             return info.param.name;
                         });

TEST(CdrecordTest, RunsTheConfiguredCdrecordOnTheWritersAddress) {
    Config& config = Config::instance();
    String saved = config.drives[3].deviceAddress;
    config.drives[3].deviceAddress = "1,3,0";
    Cdrecord cdrecord(3, nullptr);
    // The address is put back before any check, because a failing ASSERT leaves the function at
    // once and other tests share this Config. It also shows that the constructor has already built
    // its dev= argument: the check below still finds 1,3,0.
    config.drives[3].deviceAddress = saved;
    EXPECT_STREQ(cdrecord.program(), Config::getToolPath("cdrecord"));
    ASSERT_EQ(cdrecord.argumentCount(), 2);
    EXPECT_STREQ(cdrecord.argument(1), "dev=1,3,0");
    try {
        // Writer numbers start at 0, so kMaxDrives is the first one outside the table. The
        // constructor has to throw; getting past it is the failure.
        Cdrecord none(Config::kMaxDrives, nullptr);
        ADD_FAILURE() << "a writer number beyond the table was accepted";
    } catch (const Exception&) {
    }
}

// Captured output of whole runs, read from a child through nextLine.
TEST(CdrecordTest, DataCDWriteThroughAChild) {
    TempDir dir;
    std::string program = writeScript(
        dir, "cdrecord", "echo \"args: $*\"; exec cat " + fixture("cdrecord-data-cd.txt"));
    MediumInfo medium;
    Cdrecord cdrecord(program.c_str(), String("1,0,0"), &medium);
    // Arguments have to be added before start. The constructor has put dev= in place already, so
    // -v comes second.
    cdrecord.addArg(String("-v"));
    cdrecord.start(nullptr, false);
    std::vector<std::string> lines = allLines(cdrecord, 5);
    // An ASSERT, since lines[0] on an empty vector would be undefined behaviour.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "args: dev=1,0,0 -v");
    EXPECT_EQ(cdrecord.getResult().code(), 0);

    EXPECT_EQ(medium.blocksTotal, 359847);
    EXPECT_EQ(medium.blocksRemaining, 359847);
    EXPECT_EQ(medium.sectorSize, 2048);
    EXPECT_EQ(medium.erasable, 0);
    EXPECT_EQ(medium.manufacturerIndex, 3);
    EXPECT_EQ(medium.speed, 40);
    EXPECT_EQ(medium.singleSession, 1);
    EXPECT_EQ(cdrecord.fixationSeconds, 4);  // 11250 / 75 / 40 = 3, * 140 / 100
    EXPECT_TRUE(cdrecord.fixating);
    int written = 0, total = 0;
    cdrecord.getProgress(written, total);
    EXPECT_EQ(written, 300);
    EXPECT_EQ(total, 300);
    EXPECT_EQ(cdrecord.fifoPercent, 100);
    EXPECT_EQ(cdrecord.firstErrorText(), nullptr);
    // Each redraw of the count-down and of the progress is a line of its own.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Last chance to quit") == 0; }),
        10);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "Last chance to quit, starting real write in    0 seconds. Operation starts."),
        lines.end());
    // The prefix fits a track header as well as a progress line, so this counts both kinds.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Track 01: ") == 0; }),
              9);
}

TEST(CdrecordTest, AudioCDOnAnAppendedCDRW) {
    TempDir dir;
    std::string program =
        writeScript(dir, "cdrecord", "exec cat " + fixture("cdrecord-audio-cd.txt"));
    MediumInfo medium;
    Cdrecord cdrecord(program.c_str(), String("1,0,0"), &medium);
    cdrecord.start(nullptr, false);
    allLines(cdrecord, 5);
    int written = 0, total = 0;
    cdrecord.getProgress(written, total);
    // A sum over the tracks, not the figure of the last one.
    EXPECT_EQ(written, 500);
    EXPECT_EQ(total, 500);
    EXPECT_EQ(cdrecord.fifoPercent, 100);  // the last track's lines carry no fifo
    EXPECT_EQ(medium.erasable, 1);
    EXPECT_EQ(medium.singleSession, 0);
    EXPECT_EQ(medium.manufacturerIndex, 11);
    // As in the table, fractions are dropped at each step: 90 / 8 gives 11, and 24.2 becomes 24.
    EXPECT_EQ(cdrecord.fixationSeconds, 24);  // 6750 / 75 / 8 = 11, * 220 / 100
}

TEST(CdrecordTest, InquiryOfAnOpenEmptyTray) {
    TempDir dir;
    std::string program =
        writeScript(dir, "cdrecord", "exec cat " + fixture("cdrecord-inq-tray-open.txt"));
    MediumInfo medium;
    Cdrecord cdrecord(program.c_str(), String("1,0,0"), &medium);
    cdrecord.addArg(String("-inq"));
    cdrecord.addArg(String("-V"));
    // run starts the child and reads it to the end by itself, so there is no start or nextLine
    // here. The exit code is 0 although the tray is empty, so the missing medium shows only in the
    // parsed lines.
    EXPECT_EQ(cdrecord.run().code(), 0);
    EXPECT_TRUE(cdrecord.noMedium());
    EXPECT_TRUE(cdrecord.trayOpen());
    EXPECT_FALSE(cdrecord.unitReady());
    // Each opcode has its own entry, so the successes of INQUIRY (0x12) and MODE SENSE (0x5A)
    // stand beside the error that another command reported.
    EXPECT_EQ(cdrecord.commandStatus(0x12).successCount, 1);
    EXPECT_EQ(cdrecord.commandStatus(0x5A).successCount, 1);
    EXPECT_STREQ(cdrecord.firstErrorText(), "medium not present - tray open");
}

// "may not fit" and "restartWithoutMulti" stop the child before they are thrown.
TEST(CdrecordTest, LastChanceStopsTheChild) {
    TempDir dir;
    // The last-chance text ends in backspaces without a newline, so it reaches the parser only if
    // a backspace ends a line too. The exec makes sleep the child itself, with no shell left
    // between it and the parser that stops it.
    std::string program = writeScript(
        dir, "cdrecord",
        "echo 'Data may not fit on current disk.'; "
        "printf 'Last chance to quit, starting real write in    9 seconds.\\b\\b'; exec sleep 60");
    // No medium is passed: the size warning is remembered in the parser, so this exception does
    // not need one.
    Cdrecord cdrecord(program.c_str(), String("1,0,0"), nullptr);
    cdrecord.start(nullptr, false);
    std::string thrown;
    try {
        allLines(cdrecord, 30);
    } catch (const Exception& e) {
        thrown = e.message.cString();
    }
    // The warning alone only records the error; the throw waits for the last-chance line, the
    // second one printed.
    EXPECT_EQ(thrown, "may not fit");
    // An exit status is at most 255, so this value cannot come from the script; it is what
    // getResult reports for the stopped child.
    EXPECT_EQ(cdrecord.getResult().code(), 1015);
}
