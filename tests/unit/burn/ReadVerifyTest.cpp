/*
 * Runs the server's read-back and verify steps against two virtual writers and checks the external
 * tools' arguments, the hints sent to the client, the writer's state and the exception text. The
 * fixture replaces a tool by writing a shell script into the test directory and pointing a setting
 * at it; the script stores its arguments in a file that the test reads back. A typical test
 * reserves a writer, opens a session, gives it a track, calls the server and then looks at what
 * the client received. Writers count from 1 in disc(), show() and orvsim, but from 0 in reserve(),
 * sourceDrive and the drives array.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BurnFixture.h"
#include "queue/WriterQueues.h"

namespace {

// The tools' 120-second silence limit stays above a second on a loaded machine.
constexpr int kToolScale = 100;

// Two virtual writers; tools standing in for readcd and the verify program
// are shell scripts of the test directory.
class ReadVerifyTest : public BurnTest {
  protected:
    // Parameterised tests may set another clock scale after this; because it is set again here,
    // such a change does not reach the next test of this fixture. At scale 100 the 120 seconds of
    // silence shrink to 1.2 real seconds.
    void SetUp() override {
        BurnTest::SetUp();
        addWriters(2);
        WriterQueues::rebuild();
        Clock::setScale(kToolScale);
        server->job.reloadBeforeVerify = false;  // the reload has its own test
    }
    // The configuration is a singleton that outlives the test, and the skip tests can switch the
    // laser off, which would make later verify tests check nothing.
    void TearDown() override {
        Config::instance().laser = true;
        BurnTest::TearDown();
    }

    // Writes a program the server can start directly: the shebang line and the execute bits are
    // both needed for that. Returns the full path, ready to be put into a setting.
    std::string script(const std::string& name, const std::string& body) const {
        std::string path = dir / name;
        simtest::writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // One argument per line, as printed by the fake tools. They open the file with ">", so it
    // holds the arguments of the latest run only.
    std::vector<std::string> argumentsOf(const std::string& name) const {
        return simtest::lines(simtest::readFile(dir / (name + ".args")));
    }

    // readcd of a real drive: copies the sectors of "sectors=FIRST-END" (END not
    // included) of an image to "f=" (standard output for "-"), with some talk
    // on standard error.
    void fakeReadcd(const std::string& image, int status = 0) {
        // The script cuts its arguments with shell patterns. For "sectors=0-32" r is "0-32", first
        // becomes 0 and end 32, so dd copies 32 blocks of 2048 bytes, 65536 in all. The exit
        // status is applied after the copy, so a run can deliver complete data and still count as
        // failed. Simulation is switched off at the end, as the server would otherwise read
        // nothing. The image path stands unquoted in the script and must not contain blanks.
        std::string body = "printf '%s\\n' \"$@\" > " + dir / "readcd.args" +
                           "\n"
                           "out=-\n"
                           "for a; do case \"$a\" in\n"
                           "  sectors=*) r=${a#sectors=}; first=${r%-*}; end=${r#*-};;\n"
                           "  f=*) out=${a#f=};;\n"
                           "esac; done\n"
                           "echo 'Read  speed:  7056 kB/s (CD  40x, DVD  5x).' >&2\n"
                           "[ \"$out\" = - ] && out=/dev/stdout\n"
                           "dd if=" +
                           image +
                           " of=\"$out\" bs=2048 skip=$first count=$((end - first)) "
                           "status=none\n"
                           "printf 'addr: %8d cnt: 32\\r' $end >&2\n"
                           "echo 'Read 100%' >&2\n"
                           "exit " +
                           std::to_string(status) + "\n";
        set("readcdInternalPath", script("readcd", body).c_str());
        set("simulation", "off");
    }

    // The verify program: records its arguments, then runs the body.
    void fakeVerify(const std::string& body = "") {
        set("verifySimulationPath",
            script("verify", "printf '%s\\n' \"$@\" > " + dir / "verify.args\n" + body).c_str());
    }

    // An ISO 9660 image of a tree made by genisoimage.
    std::string makeImage(const std::string& name, std::vector<std::string> extra = {}) {
        // The files have fixed content, and the 150000 bytes of a.bin alone fill 74 sectors. That
        // keeps the volume well above the 32 sectors the server reads first.
        std::string tree = dir / (name + ".tree");
        std::filesystem::create_directories(tree + "/docs");
        simtest::writeFile(tree + "/docs/a.bin", simtest::noise(150000, 1));
        simtest::writeFile(tree + "/b.txt", "beta\n");
        std::string image = dir / (name + ".iso");
        std::vector<std::string> args = {"genisoimage", "-quiet", "-R", "-V",
                                         "READBACK",    "-o",     image};
        // Extra options go before the tree, since genisoimage expects its options ahead of the
        // paths.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tree);
        simtest::Result made = simtest::run(args);
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }
    // Asks isoinfo for the size in sectors, as a figure independent of the server's own parsing.
    // The label searched for is 16 characters long, so the number starts right behind it, and
    // stoll stops at the end of the digits. Without the label the result is -1, which fails the
    // caller's lower bound.
    static long long volumeSize(const std::string& image) {
        std::string info = simtest::run({"isoinfo", "-d", "-i", image}).output;
        size_t at = info.find("Volume size is: ");
        return at == std::string::npos ? -1 : std::stoll(info.substr(at + 16));
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }

    // The session's data track as an image, written to writer 1.
    std::string burnDataTrack() {
        // The track directory must already hold the session's files, because the image is a
        // snapshot taken now. Later changes to the session do not reach the disc.
        std::string image = dir / "session.iso";
        simtest::Result made =
            simtest::run({"genisoimage", "-quiet", "-R", "-o", image, sessionDir() + "/track001"});
        EXPECT_EQ(made.status, 0) << made.output;
        burnToWriter1(image);
        return image;
    }
    // cdrecord-dummy writes an image as one data session to writer 1.
    void burnToWriter1(const std::string& image) {
        // The ASSERT below leaves only this helper when writing fails; the calling test is marked
        // as failed but goes on.
        simtest::Result burnt = simtest::run({simtest::bin("cdrecord-dummy"), "dev=" + disc(1),
                                              "gracetime=2", "-v", "-data", image});
        ASSERT_EQ(burnt.status, 0) << burnt.output;
    }
};

// ---- readcd ---------------------------------------------------------------------------

struct ImageCase {
    const char* name;
    // When this is not empty, the test appends the path of a boot image, so the last option has to
    // be one that takes a file, such as "-G".
    std::vector<std::string> genisoimageArgs;
};
// GoogleTest finds this overload through the namespace of the type and uses it to name the
// parameter in its messages, instead of dumping the bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadcdImageTest : public ReadVerifyTest, public ::testing::WithParamInterface<ImageCase> {};

// The volume size comes from the primary volume descriptor in the first 32
// sectors, then that many sectors go into the current track.
TEST_P(ReadcdImageTest, FindsTheVolumeSizeAndCopiesTheSectors) {
    // A copy, because the parameter is const and the boot image path is known only once the test
    // directory exists.
    std::vector<std::string> extra = GetParam().genisoimageArgs;
    if (!extra.empty()) {
        // A system area whose first sector begins like a descriptor of type 1.
        std::string boot = simtest::noise(16 * 2048, 7);
        // In ISO 9660 a volume descriptor has the identifier "CD001" after its type byte. Noise
        // behind a type byte of 1 therefore checks that the type alone is not taken as a match.
        // The 16 sectors fill the whole system area, and the real primary descriptor follows in
        // sector 16.
        boot[0] = 1;
        simtest::writeFile(dir / "boot.img", boot);
        extra.push_back(dir / "boot.img");
    }
    std::string image = makeImage("disc", extra);
    long long expected = volumeSize(image);
    // With 32 sectors or fewer, the first read would already hold the whole volume and the test
    // could not tell the two reads apart.
    ASSERT_GT(expected, 32);
    fakeReadcd(image);
    reserve(0);
    openSession();
    server->session->newTrack(String("iso"), true);

    // An end of 0 asks for the volume size: the server reads sectors 0 to 32 through standard
    // output and returns the size it found. A positive end copies that many sectors into the
    // current track and returns 0.
    EXPECT_EQ(server->run_readcd(0, 0), expected);
    const Drive& drive = Config::instance().drives[0];
    std::vector<std::string> probe = {"dev=" + std::string(drive.deviceAddress.cString()),
                                      "speed=" + std::to_string(drive.speeds[0]), "sectors=0-32",
                                      "f=-"};
    EXPECT_EQ(argumentsOf("readcd"), probe);
    // The probe must stay silent, both for the client and for the count further down, which
    // expects one hint per copied sector.
    EXPECT_FALSE(contains(received(), "percentDone"));

    EXPECT_EQ(server->run_readcd(0, (int32_t)expected), 0);
    EXPECT_EQ(argumentsOf("readcd")[2], "sectors=0-" + std::to_string(expected));
    std::string track = server->session->currentTrack()->cString();
    EXPECT_EQ(std::filesystem::file_size(track), (uintmax_t)expected * 2048);
    // cmp also fails when one file is longer, so the track must be the image exactly, with neither
    // a missing nor a surplus sector.
    EXPECT_EQ(simtest::run({"cmp", track, image}).status, 0);
    std::string sent = received();
    EXPECT_EQ(count(sent, "HINT percentDone "), expected);  // one per sector
    EXPECT_TRUE(contains(sent, "HINT percentDone 100.000000\n"));
}

INSTANTIATE_TEST_SUITE_P(Images, ReadcdImageTest,
                         ::testing::Values(ImageCase{"plain", {}}, ImageCase{"systemArea", {"-G"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without arguments run_readcd reads one sector, "sectors=0-1", into a scratch file instead of a
// session track. No session is opened here. The file name carries the writer's number counted from
// 1, so drive index 1 gives "CD-2-S0".
TEST_F(ReadVerifyTest, ScratchReadGoesIntoAPrivateSpoolDirectory) {
    fakeReadcd(makeImage("disc"));
    reserve(1);
    server->run_readcd();
    std::string scratch = dir / "spool/.scratch";
    std::vector<std::string> args = argumentsOf("readcd");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "dev=" + std::string(Config::instance().drives[1].deviceAddress.cString()));
    EXPECT_EQ(args[2], "sectors=0-1");
    EXPECT_EQ(args[3], "f=" + scratch + "/CD-2-S0");
    EXPECT_EQ(std::filesystem::file_size(scratch + "/CD-2-S0"), 2048u);
    struct stat status;
    ASSERT_EQ(stat(scratch.c_str(), &status), 0);
    // Only the owner may enter the scratch directory; the mask drops the file type bits that
    // st_mode also holds.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // The store counts no session for it, nor lists it for an account of that name.
    auto store = std::make_shared<Store>();
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_TRUE(store->listSessions(".scratch", 100).empty());
}

struct ReadcdFailure {
    const char* name;
    const char* body;
    // Clock scale for the run. With 1000 the 120 seconds of silence last 0.12 real seconds, far
    // less than the script's sleep of 60.
    int timeScale;
    const char* message;
};
void PrintTo(const ReadcdFailure& c, std::ostream* out) {
    *out << c.name;
}

class ReadcdFailureTest : public ReadVerifyTest,
                          public ::testing::WithParamInterface<ReadcdFailure> {};

// Besides the scratch read, both uses of the form with a range are tried, the volume size probe
// and the copy into a track. Each must turn a bad exit status or a silent tool into an exception
// with the same text.
TEST_P(ReadcdFailureTest, BothFormsFail) {
    set("readcdInternalPath", script("readcd", GetParam().body).c_str());
    set("simulation", "off");
    Clock::setScale(GetParam().timeScale);
    reserve(0);
    openSession();
    server->session->newTrack(String("iso"), true);
    EXPECT_EQ(messageOf([&] { server->run_readcd(); }), GetParam().message);
    EXPECT_EQ(messageOf([&] { server->run_readcd(0, 0); }), GetParam().message);
    EXPECT_EQ(messageOf([&] { server->run_readcd(0, 10); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReadcdFailureTest,
    ::testing::Values(ReadcdFailure{"status",
                                    "echo 'readcd: No such file or directory.' >&2\nexit 255\n",
                                    kToolScale, "readcd failed"},
                      // Silent for longer than the scaled 120 seconds.
                      ReadcdFailure{"silence", "exec sleep 60\n", 1000, "readcd timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Simulation is left as the fixture has it, unlike in fakeReadcd. The script would leave a marker
// file, so its absence at the end shows that none of the calls started the tool.
TEST_F(ReadVerifyTest, SimulationReadsNothing) {
    set("readcdInternalPath", script("readcd", "touch " + dir / "readcd.ran\n").c_str());
    reserve(0);
    openSession();
    server->run_readcd();
    EXPECT_EQ(server->run_readcd(0, 0), 0);
    EXPECT_EQ(server->run_readcd(0, 100), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "readcd.ran"));
}

// ---- readImage ------------------------------------------------------------------------

struct ReadImageCase {
    const char* name;
    bool simulation;
    // A medium of noise has data but no volume descriptor, so the read must fail although the fake
    // readcd exits with 0.
    const char* disc;  // what writer 1 holds: "iso" or "noise" (no file system)
    int readcdStatus;
    const char* message;  // of the exception, "" for success
};
void PrintTo(const ReadImageCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadImageTest : public ReadVerifyTest, public ::testing::WithParamInterface<ReadImageCase> {};

// The command reserves a writer holding a data CD, reads it into a new image
// track of the session and always gives the writer back.
TEST_P(ReadImageTest, ReadsTheMediumIntoAnImageTrack) {
    const ReadImageCase& c = GetParam();
    std::string image = std::string(c.disc) == "iso" ? makeImage("disc") : dir / "noise.bin";
    // 40 sectors are more than the 32 of the probe, so the probe gets its full amount and the
    // failure comes from the content, not from a short read.
    if (std::string(c.disc) != "iso") simtest::writeFile(image, simtest::noise(40 * 2048, 9));
    burnToWriter1(image);
    set("ejectOnReservation", "off");
    set("DVDSupport", "off");
    if (!c.simulation) {
        // The fake tool copies from the virtual writer's disc file, so the data passes through the
        // medium as burnt and not straight from the image. fakeReadcd turns simulation off for the
        // whole chain, which is why the other tools have to be set below.
        fakeReadcd(disc(1), c.readcdStatus);
        // The rest of the chain stays with the virtual writers.
        set("cdrecordInternalPath", simtest::bin("cdrecord-dummy").c_str());
        set("verifyPath", simtest::bin("ORVverify-dummy").c_str());
        set("rootGatePath", "/bin/true");
    }
    openSession();
    server->openCommands = 1;

    EXPECT_EQ(messageOf([&] { server->readImage(); }), c.message);
    std::string sent = received();
    // An empty message stands for success, so the OK line must appear exactly in the cases without
    // an exception.
    EXPECT_EQ(contains(sent, "OK readcd success\n"), !*c.message) << sent;
    // Checked in failing cases as well: the writer has to be free again whether or not an
    // exception left readImage.
    EXPECT_EQ(writerStatus[0].state, WriterStatus::kFree);
    EXPECT_EQ(WriterQueues::current()->getRank(server->connectionNumber * 100), 1000);
    EXPECT_TRUE(contains(show(1), "tray=open")) << show(1);
    std::string track = sessionDir() + "/track001.iso";
    if (c.simulation) {
        EXPECT_TRUE(contains(sent, "HINT cdrecord started\n"));
        EXPECT_FALSE(std::filesystem::exists(track));
    } else if (!*c.message) {
        // Compared with the image that was burnt, not with the disc file. The track must end at
        // the volume size, even if the disc holds more behind it.
        EXPECT_EQ(simtest::run({"cmp", track, image}).status, 0);
        EXPECT_EQ(std::filesystem::file_size(track), (uintmax_t)volumeSize(image) * 2048);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, ReadImageTest,
    ::testing::Values(ReadImageCase{"dataCD", false, "iso", 0, ""},
                      ReadImageCase{"simulation", true, "iso", 0, ""},
                      ReadImageCase{"readcdFails", false, "iso", 1, "readcd failed"},
                      ReadImageCase{"noFileSystem", false, "noise", 0, "readcd failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- verify ------------------------------------------------------------------------------

// What the verify program says, line by line, and how the job takes it.
struct VerifyCase {
    const char* name;
    const char* session;  // "directory", "image" or "" for a copy
    std::vector<std::string> lines;
    int status;
    // Only the text after "HINT percentDone " is listed. An empty list demands that no such hint
    // is sent.
    std::vector<std::string> percents;  // the percentDone lines sent, in order
    const char* message;                // of the exception, "" for none
};
void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.name;
}

class VerifyOutputTest : public ReadVerifyTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyOutputTest, ReadsTheProgramsLines) {
    const VerifyCase& c = GetParam();
    std::string lines;
    for (const std::string& line : c.lines) lines += line + "\n";
    // The lines go through a file and cat, so that quotes or dollar signs in them would not be
    // interpreted by the shell.
    simtest::writeFile(dir / "verify.lines", lines);
    fakeVerify("cat " + dir / "verify.lines" + "\nexit " + std::to_string(c.status) + "\n");
    WriterStatus& entry = reserve(0);
    // 100000 sectors of 2048 bytes just written: 200000 KB.
    entry.medium.blocksCurrent = 300000;
    // Written sectors are the difference, 300000 - 200000 = 100000. This serves as the total until
    // the program announces its own: 50 MB are 51200 KB, and 51200 of 200000 KB is 25.6 percent,
    // sent as 25.
    entry.medium.blocksRemaining = 200000;
    entry.medium.sectorSize = 2048;
    std::string source;
    if (std::string(c.session) == "directory") {
        openSession();
        put("a.txt", "alpha");
        source = sessionDir() + "/track001";
    } else if (std::string(c.session) == "image") {
        openSession();
        server->session->newTrack(String("iso"), true);
        source = server->session->currentTrack()->cString();
        simtest::writeFile(source, std::string(2048, 'i'));
    } else {
        // A copy has no session, so the source is the raw device of the other drive.
        server->job.sourceDrive = 1;  // writer 2
        source = Config::instance().drives[1].rawDevice.cString();
    }

    EXPECT_EQ(messageOf([&] { server->verify(); }), c.message);
    const Drive& drive = Config::instance().drives[0];
    std::vector<std::string> args = {"maxSpeed=" + std::to_string(drive.speeds[0]), source,
                                     drive.rawDevice.cString()};
    EXPECT_EQ(argumentsOf("verify"), args);
    // The state is still kVerifying after verify has returned or thrown; resetting it is not part
    // of this call.
    EXPECT_EQ(entry.state, WriterStatus::kVerifying);
    std::string sent = received();
    EXPECT_TRUE(contains(sent, "HINT verifying\n"));
    std::vector<std::string> percents;
    for (const std::string& line : simtest::lines(sent)) {
        // 17 is the length of the prefix "HINT percentDone ", and 10 below that of "ORVverify ".
        // Each forwarded line must be one the program printed, and the count after the loop makes
        // sure that none was dropped.
        if (line.rfind("HINT percentDone ", 0) == 0) percents.push_back(line.substr(17));
        if (line.rfind("ORVverify ", 0) == 0) {
            EXPECT_TRUE(contains(lines, line.substr(10) + "\n")) << line;
        }
    }
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(count(sent, "ORVverify "), (int)c.lines.size());
    if (!c.percents.empty()) {
        EXPECT_EQ(std::to_string(entry.percentDone), c.percents.back());
    }
}

// With an announced total of 700 MB, 350 gives 50 percent. The 900 MB that follow exceed it, and
// the expected 64 is 900 of 1400, twice that total. A total of 0 gives 100 instead of a division
// by zero. On a bad exit status a directory reports its number of errors, while an image or a copy
// reports the program's last line. Error lines with status 0 raise nothing, nor does a missing
// medium despite status 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, VerifyOutputTest,
    ::testing::Values(
        VerifyCase{"writtenSize", "directory", {"50 MB, 3", "verify OK"}, 0, {"25"}, ""},
        VerifyCase{"programsTotal",
                   "image",
                   {"700 MB total", "350 MB, 1", "900 MB, 2"},
                   0,
                   {"50", "64"},
                   ""},
        VerifyCase{"emptyTotal", "directory", {"0 MB total", "1 MB, 0"}, 0, {"100"}, ""},
        VerifyCase{"errorsOfADirectory",
                   "directory",
                   {"error: a.txt differs", "error: b.txt differs", "verify failed: 2 errors"},
                   1,
                   {},
                   "2 verify errors"},
        VerifyCase{"errorsOfAnImage",
                   "image",
                   {"error: sector 3 differs", "error: sector 9 differs", "verify failed"},
                   1,
                   {},
                   "verify failed"},
        VerifyCase{"errorsOfACopy",
                   "",
                   {"1 MB total", "error: sector 3 differs"},
                   1,
                   {},
                   "error: sector 3 differs"},
        VerifyCase{"errorLinesButSuccess", "image", {"error: retried"}, 0, {}, ""},
        VerifyCase{"failureText",
                   "image",
                   {"1 MB total", "cannot open the medium"},
                   2,
                   {},
                   "cannot open the medium"},
        VerifyCase{"noMedium", "directory", {"/dev/sr0: No medium found"}, 1, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A speed of 0 means the limit is left out altogether, leaving source and device as the only two
// arguments, rather than passing "maxSpeed=0".
TEST_F(ReadVerifyTest, NoReadingSpeedNoMaxSpeed) {
    fakeVerify();
    reserve(0);
    Config::instance().drives[0].speeds[0] = 0;
    server->job.sourceDrive = 1;  // writer 2
    server->verify();
    EXPECT_EQ(argumentsOf("verify").size(), 2u);
}

// The writers of a parallel job take the first track from the job's list
// and leave the session's walk alone.
TEST_F(ReadVerifyTest, JobTrackListIsNotWalkedAgain) {
    fakeVerify();
    reserve(0);
    openSession();
    put("a.txt", "alpha");
    server->job.jobTracks = {String((sessionDir() + "/track001").c_str())};
    // Makes the session's current track an image that differs from the directory in the job's
    // list. Had verify asked the session, the source argument would be the image, and had it moved
    // the session on, the current track would differ from the copy kept below.
    server->session->newTrack(String("iso"), true);
    String current = *server->session->currentTrack();
    server->verify();
    EXPECT_EQ(argumentsOf("verify")[1], sessionDir() + "/track001");
    EXPECT_STREQ(server->session->currentTrack()->cString(), current.cString());
}

// The virtual writer's verifier against what cdrecord-dummy wrote.
struct DiscCase {
    const char* name;
    bool imageTrack;
    // The change is made to the virtual disc after burning, so the session itself stays as it was
    // written.
    const char* change;  // "", "flip" a byte of the file on the disc, "eject"
    const char* message;
};
void PrintTo(const DiscCase& c, std::ostream* out) {
    *out << c.name;
}

class VerifyDiscTest : public ReadVerifyTest, public ::testing::WithParamInterface<DiscCase> {};

TEST_P(VerifyDiscTest, ComparesTheSessionWithTheDisc) {
    const DiscCase& c = GetParam();
    reserve(0);
    openSession();
    // The marker makes the file easy to find in the raw disc, since ISO 9660 stores file data
    // uncompressed.
    std::string content = "marker-" + simtest::noise(40000, 3);
    put("docs/a.bin", content);
    put("b.txt", "beta\n");
    std::string image = burnDataTrack();
    if (c.imageTrack) {
        // The directory has to go, so that the image is the session's only track. It is the very
        // image that was burnt, so a disc left alone must match it.
        std::filesystem::remove_all(sessionDir() + "/track001");
        std::filesystem::copy_file(image, sessionDir() + "/track001.iso");
    }
    if (std::string(c.change) == "flip") {
        std::string bytes = simtest::readFile(disc(1));
        size_t at = bytes.find("marker-");
        ASSERT_NE(at, std::string::npos);
        // Offset 100 lies behind the marker but well inside the 40000 bytes of noise. Flipping one
        // bit there damages the content of a.bin and leaves the file system intact, so exactly one
        // error is expected.
        bytes[at + 100] ^= 0x20;
        simtest::writeFile(disc(1), bytes);
    } else if (std::string(c.change) == "eject") {
        ASSERT_EQ(orvsim({"eject", "1"}).status, 0);
    }

    EXPECT_EQ(messageOf([&] { server->verify(); }), c.message);
    std::string sent = received();
    EXPECT_TRUE(contains(sent, "ORVverify ")) << sent;
    if (!*c.change) {
        EXPECT_TRUE(contains(sent, "ORVverify verify OK")) << sent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discs, VerifyDiscTest,
    ::testing::Values(DiscCase{"directoryMatches", false, "", ""},
                      DiscCase{"imageMatches", true, "", ""},
                      DiscCase{"directoryDiffers", false, "flip", "1 verify errors"},
                      DiscCase{"imageDiffers", true, "flip", "verify failed: 1 error"},
                      DiscCase{"noMediumIsNoError", false, "eject", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The client cancels while the verifier hangs: it is told to stop and the job
// goes on without an error.
TEST_F(ReadVerifyTest, CancelStopsTheVerifier) {
    reserve(0);
    openSession();
    put("a.bin", simtest::noise(100000, 5));
    burnDataTrack();
    // The fault has to be set before verify starts the program, and the cancel line is already
    // waiting in the connection by then. Without it the hanging verifier would give no result.
    ASSERT_EQ(orvsim({"fault", "1", "hang"}).status, 0);
    clientSends("cancel\n");
    EXPECT_EQ(messageOf([&] { server->verify(); }), "");
    std::string sent = received();
    EXPECT_TRUE(contains(sent, "ORVverify verify cancelled\n")) << sent;
    // The cancel line was used up by verify; left pending, it would reach the command loop as a
    // command of its own.
    EXPECT_FALSE(server->linePending);
}

// A command line that arrives while the verifier runs is kept for the command
// loop, also when more input follows.
TEST_F(ReadVerifyTest, OtherInputWaitsForTheCommandLoop) {
    // The pipe holds the verifier after "two" until the client thread has sent its second command.
    // This fixes the order: "listWriters" arrives first, then "setSpeed 4" while the first line is
    // still kept, and only then does the program end.
    std::string fifo = dir / "go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The verifier holds the pipe open from its start, so no line written to it is lost.
    fakeVerify("exec 3<> " + fifo + "\necho one\necho two\nread go <&3\necho three\n");
    reserve(0);
    server->job.sourceDrive = 1;  // writer 2
    clientSends("listWriters\n");
    std::thread client([&] {
        // "two" comes after the server looked at the input following "one".
        receiveUntil("ORVverify two");
        clientSends("setSpeed 4\n");
        // Opened for reading too, so that a verifier gone already cannot block the test.
        int go = ::open(fifo.c_str(), O_RDWR);
        EXPECT_EQ(::write(go, "\n", 1), 1);
        ::close(go);
    });
    EXPECT_EQ(messageOf([&] { server->verify(); }), "");
    // Joined before the first ASSERT, because returning from the test with a joinable thread would
    // terminate the process.
    client.join();
    ASSERT_TRUE(server->linePending);
    // The later "setSpeed 4" must not have overwritten the line that was kept first.
    EXPECT_STREQ(server->lineBuffer, "listWriters");
}

struct SkipCase {
    const char* name;
    const char* track;  // a file or directory of the session, "" for none
    bool laserOff;
    bool laser;
};
void PrintTo(const SkipCase& c, std::ostream* out) {
    *out << c.name;
}

class VerifySkipTest : public ReadVerifyTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(VerifySkipTest, VerifiesNothing) {
    const SkipCase& c = GetParam();
    // The marker file shows whether the program was started at all.
    fakeVerify("touch " + dir / "verify.ran\n");
    WriterStatus& entry = reserve(0);
    openSession();
    // put() creates the file inside the directory track001, giving a data track. The other name is
    // written as a plain file, and an empty one leaves the session without tracks.
    if (std::string(c.track) == "track001") {
        put("a.txt", "alpha");
    } else if (*c.track) {
        simtest::writeFile(sessionDir() + "/" + c.track, std::string(4096, 'w'));
    }
    server->options.laserOff = c.laserOff;
    Config::instance().laser = c.laser;
    server->verify();
    EXPECT_FALSE(std::filesystem::exists(dir / "verify.ran"));
    // The writer must not even enter the verifying state, or the client would see a check that
    // never takes place.
    EXPECT_EQ(entry.state, WriterStatus::kReserved);
    EXPECT_FALSE(contains(received(), "verifying"));
}

INSTANTIATE_TEST_SUITE_P(Skips, VerifySkipTest,
                         ::testing::Values(SkipCase{"audio", "track001.wav", false, true},
                                           SkipCase{"emptySession", "", false, true},
                                           SkipCase{"laserOffOption", "track001", true, true},
                                           SkipCase{"laserOff", "track001", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The medium is reloaded before the check unless growisofs just did that;
// either way the next check reloads again.
TEST_F(ReadVerifyTest, ReloadAlternatesWithTheFlag) {
    fakeVerify();
    reserve(0);
    server->job.sourceDrive = 1;  // writer 2
    // The order matters: the first pass starts with an open tray and has to close it by reloading.
    // The second clears the flag itself and must find no reload hints, so received() may return
    // only what is new since the first pass.
    for (bool reload : {true, false}) {
        server->job.reloadBeforeVerify = reload;
        if (reload) {
            ASSERT_EQ(orvsim({"eject", "1"}).status, 0);
        }
        server->verify();
        EXPECT_TRUE(server->job.reloadBeforeVerify);
        std::string sent = received();
        EXPECT_EQ(contains(sent, "HINT reload medium\n"), reload) << sent;
        EXPECT_EQ(contains(sent, "HINT reload medium done\n"), reload) << sent;
        EXPECT_TRUE(contains(show(1), "tray=closed")) << show(1);
    }
}

}  // namespace
