// Jobs of the real daemon on virtual writers, from the upload to the written
// disc, checked on the disc with tools of its own (isoinfo, cmp, soxi).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/AudioDisc.h"
#include "support/JobSystemTest.h"

namespace {

// A name as protocol 4 sends it, with its blanks as "%20", decoded.
std::string decoded(std::string name) {
    for (size_t at; (at = name.find("%20")) != std::string::npos;) name.replace(at, 3, " ");
    return name;
}

class BurnSystemTest : public JobSystemTest {
  protected:
    void SetUp() override {
        JobSystemTest::SetUp();
        server.config["MP3decoding"] = "on";
        server.config["oggDecoding"] = "on";
    }
    void start(int count = 2, const char* medium = "CD-R") {
        startWith(count, medium);
        addAccount("alice");
        addAccount("bob");
    }
    // A logged-in client with an open session.
    // Without a project name each client gets one of its own: a connection that
    // just ended may still hold its session for a moment.
    std::unique_ptr<ProtocolClient> client(const std::string& user = "alice",
                                           std::string project = "", int protocol = 5) {
        if (project.empty()) project = "disc" + std::to_string(++projects);
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("setProtocol " + std::to_string(protocol)), "OK ");
        EXPECT_EQ(c->command("login " + user + " secret"), "OK LOGIN completed");
        EXPECT_EQ(c->command("newSession " + project), "OK ");
        EXPECT_EQ(c->command("setJoliet"), "OK ");
        EXPECT_EQ(c->command("setRockRidge"), "OK ");
        return c;
    }
    int projects = 0;

    static std::string putTrack(ProtocolClient& c, const std::string& kind,
                                const std::string& data) {
        return c.command("putTrack " + kind + " " + std::to_string(data.size()), data);
    }

    RuntimeServer::Result cdrecord(int writer, const std::string& what) const {
        return server.run({std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy",
                           "dev=1," + std::to_string(writer - 1) + ",0", what});
    }
    // The discs a writer's autoloader took out, oldest first.
    std::vector<std::string> takenOut(int writer) const {
        std::vector<std::string> paths;
        std::string text = orvsim({"discs", std::to_string(writer)}).output;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            if (end > start) paths.push_back(text.substr(start, end - start));
        return paths;
    }
    // isoinfo's answer about a disc or image (of the session at a sector).
    std::string isoinfo(const std::string& path, std::vector<std::string> args,
                        long long session = -1) const {
        std::vector<std::string> command = {"isoinfo", "-i", path};
        command.insert(command.end(), args.begin(), args.end());
        if (session >= 0) {
            command.push_back("-T");
            command.push_back(std::to_string(session));
        }
        return outputOf(command);
    }
    // The start of the last session on a writer's disc.
    long long lastSession(int writer) const {
        std::string text = cdrecord(writer, "-msinfo").output;
        return std::stoll(text.substr(0, text.find(',')));
    }
};

// A data CD from an uploaded tree is, read back with isoinfo, the same files:
// Rock Ridge and Joliet names, an empty file, a deep tree and an accented name,
// with the volume ID and the user ID in the preparer field; the same from the
// image file and on the fly.
TEST_F(BurnSystemTest, DataDiscReadsBackAsUploaded) {
    const std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/deep.bin";
    const std::string files[][2] = {{"tree/a.txt", "plain text\n"},
                                    {"tree/empty", ""},
                                    {"A%20file%20with%20a%20long%20name.txt", "long\n"},
                                    {deep, randomBytes(300000, 1)}};
    server.config["ejectOnDone"] = "off";
    start(1);
    for (const char* onTheFly : {"on", "off"}) {
        SCOPED_TRACE(onTheFly);
        server.stop();
        server.config["imageOnTheFly"] = onTheFly;
        orvsim({"insert", "1", "CD-R"});
        server.start();
        auto c = client("alice", "disc", 4);
        for (const auto& f : files) ASSERT_EQ(putFile(*c, f[0], f[1]), "OK file stored") << f[0];
        ASSERT_EQ(putFile(*c, "caf%E9.txt", "latin\n"), "OK file stored");
        ASSERT_EQ(c->command("setVolumeID MYDISC"), "OK ");
        ASSERT_EQ(c->command("setWriteProtection alicekey"), "OK ");
        ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");

        std::string written = disc(1);
        for (const auto& f : files)
            EXPECT_EQ(isoinfo(written, {"-R", "-x", "/" + decoded(f[0])}), f[1]) << f[0];
        EXPECT_EQ(isoinfo(written, {"-R", "-x", "/caf\xc3\xa9.txt"}), "latin\n");
        EXPECT_TRUE(contains(isoinfo(written, {"-J", "-f"}), "/A file with a long name.txt"));
        std::string volume = isoinfo(written, {"-d"});
        EXPECT_TRUE(contains(volume, "Volume id: MYDISC\n")) << volume;
        EXPECT_TRUE(contains(volume, "Data preparer id: Key: alicekey, ORVserver Pro 2.7.2"))
            << volume;
    }
}

// A second session on a disc left open holds the files of both.
TEST_F(BurnSystemTest, SecondSessionAddsToTheFirst) {
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    start(1);
    {
        auto c = client("alice", "first");
        ASSERT_EQ(putFile(*c, "one.txt", "first\n"), "OK file stored");
        ASSERT_EQ(c->command("burnSession multi"), "OK cdrecord success");
    }
    auto c = client("alice", "second");
    ASSERT_EQ(putFile(*c, "two.txt", "second\n"), "OK file stored");
    ASSERT_EQ(c->command("burnSession multi"), "OK cdrecord success");
    long long start = lastSession(1);
    EXPECT_GT(start, 0);
    std::string names = isoinfo(disc(1), {"-R", "-f"}, start);
    EXPECT_TRUE(contains(names, "/one.txt")) << names;
    EXPECT_TRUE(contains(names, "/two.txt")) << names;
    EXPECT_EQ(isoinfo(disc(1), {"-R", "-x", "/two.txt"}, start), "second\n");
}

// An audio CD holds, track by track, the samples of the uploaded WAV, MP3 and
// Ogg files; an uploaded image is written as it is.
TEST_F(BurnSystemTest, AudioTracksAndImagesAreWrittenAsSent) {
    server.config["ejectOnDone"] = "off";
    start(2);
    std::string wav = server.root / "tone.wav", mp3 = server.root / "tone.mp3",
                ogg = server.root / "tone.ogg";
    outputOf({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"});
    outputOf({"lame", "--quiet", wav, mp3});
    outputOf({"oggenc", "--quiet", "-o", ogg, wav});
    std::vector<std::string> samples = {
        server.root.read("tone.wav").substr(44),
        outputOf({"mpg123", "-q", "-r", "44100", "-s", "--stereo", mp3}),
        outputOf({"ogg123", "-d", "raw", "-f", "-", "-q", ogg})};
    {
        auto c = client("alice", "audio");
        ASSERT_EQ(putTrack(*c, "wav", server.root.read("tone.wav")), "OK file stored");
        ASSERT_EQ(putTrack(*c, "mp3", server.root.read("tone.mp3")), "OK file stored");
        ASSERT_EQ(putTrack(*c, "ogg", server.root.read("tone.ogg")), "OK file stored");
        ASSERT_EQ(c->command("setCloseCD"), "OK ");
        ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
    }
    expectTracksOnDisc(cdrecord(1, "-toc").output, server.root.read("sim/writer1/disc"), samples);

    std::string tree = server.root / "image-tree";
    std::filesystem::create_directories(tree);
    server.root.write("image-tree/inside.txt", "inside\n");
    std::string image = server.root / "upload.iso";
    outputOf({"genisoimage", "-quiet", "-R", "-o", image, tree});
    auto c = client("bob", "image");
    ASSERT_EQ(putTrack(*c, "iso", server.root.read("upload.iso")), "OK file stored");
    ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
    std::string expected = server.root.read("upload.iso");
    // The audio CD went out on reservation; the next blank took the image.
    std::string written = server.root.read("sim/writer1/disc");
    ASSERT_GE(written.size(), expected.size());
    EXPECT_TRUE(written.compare(0, expected.size(), expected) == 0);
}

// createImage streams the image as numbered sectors that isoinfo reads.
TEST_F(BurnSystemTest, CreateImageStreamsSectors) {
    start(1);
    auto c = client();
    ASSERT_EQ(putFile(*c, "docs/readme.txt", "read me\n"), "OK file stored");
    c->write("createImage\n");
    std::string image;
    for (int sector = 1;; sector++) {
        std::string line = c->nextLine();
        if (line.rfind("HINT", 0) == 0 || line.rfind("MKISOFS", 0) == 0) {
            sector--;
            continue;
        }
        if (line.rfind("OK", 0) == 0) {
            EXPECT_EQ(line, "OK cdrecord success");
            break;
        }
        ASSERT_EQ(line, "701 sector " + std::to_string(sector));
        image += c->readBytes(2048);
    }
    server.root.write("streamed.iso", image);
    EXPECT_EQ(isoinfo(server.root / "streamed.iso", {"-R", "-x", "/docs/readme.txt"}), "read me\n");
}

// Three copies on two writers: both write, each copy is reported once.
TEST_F(BurnSystemTest, ThreeCopiesOnTwoWriters) {
    start(2);
    auto c = client("alice", "copies", 6);
    ASSERT_EQ(putFile(*c, "copy.txt", "copied\n"), "OK file stored");
    ASSERT_EQ(c->command("setCopies 3"), "OK ");
    c->write("burnSession\n");
    std::vector<std::string> lines = c->untilFinal();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    std::vector<std::string> copies;
    bool first = false, second = false;
    for (const std::string& line : lines) {
        size_t at = line.find("101 cdrecord success (copy ");
        if (at == std::string::npos) continue;
        copies.push_back(line.substr(at));
        first = first || line.rfind("W1 ", 0) == 0;
        second = second || line.rfind("W2 ", 0) == 0;
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"101 cdrecord success (copy 1)",
                                                "101 cdrecord success (copy 2)",
                                                "101 cdrecord success (copy 3)"}));
    EXPECT_TRUE(first && second);
    // The last copy of each writer goes out when a tool uses the drive next.
    std::vector<std::string> discs;
    for (int look = 0; look < 500 && discs.size() < 3; look++) {
        for (const char* device : {"dev=1,0,0", "dev=1,1,0"})
            server.run({std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy", device, "-inq"});
        discs = takenOut(1);
        std::vector<std::string> more = takenOut(2);
        discs.insert(discs.end(), more.begin(), more.end());
    }
    ASSERT_EQ(discs.size(), 3u);
    for (const std::string& path : discs)
        EXPECT_EQ(isoinfo(path, {"-R", "-x", "/copy.txt"}), "copied\n");
}

// blank fast and blank all leave a written CD-RW blank.
// A size pass that fails on both writers of a job leaves none of the images
// started beside it running in the daemon (the daemon's own checks get the
// real mkisofs).
TEST_F(BurnSystemTest, FailedSizePassLeavesNoMkisofs) {
    std::string tool = server.root / "mkisofs-failing";
    server.root.write("mkisofs-failing",
                      "#!/bin/sh\n"
                      "case \" $* \" in *\" -gui \"*) ;; *) exec genisoimage \"$@\";; esac\n"
                      "case \" $* \" in *\" -print-size \"*) exit 1;; esac\n"
                      "exec sleep 300\n");
    ::chmod(tool.c_str(), 0755);
    server.config["mkisofsInternalPath"] = tool;
    start(2);
    auto c = client("alice", "unsized");
    ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
    ASSERT_EQ(c->command("setCopies 2"), "OK ");
    c->write("burnSession\n");
    EXPECT_EQ(c->untilFinal().back(), "ERR can't make CD-image");
    std::string parent = " " + std::to_string(server.pid) + " ";
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        if (!std::isdigit((unsigned char)proc.path().filename().string()[0])) continue;
        std::ifstream in(proc.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t name = stat.rfind(')');
        size_t state = name == std::string::npos ? name : stat.find(' ', name + 2);
        if (state != std::string::npos && stat.compare(state, parent.size(), parent) == 0)
            ADD_FAILURE() << "left running: " << stat.substr(0, name + 1);
    }
}

TEST_F(BurnSystemTest, BlankingACDRW) {
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    start(1, "CD-RW");
    for (const char* mode : {"fast", "all"}) {
        SCOPED_TRACE(mode);
        auto c = client();
        ASSERT_EQ(putFile(*c, "old.txt", "old\n"), "OK file stored");
        ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
        ASSERT_TRUE(contains(orvsim({"show", "1"}).output, "blank=no"));
        ASSERT_EQ(c->command(std::string("blank ") + mode), "OK cdrecord success");
        EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "blank=yes"));
    }
    // Without a known mode cdrecord only lists the modes.
    auto c = client();
    ASSERT_EQ(putFile(*c, "kept.txt", "kept\n"), "OK file stored");
    ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
    EXPECT_EQ(c->command("blank everything"), "OK cdrecord success");
    EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "blank=no"));
}

// Blanking the TOC first fails on a CD-R, which does not matter.
TEST_F(BurnSystemTest, BlankTOCOnACDRIsIgnored) {
    server.config["ejectOnDone"] = "off";
    start(1);
    auto c = client();
    ASSERT_EQ(putFile(*c, "fresh.txt", "fresh\n"), "OK file stored");
    ASSERT_EQ(c->command("setBlankTOC"), "OK ");
    ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
    EXPECT_EQ(isoinfo(disc(1), {"-R", "-x", "/fresh.txt"}), "fresh\n");
}

// A CD copy from the master in one writer to the blank in the other, with
// cdrecord and with cdrdao.
TEST_F(BurnSystemTest, CopiesACD) {
    server.config["ejectOnReservation"] = "off";
    start(2);
    orvsim({"autoload", "1", "off"});
    orvsim({"autoload", "2", "off"});
    std::string tree = server.root / "master";
    std::filesystem::create_directories(tree);
    server.root.write("master/master.txt", "the master\n");
    std::string image = server.root / "master.iso";
    outputOf({"genisoimage", "-quiet", "-R", "-o", image, tree});
    ASSERT_EQ(
        server
            .run({std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy", "dev=1,0,0", "-data", image})
            .status,
        0);
    for (const char* cdrdao : {"off", "on"}) {
        SCOPED_TRACE(cdrdao);
        server.stop();
        orvsim({"insert", "2", "CD-R"});
        server.config["cdrdao"] = cdrdao;
        server.start();
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
        if (std::string(cdrdao) == "on") {
            // The chosen writer is the target; the reader is found apart from it.
            c.write("listWriters\n");
            std::string label = c.untilFinal()[1].substr(5);  // "HINT 2 ..."
            for (size_t at; (at = label.find(' ')) != std::string::npos;)
                label.replace(at, 1, "%20");
            ASSERT_EQ(c.command("setWriter " + label), "OK ");
        }
        c.write("burnCopy\n");
        std::string line;
        do line = c.nextLine();
        while (line.rfind("INFO Please insert the master CD into the drive No. 1", 0) != 0 &&
               line.rfind("ERR", 0) != 0);
        ASSERT_EQ(line.rfind("INFO", 0), 0u) << line;
        orvsim({"close", "1"});  // the master goes back in
        EXPECT_EQ(c.untilFinal().back(), "OK cdrecord success");
        EXPECT_EQ(isoinfo(disc(2), {"-R", "-x", "/master.txt"}), "the master\n");
    }
}

// A copy says what is wrong with its master: none came, or a blank one.
TEST_F(BurnSystemTest, CopyNamesAMissingOrBlankMaster) {
    server.config["ejectOnReservation"] = "off";
    server.config["waitForCD"] = "0";
    start(2);
    orvsim({"autoload", "1", "off"});
    {
        ProtocolClient c(server);
        ASSERT_EQ(c.command("setProtocol 5"), "OK ");
        c.write("burnCopy\n");
        EXPECT_EQ(c.untilFinal().back(), "ERR no master disc was inserted within 0 s");
    }
    server.stop();
    server.config["waitForCD"] = "1";
    server.start();
    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    c.write("burnCopy\n");
    std::string line;
    do line = c.nextLine();
    while (line.rfind("INFO Please insert the master CD", 0) != 0 && line.rfind("ERR", 0) != 0);
    ASSERT_EQ(line.rfind("INFO", 0), 0u) << line;
    orvsim({"insert", "1", "CD-R"});
    EXPECT_EQ(c.untilFinal().back(), "ERR the master disc is blank");
}

// readImage in simulation reads nothing and succeeds.
TEST_F(BurnSystemTest, ReadImageInSimulation) {
    server.config["importImageSupport"] = "on";
    start(1);
    auto c = client();
    EXPECT_EQ(c->command("readImage"), "OK readcd success");
}

// Verification passes for a good disc and fails for one that reads back wrong.
TEST_F(BurnSystemTest, VerifyPassesAndFails) {
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    start(1);
    orvsim({"autoload", "1", "off"});  // the reload before verifying keeps the disc
    {
        auto c = client();
        ASSERT_EQ(putFile(*c, "checked.bin", randomBytes(200000, 2)), "OK file stored");
        ASSERT_EQ(c->command("setVerify"), "OK ");
        ASSERT_EQ(c->command("burnSession multi"), "OK cdrecord success");
    }
    orvsim({"insert", "1", "CD-R"});
    orvsim({"fault", "1", "corrupt"});
    auto c = client();
    ASSERT_EQ(putFile(*c, "checked.bin", randomBytes(200000, 2)), "OK file stored");
    ASSERT_EQ(c->command("setVerify"), "OK ");
    EXPECT_EQ(c->command("burnSession"), "ERR 1 verify errors");
}

// A disc protected by one user's key is refused to another user's and taken
// by its owner's.
TEST_F(BurnSystemTest, WriteProtectionByUserID) {
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    server.config["waitForCD"] = "0";
    start(1);
    orvsim({"autoload", "1", "off"});
    {
        auto c = client("alice", "protected");
        ASSERT_EQ(putFile(*c, "mine.txt", "mine\n"), "OK file stored");
        ASSERT_EQ(c->command("setWriteProtection alicekey"), "OK ");
        ASSERT_EQ(c->command("burnSession multi"), "OK cdrecord success");
    }
    {
        auto c = client("bob", "intruder");
        ASSERT_EQ(putFile(*c, "theirs.txt", "theirs\n"), "OK file stored");
        ASSERT_EQ(c->command("setAcceptKey bobkey"), "OK ");
        c->write("burnSession multi\n");
        std::vector<std::string> lines = c->untilFinal();
        EXPECT_TRUE(containsLine(lines, "905 W0 invalid user ID \"alicekey\" -> eject"));
        EXPECT_EQ(lines.back(), "ERR reservation timeout");
    }
    orvsim({"close", "1"});
    auto c = client("alice", "more");
    ASSERT_EQ(putFile(*c, "more.txt", "more\n"), "OK file stored");
    ASSERT_EQ(c->command("setAcceptKey alicekey"), "OK ");
    c->write("burnSession multi\n");
    std::vector<std::string> lines = c->untilFinal();
    EXPECT_TRUE(containsLine(lines, "903 W0 alicekey"));
    EXPECT_EQ(lines.back(), "OK cdrecord success");
}

// Faults of the writer: power calibration twice, no medium until the
// deadline, a client that cancels or goes away while the job waits.
TEST_F(BurnSystemTest, WriterFaultsAndClientsThatLeave) {
    server.config["ejectOnDone"] = "off";
    server.config["ejectOnReservation"] = "off";
    server.config["waitForCD"] = "0";
    start(1);
    {
        orvsim({"fault", "1", "power-calibration", "2"});
        auto c = client("alice", "calibrated");
        ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
        EXPECT_EQ(c->command("burnSession"), "OK cdrecord success");
        EXPECT_TRUE(contains(server.output(), "Server::run_cdrecord() retry 2"));
    }
    orvsim({"autoload", "1", "off"});
    orvsim({"insert", "1", "none"});
    {
        auto c = client("alice", "no-medium");
        ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
        EXPECT_EQ(c->command("burnSession"), "ERR reservation timeout");
    }
    server.stop();
    server.config["waitForCD"] = "10";
    server.start();
    {
        auto c = client("alice", "cancelled");
        ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
        c->write("burnSession\n");
        while (c->nextLine() != "HINT writer reserved") {
        }
        c->write("cancel\n");
        EXPECT_EQ(c->untilFinal().back(), "ERR reservation cancelled");
        EXPECT_EQ(c->command("noop"), "OK ");
    }
    {
        auto c = client("alice", "left");
        ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
        c->write("burnSession\n");
        while (c->nextLine() != "HINT writer reserved") {
        }
        c->close();
    }
    // Its job ends with the cancel the lost connection means, and the writer is free.
    for (int look = 0; freeWriters() < 1; look++) ASSERT_LT(look, 1000);
    ASSERT_EQ(orvsim({"insert", "1", "CD-R"}).status, 0);
    auto next = client("bob", "next");
    ASSERT_EQ(putFile(*next, "b.txt", "b\n"), "OK file stored");
    next->write("burnSession\n");
    std::vector<std::string> lines = next->untilFinal();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
}

// Two anonymous clients on the one writer: the second, queued behind the
// first, cannot cancel or steer the first one's job with W0 lines; the
// first one's own W0 line and its own cancel still work. (No medium is put
// in while the jobs poll the writer: the virtual writer would be busy.)
TEST_F(BurnSystemTest, OthersWLinesLeaveTheJobAlone) {
    server.config["waitForCD"] = "10";
    start(1);
    orvsim({"autoload", "1", "off"});
    orvsim({"insert", "1", "none"});
    auto anonymous = [&](const std::string& file) {
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("newSession"), "OK ");
        EXPECT_EQ(putFile(*c, file, "data\n"), "OK file stored");
        c->write("burnSession\n");
        return c;
    };
    // The final reply, or "" when none came within the time: a waiting job
    // sends its status lines all the while.
    auto finalWithin = [](ProtocolClient& c, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::string line = c.nextLine();
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
        }
        return std::string();
    };
    auto owner = anonymous("first.txt");
    while (owner->nextLine() != "HINT writer reserved") {
    }
    auto other = anonymous("second.txt");
    while (other->nextLine() != "HINT rank 1") {
    }
    for (const char* line : {"W0 setBurnOffline", "W0 setAcceptKey mine", "W0 cancel"}) {
        other->write(std::string(line) + "\n");
        EXPECT_EQ(finalWithin(*other, 10), "ERR W0 is not a writer of this connection") << line;
    }
    // The owner's job reads its own line next: nothing was left for it.
    owner->write("W0 setAcceptNonEmptyCD\n");
    ASSERT_TRUE(server.waitForOutput("Server::filterCancel: setAcceptNonEmptyCD"));
    EXPECT_FALSE(contains(server.output(), "Server::filterCancel: setBurnOffline"));
    owner->write("cancel\n");
    EXPECT_EQ(finalWithin(*owner, 30), "ERR reservation cancelled");

    while (other->nextLine() != "HINT writer reserved") {
    }
    other->write("cancel\n");
    EXPECT_EQ(finalWithin(*other, 30), "ERR reservation cancelled");
}

// A writer that stops answering ends the job with the time-out.
TEST_F(BurnSystemTest, HangingWriterTimesOut) {
    // The hour of silence lasts 36 s at the fixture's scale; a larger one would
    // cut the reload's tool probes short on a busy machine.
    start(1);
    orvsim({"fault", "1", "hang"});
    auto c = client();
    ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
    EXPECT_EQ(c->command("burnSession"), "ERR cdrecord timeout");
}

}  // namespace
