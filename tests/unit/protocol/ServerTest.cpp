/*
 * Drives one connection object from the client end of a socket pair and checks its replies, its
 * line reading, the routing of W lines to writers, status and checksum reports, and the option
 * commands. A test usually writes whole lines with clientSends(), calls the server method in the
 * same thread and compares everything that received() returns. Many results depend on the global
 * table writerStatus, where an entry ties a writer to a connection and a thread; reserve() fills
 * one in. That table, the configuration and the clock outlive a test, so TearDown() puts them
 * back.
 */
#include "protocol/Server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "net/Socket.h"
#include "protocol/CommandLineReader.h"
#include "support/ServerPair.h"
#include "support/TempDir.h"

namespace {

// A connection object on one end of a socket pair; the test is the client.
class ServerTest : public ::testing::Test, protected ServerPair {
  protected:
    ServerTest() : ServerPair(kDeferred) {}
    void SetUp() override {
        // Writing to a socket whose peer has gone would otherwise end the whole test process.
        signal(SIGPIPE, SIG_IGN);
        for (const char* d : {"etc", "log", "export", "bin"})
            std::filesystem::create_directory(dir / d);
        setenv("CONFIGDIR", (dir / "etc").c_str(), 1);
        setenv("LOGDIR", (dir / "log").c_str(), 1);
        setenv("EXPORTDIR", (dir / "export").c_str(), 1);
        setenv("BINDIR", (dir / "bin").c_str(), 1);
        // The variables have to be set before the build, and the build has to come before open(),
        // so that the connection works in the temporary directory.
        Config::instance().build();
        open();
        ASSERT_GE(client, 0);
    }
    void TearDown() override {
        close();
        // The connection is closed by now; entries left reserved would show up as busy writers in
        // the next test.
        freeWriterEntries();
        Config::instance().writerCount = 0;
        Clock::setNow({});
        for (const char* v : {"CONFIGDIR", "LOGDIR", "EXPORTDIR", "BINDIR"}) unsetenv(v);
    }

    void clientSends(const std::string& text) {
        // The socket buffers the text, so one thread can write first and let the server read
        // afterwards.
        ASSERT_EQ(::write(client, text.data(), text.size()), (ssize_t)text.size());
    }

    // Entry n reserved by the calling thread.
    void reserve(int n) {
        writerStatus[n].setOwner(*server);
        // The thread id is what lets findWriterStatus() and currentWriterStatus() find the entry,
        // so reserve() has to run in the thread that is to hold the writer.
        writerStatus[n].ownerThread = std::this_thread::get_id();
        writerStatus[n].state = WriterStatus::kReserved;
    }

    TempDir dir;
};

}  // namespace

TEST_F(ServerTest, FinalRepliesPayOpenCommands) {
    // Four open commands allow four final replies. The fifth call finds the count at 0 and sends
    // nothing.
    server->openCommands = 4;
    server->ok("first %d", 1);
    // A String is sent as it stands, while the plain text above is a format. Percent signs in a
    // String therefore reach the client unchanged.
    server->error(String("%s stays %s"));
    // A reply is one line, so the text ends at the first line break.
    server->error("cut\nhere");
    // The text has 9005 characters and is cut to 8191, which leaves "long " and 8186 times x. The
    // "OK " in front doesn't count.
    server->ok(TMP.append("long ").append(std::string(9000, 'x')));
    server->ok("nothing left to answer");
    EXPECT_EQ(received(),
              "OK first 1\nERR %s stays %s\nERR cut\nOK long " + std::string(8191 - 5, 'x') + "\n");
    EXPECT_EQ(server->openCommands, 0);
    // With a command open again, only repliesOff can be what holds the reply back.
    server->openCommands = 1;
    server->repliesOff = true;
    server->ok("offline");
    server->message("HINT", "not sent either");
    EXPECT_EQ(received(), "");
}

TEST_F(ServerTest, TaggedLinesAndToolLines) {
    server->message("CDRECORD", "hidden");
    server->message("MKISOFS", "hidden");
    server->message("HINT", "percentDone %d", 50);
    // The switch covers the CDRECORD lines alone; MKISOFS lines stay hidden. Other tags such as
    // HINT need no switch.
    server->showCdrecordLines = true;
    server->message("CDRECORD", "shown");
    server->message("MKISOFS", "hidden");
    EXPECT_EQ(received(), "HINT percentDone 50\nCDRECORD shown\n");
}

TEST_F(ServerTest, NumberedAndWriterForms) {
    server->numbered(710, String("digest  name"), 10);
    reserve(3);
    server->numbered(101, String("cdrecord success (copy 1)"), 10);
    // The same entry was already reserved for the line before, but the writer number appears only
    // from this protocol on. Protocol 5 counts writers from 0, so index 3 is W3.
    server->options.protocol = 5;
    server->numbered(101, String("cdrecord success (copy 2)"), 10);
    EXPECT_EQ(
        received(),
        "710 digest  name\n101 cdrecord success (copy 1)\n101 W3 cdrecord success (copy 2)\n");

    // Lines of a two-writer job: prefixed with protocol 6, not sent from a worker before.
    server->writersInUse = 2;
    // Protocol 6 counts from 1, which turns index 3 into W4 here and the worker's index 1 into W2.
    server->options.protocol = 6;
    server->message("HINT", "percentDone 10");
    std::thread worker([&] {
        server->options.protocol = 5;
        reserve(1);
        // This line is dropped, so percentDone 20 is missing from the expected text.
        server->message("HINT", "percentDone 20");
        server->options.protocol = 6;
        server->message("HINT", "percentDone 30");
        // Still waiting for its writer: the line goes out without a number.
        writerStatus[1].state = WriterStatus::kFree;
        server->message("HINT", "rank 1");
    });
    // The worker changes the options of the shared server object, so the main thread waits for it
    // before going on.
    worker.join();
    EXPECT_EQ(received(), "W4 HINT percentDone 10\nW2 HINT percentDone 30\nHINT rank 1\n");
}

TEST_F(ServerTest, WriterStatusLookupIsPerThread) {
    // Without an entry currentWriterStatus() throws, whereas findWriterStatus() returns null.
    EXPECT_EQ(messageOf([] { currentWriterStatus(); }), "Internal error: Has no writer");
    reserve(0);
    std::thread other([&] {
        reserve(3);
        EXPECT_EQ(currentWriterStatus().index(), 3);
    });
    // The other thread held index 3 of the same connection, yet this thread still finds its own
    // index 0.
    other.join();
    EXPECT_EQ(currentWriterStatus().index(), 0);
    // The thread id stays in the entry, but a free entry doesn't count as held.
    writerStatus[0].state = WriterStatus::kFree;
    EXPECT_EQ(findWriterStatus(), nullptr);
}

TEST_F(ServerTest, CancelPollReadsOneLine) {
    // With nothing sent the poll returns at once and doesn't wait for a line.
    EXPECT_FALSE(server->isCommandCancelled());
    // Case doesn't matter, and a line that merely begins with the word counts as a cancel.
    clientSends("CANCELled by me\n");
    EXPECT_TRUE(server->isCommandCancelled());
    clientSends("noop\r\n");
    EXPECT_FALSE(server->isCommandCancelled());
    // The poll has read a line that isn't a cancel. It keeps it, and processCommand() below runs
    // it, so the command isn't lost.
    EXPECT_TRUE(server->linePending);
    server->processCommand();
    EXPECT_EQ(received(), "OK \n");
    std::thread other([&] {
        clientSends("cancel\n");
        // Although a cancel line is waiting, a thread other than the connection's own gets false.
        EXPECT_FALSE(server->isCommandCancelled());
    });
    other.join();
}

// A connection that ends within a line: what arrived is no command ("setCopies 30"
// cut to "setCopies 3" must not set three copies), for the command loop, the
// cancel poll and a job's line filter alike.
TEST_F(ServerTest, LineCutOffByTheEndOfTheConnectionIsNotRun) {
    // Both parts arrive in one write, so the complete first line must still run while the rest
    // without a line break must not.
    clientSends("setCopies 2\nsetCopies 3");
    ::shutdown(client, SHUT_WR);
    server->processCommand();
    EXPECT_EQ(server->options.copies, 2);
    EXPECT_FALSE(server->quit);
    EXPECT_EQ(received(), "OK \n");
    server->processCommand();
    EXPECT_EQ(server->options.copies, 2);
    // The end of the connection sets quit and gets no reply, not even an error.
    EXPECT_TRUE(server->quit);
    EXPECT_EQ(received(), "");

    // The client has shut down its sending side, so a new connection is needed for the next case.
    close();
    open();
    clientSends("cance");
    ::shutdown(client, SHUT_WR);
    EXPECT_FALSE(server->isCommandCancelled());
    EXPECT_FALSE(server->linePending);

    close();
    open();
    clientSends("W1 abc");
    ::shutdown(client, SHUT_WR);
    // Here the end of the connection counts as a cancel, unlike in isCommandCancelled() above.
    EXPECT_TRUE(server->filterCancel(true));
    EXPECT_FALSE(server->linePending);
}

TEST_F(ServerTest, FilterCancelRoutesLinesToWriters) {
    // Waiting for a writer the thread holds none; a line still ends the wait.
    clientSends("cancel\n");
    EXPECT_TRUE(server->filterCancel(true));
    reserve(0);
    // With false the filter looks at what is stored for this thread's writer; nothing is stored
    // yet.
    EXPECT_FALSE(server->filterCancel(false));

    // With protocol 6 writers count from 1: W2 is the entry with index 1,
    // which a worker of this connection holds.
    std::thread([&] { reserve(1); }).join();
    server->options.protocol = 6;
    clientSends("W2 setAcceptEmptyCD\n");
    EXPECT_FALSE(server->filterCancel(true));
    // The line is stored in entry 1 and also stays pending, unlike a line refused in
    // WLinesReachOnlyOwnWriters.
    EXPECT_TRUE(server->linePending);
    String stored;
    EXPECT_TRUE(writerStatus[1].takeCommand(stored));
    EXPECT_STREQ(stored.cString(), "W2 setAcceptEmptyCD");

    // W1 is index 0, the writer of the calling thread, so this cancels its own job. A W without a
    // number and an empty line have the same result.
    clientSends("W1 cancel\n");
    EXPECT_TRUE(server->filterCancel(true));
    clientSends("Wx cancel\n");
    EXPECT_TRUE(server->filterCancel(true));
    clientSends("\n");
    EXPECT_TRUE(server->filterCancel(true));

    // The stored command is carried out by the next call: it sets the option and switches the
    // replies off, but it doesn't cancel the job.
    EXPECT_TRUE(writerStatus[0].putCommand(String("W1 setBurnOffline"), *server));
    EXPECT_FALSE(server->filterCancel(false));
    EXPECT_TRUE(server->repliesOff);
    EXPECT_EQ(server->options.burnOffline, 1);
}

// Writer 0 belongs to another connection's job: none of its lines, sent here
// while this connection waits in the queue, reaches that job.
TEST_F(ServerTest, WLinesReachOnlyOwnWriters) {
    // This second connection opens itself in its constructor, with a server object and a client
    // end of its own.
    ServerPair other;
    auto owned = [&](WriterStatus& entry) {
        entry.setOwner(*other.server);
        entry.state = WriterStatus::kReserved;
    };
    owned(writerStatus[0]);
    const char* lines[] = {"W0 cancel", "W0 setBurnOffline", "W0 setAcceptKey mine",
                           "W0 setAcceptNonEmptyCD", "W0 setAcceptMedium"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Protocol 1 counts writers from 0, so W0 means entry 0.
        clientSends(std::string(line) + "\n");
        EXPECT_FALSE(server->filterCancel(true));
        EXPECT_FALSE(server->linePending);
        EXPECT_EQ(received(), "ERR W0 is not a writer of this connection\n");
        String stored;
        EXPECT_FALSE(writerStatus[0].takeCommand(stored)) << stored.cString();
    }
    // The other job's thread finds nothing for it.
    std::thread([&] {
        // The entry now belongs to this thread, so a line stored by mistake would be found and
        // carried out here.
        writerStatus[0].ownerThread = std::this_thread::get_id();
        EXPECT_FALSE(other.server->filterCancel(false));
    }).join();
    EXPECT_FALSE(other.server->repliesOff);
    EXPECT_EQ(other.server->options.burnOffline, 0);
    EXPECT_TRUE(other.server->options.acceptKey.isEmpty());
    EXPECT_EQ(other.received(), "");

    // A free entry takes no line either, and a line left for the last owner
    // is gone when the next one reserves the entry.
    writerStatus[2].state = WriterStatus::kFree;
    EXPECT_FALSE(writerStatus[2].putCommand(String("W2 cancel"), *server));
    std::thread([&] { reserve(2); }).join();
    EXPECT_TRUE(writerStatus[2].putCommand(String("W2 cancel"), *server));
    // Setting the owner again clears the stored line, even though nobody has taken it.
    owned(writerStatus[2]);
    String stored;
    EXPECT_FALSE(writerStatus[2].takeCommand(stored));
}

// A line longer than the line buffer runs in no part; the connection goes on
// with the next line. The data of an upload so refused is no command either.
TEST_F(ServerTest, LongLinesAreRefusedWhole) {
    // With "noop " in front this makes 1023 characters, the longest line that fits; one more is
    // too long. A CR before the line break isn't counted.
    std::string x1018(1018, 'x');
    struct Case {
        const char* name;
        std::string sent;
        std::string replies;
    } cases[] = {
        {"fills the buffer", "noop " + x1018 + "remove important\n", "ERR command too long\n"},
        {"one byte too long", "noop " + std::string(1019, 'y') + "\n", "ERR command too long\n"},
        {"fits", "noop " + x1018 + "\n", "OK \n"},
        {"fits before its CR", "noop " + x1018 + "\r\n", "OK \n"},
        {"upload name", "putFile " + std::string(1100, 'n') + " 12 644 0\nsetCopies 3\n",
         "ERR command too long\n"},
        {"upload padded", "putTrack wav" + std::string(1100, ' ') + "12\nsetCopies 3\n",
         "ERR command too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clientSends(c.sent + "noop\n");
        // The first call deals with the line under test and the second with the added noop. Its
        // "OK " proves that reading continued at the right place.
        server->processCommand();
        server->processCommand();
        EXPECT_EQ(received(), c.replies + "OK \n");
        EXPECT_FALSE(server->quit);
        // "setCopies 3" with its line break is exactly the 12 bytes announced by the refused
        // uploads. They are skipped as data, so the number of copies stays 1.
        EXPECT_EQ(server->options.copies, 1);
    }

    // In a job: the cancel poll and the line filter answer it and go on.
    clientSends("cancel" + std::string(2000, 'c') + "\n");
    EXPECT_FALSE(server->isCommandCancelled());
    clientSends("setBurnOffline" + std::string(2000, ' ') + "\n");
    EXPECT_FALSE(server->filterCancel(true));
    EXPECT_FALSE(server->linePending);
    EXPECT_FALSE(server->repliesOff);
    EXPECT_EQ(received(), "ERR command too long\nERR command too long\n");

    // Too long even to be read to its end: nothing after it is read.
    clientSends(std::string(CommandLineReader::kMaxKept + 10, 'z') + "\nnoop\n");
    server->processCommand();
    EXPECT_EQ(received(), "ERR command too long\n");
    server->processCommand();
    EXPECT_TRUE(server->quit);
    EXPECT_EQ(received(), "");
}

TEST_F(ServerTest, PreparerTextCarriesTheKey) {
    EXPECT_STREQ(server->preparerText("ORVserver").cString(), "ORVserver");
    server->options.acceptKey = "acc";
    EXPECT_STREQ(server->preparerText("ORVserver").cString(), "Key: acc, ORVserver");
    // If both keys are set, the write protection key is the one that appears in the text.
    server->options.writeProtection = "wp";
    EXPECT_STREQ(server->preparerText("ORVserver").cString(), "Key: wp, ORVserver");
}

TEST_F(ServerTest, MediaAndWriterStatusLines) {
    Config& config = Config::instance();
    config.writerCount = 3;
    const char* names[] = {"PLEXTOR DVDR", "CDWRITER", "DVDRAM"};
    for (int i = 0; i < 3; i++) {
        // Speeds set by an earlier test must not leak into the list of media.
        config.drives[i] = Drive();
        config.drives[i].name = names[i];
        config.drives[i].number = i;
    }
    config.drives[0].speeds[4] = 8;  // DVD-R
    config.drives[0].speeds[7] = 4;  // DVD+RW
    config.drives[2].speeds[8] = 2;  // DVD-RAM
    config.drives[2].speeds[9] = 2;  // DVD+R_DL
    config.drives[2].speeds[4] = 4;
    // The list is merged over all drives: DVD-R is set for the first and the third but appears
    // once.
    EXPECT_STREQ(DVDplusRW::getSupportedMedia().cString(), "DVD-R, DVD+RW, DVD-RAM, DVD+R_DL");
    EXPECT_NO_THROW(server->checkMediumSupported("DVD+RW"));
    EXPECT_EQ(messageOf([&] { server->checkMediumSupported("DVD-RW"); }),
              "No DVD-RW writer available!");
    config.setValue(keys::DVDSupport, "off");
    // The first drive can write DVD+RW, so the message shows that the setting is checked before
    // the drives are.
    EXPECT_EQ(messageOf([&] { server->checkMediumSupported("DVD+RW"); }),
              "DVD+RW support disabled!");
    EXPECT_EQ(messageOf([&] { server->checkDVDSize(); }),
              "DVDplusRW::checkDVDSize: session == NULL");

    Clock::setNow([] { return (time_t)1000000; });
    server->account = "anna";
    reserve(0);
    // The rest of the reservation is 299 seconds, printed as 00:04:59. The deadline one second in
    // the past further down prints as 00:00:00, not as a negative time.
    writerStatus[0].reservationDeadline = 1000000 + 4 * 60 + 59;
    writerStatus[1].state = WriterStatus::kWriting;
    writerStatus[1].percentDone = 42;
    server->sendWriterStatus();
    // With this setting off the line keeps the state and the time but loses the user.
    config.setValue(keys::showUsers, "off");
    writerStatus[0].reservationDeadline = 999999;
    writerStatus[1].state = WriterStatus::kReading;
    server->sendWriterStatus();
    EXPECT_EQ(received(),
              "199 1 PLEXTOR DVDR reserved by anna@unknown 00:04:59\n"
              "199 2 CDWRITER writing 42%\n"
              "199 3 DVDRAM free\n"
              "199 1 PLEXTOR DVDR reserved 00:00:00\n"
              "199 2 CDWRITER reading 42%\n"
              "199 3 DVDRAM free\n");
}

TEST_F(ServerTest, MD5ReportOfATree) {
    std::filesystem::create_directories(dir / "export/tree/sub");
    // The size is chosen for the progress lines: after 1024 KB there remain 512 KB and one byte,
    // which is rounded up to 513 KB.
    std::string big(1536 * 1024 + 1, 'b');
    dir.write("export/tree/sub/big", big);
    dir.write("export/tree/small", "abc");
    std::filesystem::create_directory_symlink("..", dir / "export/tree/sub/loop");  // a cycle
    // The second argument replaces the real path in the report. Its leading slash is dropped and
    // its space is sent as %20.
    server->reportMD5(String((dir / "export/tree").c_str()), String("/my tree"));
    std::string sent = received();
    auto md5 = [&](const std::string& path) {
        std::string command = "md5sum " + path;
        FILE* pipe = popen(command.c_str(), "r");
        // The digest is the first 32 characters of the output; the 33rd byte stays zero and ends
        // the string.
        char digest[33] = {};
        EXPECT_EQ(fread(digest, 1, 32, pipe), 32u);
        pclose(pipe);
        return std::string(digest);
    };
    std::string bigPart = "711 1024 KB\n711 513 KB\n710 " + md5(dir / "export/tree/sub/big") +
                          "  my%20tree/sub/big\n";
    std::string smallPart =
        "711 1 KB\n710 " + md5(dir / "export/tree/small") + "  my%20tree/small\n";
    // The order of entries in a directory isn't fixed, so both orders are accepted. The link must
    // add no third part.
    EXPECT_TRUE(sent == bigPart + smallPart || sent == smallPart + bigPart) << sent;
    EXPECT_EQ(messageOf([&] { server->reportMD5(String((dir / "missing").c_str()), String("x")); }),
              "Cannot read " + (dir / "missing") + " on the server");
}

TEST_F(ServerTest, OptionCommandsFillTheRecord) {
    Config& config = Config::instance();
    config.writerCount = 1;
    config.drives[0] = Drive();
    config.drives[0].speeds[9] = 4;  // DVD+R_DL
    auto run = [&](const char* line) {
        server->dispatchCommand(line);
        return received();
    };
    const Options& o = server->options;
    // All three are 1 in a new record, which the sum checks in one go.
    EXPECT_EQ(o.closeCD + o.Joliet + o.RockRidge, 3);
    EXPECT_EQ(run("setCopies 3"), "OK \n");
    // A refused value leaves the former one in place, here 3.
    EXPECT_EQ(run("setCopies 0"), "ERR missing or invalid argument\n");
    EXPECT_EQ(o.copies, 3);
    EXPECT_EQ(run("setSpeed 99"), "OK \n");
    EXPECT_EQ(o.speed, 8);
    run("setVolumeID 0123456789012345678901234567890123456789");
    EXPECT_STREQ(o.volumeID.cString(), "01234567890123456789012345678901");
    run("setBootImage //boot/img");
    EXPECT_STREQ(o.bootImage.cString(), "boot/img");
    // The key is set only to show that setWaitForEmptyCD clears it.
    run("setAcceptKey key");
    run("setWaitForEmptyCD");
    EXPECT_TRUE(o.acceptKey.isEmpty());
    EXPECT_EQ(o.waitForEmptyCD, 1);
    // Only the first word is kept; without an argument the choice is removed.
    run("setWriter 0 PLEXTOR");
    EXPECT_STREQ(o.writer.cString(), "0");
    run("setWriter");
    EXPECT_TRUE(o.writer.isEmpty());
    run("setProjectInfo me you label things");
    EXPECT_STREQ(o.projectContents.cString(), "things");
    // The command is answered with OK although it has no effect.
    EXPECT_EQ(run("setOverburn"), "OK \n");
    EXPECT_EQ(o.overburn, 0);  // overburnSupport is off

    EXPECT_EQ(run("setProtocol 4"), "OK \n");
    EXPECT_TRUE(server->showCdrecordLines && server->showMkisofsLines);
    // The %20 is decoded to a space, which is then stored as an underscore.
    EXPECT_EQ(run("setMedium DVD+R%20DL"), "OK \n");
    EXPECT_STREQ(o.medium.cString(), "DVD+R_DL");
    // Under protocol 4 the three flags become 0 and not 1, while the protocol itself survives the
    // reset.
    run("resetOptions");
    EXPECT_EQ(o.closeCD + o.Joliet + o.RockRidge, 0);
    EXPECT_EQ(o.copies, 1);
    EXPECT_TRUE(o.medium.isEmpty());
    EXPECT_EQ(o.protocol, 4);
}
