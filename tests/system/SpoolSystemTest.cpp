// Uploads into the spool over the client protocol of the real daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ProtocolClient.h"
#include "support/RuntimeServer.h"

namespace {

class SpoolSystemTest : public ::testing::Test {
  protected:
    // The server is configured here but not started, so a test can still change its settings; each
    // one does so before its own start().
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        server.config["logLevel"] = "3";
        server.config["MP3decoding"] = "on";
        server.config["oggDecoding"] = "on";
        server.addWriters(1);
    }
    // Adds an account with the password tool and logs a connection in.
    void addAccount(const std::string& user, const std::string& password) {
        // The server binary is run through a link with another name, taking the user as argument
        // and the password as a line of input. The link has a fixed path and create_symlink throws
        // if it exists, so a test can add one account per server.
        std::string tool = server.root / "ZIZuvovere";
        std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
        ASSERT_EQ(server.run({tool, user}, password + "\n").status, 0);
    }
    // A failed ASSERT in this helper leaves the helper alone; the calling test goes on and fails
    // at its next command.
    void login(ProtocolClient& connection, const std::string& user, const std::string& password) {
        ASSERT_EQ(connection.command("setProtocol 5"), "OK ");
        ASSERT_EQ(connection.command("login " + user + " " + password), "OK LOGIN completed");
    }
    std::string spool(const std::string& name) const { return server.root / ("spool/" + name); }
    std::string file(const std::string& name) const { return server.root.read("spool/" + name); }
    // Appends the byte count the protocol needs to know where the data ends: put("putFile
    // tree/a.txt", "plain text\n") gives "putFile tree/a.txt 11". Mode and time, where a command
    // takes them, are added by the caller.
    static std::string put(const std::string& command, const std::string& data) {
        return command + " " + std::to_string(data.size());
    }

    RuntimeServer server;
};

// A directory tree, an MP3 and an Ogg track and an image land in one session
// exactly as the client sent them, the audio decoded to CD format.
TEST_F(SpoolSystemTest, UploadsATreeAudioTracksAndAnImage) {
    std::string tone = server.root / "tone.wav";
    // Two seconds of 16-bit stereo at 44100 Hz are 2 * 44100 * 4 = 352800 bytes of samples, which
    // the size check further down relies on.
    outputOf(
        {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "2", "sine", "440"});
    std::string mp3Path = server.root / "tone.mp3", oggPath = server.root / "tone.ogg";
    outputOf({"lame", "--quiet", tone, mp3Path});
    outputOf({"oggenc", "--quiet", "-o", oggPath, tone});
    std::string mp3 = server.root.read("tone.mp3"), ogg = server.root.read("tone.ogg");
    std::string text = "plain text\n", binary = randomBytes(200000, 1),
                image = randomBytes(90000, 2);

    server.start();
    addAccount("alice", "secret");
    ProtocolClient client(server);
    login(client, "alice", "secret");
    EXPECT_EQ(client.command("newSession project"), "OK ");
    EXPECT_EQ(client.command("mkdir tree/empty 755 1000000"), "OK directory created");
    EXPECT_EQ(client.command(put("putFile tree/a.txt", text) + " 644 0", text), "OK file stored");
    // The same kind of file sent in parts: 1000 bytes, then the other 199000, which must be joined
    // in order under one name.
    EXPECT_EQ(client.command("putFileStart tree/sub/b.bin"), "OK file created");
    EXPECT_EQ(client.command("putFileContinue 1000", binary.substr(0, 1000)), "OK file continued");
    EXPECT_EQ(client.command(put("putFileContinue", binary.substr(1000)), binary.substr(1000)),
              "OK file continued");
    EXPECT_EQ(client.command("putFileEnd 600 0"), "OK file closed");
    EXPECT_EQ(client.command(put("putTrack mp3", mp3), mp3), "OK file stored");
    EXPECT_EQ(client.command(put("putTrack ogg", ogg), ogg), "OK file stored");
    EXPECT_EQ(client.command(put("putTrack iso", image), image), "OK file stored");
    EXPECT_EQ(client.command("closeSession"), "OK ");

    EXPECT_EQ(file("alice-project/track001/tree/a.txt"), text);
    EXPECT_EQ(file("alice-project/track001/tree/sub/b.bin"), binary);
    EXPECT_TRUE(std::filesystem::is_directory(spool("alice-project/track001/tree/empty")));
    EXPECT_EQ(file("alice-project/track004.iso"), image);
    // Each stored track is compared with the raw samples a command line decoder makes from the
    // very file that was uploaded.
    struct Track {
        const char* name;
        std::vector<std::string> decoder;
    } tracks[] = {
        {"track002.wav", {"mpg123", "-q", "-r", "44100", "-s", "--stereo", mp3Path}},
        {"track003.wav", {"ogg123", "-d", "raw", "-f", "-", "-q", oggPath}},
    };
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.name);
        std::string stored = file("alice-project/" + std::string(track.name));
        std::string samples = outputOf(track.decoder);
        // Guards the comparison below: if decoding failed on both sides, two empty results would
        // otherwise count as equal. The bound lies a little under the 352800 bytes of the tone.
        ASSERT_GT(samples.size(), 300000u);
        // The 44 bytes are the plain WAV header before the samples. The comparison skips them, so
        // soxi checks rate, channels and sample width from the header separately.
        ASSERT_EQ(stored.size(), samples.size() + 44);
        EXPECT_TRUE(stored.compare(44, std::string::npos, samples) == 0);
        std::string path = spool("alice-project/" + std::string(track.name));
        EXPECT_EQ(outputOf({"soxi", "-r", path}), "44100\n");
        EXPECT_EQ(outputOf({"soxi", "-c", path}), "2\n");
        EXPECT_EQ(outputOf({"soxi", "-b", path}), "16\n");
    }
    std::string info = file("alice-project/ORVserver.info");
    // The first line, the size, is left out because it depends on the encoders' output. The two
    // files are a.txt and b.bin, the empty directory not being counted; the four tracks are the
    // data track, the MP3, the Ogg and the image.
    EXPECT_EQ(info.substr(info.find('\n') + 1), "files=2\ntracks=4\n");
}

// Refused uploads are answered with the reason, their bytes are read, and the
// next command is taken from the right place.
TEST_F(SpoolSystemTest, RefusedUploadsKeepTheProtocolClientInStep) {
    server.config["maxMBytesPerSession"] = "1";
    server.start();
    ProtocolClient client(server);
    EXPECT_EQ(client.command("newSession"), "OK ");
    // One byte more than the 1 MB the session may hold (1048576 + 1), so the limit is tested at
    // its edge. The random bytes stand for audio that no converter can read.
    std::string big(1048577, 'b'), garbage = randomBytes(300000, 3);
    struct Case {
        std::string line, data, reply;
    } cases[] = {
        {"putFileContinue 3", "abc", "ERR no open file"},
        {"putFile big 1048577 644 0", big, "ERR session too big"},
        {"putTrack wav 300000", garbage, "ERR unexpected end of converter"},
        {"putTrack mp3 300000", garbage, "ERR unexpected end of converter"},
        {"putFile ../up 3 644 0", "abc", "ERR file name contains /../"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.command(c.line, c.data), c.reply) << c.line;
        // Upload bytes left unread would be taken for the next command, so a plain OK to noop
        // shows that the refused data was consumed to its end.
        EXPECT_EQ(client.command("noop"), "OK ") << c.line;
    }
}

// A client that goes away in the middle of an upload leaves its session's
// figures equal to what reached the disk.
TEST_F(SpoolSystemTest, DisconnectMidUploadKeepsTheAccountingExact) {
    server.start();
    addAccount("bob", "pw");
    {
        ProtocolClient client(server);
        login(client, "bob", "pw");
        EXPECT_EQ(client.command("newSession cut"), "OK ");
        // Announces 10000000 bytes but sends 3300000, so the daemon is still waiting for data when
        // the connection closes.
        client.write("putFile part.bin 10000000 644 0\n" + randomBytes(3300000, 4));
        client.close();
    }
    // The file and its figures are final only after the daemon's side of the connection has ended;
    // looking earlier would race with its last writes.
    ASSERT_TRUE(server.waitForOutput("Server::~Server terminated"));
    struct stat status;
    ASSERT_EQ(::stat(spool("bob-cut/track001/part.bin").c_str(), &status), 0);
    // Only whole blocks of 16384 bytes are expected on disk. If everything sent arrived, that is
    // 201 blocks or 3293184 bytes, and the info file must say 3216 KB with no rounding.
    EXPECT_EQ(status.st_size % 16384, 0);
    EXPECT_LE(status.st_size, 3300000);
    EXPECT_EQ(file("bob-cut/ORVserver.info"),
              "sizeInKBytes=" + std::to_string(status.st_size / 1024) + "\nfiles=1\ntracks=1\n");
    // The status page's spool figure is what is on disk, in whole MB.
    std::string page = server.exchange("GET /status.html HTTP/1.0\r\n\r\n");
    // Rounded down twice, so 3216 KB is shown as 3 MB.
    EXPECT_NE(page.find(">" + std::to_string(status.st_size / 1024 / 1024) + " MB</td>"),
              std::string::npos)
        << page;

    ProtocolClient again(server);
    login(again, "bob", "pw");
    again.write("getSessionInfo cut\n");
    // The cut session outlives its connection and can be asked about by the same user. The whole
    // reply is compared, so an extra hint would fail too.
    EXPECT_EQ(again.untilFinal(),
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
}

// With three open sessions allowed, a fourth client hears its rank and gets
// its session when one of the three closes.
TEST_F(SpoolSystemTest, FourthClientWaitsForASessionSlot) {
    server.config["maxOpenSessions"] = "3";
    server.env["ORV_TIME_SCALE"] = "10";
    server.start();
    ProtocolClient first(server), second(server), third(server), fourth(server);
    // Waiting for each OK makes sure that all three slots are taken before the fourth client asks.
    for (ProtocolClient* c : {&first, &second, &third}) EXPECT_EQ(c->command("newSession"), "OK ");
    // Written without waiting for the final reply, which comes only after this same thread has
    // closed another session.
    fourth.write("newSession\n");
    EXPECT_EQ(fourth.nextLine(), "HINT rank 1");
    EXPECT_EQ(second.command("closeSession"), "OK ");
    EXPECT_EQ(fourth.untilFinal().back(), "OK ");
}

// A client on the server's own host that names a server file holding what it
// uploads gets a link to that file, but only when the whole upload matched it.
TEST_F(SpoolSystemTest, LocalUploadsAreLinkedOnlyWhenTheyMatchWholly) {
    std::string content = randomBytes(1500000, 5);  // beyond one compare chunk
    server.root.write("server-file.bin", content);
    std::string source = server.root / "server-file.bin";
    server.start();
    addAccount("carol", "pw");
    ProtocolClient client(server);
    login(client, "carol", "pw");
    ASSERT_EQ(client.command("newSession linked"), "OK ");
    // Each case that must not be linked defeats a shortcut: "changed" has the right length but
    // another byte at 700000, "prefix" matches in all it sends but stops early, and "longer" holds
    // the whole file and then four bytes more.
    struct Case {
        const char* name;
        std::string upload;
        bool linked;
    } cases[] = {
        {"same.bin", content, true},
        {"changed.bin", content.substr(0, 700000) + "X" + content.substr(700001), false},
        {"prefix.bin", content.substr(0, 1000000), false},
        {"longer.bin", content + "tail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(client.command(std::string("putFileStart ") + c.name + " " + source),
                  "OK file created");
        // Pieces of 400000 bytes put the changed byte in the second one, so that upload matches at
        // first and must give up the link midway.
        for (size_t at = 0; at < c.upload.size(); at += 400000) {
            std::string piece = c.upload.substr(at, 400000);
            ASSERT_EQ(client.command(put("putFileContinue", piece), piece), "OK file continued");
        }
        ASSERT_EQ(client.command("putFileEnd 644 0"), "OK file closed");
        std::string path = spool("carol-linked/track001/") + c.name;
        // is_symlink looks at the entry itself and not at its target, while the read below must
        // give the uploaded bytes for a link and a copy alike.
        EXPECT_EQ(std::filesystem::is_symlink(path), c.linked);
        EXPECT_EQ(file("carol-linked/track001/" + std::string(c.name)), c.upload);
    }
}

}  // namespace
