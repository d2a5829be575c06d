#include <cstdio>

#include "fixtures/sim/VirtualWriters.h"

using simtest::noise;
using simtest::readFile;

namespace {

class DvdToolsTest : public VirtualWriters {
  protected:
    void SetUp() override { setUp({"-n", "2", "--dvd"}); }
    // The name is part of both file paths, so two trees merged onto one disc stay distinguishable.
    // Calling it again with the same name and seed must give the same content, because the append
    // test compares the disc with a tree made anew.
    std::string dataTree(const char* name, unsigned seed) const {
        return tree(name, {{std::string(name) + ".txt", "file of " + std::string(name) + "\n"},
                           {"bin/" + std::string(name) + ".bin", noise(2 << 20, seed)}});
    }
    // The mode is -Z for a first session and -M for one appended to it. The "." names the tree to
    // write, so source has to be the directory the tool runs in.
    simtest::Result growSession(int writer, const char* mode, const std::string& source) const {
        return tool("growisofs-dummy",
                    {mode, disc(writer), "-use-the-force-luke=notray", "-speed=4", "-R", "-verbose",
                     "-gui", "."},
                    source);
    }
};

TEST_F(DvdToolsTest, ImageGoesToTheDiscWithProgressAndLeadOut) {
    insert(1, "DVD-R");
    std::string iso = image(dataTree("one", 1), "one.iso");
    simtest::Result r =
        tool("growisofs-dummy", {"-Z", disc(1) + "=" + iso, "-use-the-force-luke=notray"});
    ASSERT_EQ(r.status, 0) << r.output;
    long long done = -1, total = -1;
    // Stops at the first line that yields both numbers. If there is none, total stays -1 and the
    // size check below fails.
    for (const std::string& l : simtest::lines(r.output))
        if (sscanf(l.c_str(), "%lld/%lld", &done, &total) == 2) break;
    // The total equals the image's size in bytes, so progress is counted in bytes and not in
    // blocks.
    EXPECT_EQ(total, (long long)readFile(iso).size()) << r.output;
    EXPECT_GT(done, 0);
    EXPECT_TRUE(contains(r.output, "closing session"));
    EXPECT_FALSE(contains(r.output, "reloading tray"));  // notray
    EXPECT_EQ(readFile(disc(1)), readFile(iso));
}

TEST_F(DvdToolsTest, SessionsAppendAtTheirStart) {
    for (const char* type : {"DVD+RW", "DVD+R"}) {
        SCOPED_TRACE(type);
        insert(1, type);
        simtest::Result first = growSession(1, "-Z", dataTree("one", 1));
        ASSERT_EQ(first.status, 0) << first.output;
        EXPECT_TRUE(contains(first.output, " extents written")) << first.output;
        simtest::Result second = growSession(1, "-M", dataTree("two", 2));
        ASSERT_EQ(second.status, 0) << second.output;
        size_t at = second.output.find(" -C ");
        // For example, " -C 16,1056 -M " would give start 16 and next 1056, the block where the
        // new session begins.
        long long start = -1, next = -1;
        ASSERT_NE(at, std::string::npos) << second.output;
        ASSERT_EQ(sscanf(second.output.c_str() + at, " -C %lld,%lld -M ", &start, &next), 2);
        EXPECT_GT(next, 0);
        // A DVD+RW is grown as one volume whose descriptors at the start of the disc are
        // rewritten, so no session address is needed to list it. On a DVD+R the merged directory
        // lies in the new session, at next.
        long long session = std::string(type) == "DVD+RW" ? -1 : next;
        std::string files = isoFiles(disc(1), session);
        // The listing has to show the first tree too, since -M merges the earlier session's files
        // into the new directory.
        for (const char* f : {"/one.txt", "/bin/one.bin", "/two.txt", "/bin/two.bin"})
            EXPECT_TRUE(contains(files, f)) << files;
        // Run after the append, this shows that the second session left the first one's data
        // intact.
        simtest::Result verify = tool("ORVverify-dummy", {dataTree("one", 1), disc(1)});
        EXPECT_EQ(verify.status, 0) << verify.output;
    }
}

TEST_F(DvdToolsTest, RefusalsUseThePhrasesOfARealGrowisofs) {
    insert(1, "DVD-R");
    insert(2, "CD-R");
    std::string data = dataTree("one", 1);
    simtest::Result onBlank = growSession(1, "-M", data);
    EXPECT_NE(onBlank.status, 0);
    EXPECT_TRUE(contains(onBlank.output, "you most likely want to use -Z option"))
        << onBlank.output;

    simtest::Result cd = growSession(2, "-Z", data);
    EXPECT_NE(cd.status, 0);
    EXPECT_TRUE(contains(cd.output, ":-( ")) << cd.output;

    // The parent directory does not exist, so the target cannot be opened. Comparing rfind at
    // position 0 with 0 is a prefix test: the message must be the very first output.
    simtest::Result missing = tool("growisofs-dummy", {"-Z", dir / "nowhere/disc", "."}, data);
    EXPECT_TRUE(missing.output.rfind(":-( unable to open64(", 0) == 0) << missing.output;

    ASSERT_EQ(orvsim({"fault", "1", "write-error"}).status, 0);
    simtest::Result failed = growSession(1, "-Z", tree("big", {{"big.bin", noise(3 << 20, 3)}}));
    EXPECT_NE(failed.status, 0);
    EXPECT_TRUE(contains(failed.output, ":-( write failed: Input/output error")) << failed.output;

    simtest::Result dry = tool("growisofs-dummy", {"-Z", disc(1), "-dry-run", "-R", "."}, data);
    EXPECT_EQ(dry.status, 0) << dry.output;
    // Still blank after the refused append, the failed write and the dry run.
    EXPECT_TRUE(contains(show(1), "blank=yes"));
}

TEST_F(DvdToolsTest, BlankingAndFormattingEmpty) {
    insert(1, "DVD+RW");
    // The disc must hold something first, or blank=yes below would prove nothing.
    ASSERT_EQ(growSession(1, "-Z", dataTree("one", 1)).status, 0);
    // Without "=notray" the tray is reloaded at the end, the opposite of what the image test
    // expects.
    simtest::Result zero =
        tool("growisofs-dummy", {"-Z", disc(1) + "=/dev/zero", "-use-the-force-luke"});
    ASSERT_EQ(zero.status, 0) << zero.output;
    EXPECT_TRUE(contains(zero.output, "writing lead-out"));
    EXPECT_TRUE(contains(zero.output, "reloading tray"));
    EXPECT_TRUE(contains(show(1), "blank=yes"));

    ASSERT_EQ(growSession(1, "-Z", dataTree("one", 1)).status, 0);
    // A written disc is formatted only with -force; the plain call must fail first.
    simtest::Result refused = tool("dvd+rw-format-dummy", {disc(1)});
    EXPECT_NE(refused.status, 0);
    simtest::Result format = tool("dvd+rw-format-dummy", {"-force", disc(1)});
    ASSERT_EQ(format.status, 0) << format.output;
    // The percentage is redrawn in place: "0.0%" has four characters, so four backspaces return to
    // its first digit. The last value ends with a newline instead.
    EXPECT_TRUE(contains(format.output, "* formatting 0.0%\b\b\b\b"));
    EXPECT_TRUE(contains(format.output, "100.0%\n"));
    EXPECT_TRUE(contains(show(1), "blank=yes"));
}

// Every single-layer DVD holds 2295104 blocks, as the server counts; a
// dual-layer one more.
TEST_F(DvdToolsTest, CapacityOfTheMedia) {
    for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD+R_DL"}) {
        SCOPED_TRACE(type);
        insert(1, type);
        // At 2048 bytes a block, 2295104 blocks are 4700372992 bytes and 4173824 are 8547991552.
        std::string blocks = std::string(type) == "DVD+R_DL" ? "4173824" : "2295104";
        EXPECT_TRUE(contains(show(1), " capacity=" + blocks + " "));
        simtest::Result r = tool("dvd+rw-mediainfo-dummy", {disc(1)});
        EXPECT_TRUE(contains(r.output, "Legacy lead-out at:    " + blocks + "*2KB")) << r.output;
    }
}

TEST_F(DvdToolsTest, MediainfoNamesTheMediumAndItsStatus) {
    struct Case {
        const char* type;
        // Whether a session is burned before the medium is queried.
        bool write;
        std::vector<const char*> phrases;
    } cases[] = {
        {"DVD+RW", false, {"Mounted Media:         1Ah, DVD+RW", "Disc status:           blank"}},
        {"DVD+R_DL", false, {"2Bh, DVD+R Double Layer", "Track State:           blank"}},
        {"DVD-RW",
         true,
         {"DVD-RW", "Disc status:           complete", "Track State:           complete"}},
        {"DVD-R", true, {"11h, DVD-R Sequential", "Disc status:           appendable"}},
        {"CD-R", false, {"non-DVD media mounted"}},
    };
    // Inserting anew gives each case its own medium. The same burn leaves a DVD-RW complete but a
    // DVD-R appendable.
    for (const Case& c : cases) {
        insert(1, c.type);
        if (c.write) {
            ASSERT_EQ(growSession(1, "-Z", dataTree("one", 1)).status, 0);
        }
        simtest::Result r = tool("dvd+rw-mediainfo-dummy", {disc(1)});
        for (const char* p : c.phrases)
            EXPECT_TRUE(contains(r.output, p)) << c.type << ": " << p << "\n" << r.output;
    }
}

}  // namespace
