/*
 * Exercises writing, fixating, copying and blanking of CDs through the server object. A test
 * either puts a recording script in cdrecord's place, which prints prepared output and keeps its
 * arguments, or lets the virtual writers do the work and inspects the resulting disc. The usual
 * order is script or medium first, then reserve(), then the session's tracks, then the server
 * call. Results are read from the hints sent to the client, the writer entry, the server log and
 * the exception message. Where the server call blocks on a silent tool, a ClientWatch follows the
 * hints and lets the tool go on.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WritingFixture.h"
#include "burn/ToolArguments.h"

namespace {

using Words = std::vector<std::string>;
using Settings = std::vector<std::pair<const char*, const char*>>;

class CdWritingTest : public WritingTest {
  protected:
    // The base part comes first because addWriters() needs its directories, environment and
    // configuration. Two writers allow copying from one to the other. With imageOnTheFly off, a
    // data session is written from the image file unless a test turns it on again.
    void SetUp() override {
        WritingTest::SetUp();
        addWriters(2);
        set("imageOnTheFly", "off");
        openSession();
    }

    // A recording script in cdrecord's place.
    ToolScript& fakeCdrecord() {
        // The running number gives each script a path of its own. Assigning destroys the previous
        // script object, so a reference from an earlier call must not be used after this.
        cdrecord = std::make_unique<ToolScript>(dir / ("cdrecord" + std::to_string(++scripts)));
        set("cdrecordSimulationPath", cdrecord->path().c_str());
        return *cdrecord;
    }
    std::string device(int index) const {
        return "dev=" + std::string(drive(index).deviceAddress.cString());
    }
    // Session content: "data" a data track, "audio" two WAV tracks (and an
    // information file), "image" two image tracks. Returns the track paths.
    Words makeTracks(const std::string& kind) {
        // The list stays empty for a data session, since it is written from the drive's image and
        // not from track files. Patterns for it must therefore not contain T1 or T2.
        if (kind == "data") {
            put("docs/readme.txt", "hello");
            return {};
        }
        // Any kind other than "data" and "audio" gets image tracks.
        std::string suffix = kind == "audio" ? ".wav" : ".iso";
        Words tracks;
        for (int n = 1; n <= 2; n++) {
            tracks.push_back(sessionDir() + "/track00" + std::to_string(n) + suffix);
            simtest::writeFile(tracks.back(), "track " + std::to_string(n));
        }
        // The information file lies beside the first track but is left out of the returned paths,
        // as it is not a track to be written.
        if (kind == "audio") simtest::writeFile(sessionDir() + "/track001.inf", "Tracknumber=1\n");
        return tracks;
    }
    // The words with DEV, IMAGE, T1 and T2 put in.
    Words expand(const Words& pattern, const Words& tracks, int index = 0) const {
        // T1 and T2 pick from the track list by their digit: '1' - '1' is 0, the first path. DEV
        // and IMAGE follow the index, whereas SOURCE is the raw device of drive 0 whatever the
        // index.
        Words out;
        for (const std::string& word : pattern) {
            if (word == "DEV")
                out.push_back(device(index));
            else if (word == "IMAGE")
                out.push_back(drive(index).image.cString());
            else if (word == "SOURCE")
                out.push_back(drive(0).rawDevice.cString());
            else if (word == "T1" || word == "T2")
                out.push_back(tracks[word[1] - '1']);
            else
                out.push_back(word);
        }
        return out;
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        // The search goes on one character after the last match, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }

    // Null until fakeCdrecord() is called; tests on the virtual writers leave it so.
    std::unique_ptr<ToolScript> cdrecord;
    // Counts the scripts made in a test; the scheduling test also names its gate scripts by it.
    int scripts = 0;
};

// The words "single session" are what brings the hint that the CD was closed; the same line with
// "multi session" does not, as the outcome table shows.
const char kSingleSession[] =
    "Starting to write CD/DVD at speed  8.0 in real TAO mode for single session.\n";

// ---- the argument list of a write ------------------------------------------------------

struct WriteCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // Configuration values, set before the writer is reserved.
    Settings settings;
    // Changes the client's options or the writer entry before the arguments are built; may be
    // null.
    std::function<void(Options&, WriterStatus&)> adjust;
    const char* tracks;
    // The whole argument list in order, with the placeholders that expand() replaces.
    Words expected;
};

class WriteArguments : public CdWritingTest, public ::testing::WithParamInterface<WriteCase> {};

// Builds the argument list without starting a tool. The tracks have to exist before
// cdrecordJobOf() is called, because the kind of session decides the last words of the list.
TEST_P(WriteArguments, FollowOptionsAndConfiguration) {
    const WriteCase& c = GetParam();
    for (const auto& [key, value] : c.settings) set(key, value);
    WriterStatus& entry = reserve(0);
    if (c.adjust) c.adjust(server->options, entry);
    Words tracks = makeTracks(c.tracks);
    Words words{device(0)};  // the Cdrecord puts it first
    for (const String& word : cdrecordWriteArguments(cdrecordJobOf(*server, entry)))
        words.emplace_back(word.cString());
    // Compares the complete lists, so a word too many or in another place fails as well as a
    // missing one.
    EXPECT_EQ(words, expand(c.expected, tracks));
}

// The expected order is device, configured words, -tao or the overburn words, driveropts, -dummy,
// gracetime, -multi, speed, -v, then what depends on the tracks. For the speed, the client's
// choice goes before defaultSpeed, and 8 is used when neither is given.
const WriteCase kWriteCases[] = {
    {"DataSessionByDefault",
     {},
     nullptr,
     "data",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "-data", "IMAGE"}},
    {"ConfiguredWordsTAOGracetimeMultiAndClientSpeed",
     {{"cdrecordArgs", " -eject \t fs=8m "},
      {"cdrecordWantsTAO", "on"},
      {"gracetime", "2"},
      {"defaultSpeed", "12"}},
     [](Options& o, WriterStatus&) {
         // A disc left open is what adds -multi. The client's speed 4 below wins over the
         // configured 12. The configured words, with blanks and a tab around them, must be split
         // without leaving empty words.
         o.closeCD = 0;
         o.speed = 4;
     },
     "data",
     {"DEV", "-eject", "fs=8m", "-tao", "driveropts=burnfree", "gracetime=2", "-multi", "speed=4",
      "-v", "-data", "IMAGE"}},
    {"OverburnInsteadOfTAO",
     {{"cdrecordWantsTAO", "on"}, {"overburnSupportArgs", "-overburn  -dao"}},
     [](Options& o, WriterStatus&) { o.overburn = 1; },
     "data",
     {"DEV", "-overburn", "-dao", "driveropts=burnfree", "speed=8", "-v", "-data", "IMAGE"}},
    {"DAOWithoutTAO",
     {{"cdrecordWantsTAO", "on"}},
     [](Options& o, WriterStatus&) { o.DAO = 1; },
     "data",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "-data", "IMAGE"}},
    {"NoBurnfreeWhenOffAndDefaultSpeed",
     {{"useBurnFree", "off"}, {"defaultSpeed", "12"}},
     nullptr,
     "data",
     {"DEV", "speed=12", "-v", "-data", "IMAGE"}},
    {"NoBurnfreeOnAWriterWithout",
     {},
     [](Options&, WriterStatus& e) { e.burnfreeCapable = 0; },
     "data",
     {"DEV", "speed=8", "-v", "-data", "IMAGE"}},
    {"LaserOffFlagSimulates",
     {},
     [](Options& o, WriterStatus&) { o.laserOff = 1; },
     "data",
     {"DEV", "driveropts=burnfree", "-dummy", "speed=8", "-v", "-data", "IMAGE"}},
    {"LaserOffSimulates",
     {{"laser", "off"}},
     nullptr,
     "data",
     {"DEV", "driveropts=burnfree", "-dummy", "speed=8", "-v", "-data", "IMAGE"}},
    {"GracetimeAtItsDefaultIsLeftOut",
     {{"gracetime", "9"}},
     nullptr,
     "data",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "-data", "IMAGE"}},
    {"AudioWithDAOAndTrackInformation",
     {{"cdrecordWantsTAO", "on"}},
     [](Options& o, WriterStatus&) {
         // With audio, DAO replaces -tao by a -dao of its own after -pad; the data case above has
         // neither word.
         o.DAO = 1;
         // Adds -text and -useinfo for audio. The image track case at the end sets the same option
         // and expects neither.
         o.trackInformation = 1;
     },
     "audio",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "-pad", "-dao", "-text", "-useinfo", "T1",
      "T2"}},
    {"AudioInTAO",
     {{"cdrecordWantsTAO", "on"}},
     nullptr,
     "audio",
     {"DEV", "-tao", "driveropts=burnfree", "speed=8", "-v", "-pad", "T1", "T2"}},
    // The image comes from mkisofs through standard input, padded to 512 sectors.
    {"OnTheFlySmallImage",
     {{"imageOnTheFly", "on"}},
     [](Options&, WriterStatus& e) {
         // The size pass would normally fill in the extents; here they are set by hand. 300
         // sectors are fewer than 512, so the padding is 512 - 300 = 212 sectors, while tsize
         // stays at the 300 of the image.
         e.medium.blank = 1;
         e.medium.totalExtents = 300;
     },
     "data",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s",
      "-data", "-"}},
    {"OnTheFlyLargeImage",
     {{"imageOnTheFly", "on"}},
     [](Options&, WriterStatus& e) {
         // 600 sectors are already more than 512, so no padsize is expected.
         e.medium.blank = 1;
         e.medium.totalExtents = 600;
     },
     "data",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "tsize=600s", "-waiti", "-data", "-"}},
    {"ImageTracksPadded",
     {},
     [](Options& o, WriterStatus&) { o.trackInformation = 1; },
     "image",
     {"DEV", "driveropts=burnfree", "speed=8", "-v", "-data", "padsize=64s", "T1", "T2"}},
};

INSTANTIATE_TEST_SUITE_P(CdWritingTest, WriteArguments, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- outcomes of a write -------------------------------------------------------------------

struct OutcomeCase {
    const char* name;
    const char* output;
    // Exit status of the script. Success needs more than a 0 here, as some of the printed lines
    // fail the write by themselves.
    int status;
    bool overburn;
    // Text of the exception that the write ends with.
    const char* message;  // "" for success
    bool closed;          // HINT "CD was closed"
};

class WriteOutcome : public CdWritingTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Calls run_cdrecord2(), which makes a single attempt, so that each output leads straight to its
// message. The retries are in run_cdrecord() and are tested further down.
TEST_P(WriteOutcome, FromOutputAndResult) {
    const OutcomeCase& c = GetParam();
    fakeCdrecord().prints(1, c.output, c.status);
    reserve(0);
    makeTracks("data");
    server->options.overburn = c.overburn;
    EXPECT_EQ(messageOf([&] { server->run_cdrecord2(); }), c.message);
    EXPECT_EQ(contains(received(), "HINT CD was closed\n"), c.closed);
}

// Printed just before the real write starts. A write that must not go ahead is stopped at this
// line, whether for a size warning or for too little room for another session.
const char kLastChance[] = "Last chance to quit, starting real write in    0 seconds.\n";
const char kMayNotFit[] = "cdrecord: WARNING: Data may not fit on current disk.\n";

// When there are several sense texts the first counts: "write error", not the later "invalid field
// in cdb". Sense data without a text in parentheses gives the general message. The size warning
// does not fail the write on the spot: it takes effect at the last chance line or at the end of
// the output, and has no effect with overburn.
const OutcomeCase kOutcomeCases[] = {
    {"ClosedSession", kSingleSession, 0, false, "", true},
    {"OpenSession", "Starting to write CD/DVD at speed  8.0 in real TAO mode for multi session.\n",
     0, false, "", false},
    {"FailureWithoutText", "cdrecord: Input/output error.\n", 1, false, "unknown cdrecord error",
     false},
    {"FirstSenseText",
     "CDB:  2A 00 00 00 00 00 00 00 1F 00\nSense Key: 0x3 Medium Error, Segment 0\n"
     "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n"
     "CDB:  5B 00 00 00 00 00 00 00 00 00\nSense Key: 0x5 Illegal Request, Segment 0\n"
     "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0\n",
     255, false, "write error", false},
    {"SenseWithoutText",
     "CDB:  2A 00 00 00 00 00 00 00 1F 00\nSense Key: 0x3\nSense Code: 0x0C Qual 0x00\n", 255,
     false, "unknown cdrecord error", false},
    {"HighSpeedMedium", "Trying to use high speed medium on low speed writer.\n", 0, false,
     "Trying to use high speed medium on low speed writer.", false},
    {"MayNotFitStopsAtLastChance",
     "cdrecord: WARNING: Data may not fit on current disk.\n"
     "Last chance to quit, starting real write in    0 seconds.\n",
     0, false, "may not fit", false},
    {"MayNotFitReportedAtTheEnd", kMayNotFit, 255, false, "may not fit", false},
    {"OverburnIgnoresTheSizeWarning",
     "cdrecord: WARNING: Data may not fit on current disk.\n"
     "Starting to write CD/DVD at speed  8.0 in real SAO mode for single session.\n"
     "Last chance to quit, starting real write in    0 seconds.\n",
     0, true, "", true},
};

INSTANTIATE_TEST_SUITE_P(CdWritingTest, WriteOutcome, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CdWritingTest, CapacityAndTrackProgressHints) {
    // The four block lines go through the size calculation at 2048 and then 512 bytes per block.
    // The progress lines end in a carriage return as well as in a newline, and both must count as
    // line ends.
    fakeCdrecord().prints(1,
                          "Current Secsize: 2048\n"
                          "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359849\n"
                          "Blocks total: 359849 Blocks current: 200000 Blocks remaining: 100001\n"
                          "Blocks total: 359849 Blocks current: 200000 Blocks remaining: 5000\n"
                          "Current Secsize: 512\n"
                          "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359849\n"
                          "Track 01: data   700 MB\nTrack 02: data   300 MB\n"
                          "Track 01:  350 of  700 MB written (fifo  98%) [buf 100%]  48.0x.\r"
                          "Track 01:  700 of  700 MB written (fifo  97%) [buf 100%]  48.0x.\n"
                          "Track 02:  150 of  300 MB written (fifo  95%) [buf 100%]  48.0x.\r");
    WriterStatus& entry = reserve(0);
    makeTracks("data");
    server->run_cdrecord2();
    // At 2048 bytes a block is 2 KB: 359849 blocks are 719698 KB, and (359849 - 11250) * 2 =
    // 697198 are free. The further session has (100001 - 6750) * 2 = 186502. With 5000 blocks the
    // result would be negative and becomes 0. At 512 bytes the block counts are halved and rounded
    // down: 348599 / 2 = 174299.
    std::string sent = received();
    // KB: total, current, free after the lead-in and lead-out of a first (11250
    // blocks) or a further session (6750 blocks).
    EXPECT_EQ(hintsOf(sent, "capacity"), Words({"719698 719698 697198", "719698 400000 186502",
                                                "719698 400000 0", "179924 179924 174299"}));
    // Progress runs over all tracks: 700 + 300 MB make the total of 1000, and 150 MB of the second
    // track count as 700 + 150 = 850. The number in front stays 01 throughout.
    EXPECT_EQ(hintsOf(sent, "Track"),
              Words({"01: 350 of 1000", "01: 700 of 1000", "01: 850 of 1000"}));
    // 850 of 1000 MB.
    EXPECT_EQ(entry.percentDone.load(), 85);
    // Taken from the fifo value of the last progress line, 95%, not from the "buf" value of 100%.
    EXPECT_EQ(entry.bufferPercent.load(), 95);
    EXPECT_EQ(entry.state.load(), WriterStatus::kWriting);
}

TEST_F(CdWritingTest, ToolLinesReachOnlyAClientThatAskedForThem) {
    // Output given for run 0 is used by runs that have none of their own, so both writes below
    // print the line.
    fakeCdrecord().prints(0, "Track 01: data   7 MB\n");
    reserve(0);
    makeTracks("data");
    server->run_cdrecord2();
    EXPECT_FALSE(contains(received(), "CDRECORD"));
    server->showCdrecordLines = true;
    server->run_cdrecord2();
    EXPECT_TRUE(contains(received(), "CDRECORD Track 01: data   7 MB\n"));
}

// ---- fixation ------------------------------------------------------------------------------

struct FixationCase {
    const char* name;
    // Goes into the start line that the script prints, which is where the server reads the speed
    // from.
    int speed;
    // Adds the "Is erasable" line to the output.
    bool erasable;
    // Value for the medium's blank field; 1 marks the first session on it.
    int blank;
    int estimate;  // seconds
    // Text expected in the server log, with the facts the estimate was made from.
    const char* logged;
};

class Fixation : public CdWritingTest, public ::testing::WithParamInterface<FixationCase> {};

// Once a second without output while fixating, the percentage estimated from
// the fixation time goes out.
TEST_P(Fixation, ProgressIsEstimatedWhileCdrecordIsSilent) {
    const FixationCase& c = GetParam();
    ToolScript& tool = fakeCdrecord();
    // The width of 5 keeps the form of the real line, "  4.0" or "200.0".
    char start[128];
    std::snprintf(start, sizeof start,
                  "Starting to write CD/DVD at speed %5.1f in real TAO mode for single session.\n",
                  (double)c.speed);
    // The last text is held back until release(), so the script stays silent after "Fixating..."
    // for as long as the test needs.
    tool.prints(1,
                std::string("Blocks total: 9000 Blocks current: 9000 Blocks remaining: 9000\n") +
                    (c.erasable ? "  Is erasable\n" : "") + start + "Fixating...\n",
                0, "Fixating time:   30.000s\n");
    WriterStatus& entry = reserve(0);
    entry.medium.blank = c.blank;
    makeTracks("data");
    const std::string fixating = "HINT fixating\n";
    // run_cdrecord2() does not return while the script is silent, so the release has to come from
    // the watcher. It waits for three percentages after the fixating hint, which proves that they
    // were sent without any output from the tool.
    ClientWatch watch(client, [&](ClientWatch& w) {
        w.waitFor([&](const std::string& seen) {
            size_t at = seen.find(fixating);
            return at != std::string::npos && count(seen.substr(at), "HINT percentDone ") >= 3;
        });
        tool.release();
    });
    server->run_cdrecord2();
    watch.finish();
    // Part of the hints was read by the watcher and the rest is still waiting at the client;
    // together they are the complete text.
    std::string sent = watch.seen + received();
    ASSERT_TRUE(contains(sent, fixating)) << sent;
    Words percents = hintsOf(sent.substr(sent.find(fixating)), "percentDone");
    // Three estimated values and the final 100.
    ASSERT_GE(percents.size(), 4u) << sent;
    // The last value is left out because it comes from the end of the run and not from the
    // estimate. For 51 seconds the ticks give 100 / 51 = 1, 200 / 51 = 3 and 300 / 51 = 5; for 240
    // seconds they give 0, 0 and 1.
    for (size_t tick = 1; tick < percents.size(); tick++)
        EXPECT_EQ(percents[tick - 1], std::to_string(std::min(100, (int)tick * 100 / c.estimate)))
            << "tick " << tick;
    EXPECT_EQ(percents.back(), "100");
    EXPECT_EQ(entry.percentDone.load(), 100);
    EXPECT_EQ(entry.bufferPercent.load(), 100);
    EXPECT_EQ(entry.state.load(), WriterStatus::kFixating);
    EXPECT_TRUE(contains(serverLogText(), c.logged));
}

// A first session on a rewritable medium takes longer than the same speed on a one-time medium, 81
// against 51 seconds. At speed 200 the expected time is 240 seconds, so there it does not shrink
// with the speed.
const FixationCase kFixationCases[] = {
    {"OneTimeMedium", 4, false, 0, 51, "Fixating speed = 4, estimated = 51"},
    {"FirstSessionOnRewritable", 4, true, 1, 81,
     "Fixating speed = 4, RW, first session, estimated = 81"},
    {"NoEstimateAtHighSpeed", 200, false, 0, 240, "Fixating speed = 200, estimated = 240"},
};

INSTANTIATE_TEST_SUITE_P(CdWritingTest, Fixation, ::testing::ValuesIn(kFixationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tool that prints nothing more must not hold the writer for good. Both phases end with the same
// message, but fixation sends a percentage on each tick until its limit is reached.
TEST_F(CdWritingTest, SilenceEndsTheWrite) {
    for (bool fixating : {false, true}) {
        SCOPED_TRACE(fixating ? "fixating" : "writing");
        ToolScript& tool = fakeCdrecord();
        // The script is never released, so its last text does not appear and the silence lasts
        // until the server gives up.
        tool.prints(1, fixating ? "Fixating...\n" : "", 0, "never printed\n");
        reserve(0);
        makeTracks("data");
        // Fixation may last 600 ticks; the waits are cut to a millisecond once it runs.
        Clock::setScale(fixating ? kTimeScale : 3600 * 1000);
        // In the pass without fixation the hint is not sent, and the scale set above stays as it
        // is.
        ClientWatch watch(client, [&](ClientWatch& w) {
            if (w.waitFor("HINT fixating\n")) Clock::setScale(3600 * 1000);
        });
        EXPECT_EQ(messageOf([&] { server->run_cdrecord2(); }), "cdrecord timeout");
        watch.finish();
        // Back to the fixture's scale before the next pass sets up its script.
        Clock::setScale(kTimeScale);
        std::string sent = watch.seen + received();
        // One percentage for each of the 600 ticks; while writing, silence brings none.
        EXPECT_EQ(count(sent, "HINT percentDone "), fixating ? 600u : 0u);
        EXPECT_TRUE(!fixating || contains(serverLogText(), "Fixating percent = 100"));
    }
}

// ---- a vanishing drive -----------------------------------------------------------------------

TEST_F(CdWritingTest, LostDeviceRescansTheBusAndEndsTheOutput) {
    const std::string lost =
        "cdrecord: No such device or address. Cannot send SCSI cmd via ioctl\n";
    struct {
        int lines;
        int rescans;
        bool closed;  // the line after them was still read
    } cases[] = {{10, 0, true}, {11, 1, true}, {12, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        ToolScript& tool = fakeCdrecord();
        ToolScript gate(dir / ("gate" + std::to_string(c.lines)));
        set("rootGatePath", gate.path().c_str());
        Config::instance().drives[0].rawDevice = "/dev/scd0";  // the rescan is for this device only
        std::string out;
        for (int n = 0; n < c.lines; n++) out += lost;
        tool.prints(1, out + kSingleSession);
        tool.prints(2, "");  // the probe after the rescan
        WriterStatus& entry = reserve(0);
        // Clears what the previous pass left in the medium's fields.
        entry.medium = MediumInfo();
        makeTracks("data");
        server->run_cdrecord2();
        EXPECT_EQ(gate.runs(), c.rescans);
        if (c.rescans) {
            // The gate's first run is the rescan; the second run of cdrecord is then the inquiry
            // to the same device.
            EXPECT_EQ(gate.arguments(1), Words({"-scsi"}));
            EXPECT_EQ(tool.arguments(2), Words({device(0), "-inq", "-V"}));
        }
        EXPECT_EQ(contains(received(), "HINT CD was closed\n"), c.closed);
    }
}

// ---- retries ---------------------------------------------------------------------------------

TEST_F(CdWritingTest, TooLittleRoomForAnotherSessionWritesOnceMoreClosed) {
    // 5000 blocks are fewer than the 6750 that a further session needs for lead-in and lead-out,
    // so leaving the disc open makes no sense. The output stops at the last chance line, before
    // anything is written.
    const std::string restart =
        "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 5000\n"
        "Starting to write CD/DVD at speed  8.0 in real TAO mode for multi session.\n" +
        std::string(kLastChance);
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "twice" : "once");
        ToolScript& tool = fakeCdrecord();
        tool.prints(1, restart);
        tool.prints(2, again ? restart : kSingleSession);
        WriterStatus& entry = reserve(0);
        entry.medium = MediumInfo();
        makeTracks("data");
        // Set in each pass, because the retry leaves the option at 1.
        server->options.closeCD = 0;
        // The internal message reaches the caller only when the second attempt asks for a restart
        // as well; otherwise the retry uses it up.
        EXPECT_EQ(messageOf([&] { server->run_cdrecord(); }), again ? "restartWithoutMulti" : "");
        EXPECT_EQ(tool.runs(), 2);
        // The first attempt leaves the disc open, the second closes it.
        EXPECT_EQ(tool.runsWith("-multi"), std::vector<int>({1}));
        EXPECT_EQ(server->options.closeCD, 1);
        EXPECT_TRUE(contains(serverLogText(), "Server::run_cdrecord() retry 1"));
        EXPECT_FALSE(contains(serverLogText(), "Server::run_cdrecord() retry 2"));
    }
}

// Power calibration fails on a medium that sits badly: the tray is opened and
// closed, and the write tried again, three times in all.
TEST_F(CdWritingTest, PowerCalibrationErrorCyclesTheTrayAndRetries) {
    ToolScript& tool = fakeCdrecord();
    tool.prints(0, "");  // the tray's runs
    // The writes are runs 1, 5 and 9. Each tray cycle between them takes three runs, with the
    // eject as the second and the load as the third: 3 and 4, then 7 and 8.
    for (int run : {1, 5, 9})
        tool.prints(run,
                    "CDB:  54 01 00 00 00 00 00 00 00 00\n"
                    "Sense Key: 0x3 Medium Error, Segment 0\n"
                    "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0\n"
                    "cdrecord: OPC failed.\n",
                    255);
    reserve(0);
    makeTracks("data");
    EXPECT_EQ(messageOf([&] { server->run_cdrecord(); }), "power calibration area error");
    // After the third failed write there is no further tray cycle, so the count ends at 9 and the
    // sense text reaches the caller.
    EXPECT_EQ(tool.runs(), 9);
    EXPECT_EQ(tool.runsWith("-data"), std::vector<int>({1, 5, 9}));
    EXPECT_EQ(tool.runsWith("-eject"), std::vector<int>({3, 7}));
    EXPECT_EQ(tool.runsWith("-load"), std::vector<int>({4, 8}));
    EXPECT_TRUE(contains(serverLogText(), "Server::run_cdrecord() retry 2"));
}

TEST_F(CdWritingTest, WritesAfterTwoPowerCalibrationFailures) {
    // The virtual writer fails the next two calibrations, so the third attempt is the first that
    // can succeed.
    ASSERT_EQ(orvsim({"fault", "1", "power-calibration", "2"}).status, 0);
    reserve(0);
    makeTracks("data");
    std::string image = makeImage("session", drive(0).image.cString());
    server->run_cdrecord();
    EXPECT_TRUE(discStartsWith(disc(1), image));
    std::string state = show(1);
    EXPECT_TRUE(contains(state, "tray=closed")) << state;
    EXPECT_TRUE(contains(state, "sessions=1 closed=yes")) << state;
    // Both faults were used up, which shows that the two failures did happen.
    EXPECT_TRUE(contains(state, "fault=none")) << state;
    std::string log = serverLogText();
    EXPECT_TRUE(contains(log, "Server::run_cdrecord() retry 1"));
    EXPECT_TRUE(contains(log, "Server::run_cdrecord() retry 2"));
}

TEST_F(CdWritingTest, OtherFailuresAreNotRetried) {
    ToolScript& tool = fakeCdrecord();
    // Applies to whichever run comes, so a retry would fail too and show up in the count of runs.
    tool.prints(0, "", 1);
    reserve(0);
    makeTracks("data");
    EXPECT_EQ(messageOf([&] { server->run_cdrecord(); }), "unknown cdrecord error");
    EXPECT_EQ(tool.runs(), 1);
}

// ---- on the virtual writers ------------------------------------------------------------------

TEST_F(CdWritingTest, WritesTheImageFileOrImageTracks) {
    for (bool tracks : {false, true}) {
        SCOPED_TRACE(tracks ? "image track" : "image file of a data session");
        // The first pass closes its disc, so the second needs a new blank one.
        insert(1, "CD-R");
        WriterStatus& entry = reserve(0);
        entry.medium = MediumInfo();
        std::string image;
        if (tracks) {
            // A new session keeps the data track of the first pass out, leaving the image track as
            // the sole content.
            server->closeSession();
            openSession("images");
            image = makeImage("track", sessionDir() + "/track001.iso");
        } else {
            makeTracks("data");
            image = makeImage("session", drive(0).image.cString());
        }
        server->run_cdrecord2();
        // Compares just the beginning, since padding may follow the image on the disc.
        EXPECT_TRUE(discStartsWith(disc(1), image));
        std::string files = isoFiles(disc(1));
        EXPECT_TRUE(contains(files, "/docs/readme.txt")) << files;
        EXPECT_TRUE(contains(show(1), "sessions=1 closed=yes")) << show(1);
        std::string sent = received();
        EXPECT_TRUE(contains(sent, "HINT CD was closed\n")) << sent;
        EXPECT_FALSE(hintsOf(sent, "capacity").empty()) << sent;
        EXPECT_FALSE(hintsOf(sent, "Track").empty()) << sent;
        // Set by the write itself; the medium's fields were cleared above.
        EXPECT_EQ(entry.medium.singleSession, 1);
    }
}

TEST_F(CdWritingTest, WritesOnTheFlyFromMkisofs) {
    set("imageOnTheFly", "on");
    WriterStatus& entry = reserve(0);
    // The medium is new, so the image is made as a first session.
    entry.medium.blank = 1;
    put("docs/readme.txt", "read me\n");
    // Four MiB are 2048 sectors of 2048 bytes, so with its directories the image must be larger
    // than the 2048 extents checked below. The seed lets the same bytes be produced again for the
    // comparison.
    put("noise.bin", simtest::noise(4 << 20, 7));
    server->run_mkisofs();  // measures the image
    ASSERT_GT(entry.medium.totalExtents, 2048);
    server->run_cdrecord2();
    std::string files = isoFiles(disc(1));
    EXPECT_TRUE(contains(files, "/docs/readme.txt")) << files;
    EXPECT_TRUE(contains(files, "/noise.bin")) << files;
    std::string copy = dir / "noise.bin";
    // The shell is needed for the redirection, as isoinfo writes the extracted file to standard
    // output.
    simtest::Result extracted =
        simtest::run({"sh", "-c", "isoinfo -R -i " + disc(1) + " -x /noise.bin > " + copy});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_TRUE(simtest::readFile(copy) == simtest::noise(4 << 20, 7));
    // The store keeps the image file reserved; nothing is written into it.
    std::error_code absent;
    // With the error code given, a missing file does not throw; missing and empty are both
    // accepted.
    auto imageBytes = std::filesystem::file_size(drive(0).image.cString(), absent);
    EXPECT_TRUE(absent || imageBytes == 0);
    EXPECT_TRUE(contains(received(), "HINT CD was closed\n"));
}

// The command lines of this process's children, zombies included.
Words childCommands() {
    Words children;
    // The blanks on both sides keep a pid from matching part of a longer one, such as 12 in 123.
    std::string parent = " " + std::to_string(::getpid()) + " ";
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that begin with a digit are processes.
        if (!std::isdigit((unsigned char)proc.path().filename().string()[0])) continue;
        std::string stat = simtest::readFile(proc.path() / "stat");
        // The name in parentheses may itself hold blanks or parentheses, so the last one ends it.
        // In "42 (sleep) S 17 ..." the search from the S finds the blank before 17, and the
        // comparison there covers " 17 ".
        size_t name = stat.rfind(')');
        if (name == std::string::npos) continue;
        // After ") " come the state and the parent's pid.
        size_t state = stat.find(' ', name + 2);
        if (state == std::string::npos || stat.compare(state, parent.size(), parent) != 0)
            continue;
        std::string command = simtest::readFile(proc.path() / "cmdline");
        // The arguments in cmdline are separated by null characters.
        std::replace(command.begin(), command.end(), '\0', ' ');
        // A zombie has an empty command line, so the pid and name from stat are put in front to
        // keep it recognisable.
        children.push_back(stat.substr(0, name + 1) + " " + command);
    }
    return children;
}

// The image started beside the size pass dies with a failed size pass and with
// a write that cdrecord refuses.
TEST_F(CdWritingTest, EarlyImageEndsWithTheJob) {
    set("imageOnTheFly", "on");
    WriterStatus& entry = reserve(0);
    entry.medium.blank = 1;
    // Larger than a Linux pipe holds by default, so a mkisofs writing into a pipe that nobody
    // reads blocks instead of ending by itself.
    put("noise.bin", simtest::noise(4 << 20, 3));
    {
        SCOPED_TRACE("size pass fails");
        std::string tool = dir / "mkisofs-failing";
        // The size pass fails at once, while the image run would sleep for five minutes. An empty
        // child list afterwards therefore means that it was stopped and not that it had finished.
        simtest::writeFile(tool,
                           "#!/bin/sh\n"
                           "case \" $* \" in *\" -print-size \"*) exit 1;; esac\n"
                           "exec sleep 300\n");
        ::chmod(tool.c_str(), 0755);
        // Kept so that the next block runs the real tool again.
        std::string real = Config::getToolPath("mkisofs");
        set("mkisofsInternalPath", tool.c_str());
        EXPECT_THROW(server->run_mkisofs(true), Exception);
        set("mkisofsInternalPath", real.c_str());
        // Zombies would be listed too, so the children must have been waited for as well as ended.
        EXPECT_EQ(childCommands(), Words{});
    }
    {
        SCOPED_TRACE("medium too small");
        server->run_mkisofs(true);
        // Shows that the image was really started early and is kept under the writer's index;
        // without that the checks after the write would prove nothing.
        ASSERT_TRUE(server->earlyImage[entry.index()]);
        entry.medium.totalExtents = 400000;  // more than a CD-R holds
        try {
            server->run_cdrecord2();
            ADD_FAILURE() << "written";
        } catch (const Exception& e) {
            EXPECT_TRUE(contains(e.message.cString(), "may not fit")) << e.message.cString();
        }
        // The failed write must also clear the slot, or a later job on this writer would find a
        // stale image.
        EXPECT_FALSE(server->earlyImage[entry.index()]);
        EXPECT_EQ(childCommands(), Words{});
    }
}

// The calling thread without the right to change another process's scheduling.
class WithoutSchedulingRight {
  public:
    // If the capabilities cannot be read or set, changed_ stays false and the thread goes on
    // unchanged.
    WithoutSchedulingRight() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // The capability sets are split into words of 32 bits: the division picks the word and the
        // remainder the bit. The permitted set is left alone, which is what allows the destructor
        // to raise the right again.
        reduced[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutSchedulingRight() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    // Tells whether the calling thread has the right in effect at the moment.
    static bool held() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        return ::syscall(SYS_capget, &header, data) == 0 &&
               (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32)));
    }

  private:
    // A pid of 0 stands for the calling thread, so an object has to be destroyed in the thread
    // that made it.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    // Set once the right was dropped, so that the destructor does not write back values it never
    // read.
    bool changed_ = false;
};

// mkisofs runs in real time, set directly or else by the root gate; a refusal
// is only logged.
TEST_F(CdWritingTest, RealTimeSchedulingOfMkisofs) {
    set("imageOnTheFly", "on");
    const std::string refused = "Cannot set mkisofs scheduler to RR 97";
    struct {
        // Whether the thread keeps its right to set the scheduler directly.
        bool allowed;
        // Exit status of the root gate, which is asked when the direct way is refused.
        int gateStatus;
    } cases[] = {{true, 0}, {false, 0}, {false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.allowed ? "allowed" : "refused") + ", gate " +
                     std::to_string(c.gateStatus));
        // Where the test process lacks the right from the start, the direct way cannot be tried
        // and the case is left out.
        if (c.allowed && !WithoutSchedulingRight::held()) continue;
        ToolScript& tool = fakeCdrecord();
        ToolScript gate(dir / ("gate" + std::to_string(scripts)));
        gate.prints(0, "", c.gateStatus);
        set("rootGatePath", gate.path().c_str());
        WriterStatus& entry = reserve(0);
        entry.medium.blank = 1;
        // Filled in by hand, since no size pass runs here.
        entry.medium.totalExtents = 600;
        makeTracks("data");
        // The log is emptied and opened again for each case; a refusal logged by an earlier one
        // would otherwise be found by the check at the end.
        simtest::writeFile(dir / "log/log", "");
        serverLog.reopen();
        {
            // An optional allows dropping the right in some cases only, and the enclosing block
            // gives it back as soon as the write is over.
            std::optional<WithoutSchedulingRight> limited;
            if (!c.allowed) limited.emplace();
            server->run_cdrecord2();
        }
        // The write takes place in all cases, even when the gate refuses.
        EXPECT_EQ(tool.runs(), 1);
        if (c.allowed) {
            EXPECT_EQ(gate.runs(), 0);
        } else {
            ASSERT_EQ(gate.runs(), 1);
            Words words = gate.arguments(1);
            ASSERT_EQ(words.size(), 4u);
            EXPECT_EQ(words[0], "setScheduler");
            // The pid of mkisofs. A word that is no number would become 0 and fail here.
            EXPECT_GT(std::atoi(words[1].c_str()), 1);
            EXPECT_EQ(words[2], "RR");
            EXPECT_EQ(words[3], "97");
        }
        EXPECT_EQ(contains(serverLogText(), refused), c.gateStatus != 0);
    }
}

TEST_F(CdWritingTest, CopiesADataCDFromTheSourceDrive) {
    std::string image = makeImage("master", dir / "master.iso");
    // Writer entries count from 0 and disc() from 1: the source is entry 0 with disc(1), the
    // target entry 1 with disc(2).
    writeDisc(0, image);
    WriterStatus& source = writerStatus[0];
    server->job.sourceDrive = 0;
    WriterStatus& entry = reserve(1);
    server->run_cdrecordCopy();
    EXPECT_TRUE(discStartsWith(disc(2), image));
    EXPECT_TRUE(contains(isoFiles(disc(2)), "/docs/readme.txt"));
    EXPECT_TRUE(contains(show(2), "sessions=1 closed=yes")) << show(2);
    EXPECT_TRUE(contains(received(), "HINT CD was closed\n"));
    EXPECT_EQ(entry.percentDone.load(), 100);
    // The source drive is busy for the same time, so its entry shows the same progress as the
    // target's.
    EXPECT_EQ(source.percentDone.load(), 100);
}

TEST_F(CdWritingTest, CopyArgumentsAndProgress) {
    ToolScript& tool = fakeCdrecord();
    tool.prints(1,
                "Track 01: data   10 MB\n"
                "Track 01:    5 of   10 MB written (fifo  90%) [buf 100%]  48.0x.\r"
                "Fixating...\n");
    set("cdrecordArgs", "-eject");
    set("cdrecordWantsTAO", "on");
    set("gracetime", "2");
    server->options.overburn = 1;
    server->options.laserOff = 1;
    server->options.closeCD = 0;
    server->job.sourceDrive = 0;
    WriterStatus& entry = reserve(1);
    server->run_cdrecordCopy();
    // The source device with -isosize takes the place of the image. DEV is the second writer, as
    // index 1 is passed, while SOURCE remains the first. There is no -tao, although
    // cdrecordWantsTAO is on.
    EXPECT_EQ(tool.arguments(1),
              expand({"DEV", "-eject", "driveropts=burnfree", "-dummy", "gracetime=2", "-multi",
                      "speed=8", "-v", "-isosize", "SOURCE"},
                     {}, 1));
    std::string sent = received();
    EXPECT_EQ(hintsOf(sent, "Track"), Words({"01: 5 of 10"}));
    EXPECT_TRUE(contains(sent, "HINT fixating\n"));
    EXPECT_EQ(entry.state.load(), WriterStatus::kFixating);
    // 5 of 10 MB. The fixating line changes the state but leaves the percentage where the last
    // progress line put it.
    EXPECT_EQ(entry.percentDone.load(), 50);
    EXPECT_EQ(entry.bufferPercent.load(), 90);
    EXPECT_EQ(writerStatus[0].percentDone.load(), 50);

    // A negative number means that no source drive was chosen; the copy is then refused with an
    // exception.
    server->job.sourceDrive = -1;
    EXPECT_EQ(messageOf([&] { server->run_cdrecordCopy(); }),
              "Internal error: Has no source drive");
}

// ---- blanking --------------------------------------------------------------------------------

TEST_F(CdWritingTest, BlanksARewritableMedium) {
    std::string image = makeImage("old", dir / "old.iso");
    for (const char* mode : {"fast", "all"}) {
        SCOPED_TRACE(mode);
        insert(1, "CD-RW");
        // Puts an old image on the disc, so that there is something to erase and the check for
        // "blank=no" holds.
        writeDisc(0, image);
        ASSERT_TRUE(contains(show(1), "blank=no")) << show(1);
        WriterStatus& entry = reserve(0);
        entry.medium.blank = 0;
        server->blankCD(mode);
        EXPECT_TRUE(contains(show(1), "blank=yes sessions=0")) << show(1);
        EXPECT_EQ(entry.medium.blank, 1);
        EXPECT_EQ(entry.percentDone.load(), 100);
        EXPECT_EQ(entry.state.load(), WriterStatus::kBlanking);
        Words percents = hintsOf(received(), "percentDone");
        ASSERT_FALSE(percents.empty());
        // Blanking sends its percentages with six decimals, unlike the whole numbers of fixation.
        EXPECT_EQ(percents.back(), "100.000000");
    }
    insert(1, "CD-R");
    WriterStatus& entry = reserve(0);
    // A CD-R cannot be erased, and the drive's sense text becomes the message. The value -1
    // differs from the 1 that success sets, so the last check proves the field was not touched.
    entry.medium.blank = -1;
    EXPECT_EQ(messageOf([&] { server->blankCD("fast"); }),
              "invalid field in cdb");
    EXPECT_EQ(entry.medium.blank, -1);
}

struct BlankCase {
    const char* name;
    const char* mode;
    // Size of the medium in blocks; 0 if unknown.
    int blocks;
    // Speed of the medium, used for the estimate. The speed passed to cdrecord is chosen
    // separately, from the client's option or the default.
    int speed;
    int seconds;  // the estimate
    Settings settings;
    // Speed asked for by the client; 0 leaves the default of 8.
    int clientSpeed;
    Words expected;
};

class BlankEstimate : public CdWritingTest, public ::testing::WithParamInterface<BlankCase> {};

// Blanking is silent; the time since its start against the estimate is sent
// as progress, never 100 before cdrecord ends.
TEST_P(BlankEstimate, ProgressAgainstTheEstimatedTime) {
    const BlankCase& c = GetParam();
    ToolScript& tool = fakeCdrecord();
    tool.prints(1, "", 0, "Blanking time:   10.000s\n");
    for (const auto& [key, value] : c.settings) set(key, value);
    server->options.speed = c.clientSpeed;
    WriterStatus& entry = reserve(0);
    entry.medium.blocksTotal = c.blocks;
    entry.medium.speed = c.speed;
    // Atomic because the watcher moves the time on while the server reads it.
    std::atomic<time_t> now{1000000};
    Clock::setNow([&] { return now.load(); });
    // Each step waits for the percentage of the step before, so the time does not jump before the
    // server has seen it. Half the estimate gives 50, the full estimate would give 100 and is held
    // at 99. The estimates in the table are even, so that half of them is exactly 50 percent.
    ClientWatch watch(client, [&](ClientWatch& w) {
        if (w.waitFor("HINT percentDone 0.000000\n")) {
            now += c.seconds / 2;
            if (w.waitFor("HINT percentDone 50.000000\n")) {
                now += c.seconds / 2;
                w.waitFor("HINT percentDone 99.000000\n");
            }
        }
        // Reached even if one of the waits fails, so the script ends and the test reports the
        // missing hint instead of hanging.
        tool.release();
    });
    server->blankCD(c.mode);
    watch.finish();
    std::string sent = watch.seen + received();
    EXPECT_TRUE(contains(sent, "HINT percentDone 50.000000\n"));
    EXPECT_TRUE(contains(sent, "HINT percentDone 99.000000\n"));
    Words percents = hintsOf(sent, "percentDone");
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), "100.000000");
    // All values before the last must stay below 100, as the client may take 100 for the end of
    // the job.
    for (size_t n = 0; n + 1 < percents.size(); n++) EXPECT_LT(std::stod(percents[n]), 100.0);
    EXPECT_EQ(entry.percentDone.load(), 100);
    EXPECT_EQ(tool.arguments(1), expand(c.expected, {}));
}

// With speed 0 counted as 1 the same formula gives (4483 + 9) * 12 / 10 = 5390. For an unknown
// size it would give a mere 10 seconds, so a long time of 5760 is expected instead. Fast blanking
// of the same medium is estimated at 82 seconds against 1354 for all of it.
const BlankCase kBlankCases[] = {
    // ((336225 / 75) / 4 + 9) * 12 / 10: 4483, 1120, 1129, 1354
    {"WholeMedium", "all", 336225, 4, 1354, {}, 0, {"DEV", "blank=all", "speed=8", "-v"}},
    {"Fast",
     "fast",
     336225,
     4,
     82,
     {{"gracetime", "2"}},
     4,
     {"DEV", "blank=fast", "gracetime=2", "speed=4", "-v"}},
    {"UnknownSpeedCountsAsOne",
     "session",
     336225,
     0,
     5390,
     {},
     0,
     {"DEV", "blank=session", "speed=8", "-v"}},
    {"UnknownSize", "all", 0, 4, 5760, {}, 0, {"DEV", "blank=all", "speed=8", "-v"}},
};

INSTANTIATE_TEST_SUITE_P(CdWritingTest, BlankEstimate, ::testing::ValuesIn(kBlankCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
