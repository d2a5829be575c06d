/*
 * Tests how the server builds the mkisofs command line, runs mkisofs in the data track of a
 * session and streams the image to a client sector by sector. The fixture opens a session with one
 * writer and one file; the tests then change session options, medium data or the configuration,
 * and check the argument list, the image as isoinfo reads it, or the lines and sectors the client
 * gets. The program run is either a real mkisofs or a shell script written by the test, chosen
 * through a configured path. For createImage a second thread takes the stream apart while the
 * server works, and the sectors can be joined into an image file again. Medium data has to be in
 * place before the arguments are built, because the multisession options are derived from it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BurnFixture.h"
#include "burn/ToolArguments.h"
#include "process/Process.h"
#include "support/LocalTime.h"

namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

// Bytes in one image sector. The same number of raw bytes follows each "701 sector" line, and the
// extents mkisofs reports are converted to file sizes with it.
constexpr int kSector = 2048;

// What the client of a createImage command received: the raw sectors by
// their number and every other line.
struct Stream {
    // Numbers start at 1 and may have gaps where a placeholder's sectors were left out. The map is
    // ordered, so rbegin() gives the highest number received.
    std::map<int, std::string> sectors;
    std::vector<std::string> lines;
    // Compares whole lines without their newline; a part of a line does not match.
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The closing "OK ..." or "ERR ..." line if the stream ended normally, otherwise whatever line
    // came last. At least one line must have been received, since back() on an empty vector is
    // undefined.
    const std::string& final() const { return lines.back(); }
};

class IsoImageTest : public BurnTest {
  protected:
    void SetUp() override {
        BurnTest::SetUp();
        // mkisofs may be silent for longer than a scaled line time-out.
        Clock::setScale(1);
        // The writer comes before the session, and the session before the file, which is put into
        // it. Tests later reach this writer as number 0.
        addWriters(1);
        openSession();
        put("readme.txt", "a file of the data track\n");
    }
    void TearDown() override {
        // A test may have pinned the clock to a fixed time; the setting is shared, so it is undone
        // here before the base class cleans up.
        Clock::setNow(nullptr);
        BurnTest::TearDown();
    }

    std::string track() const { return sessionDir() + "/track001"; }

    // A stand-in for mkisofs: a shell script run in its place.
    void useScript(const std::string& body) {
        // Each call overwrites the same script, so a test can change the behaviour of mkisofs
        // midway. The file needs its execute permission, because it is started as a program in its
        // own right.
        std::string path = dir / "mkisofs.sh";
        simtest::writeFile(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        set("mkisofsInternalPath", path.c_str());
    }
    // A stand-in that notes its working directory and arguments.
    void recordArguments() {
        // Writes one argument per line, so an argument containing spaces, such as the publisher
        // text, comes back as a single element of recorded(). The results go to the scratch
        // directory, not to the working directory, which is the tree under test.
        useScript("pwd > '" + dir / "cwd" +
                  "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir / "args" + "'\n");
    }
    Arguments recorded() const { return simtest::lines(dir.read("args")); }
    // The mkisofs options of the session, built without running mkisofs.
    Arguments mkisofsArguments() {
        Arguments words;
        // The leading :: is needed: inside the class the plain name would find this method instead
        // of the server's function. Building the list can already change the session, for instance
        // by shortening the volume ID or replacing a linked boot loader.
        for (const String& word : ::mkisofsArguments(mkisofsImageOf(*server, false)))
            words.emplace_back(word.cString());
        return words;
    }

    // Sends one command line and runs it as the command loop does, reading
    // the stream of sectors and lines meanwhile.
    Stream command(const std::string& line) {
        clientSends(line + "\n");
        Stream stream;
        // Reading has to start before the command runs. An image is larger than a socket buffer
        // may hold, so with nobody reading, the server would block in processCommand() and the
        // test would hang. The stream object is touched by the reader alone until join(), after
        // which it is complete.
        std::thread reader([&] { stream = readStream(); });
        server->processCommand();
        reader.join();
        return stream;
    }
    // Parses the mix of text lines and binary sectors until a line starts with "OK " or "ERR ". If
    // the data ends or stalls first, it returns what has arrived so far, and the checks on the
    // last line then show the failure.
    Stream readStream() {
        Stream stream;
        std::string buffer;
        // Reads until the buffer holds at least the wanted number of bytes. It gives false on end
        // of file, on an error, or when nothing arrives for 60 seconds. It may read more than
        // asked; the surplus stays in the buffer for the next line or sector.
        auto fill = [&](size_t wanted) {
            char block[65536];
            struct pollfd wait = {client, POLLIN, 0};
            while (buffer.size() < wanted && ::poll(&wait, 1, 60000) > 0) {
                ssize_t n = ::read(client, block, sizeof block);
                if (n <= 0) return false;
                buffer.append(block, (size_t)n);
            }
            return buffer.size() >= wanted;
        };
        for (;;) {
            size_t end;
            // Asking for one byte more than is buffered forces at least one read, then the search
            // for the line end is repeated.
            while ((end = buffer.find('\n')) == std::string::npos)
                if (!fill(buffer.size() + 1)) return stream;
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            int number;
            // Sector bytes are taken by count and never searched for a line end, as binary data
            // may contain newlines. Cutting exactly one sector from the buffer leaves it at the
            // start of the next text line.
            if (std::sscanf(line.c_str(), "701 sector %d", &number) == 1) {
                if (!fill(kSector)) return stream;
                stream.sectors[number] = buffer.substr(0, kSector);
                buffer.erase(0, kSector);
                continue;
            }
            stream.lines.push_back(line);
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return stream;
        }
    }
    // The image as the client puts it together: every sector at its number,
    // the ones not sent left zero.
    std::string reassemble(const Stream& stream, const std::string& name) {
        // The highest number received sets the length: sectors left out in the middle become
        // zeros, but ones left out after the last received sector would be absent. With no sectors
        // the file is empty.
        int last = stream.sectors.empty() ? 0 : stream.sectors.rbegin()->first;
        std::string image((size_t)last * kSector, '\0');
        // Numbers count from 1, so sector 3 fills the bytes 4096 to 6143.
        for (const auto& [number, bytes] : stream.sectors)
            image.replace((size_t)(number - 1) * kSector, kSector, bytes);
        std::string path = dir / name;
        simtest::writeFile(path, image);
        return path;
    }
    // Returns the contents of one file in the image. The -R option makes isoinfo look the path up
    // by its Rock Ridge name, so the original case and long names can be used.
    static std::string extract(const std::string& image, const std::string& path) {
        return simtest::run({"isoinfo", "-R", "-i", image, "-x", path}).output;
    }
};

// True if the words of run stand next to each other in this order. An empty run matches any list
// that is not empty, which lets a case check absent words alone.
bool containsRun(const Arguments& args, const Arguments& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

bool containsWord(const Arguments& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// Creates missing parent directories, then sets the length without writing contents, so even the
// ten megabyte boot images cost little. The file reads as zeros.
void makeFileOfSize(const std::string& path, off_t size) {
    fs::create_directories(fs::path(path).parent_path());
    simtest::writeFile(path, "");
    fs::resize_file(path, (uintmax_t)size);
}

TEST_F(IsoImageTest, ArgumentListInOrderRunsInTheDataTrack) {
    reserve(0).medium.blank = 1;
    // The publisher text starts with the job's start time, so fixing it makes the whole list
    // predictable.
    server->job.jobStartTime = localTime(2024, 3, 5, 7, 9, 4);
    recordArguments();
    server->run_mkisofs();
    Arguments args = recorded();
    Arguments expected = {"-print-size",
                          "-disable-deep-relocation",
                          "-joliet",
                          "-follow-links",
                          "-full-iso9660-filenames",
                          "-rational-rock",
                          "-input-charset",
                          "iso8859-1",
                          "-verbose",
                          "-gui",
                          "-volid",
                          "disc",
                          "-preparer",
                          "ORVserver Pro 2.7.2",
                          "-publisher",
                          "20240305 07:09:04, User: alice, Org: unknown",
                          "."};
    EXPECT_EQ(args, expected);
    // The last argument is ".", so the list is right only together with the working directory:
    // mkisofs has to be started inside the data track.
    EXPECT_EQ(simtest::lines(dir.read("cwd")), Arguments{track()});
    EXPECT_EQ(writerStatus[0].state, WriterStatus::kCreatingImage);
}

// One variation of the options: setup changes the server, the medium or the configuration, and the
// built list is then compared with run and absent. The track parameter is the data track, scratch
// the directory of the test.
struct ArgumentCase {
    const char* name;
    std::function<void(ServerPro&, MediumInfo&, const std::string& track,
                       const std::string& scratch)>
        setup;
    // The words starting with $ are replaced when the test runs, because the device, the image
    // file and the scratch directory are not known when this table is initialized.
    Arguments run;     // must appear in this order, without gaps; $DEVICE, $IMAGE, $SCRATCH
    Arguments absent;  // words that must not appear
};

const ArgumentCase kArgumentCases[] = {
    {"FloppyBootImageAtTheTop",
     [](ServerPro& s, MediumInfo&, const std::string& track, const std::string&) {
         // The three boot image cases cover the choice by size. 1474560 bytes is a 1.44 MB floppy
         // and needs no extra option; 10485759, one byte less than 10 * 1024 * 1024, gives
         // -no-emul-boot; 10485760 gives -hard-disk-boot. The catalog is named beside the image,
         // so images/boot.img leads to images/boot.cat.
         s.options.bootImage = "boot.img";
         makeFileOfSize(track + "/boot.img", 1474560);
     },
     {"-eltorito-boot", "boot.img", "-eltorito-catalog", "boot.cat", "-joliet"},
     {"-no-emul-boot", "-hard-disk-boot"}},
    {"BootImageJustBelowTenMegabytes",
     [](ServerPro& s, MediumInfo&, const std::string& track, const std::string&) {
         s.options.bootImage = "images/boot.img";
         makeFileOfSize(track + "/images/boot.img", 10485759);
     },
     {"-eltorito-boot", "images/boot.img", "-eltorito-catalog", "images/boot.cat", "-no-emul-boot",
      "-joliet"},
     {"-hard-disk-boot"}},
    {"HardDiskBootImage",
     [](ServerPro& s, MediumInfo&, const std::string& track, const std::string&) {
         s.options.bootImage = "images/disk.img";
         makeFileOfSize(track + "/images/disk.img", 10485760);
     },
     {"images/boot.cat", "-hard-disk-boot", "-joliet"},
     {"-no-emul-boot"}},
    {"MissingBootImage",
     [](ServerPro& s, MediumInfo&, const std::string&, const std::string&) {
         // No file is created, so there is no size to judge by; the list is still built, with
         // -no-emul-boot.
         s.options.bootImage = "none.img";
     },
     {"-eltorito-catalog", "boot.cat", "-no-emul-boot", "-joliet"},
     {}},
    {"HFSWithoutJolietAndRockRidge",
     [](ServerPro& s, MediumInfo&, const std::string&, const std::string&) {
         // The run checks positions too: -hfs directly follows -disable-deep-relocation, and
         // -input-charset follows with no gap where -rational-rock would stand.
         s.options.HFS = 1;
         s.options.Joliet = 0;
         s.options.RockRidge = 0;
     },
     {"-disable-deep-relocation", "-hfs", "-follow-links", "-full-iso9660-filenames",
      "-input-charset"},
     {"-joliet", "-rational-rock"}},
    {"OwnInputCharset",
     [](ServerPro&, MediumInfo&, const std::string&, const std::string&) {
         // Configured arguments replace -disable-deep-relocation rather than being added to it. If
         // they name a character set, the server adds none of its own.
         Config::instance().setValue("mkisofsArgs", "-input-charset utf-8 -udf");
     },
     {"-input-charset", "utf-8", "-udf", "-joliet"},
     {"iso8859-1", "-disable-deep-relocation"}},
    {"UTF8Names",
     [](ServerPro&, MediumInfo&, const std::string&, const std::string&) {
         Config::instance().mkisofsWithUTF8 = true;
     },
     {"-rational-rock", "-input-charset", "utf-8", "-verbose"},
     {"iso8859-1"}},
    {"UTF8NamesButHFS",
     [](ServerPro& s, MediumInfo&, const std::string&, const std::string&) {
         // HFS outweighs the UTF-8 setting, and the character set falls back to iso8859-1.
         Config::instance().mkisofsWithUTF8 = true;
         s.options.HFS = 1;
     },
     {"-input-charset", "iso8859-1", "-verbose"},
     {"utf-8"}},
    {"UTF8NamesAndOwnInputCharset",
     [](ServerPro&, MediumInfo&, const std::string&, const std::string&) {
         // A character set in the configured arguments also outweighs the UTF-8 setting, so
         // exactly the configured one appears.
         Config::instance().mkisofsWithUTF8 = true;
         Config::instance().setValue("mkisofsArgs", "-input-charset cp437");
     },
     {"-input-charset", "cp437", "-joliet"},
     {"utf-8", "iso8859-1"}},
    {"ImageFileWhenNotOnTheFly",
     [](ServerPro&, MediumInfo&, const std::string&, const std::string&) {
         // Writing to a file and measuring exclude each other: -o with the image path appears and
         // -print-size goes.
         Config::instance().setValue("imageOnTheFly", "off");
     },
     {"-gui", "-o", "$IMAGE", "-volid"},
     {"-print-size"}},
    {"Multisession",
     [](ServerPro&, MediumInfo& m, const std::string&, const std::string&) {
         // A medium that is not blank and has a writable address continues its last session. The
         // -C pair is the last session's start and the next writable address, here 0,11400, and -M
         // names the device from which the old session is read.
         m.blank = 0;
         m.lastSessionStart = 0;
         m.nextWritableAddress = 11400;
     },
     {"-C", "0,11400", "-M", "$DEVICE", "."},
     {}},
    {"MultisessionWithBlankTOC",
     [](ServerPro& s, MediumInfo& m, const std::string&, const std::string&) {
         // When the table of contents is blanked, the new session still needs its addresses in -C,
         // but the old contents are not merged, so -M is left out. Hiding the contents, in the
         // next case, has the same effect.
         s.options.blankTOC = 1;
         m.blank = 0;
         m.lastSessionStart = 11400;
         m.nextWritableAddress = 23000;
     },
     {"-C", "11400,23000", "."},
     {"-M"}},
    {"MultisessionWithHiddenContents",
     [](ServerPro& s, MediumInfo& m, const std::string&, const std::string&) {
         s.options.hideContents = 1;
         m.blank = 0;
         m.lastSessionStart = 0;
         m.nextWritableAddress = 11400;
     },
     {"-C", "0,11400", "."},
     {"-M"}},
    {"NoWritableAddressNoMultisession",
     [](ServerPro&, MediumInfo& m, const std::string&, const std::string&) {
         m.blank = 0;
         m.lastSessionStart = 0;
         // Without a next writable address there is nowhere to append, so a medium that is not
         // blank still gets no multisession options.
         m.nextWritableAddress = 0;
     },
     {},
     {"-C", "-M"}},
    {"DVDMediumHasNoImageFileNorMultisession",
     [](ServerPro&, MediumInfo& m, const std::string&, const std::string&) {
         Config::instance().setValue("imageOnTheFly", "off");
         // Apart from the medium type and the image setting, these are the values of the
         // Multisession case, so the missing options come from the DVD type. It also suppresses -o
         // although imaging on the fly is off.
         m.mediumType = "DVD+RW";
         m.blank = 0;
         m.lastSessionStart = 0;
         m.nextWritableAddress = 11400;
     },
     {},
     {"-C", "-M", "-o"}},
    {"DefaultFilesBeforeTheSession",
     [](ServerPro&, MediumInfo&, const std::string&, const std::string& scratch) {
         fs::create_directory(scratch + "/defaults");
         // The slashes at the end must be dropped, as the expected word is the bare directory. It
         // comes before ".", so both trees are given to mkisofs.
         Config::instance().setValue("defaultFilesDir", (scratch + "/defaults//").c_str());
     },
     {"$SCRATCH/defaults", "."},
     {}},
    {"PreparerWithWriteProtectionKey",
     [](ServerPro& s, MediumInfo&, const std::string&, const std::string&) {
         s.options.writeProtection = "k1";
     },
     {"-preparer", "Key: k1, ORVserver Pro 2.7.2", "-publisher"},
     {}},
};

// Each table entry runs as its own test with a newly set up fixture, so session options changed by
// one case do not reach the next.
class MkisofsArgumentsTest : public IsoImageTest,
                             public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(MkisofsArgumentsTest, Options) {
    const ArgumentCase& c = GetParam();
    MediumInfo& medium = reserve(0).medium;
    // A blank medium is the starting point, set before setup() so that the multisession cases can
    // override it.
    medium.blank = 1;
    c.setup(*server, medium, track(), dir.path());
    Arguments args = mkisofsArguments();
    Arguments run = c.run;
    for (std::string& word : run) {
        if (word == "$DEVICE") word = Config::instance().drives[0].deviceAddress.cString();
        if (word == "$IMAGE") word = Config::instance().drives[0].image.cString();
        // "$SCRATCH" has 8 characters, so substr(8) keeps the rest: "$SCRATCH/defaults" becomes
        // the scratch path followed by "/defaults".
        if (word.rfind("$SCRATCH", 0) == 0) word = dir.path() + word.substr(8);
    }
    EXPECT_TRUE(containsRun(args, run)) << ::testing::PrintToString(args);
    for (const std::string& word : c.absent)
        EXPECT_FALSE(containsWord(args, word)) << word << " in " << ::testing::PrintToString(args);
    // The session tree stays the last argument whatever the options are.
    EXPECT_EQ(args.back(), ".");
}

// The case name becomes part of the test name, so names in the table must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(IsoImageTest, MkisofsArgumentsTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsoImageTest, VolumeIDIsCutOrMadeFromTheDateAndKept) {
    reserve(0).medium.blank = 1;
    // 40 characters are cut to 32. The shortened ID is also written back to the session options,
    // which the second check proves. Ending the run with -preparer shows that the ID is one whole
    // argument.
    server->options.volumeID = "0123456789012345678901234567890123456789";
    Arguments args = mkisofsArguments();
    EXPECT_TRUE(containsRun(args, {"-volid", "01234567890123456789012345678901", "-preparer"}));
    EXPECT_STREQ(server->options.volumeID.cString(), "01234567890123456789012345678901");

    // The volume ID is now made from the current time, so the clock is pinned. With HFS on, the
    // time 07:09 appears in it as 07_09.
    Clock::setNow([] { return localTime(2024, 3, 5, 7, 9, 0); });
    server->options.volumeID = "";
    server->options.HFS = 1;
    args = mkisofsArguments();
    EXPECT_TRUE(containsRun(args, {"-volid", "2024-03-05 07_09", "-preparer"}));
    EXPECT_STREQ(server->options.volumeID.cString(), "2024-03-05 07_09");
    // Without a job start the publisher text carries the current time.
    EXPECT_TRUE(containsWord(args, "20240305 07:09:00, User: alice, Org: unknown"));
}

TEST_F(IsoImageTest, PublisherAndPreparerAreCutTo128Characters) {
    reserve(0).medium.blank = 1;
    server->userName = std::string(200, 'u').c_str();
    server->options.acceptKey = std::string(200, 'k').c_str();
    Arguments args = mkisofsArguments();
    // Gives the argument following an option. The option must be in the list and must not be its
    // last word.
    auto after = [&](const std::string& option) {
        return *(std::find(args.begin(), args.end(), option) + 1);
    };
    EXPECT_EQ(after("-publisher").size(), 128u);
    // The limit covers the whole text including its prefix: the 5 characters of "Key: " leave room
    // for 123 of the 200 key characters, and the program name after the key is cut away.
    EXPECT_EQ(after("-preparer"), "Key: " + std::string(123, 'k'));
}

struct IsolinuxCase {
    const char* directory;  // below the data track
    const char* prefix;
};

// With -boot-info-table mkisofs writes into the loader file itself. Through a link it would change
// a file outside the session, so the link has to be replaced by a copy while the arguments are
// built, before mkisofs runs.
TEST_F(IsoImageTest, IsolinuxLoaderLinkBecomesARegularFile) {
    const IsolinuxCase cases[] = {{"isolinux", ""}, {"boot/isolinux", "boot/"}};
    std::string loader(40000, 'L');
    // The target gets mode 0600, unlike the 0644 expected of the copy, so a mode change made
    // through the link would be noticed.
    dir.write("loader.bin", loader);
    ::chmod((dir / "loader.bin").c_str(), 0600);
    reserve(0).medium.blank = 1;
    for (const IsolinuxCase& c : cases) {
        SCOPED_TRACE(c.directory);
        std::string tree = track() + "/" + c.directory;
        fs::create_directories(tree);
        simtest::writeFile(tree + "/isolinux.cfg", "default linux\n");
        fs::create_symlink(dir / "loader.bin", tree + "/isolinux.bin");

        Arguments args = mkisofsArguments();
        std::string prefix = c.prefix;
        EXPECT_TRUE(containsRun(
            args, {"-b", prefix + "isolinux/isolinux.bin", "-c", prefix + "isolinux/boot.cat",
                   "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-joliet"}))
            << ::testing::PrintToString(args);
        struct stat status;
        // lstat() looks at the entry itself; stat() would follow a remaining link and report a
        // regular file in any case.
        ASSERT_EQ(::lstat((tree + "/isolinux.bin").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_EQ(simtest::readFile(tree + "/isolinux.bin"), loader);
        // The link's target outside the session is untouched.
        ASSERT_EQ(::stat((dir / "loader.bin").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // Clears the first tree, so that the second pass can only find boot/isolinux. In the
        // second pass there is nothing at this path and the call does nothing.
        fs::remove_all(track() + "/isolinux");
    }
}

TEST_F(IsoImageTest, IsolinuxTreeReachedThroughALinkIsLeftAlone) {
    std::string outside = dir / "shared-isolinux";
    fs::create_directory(outside);
    simtest::writeFile(outside + "/isolinux.cfg", "default linux\n");
    dir.write("loader.bin", "loader");
    fs::create_symlink(dir / "loader.bin", outside + "/isolinux.bin");
    // Here the directory is the link, so replacing the loader inside it would alter a tree outside
    // the session. The tree is not treated as bootable either: -b is missing.
    fs::create_symlink(outside, track() + "/isolinux");
    reserve(0).medium.blank = 1;

    Arguments args = mkisofsArguments();
    EXPECT_FALSE(containsWord(args, "-b"));
    EXPECT_TRUE(fs::is_symlink(outside + "/isolinux.bin"));
}

TEST_F(IsoImageTest, ImageFileListsTheSessionAndTheDefaultFiles) {
    put("Long File Name With Spaces.txt", "spaces\n");
    put("dir/sub/deeper/MixedCase.Text", "deep content\n");
    put("empty.dat", "");
    std::string defaults = dir / "defaults";
    fs::create_directory(defaults);
    simtest::writeFile(defaults + "/README.default", "default file\n");
    set("defaultFilesDir", defaults.c_str());
    WriterStatus& entry = reserve(0);
    entry.medium.blank = 1;
    std::string image = Config::instance().drives[0].image.cString();

    // On the fly mkisofs only measures the image.
    server->run_mkisofs();
    // Copied now, because the second run may set the extents of the medium again, and the file
    // size is compared with the first measurement.
    int measured = entry.medium.totalExtents;
    EXPECT_GT(measured, 0);
    EXPECT_FALSE(fs::exists(image) && fs::file_size(image) > 0);

    set("imageOnTheFly", "off");
    server->run_mkisofs();
    ASSERT_TRUE(fs::exists(image));
    // The size announced on the fly must match the image really written, both runs having the same
    // input: extents times 2048 bytes.
    EXPECT_EQ(fs::file_size(image), (uintmax_t)measured * kSector);
    std::string rockRidge = isoFiles(image);
    for (const char* name : {"/Long File Name With Spaces.txt", "/dir/sub/deeper/MixedCase.Text",
                             "/empty.dat", "/README.default", "/readme.txt"})
        EXPECT_TRUE(contains(rockRidge, name)) << name << " in " << rockRidge;
    // Joliet keeps a directory tree of its own beside the Rock Ridge names, so the long name is
    // looked up there separately.
    std::string joliet = simtest::run({"isoinfo", "-J", "-f", "-i", image}).output;
    EXPECT_TRUE(contains(joliet, "/Long File Name With Spaces.txt")) << joliet;
    EXPECT_EQ(extract(image, "/dir/sub/deeper/MixedCase.Text"), "deep content\n");
    EXPECT_EQ(extract(image, "/empty.dat"), "");
    EXPECT_GT(entry.medium.extentsWritten, 0);  // "... extents written (n MB)"
}

// genisoimage takes the boot catalog beside the boot image, at the top and below.
TEST_F(IsoImageTest, BootImageMakesABootableImage) {
    set("imageOnTheFly", "off");
    reserve(0).medium.blank = 1;
    std::string image = Config::instance().drives[0].image.cString();
    for (const char* name : {"boot.img", "images/boot.img", "a/b/c/boot.img"}) {
        SCOPED_TRACE(name);
        makeFileOfSize(track() + "/" + name, 1474560);
        server->options.bootImage = name;
        ASSERT_NO_THROW(server->run_mkisofs()) << received();
        // At the top parent_path() is empty and this gives plain "boot.cat". Without -R or -J
        // isoinfo lists the bare ISO 9660 names, in capitals and with a version, so a/b/c/boot.img
        // leads to "/A/B/C/BOOT.CAT;1".
        std::string catalog = fs::path(name).parent_path() / "boot.cat";
        for (char& c : catalog) c = (char)std::toupper((unsigned char)c);
        std::string names = simtest::run({"isoinfo", "-f", "-i", image}).output;
        EXPECT_TRUE(contains(names, "/" + catalog + ";1")) << names;
        std::string volume = simtest::run({"isoinfo", "-d", "-i", image}).output;
        EXPECT_TRUE(contains(volume, "El Torito")) << volume;
        // Removed so that the next image contains just its own boot image.
        fs::remove(track() + "/" + name);
    }
}

TEST_F(IsoImageTest, ProgressLinesBecomeHints) {
    useScript(
        "cat >&2 <<'EOF'\n"
        "Scanning .\n"
        "Total extents scheduled to be written = 300\n"
        " 10.45% done, estimate finish Sat Dec 21 00:00:00 2024\n"
        "  1234 extents written (2 MB)\n"
        "EOF\n");
    // The script writes its progress to standard error, where mkisofs reports it too. Without
    // showMkisofsLines the client sees only the hints derived from these lines.
    WriterStatus& entry = reserve(0);
    entry.medium.blank = 1;
    server->run_mkisofs();
    std::string out = received();
    EXPECT_TRUE(contains(out, "HINT percentDone 10.450000\n")) << out;
    EXPECT_TRUE(contains(out, "HINT KByte 2468\n")) << out;
    EXPECT_FALSE(contains(out, "MKISOFS")) << out;
    // The writer's status keeps whole percents, while the hint carries the fraction.
    EXPECT_EQ(entry.percentDone, 10);
    EXPECT_EQ(entry.medium.totalExtents, 300);
    // Despite its name the field holds kilobytes here: 1234 extents of 2 KB each are 2468, the
    // same number as in the hint.
    EXPECT_EQ(entry.medium.extentsWritten, 2468);

    // The original lines are now forwarded behind "MKISOFS ". The two spaces before 10.45% are
    // that separator and the line's own leading blank.
    server->showMkisofsLines = true;
    server->run_mkisofs();
    out = received();
    EXPECT_TRUE(contains(out, "MKISOFS  10.45% done, estimate finish")) << out;
    EXPECT_TRUE(contains(out, "MKISOFS Scanning .\n")) << out;
}

TEST_F(IsoImageTest, FailingMkisofs) {
    reserve(0).medium.blank = 1;
    useScript("echo 'genisoimage: Permission denied' >&2\nexit 3\n");
    // An exit status of 3 and a refusal by the real program end in the same message; the client is
    // not told which it was.
    EXPECT_EQ(messageOf([&] { server->run_mkisofs(); }), "can't make CD-image");
    // The real mkisofs without the boot image it is asked for (only the
    // image itself needs it, not the size on the fly).
    set("mkisofsInternalPath", (dir / "tools/mkisofs").c_str());
    set("imageOnTheFly", "off");
    server->options.bootImage = "missing.img";
    EXPECT_EQ(messageOf([&] { server->run_mkisofs(); }), "can't make CD-image");
}

TEST_F(IsoImageTest, SilentMkisofsTimesOut) {
    reserve(0).medium.blank = 1;
    // With exec the shell is replaced by sleep, so the process the server started is the silent
    // one itself, with no child left behind to keep the pipes open.
    useScript("exec sleep 60\n");
    // SetUp() chose real time for slow images; here the scaled clock is wanted again, so that the
    // time-out comes long before the 60 seconds are over.
    Clock::setScale(kTimeScale);
    EXPECT_EQ(messageOf([&] { server->run_mkisofs(); }), "mkisofs timeout");
    EXPECT_EQ(messageOf([&] { server->createISOImage(); }), "mkisofs timeout");
}

TEST_F(IsoImageTest, CreateImageStreamsSectorsAndPlaceholders) {
    put("hello.txt", "hello, image\n");
    put("empty.dat", "");
    // The session gets a placeholder of 10000 bytes for a file whose contents the client already
    // has under the name original.bin.
    clientSends("putDummy stand-in.bin 10000 644 0 original.bin\n");
    server->processCommand();
    ASSERT_EQ(received(), "OK dummy created\n");

    Stream stream = command("createImage");
    ASSERT_EQ(stream.final(), "OK cdrecord success");
    // The first three lines must be these hints in this order, ahead of anything about sectors.
    EXPECT_EQ(std::vector<std::string>(stream.lines.begin(), stream.lines.begin() + 3),
              (std::vector<std::string>{"HINT writer reserved", "HINT CD detected",
                                        "HINT making image"}));
    EXPECT_TRUE(stream.has("702 10000 original.bin"));
    EXPECT_EQ(server->session, nullptr);

    // The placeholder's five sectors are the only ones not sent.
    int last = stream.sectors.rbegin()->first;
    std::vector<int> missing;
    for (int n = 1; n <= last; n++)
        if (!stream.sectors.count(n)) missing.push_back(n);
    // 10000 bytes need 5 sectors, as 4 hold only 8192. A distance of 4 between the first and last
    // missing number shows that they lie side by side.
    ASSERT_EQ(missing.size(), 5u);
    EXPECT_EQ(missing.back() - missing.front(), 4);

    std::string image = reassemble(stream, "client.iso");
    std::string files = isoFiles(image);
    for (const char* name : {"/hello.txt", "/empty.dat", "/stand-in.bin", "/readme.txt"})
        EXPECT_TRUE(contains(files, name)) << name << " in " << files;
    EXPECT_EQ(extract(image, "/hello.txt"), "hello, image\n");
    // The gap was filled with zeros by reassemble(), and the directory still gives the exact
    // length, so 10000 bytes come out and not the 10240 of whole sectors.
    EXPECT_EQ(extract(image, "/stand-in.bin"), std::string(10000, '\0'));
}

TEST_F(IsoImageTest, CreateImageStopsAtTheTransferLimit) {
    set("transferLimitMB", "1");
    // 1500000 bytes take 733 sectors, more than the 512 that fit in 1 MB, so the limit is reached
    // inside this file.
    put("big.bin", simtest::noise(1500000, 7));
    clientSends("putDummy a-first.bin 409600 644 0 original.bin\n");
    server->processCommand();
    ASSERT_EQ(received(), "OK dummy created\n");

    Stream stream = command("createImage");
    EXPECT_EQ(stream.final(),
              "ERR The transfer of image files is currently limited by the owner of the server "
              "to 1 MB!");
    EXPECT_TRUE(stream.has("702 409600 original.bin"));
    EXPECT_EQ(stream.sectors.size(), 512u);
    // The placeholder's 200 sectors are numbered but not counted.
    EXPECT_EQ(stream.sectors.rbegin()->first, 512 + 200);
}

TEST_F(IsoImageTest, CreateImageForwardsStandardErrorBesideTheImage) {
    // The image comes on standard output and the progress on standard error, so the two must be
    // read side by side without mixing. 4096 bytes make exactly two sectors.
    useScript("echo ' 50.00% done, estimate finish' >&2\nhead -c 4096 /dev/zero\n");
    server->showMkisofsLines = true;
    Stream stream = command("createImage");
    EXPECT_EQ(stream.final(), "OK cdrecord success");
    EXPECT_TRUE(stream.has("MKISOFS  50.00% done, estimate finish"));
    EXPECT_TRUE(stream.has("HINT percentDone 50.000000"));
    ASSERT_EQ(stream.sectors.size(), 2u);
    // Sectors full of zeros are sent like others; only those of placeholders are left out.
    EXPECT_EQ(stream.sectors.at(2), std::string(kSector, '\0'));
}

TEST_F(IsoImageTest, CreateImageOfAFailingMkisofsIsAnError) {
    set("mkisofsArgs", "-input-charset no-such-charset");
    Stream stream = command("createImage");
    EXPECT_EQ(stream.final(), "ERR can't make CD-image");
    // The character set is rejected before any image data is written, so the client gets the error
    // and not a single sector.
    EXPECT_TRUE(stream.sectors.empty());
}

}  // namespace
