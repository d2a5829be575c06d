// The burn page in chromium against the real daemon and its virtual writers:
// what the page writes is read back from the disc with isoinfo.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BrowserTest.h"
#include "support/AudioDisc.h"
#include "support/ProtocolClient.h"

namespace {

class BurnPageTest : public BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        if (IsSkipped()) return;
        server.config["ejectOnDone"] = "off";
        server.config["audioCDSupport"] = "on";
        server.config["MP3decoding"] = "on";
        server.config["oggDecoding"] = "on";
        server.config["verify"] = "1";
    }

    // A file of the given size and seeded content below root.
    std::string write(const std::string& root, const std::string& name, size_t size,
                      unsigned seed) {
        std::filesystem::path path = std::filesystem::path(root) / name;
        std::filesystem::create_directories(path.parent_path());
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& c : bytes) c = (char)(random() & 0xFF);
        std::ofstream(path, std::ios::binary) << bytes;
        return bytes;
    }

    std::string disc(int writer) const {
        return server.root / ("sim/writer" + std::to_string(writer) + "/disc");
    }

    std::string isoinfo(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {"/usr/bin/isoinfo", "-i", disc(1)};
        command.insert(command.end(), args.begin(), args.end());
        return server.run(command).output;
    }
};

}  // namespace

// A few hundred files with names in several scripts, a deep tree, an empty
// file and files larger than one command takes: chosen as a folder, burnt,
// and on the disc byte for byte.
TEST_F(BurnPageTest, FolderReadsBackFromDisc) {
    server.addWriters(1);
    server.start();
    std::string tree = server.root / "upload";
    const char* scripts[] = {"latin-café", "ελληνικά",       "кириллица", "中文名字",
                             "עברית",      "日本語のなまえ", "한국어",    "plain"};
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; i++) {
        std::string folder = scripts[i % 8];
        std::string name = folder + "/" + (i % 3 ? "sub/" : "") + scripts[(i / 8) % 8] + " " +
                           std::to_string(i) + ".dat";
        files.emplace_back(name, write(tree, name, (size_t)(i * 37) % 5000, (unsigned)i));
    }
    files.emplace_back("empty", write(tree, "empty", 0, 0));
    files.emplace_back("big/three-megabytes.bin",
                       write(tree, "big/three-megabytes.bin", 3 << 20, 7));
    files.emplace_back("d1/d2/d3/d4/d5/d6/deep.txt",
                       write(tree, "d1/d2/d3/d4/d5/d6/deep.txt", 10, 8));

    RuntimeServer::Result page =
        drive("burn-folder.mjs", {{"ORV_TREE", tree}, {"ORV_FILES", std::to_string(files.size())}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    EXPECT_NE(page.output.find("RESULT The disc is written."), std::string::npos) << page.output;
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(isoinfo({"-R", "-x", "/" + name}), bytes) << name;
    EXPECT_NE(isoinfo({"-d"}).find("Volume id: BROWSER\n"), std::string::npos);
}

// A file over 2 GiB (putFileStart, putFileContinue, putFileEnd) arrives whole
// and in order: its receipt line is the sha256sum of the file chosen. Sparse,
// with marks across the 1 GiB pieces and the 32-bit limit.
TEST_F(BurnPageTest, FileOverTwoGigabytes) {
    server.config["DVDSupport"] = "on";
    server.config["maxMBytesPerSession"] = "4000";
    server.config["verify"] = "0";
    server.addWriters(1, "DVD+R", true);
    server.start();
    std::string path = server.root / "film.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const long long size = (2LL << 30) + (1 << 20) + 7;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    std::mt19937 random(11);
    for (long long at : {0LL, (1LL << 30) - 4096, (2LL << 30) - 4096, size - 8192}) {
        std::string mark(8192, '\0');
        for (char& c : mark) c = (char)(random() & 0xFF);
        ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), at), (ssize_t)mark.size());
    }
    ::close(fd);

    RuntimeServer::Result page = drive("big-file.mjs", {{"ORV_FILE", path}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    std::string sum = server.run({"/usr/bin/sha256sum", path}).output.substr(0, 64);
    std::string receipts;
    for (const auto& entry : std::filesystem::directory_iterator(server.root / "log/receipts"))
        receipts += server.run({"/bin/cat", entry.path()}).output;
    EXPECT_NE(receipts.find(sum + "  film.bin\n"), std::string::npos) << receipts;
}

// Two folders and a file dropped onto the page go onto the disc under their
// own names; a folder dropped alone gives its content, as the folder input.
TEST_F(BurnPageTest, DroppedFoldersReadBackFromDisc) {
    server.addWriters(1);
    server.start();
    std::string desk = server.root / "desk";
    std::vector<std::pair<std::string, std::string>> files = {
        {"photos/2026/café.jpg", write(desk, "photos/2026/café.jpg", 4000, 1)},
        {"photos/2026/Жан/a.txt", write(desk, "photos/2026/Жан/a.txt", 10, 2)},
        {"photos/empty", write(desk, "photos/empty", 0, 3)},
        {"letters/日本語.txt", write(desk, "letters/日本語.txt", 70000, 4)},
        {"notes.txt", write(desk, "notes.txt", 5, 5)},
    };
    std::filesystem::create_directories(desk + "/letters/nothing");
    RuntimeServer::Result page =
        drive("drop-folder.mjs",
              {{"ORV_DROP", desk + "/photos:" + desk + "/letters:" + desk + "/notes.txt"},
               {"ORV_FILES", std::to_string(files.size())}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(isoinfo({"-R", "-x", "/" + name}) == bytes) << name;

    page = drive("drop-folder.mjs", {{"ORV_DROP", desk + "/photos"}, {"ORV_FILES", "3"}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    EXPECT_TRUE(isoinfo({"-R", "-x", "/2026/Жан/a.txt"}) == files[1].second);
}

// A job queued behind another one's on the only writer is cancelled on the
// page; the job ahead of it goes on.
TEST_F(BurnPageTest, CancelWhileQueued) {
    server.config["waitForCD"] = "10";
    server.addWriters(1);
    server.run({std::string(ORV_BINARY_DIR) + "/bin/orvsim", "autoload", "1", "off"});
    server.run({std::string(ORV_BINARY_DIR) + "/bin/orvsim", "insert", "1", "none"});
    server.start();
    ProtocolClient ahead(server);
    ASSERT_EQ(ahead.command("newSession"), "OK ");
    ASSERT_EQ(ahead.command("putFile first.txt 6 644 0", "first\n"), "OK file stored");
    ahead.write("burnSession\n");
    while (ahead.nextLine() != "HINT writer reserved") {
    }
    write(server.root / "", "queued.txt", 100, 1);
    RuntimeServer::Result page =
        drive("cancel-queued.mjs", {{"ORV_FILE", server.root / "queued.txt"}});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("RESULT Cancelled. Nothing was written."), std::string::npos)
        << page.output;
    EXPECT_TRUE(server.waitForOutput("waiting for writer cancelled")) << server.output();
    ahead.write("cancel\n");
    std::string last;
    while (last.rfind("ERR ", 0) != 0 && last.rfind("OK ", 0) != 0) last = ahead.nextLine();
    EXPECT_EQ(last, "ERR reservation cancelled");
}

// The server's refusal of a file (its spool is full) is told in words, with
// the file's name and the server's own words.
TEST_F(BurnPageTest, RefusedUploadInWords) {
    server.config["maxMBytesInSpoolDir"] = "1";
    server.addWriters(1);
    server.start();
    write(server.root / "", "small.txt", 1000, 1);
    write(server.root / "", "large.bin", 3 << 20, 2);
    RuntimeServer::Result page =
        drive("refused.mjs",
              {{"ORV_FILES", server.root / "small.txt" + ":" + server.root / "large.bin"}});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(
        page.output.find("RESULT The server refused large.bin: The server's spool directory "
                         "is full. The server said: \xe2\x80\x9cout of disk space\xe2\x80\x9d."),
        std::string::npos)
        << page.output;
}

// A chosen file removed before the upload: told in words, nothing written.
TEST_F(BurnPageTest, VanishedFileInWords) {
    server.addWriters(1);
    server.start();
    write(server.root / "", "gone.txt", 1000, 1);
    RuntimeServer::Result page = drive("unreadable.mjs", {{"ORV_FILE", server.root / "gone.txt"}});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("RESULT gone.txt can no longer be read here: it changed or went "
                               "away after it was chosen. Nothing was written."),
              std::string::npos)
        << page.output;
    EXPECT_FALSE(std::filesystem::exists(server.root / "sim/writer1/disc") &&
                 std::filesystem::file_size(server.root / "sim/writer1/disc") > 0);
}

// The same for one file among many read and sent together: the one gone is named.
TEST_F(BurnPageTest, VanishedAmongManyInWords) {
    server.addWriters(1);
    server.start();
    std::string tree = server.root / "many";
    for (int n = 0; n < 40; n++) write(tree, "f" + std::to_string(n) + ".txt", 1000, n);
    RuntimeServer::Result page =
        drive("unreadable.mjs", {{"ORV_TREE", tree}, {"ORV_GONE", "f27.txt"}});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("RESULT f27.txt can no longer be read here"), std::string::npos)
        << page.output;
}

// An ISO file is written as it is, from the German page over HTTPS (its
// upload through wss).
TEST_F(BurnPageTest, GermanPageWritesAnImage) {
    tls = true;
    server.addWriters(1);
    server.start();
    std::string tree = server.root / "image-tree";
    write(tree, "inside.txt", 5000, 3);
    std::string image = server.root / "upload.iso";
    server.run({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, tree});
    RuntimeServer::Result page = drive("image.mjs", {{"ORV_FILE", image}, {"ORV_LANGUAGE", "de"}});
    ASSERT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("TITLE Eine Disc brennen"), std::string::npos) << page.output;
    EXPECT_NE(server.output().find("\"GET /client HTTP/1.1\" 101 "), std::string::npos)
        << server.output();
    EXPECT_NE(page.output.find("RESULT Die Disc ist gebrannt."), std::string::npos) << page.output;
    std::string expected = server.root.read("upload.iso");
    std::string written = server.root.read("sim/writer1/disc");
    ASSERT_GE(written.size(), expected.size());
    EXPECT_TRUE(written.compare(0, expected.size(), expected) == 0);
}

// Three tracks, WAV, MP3 and Ogg, the last moved up on the page: the CD holds
// their samples in the page's order.
TEST_F(BurnPageTest, AudioCDFromThreeTracks) {
    server.addWriters(1);
    server.start();
    std::string wav = server.root / "a.wav", mp3 = server.root / "b.mp3",
                ogg = server.root / "c.ogg";
    server.run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                "sine", "440"});
    server.run({"/usr/bin/lame", "--quiet", wav, mp3});
    server.run({"/usr/bin/oggenc", "--quiet", "-o", ogg, wav});
    std::vector<std::string> samples = {
        server.root.read("a.wav").substr(44),
        server.run({"/usr/bin/ogg123", "-d", "raw", "-f", "-", "-q", ogg}).output,
        server.run({"/usr/bin/mpg123", "-q", "-r", "44100", "-s", "--stereo", mp3}).output};
    RuntimeServer::Result page = drive("audio.mjs", {{"ORV_FILES", wav + ":" + mp3 + ":" + ogg}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    EXPECT_NE(page.output.find("ORDER a.wav c.ogg b.mp3"), std::string::npos) << page.output;
    expectTracksOnDisc(
        server.run({std::string(ORV_BINARY_DIR) + "/bin/cdrecord-dummy", "dev=1,0,0", "-toc"})
            .output,
        server.root.read("sim/writer1/disc"), samples);
}

// createImage from the page, saved in each of the page's three ways (see
// image-download.mjs): the image holds the files.
TEST_F(BurnPageTest, ImageDownloadHoldsTheFiles) {
    server.addWriters(1);
    server.start();
    std::string tree = server.root / "tree";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; i++) {
        std::string name = "folder/Datei " + std::to_string(i) + " ü.txt";
        files.emplace_back(name, write(tree, name, (size_t)i * 3000, (unsigned)i));
    }
    files.emplace_back("big.bin", write(tree, "big.bin", 5 << 20, 99));
    // Streamed or written to a picked file, the image is not kept in memory and
    // the page tells no limit; kept in memory, it says so.
    const std::string done = "RESULT The image is complete: IMAGE.iso.";
    const struct {
        const char* sink;
        std::string result;
    } cases[] = {
        {"stream", done + "\n"},
        {"picked", done + "\n"},
        {"memory", done + " This browser cannot save a file while it arrives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        std::string downloads = server.root / (std::string("downloads-") + c.sink);
        std::filesystem::create_directories(downloads);
        RuntimeServer::Result page =
            drive("image-download.mjs",
                  {{"ORV_TREE", tree}, {"ORV_DOWNLOADS", downloads}, {"ORV_SINK", c.sink}});
        ASSERT_EQ(page.status, 0) << page.output << server.output();
        EXPECT_NE(page.output.find(c.result), std::string::npos) << page.output;
        std::string image = downloads + "/IMAGE.iso";
        ASSERT_TRUE(std::filesystem::exists(image)) << page.output;
        EXPECT_EQ(std::filesystem::file_size(image) % 2048, 0u);
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(
                server.run({"/usr/bin/isoinfo", "-i", image, "-R", "-x", "/" + name}).output ==
                bytes)
                << name;
    }
}

// Without anonymous use the page asks for the login in words; with it (a
// password with a blank, as the protocol codes it) the disc is written.
TEST_F(BurnPageTest, LoginOnThePage) {
    server.config["anonymousUse"] = "off";
    server.addWriters(1);
    std::string tool = server.root / "ZIZuvovere";
    std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/ORVserver", tool);
    ASSERT_EQ(server.run({tool, "carol"}, "open sesame\n").status, 0);
    server.start();
    std::string content = write(server.root / "", "mine.txt", 2000, 5);
    RuntimeServer::Result page = drive("login.mjs", {{"ORV_FILE", server.root / "mine.txt"},
                                                     {"ORV_USER", "carol"},
                                                     {"ORV_PASSWORD", "open sesame"}});
    ASSERT_EQ(page.status, 0) << page.output << server.output();
    EXPECT_NE(page.output.find("REFUSED It did not work: This server wants an account: log in "
                               "below. The server said: \xe2\x80\x9c"
                               "Anonymous use is not permitted.\xe2\x80\x9d."),
              std::string::npos)
        << page.output;
    EXPECT_NE(page.output.find("RESULT The disc is written."), std::string::npos) << page.output;
    EXPECT_EQ(server
                  .run({"/usr/bin/isoinfo", "-i", server.root / "sim/writer1/disc", "-R", "-x",
                        "/mine.txt"})
                  .output,
              content);
}
