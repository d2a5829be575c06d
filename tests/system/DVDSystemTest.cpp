// DVD jobs of the real daemon on virtual DVD writers, checked on the written
// disc with isoinfo and cmp.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

bool containsLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A test sets what it needs in server.config, calls start() to bring up the writers, the daemon
// and the user alice, and then talks to the daemon through client(), or through a bare
// ProtocolClient where no session is wanted. Results are read from the disc file and from orvsim,
// not just from the daemon's answers. TearDown() then checks writers and logs for whatever the
// test did, so a new test gets these checks without asking.
class DVDSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writing to a connection the daemon has closed would otherwise kill the whole test
        // process; ignored, the signal becomes a failed write.
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "5";
        server.config["ejectOnDone"] = "off";
        server.config["ejectOnReservation"] = "off";
        server.env["ORV_TIME_SCALE"] = "100";
    }
    void TearDown() override {
        // Every writer ends free, and each job that reached a writer left one
        // well-formed line in both histories.
        for (int w = 1; w <= writers; w++)
            EXPECT_TRUE(contains(orvsim({"show", std::to_string(w)}).output, "busy=no")) << w;
        // The 20-character field may hold anything, blanks included, so it is matched by width and
        // not by content. The letter near the end may carry a D, as in the " SD OK" that the
        // DVD+RW test counts.
        static const std::regex kSessionsLine(
            "[0-9]{8} [0-9:]{8} .{20} [0-9:]{8} [0-9:]{8} [0-9]+ [SAIC]D? [^ ]+");
        std::string sessions = server.root.read("log/sessions");
        std::string infos = server.root.read("log/CDinfos");
        size_t lines = 0;
        // A line counts once its newline is there; trailing text without one is neither matched
        // nor counted. The comparison below counts newlines too, so both logs are measured alike,
        // and two empty logs agree.
        for (size_t start = 0, end; (end = sessions.find('\n', start)) != std::string::npos;
             start = end + 1, lines++)
            EXPECT_TRUE(std::regex_match(sessions.substr(start, end - start), kSessionsLine))
                << sessions.substr(start, end - start);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), '\n'), (long)lines);
    }

    // The writer count is kept for TearDown(). ASSERT_EQ leaves only this function when it fails,
    // and the test body goes on. Settings that the daemon needs from its start must be in
    // server.config before this call.
    void start(int count, const char* medium) {
        writers = count;
        server.addWriters(count, medium, true);
        server.start();
        std::string tool = server.root / "ZIZuvovere";
        // The server binary is run under another name through this link, to set up the name and
        // password that client() logs in with.
        std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
        ASSERT_EQ(server.run({tool, "alice"}, "secret\n").status, 0);
    }
    // A logged-in client with an open session and the medium requested.
    std::unique_ptr<ProtocolClient> client(const std::string& medium,
                                           const std::string& project = "dvd") {
        // EXPECT is used throughout because gtest's ASSERT macros need a function returning void.
        // A wrong answer is recorded, yet the client is still returned and the test continues.
        auto c = std::make_unique<ProtocolClient>(server);
        EXPECT_EQ(c->command("setProtocol 5"), "OK ");
        EXPECT_EQ(c->command("login alice secret"), "OK LOGIN completed");
        EXPECT_EQ(c->command("newSession " + project), "OK ");
        EXPECT_EQ(c->command("setRockRidge"), "OK ");
        EXPECT_EQ(c->command("setMedium " + medium), "OK ");
        return c;
    }
    // The size in the command is taken from the data itself, newline included: a.txt holding "a\n"
    // is announced as "putFile a.txt 2 644 0".
    static std::string putFile(ProtocolClient& c, const std::string& name,
                               const std::string& data) {
        return c.command("putFile " + name + " " + std::to_string(data.size()) + " 644 0", data);
    }
    // The greeting's lines, up to "OK connected".
    std::vector<std::string> greeting() const {
        int fd = server.connect();
        RuntimeServer::sendAll(fd, "ORVP\r\n");
        std::string text;
        char block[4096];
        struct pollfd wait = {fd, POLLIN, 0};
        // Text is collected over all reads, so a closing line split between two blocks is still
        // recognised. The 20 seconds apply to each wait, not to the whole greeting; a timeout, an
        // error or a closed connection ends the loop with what has arrived.
        while (!contains(text, "OK connected\n") && ::poll(&wait, 1, 20000) > 0) {
            ssize_t n = ::read(fd, block, sizeof block);
            if (n <= 0) break;
            text.append(block, (size_t)n);
        }
        RuntimeServer::sendAll(fd, "quit\n");
        ::close(fd);
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // The arguments are taken by value because the program's path is put in front of them.
    RuntimeServer::Result orvsim(std::vector<std::string> args) const {
        args.insert(args.begin(), std::string(ORV_BINARY_DIR) + "/bin/orvsim");
        return server.run(args);
    }
    // Writers are numbered from 1 here and for orvsim, while the daemon's 901 lines call the first
    // one W0.
    std::string disc(int writer) const {
        return server.root / ("sim/writer" + std::to_string(writer) + "/disc");
    }
    std::string isoinfo(int writer, std::vector<std::string> args) const {
        std::vector<std::string> command = {"isoinfo", "-i", disc(writer)};
        command.insert(command.end(), args.begin(), args.end());
        return outputOf(command);
    }
    // An ISO image of a tree with one file.
    std::string makeImage(const std::string& name, const std::string& content) const {
        std::string tree = server.root / ("tree-" + name);
        std::filesystem::create_directories(tree);
        server.root.write("tree-" + name + "/" + name + ".txt", content);
        std::string image = server.root / (name + ".iso");
        // Rock Ridge (-R) keeps the lower-case file name, which the tests later look up with
        // isoinfo -R: makeImage("image", ...) gives image.iso with /image.txt in it.
        outputOf({"genisoimage", "-quiet", "-R", "-o", image, tree});
        return image;
    }
    // The disc's first bytes are the file's.
    bool discStartsWith(int writer, const std::string& file) const {
        // root.read() is given a path relative to the root, so the root's path and the slash after
        // it are cut off: with a root of /tmp/x, /tmp/x/image.iso becomes image.iso. The file must
        // therefore lie below the root.
        std::string expected = server.root.read(file.substr(server.root.path().size() + 1));
        std::ifstream in(disc(writer), std::ios::binary);
        std::string start(expected.size(), '\0');
        in.read(start.data(), (std::streamsize)start.size());
        // A disc shorter than the file fails on gcount(); anything the disc holds beyond the
        // file's length is ignored.
        return in.gcount() == (std::streamsize)start.size() && start == expected;
    }

    RuntimeServer server;
    // Stays 0 until start() runs, so TearDown() asks for no writer before that.
    int writers = 0;
};

// The greeting names the DVD media of the writers; a medium no writer writes
// is refused, and so is every DVD medium with DVD support off.
TEST_F(DVDSystemTest, MediaOfTheWriters) {
    start(1, "DVD+RW");
    EXPECT_TRUE(containsLine(greeting(), "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW"));
    ProtocolClient c(server);
    EXPECT_EQ(c.command("setMedium DVD-RAM"), "ERR No DVD-RAM writer available!");
    EXPECT_EQ(c.command("setMedium DVD+RW"), "OK ");

    // The setting is changed while the daemon is down, and the checks after the restart use a new
    // connection.
    server.stop();
    server.config["DVDSupport"] = "off";
    server.start();
    std::vector<std::string> lines = greeting();
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("HINT media", 0) == 0; }));
    ProtocolClient off(server);
    EXPECT_EQ(off.command("setMedium DVD+RW"), "ERR DVD+RW support disabled!");
    EXPECT_EQ(off.command("setMedium CD-R"), "OK ");
}

// A fresh DVD+RW gets the session; a second session is added to it, and the
// disc holds the files of both.
TEST_F(DVDSystemTest, DataSessionsOnADVDPlusRW) {
    start(1, "DVD+RW");
    {
        auto c = client("DVD+RW", "first");
        ASSERT_EQ(putFile(*c, "docs/first.txt", "first\n"), "OK file stored");
        // Sent with write() and read with untilFinal() because the HINT lines before the final
        // answer matter here.
        c->write("burnSession\n");
        std::vector<std::string> lines = c->untilFinal();
        EXPECT_EQ(lines.back(), "OK cdrecord success");
        EXPECT_TRUE(containsLine(lines, "HINT dvd-format started"));
        EXPECT_TRUE(containsLine(lines, "HINT growisofs started"));
    }
    EXPECT_EQ(isoinfo(1, {"-R", "-x", "/docs/first.txt"}), "first\n");
    auto c = client("DVD+RW", "second");
    ASSERT_EQ(putFile(*c, "second.txt", "second\n"), "OK file stored");
    EXPECT_EQ(c->command("burnSession"), "OK cdrecord success");
    // Shows that the daemon noticed the first session's data before it wrote the second.
    EXPECT_TRUE(contains(server.output(), "MB already in use"));
    EXPECT_EQ(isoinfo(1, {"-R", "-x", "/docs/first.txt"}), "first\n");
    EXPECT_EQ(isoinfo(1, {"-R", "-x", "/second.txt"}), "second\n");
    EXPECT_EQ(count(server.root.read("log/sessions"), " SD OK\n"), 2u);
}

// A DVD-R from a session, and an uploaded image written to a DVD-R as it is.
TEST_F(DVDSystemTest, SessionAndImageOnADVDR) {
    start(1, "DVD-R");
    {
        auto c = client("DVD-R", "session");
        std::string data = randomBytes(300000, 3);
        ASSERT_EQ(putFile(*c, "data.bin", data), "OK file stored");
        ASSERT_EQ(c->command("setVolumeID DVDDATA"), "OK ");
        EXPECT_EQ(c->command("burnSession"), "OK cdrecord success");
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes of binary
        // data.
        EXPECT_TRUE(isoinfo(1, {"-R", "-x", "/data.bin"}) == data);
        EXPECT_TRUE(contains(isoinfo(1, {"-d"}), "Volume id: DVDDATA\n"));
    }
    // A DVD-R can be written only once, so the image needs a fresh disc.
    orvsim({"insert", "1", "DVD-R"});
    std::string image = makeImage("image", "inside the image\n");
    auto c = client("DVD-R", "image");
    std::string bytes = server.root.read("image.iso");
    ASSERT_EQ(c->command("putTrack iso " + std::to_string(bytes.size()), bytes), "OK file stored");
    EXPECT_EQ(c->command("burnSession"), "OK cdrecord success");
    EXPECT_TRUE(discStartsWith(1, image));
    EXPECT_EQ(isoinfo(1, {"-R", "-x", "/image.txt"}), "inside the image\n");
}

// blank fast leaves an empty file system on a written DVD-RW, blank all
// leaves it blank.
TEST_F(DVDSystemTest, BlankingADVDRW) {
    start(1, "DVD-RW");
    auto c = client("DVD-RW");
    ASSERT_EQ(putFile(*c, "old.txt", "old\n"), "OK file stored");
    ASSERT_EQ(c->command("burnSession"), "OK cdrecord success");
    // Proves the file was on the disc, without which its absence after blanking would mean
    // nothing.
    ASSERT_EQ(isoinfo(1, {"-R", "-x", "/old.txt"}), "old\n");

    c->write("blank fast\n");
    std::vector<std::string> lines = c->untilFinal();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    EXPECT_TRUE(containsLine(lines, "HINT growisofs started"));
    EXPECT_FALSE(contains(isoinfo(1, {"-R", "-f"}), "old.txt"));
    // The empty file system is itself written data, so the disc does not count as blank until
    // "blank all".
    EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "blank=no"));

    EXPECT_EQ(c->command("blank all"), "OK cdrecord success");
    EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "blank=yes"));
}

// A client that asks for a CD-R while a DVD is in the writer is told the
// medium is wrong, and nothing is written.
TEST_F(DVDSystemTest, DVDInTheWriterIsNoCDR) {
    server.config["waitForCD"] = "0";
    start(1, "DVD+RW");
    orvsim({"autoload", "1", "off"});
    auto c = client("CD-R");
    ASSERT_EQ(putFile(*c, "a.txt", "a\n"), "OK file stored");
    c->write("burnSession\n");
    std::vector<std::string> lines = c->untilFinal();
    EXPECT_TRUE(containsLine(lines, "901 W0 DVD+RW"));
    EXPECT_TRUE(containsLine(lines, "901 W0 CD-R expected, DVD+RW found -> eject"));
    EXPECT_EQ(lines.back(), "ERR reservation timeout");
    // The disc is still blank, so the refused job left no data on it.
    EXPECT_TRUE(contains(orvsim({"show", "1"}).output, "medium=DVD+RW blank=yes"));
}

// A DVD copy: growisofs reads the master in writer 1 into the blank DVD+R in
// writer 2.
TEST_F(DVDSystemTest, CopiesADVD) {
    start(2, "DVD+R");
    orvsim({"autoload", "1", "off"});
    orvsim({"autoload", "2", "off"});
    std::string image = makeImage("master", "the master\n");
    // The master is written directly by growisofs-dummy, without a daemon job.
    RuntimeServer::Result master = server.run(
        {std::string(ORV_BINARY_DIR) + "/bin/growisofs-dummy", "-Z", disc(1) + "=" + image});
    ASSERT_EQ(master.status, 0) << master.output;

    // The blank waits behind an open tray until the master is back in.
    orvsim({"eject", "2"});
    // client() is not used because a copy needs no session: its data comes from the master disc.
    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    ASSERT_EQ(c.command("login alice secret"), "OK LOGIN completed");
    ASSERT_EQ(c.command("setMedium DVD+R"), "OK ");
    c.write("burnCopy\n");
    std::string line;
    // An ERR line ends the loop as well, so a refused copy fails at the check below with the
    // daemon's message instead of waiting for a prompt that will not come.
    do line = c.nextLine();
    while (line.rfind("INFO Please insert the master CD into the drive No. 1", 0) != 0 &&
           line.rfind("ERR", 0) != 0);
    ASSERT_EQ(line.rfind("INFO", 0), 0u) << line;
    orvsim({"close", "1"});
    orvsim({"close", "2"});
    EXPECT_EQ(c.untilFinal().back(), "OK cdrecord success");
    // The growisofs argument names the target first and the source second, so this pins the
    // direction of the copy: from writer 1 to writer 2.
    EXPECT_TRUE(contains(server.output(), "\"" + disc(2) + "=" + disc(1) + "\""));
    EXPECT_EQ(isoinfo(2, {"-R", "-x", "/master.txt"}), "the master\n");
    EXPECT_TRUE(discStartsWith(2, image));
}

}  // namespace
