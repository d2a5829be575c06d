/*
 * Holds the size estimate of orvclient against genisoimage and checks the sentences that refuse an
 * upload. One test builds several directory trees, lists each as upload entries, and compares the
 * sectors computed by SizeCheck::imageSectors with those printed by a real genisoimage run, so
 * that program has to be installed. The two other tests need no files: they pass sizes straight to
 * mediumProblem and limitProblem, where an empty optional means that the data fits, and compare
 * complete messages.
 */
#include "SizeCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The entries of a tree as orvclient uploads them: names relative to its top.
std::vector<LocalEntry> entriesOf(const std::string& top) {
    std::vector<LocalEntry> entries;
    for (const fs::directory_entry& found : fs::recursive_directory_iterator(top)) {
        LocalEntry entry;
        entry.path = found.path();
        entry.name = fs::relative(found.path(), top);
        entry.directory = found.is_directory();
        // Directories get 0 because the standard leaves file_size() of a directory to the
        // implementation, and it may throw.
        entry.size = entry.directory ? 0 : found.file_size();
        entries.push_back(entry);
    }
    return entries;
}

// What mkisofs itself counts, with the options the server gives it.
uint64_t printSize(const std::string& top, const SizeCheck::Layout& layout) {
    // The single quotes keep a path with blanks one shell word, so top itself must not contain a
    // single quote.
    std::string command = "genisoimage -quiet -print-size -follow-links -full-iso9660-filenames";
    if (layout.rockRidge) command += " -rational-rock";
    if (layout.joliet) command += " -joliet";
    command += " -input-charset utf-8 '" + top + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    unsigned long long sectors = 0;
    // A run that prints no number fails the test with the command line and then yields 0 sectors.
    if (!pipe || std::fscanf(pipe, "%llu", &sectors) != 1) ADD_FAILURE() << command;
    if (pipe) pclose(pipe);
    return sectors;
}

// Sets the length without writing data, so the 700 MiB file takes hardly any time or disk space. A
// failing ASSERT leaves just this function; the calling test goes on.
void sparseFile(const std::string& path, off_t size) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    ASSERT_EQ(ftruncate(fileno(file), size), 0);
    std::fclose(file);
}

struct Tree {
    const char* what;
    std::function<void(const TempDir&)> make;
};

// The estimate is within a thousandth, and two sectors, of the size pass.
TEST(SizeCheckTest, EstimateIsCloseToTheSizePass) {
    const Tree trees[] = {
        {"empty", [](const TempDir&) {}},
        {"one large file", [](const TempDir& d) { sparseFile(d / "big.bin", 700LL << 20); }},
        {"thousands of small files with long names",
         [](const TempDir& d) {
             // 30 folders of 100 files make 3000 files. Their lengths run from 0 to 99 * 37 = 3663
             // bytes, so files of zero, one and two sectors of 2048 bytes occur.
             for (int f = 0; f < 30; f++) {
                 std::string folder = d / ("folder number " + std::to_string(f));
                 fs::create_directories(folder);
                 for (int i = 0; i < 100; i++)
                     d.write("folder number " + std::to_string(f) +
                                 "/a file with a rather long "
                                 "name, number " +
                                 std::to_string(i) + ".txt",
                             std::string((size_t)(i * 37), 'x'));
             }
         }},
        {"deep folders and names in several scripts",
         [](const TempDir& d) {
             // Each round goes one folder deeper, with sizes from 0 to 5 * 5000 = 25000 bytes.
             // Multi-byte names make byte and character counts differ, which matters because Rock
             // Ridge stores bytes and Joliet 16-bit units.
             std::string path = d.path();
             for (int level = 0; level < 6; level++) {
                 path += "/Ebene \xC3\xBC" + std::to_string(level);
                 fs::create_directories(path);
                 for (const char* name :
                      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "Bild \xE2\x80\x93 1", "README", "x"})
                     sparseFile(path + "/" + name, 5000 * level);
             }
         }},
    };
    for (const Tree& tree : trees) {
        for (SizeCheck::Layout layout :
             {SizeCheck::Layout{true, false}, SizeCheck::Layout{true, true},
              SizeCheck::Layout{false, false}}) {
            TempDir top;
            tree.make(top);
            uint64_t real = printSize(top.path(), layout);
            uint64_t estimate = SizeCheck::imageSectors(entriesOf(top.path()), layout);
            // For 358400 sectors the slack is 2 + 358 = 360; below 1000 sectors it is just 2.
            uint64_t slack = 2 + real / 1000;
            EXPECT_LE(estimate, real + slack)
                << tree.what << " rr " << layout.rockRidge << " joliet " << layout.joliet;
            // The slack is added to the estimate instead of being taken from real, because the
            // unsigned difference would wrap for a real size below 2.
            EXPECT_GE(estimate + slack, real)
                << tree.what << " rr " << layout.rockRidge << " joliet " << layout.joliet;
        }
    }
}

// Too big is said in numbers, with the medium that would take it.
TEST(SizeCheckTest, MediumProblemInNumbers) {
    // Sectors per MiB, so that the cases can be written in megabytes.
    const uint64_t mb = SizeCheck::kMiB / SizeCheck::kSector;  // sectors
    struct Case {
        uint64_t sectors;
        const char* medium;
        const char* dvdMedia;
        const char* expected;  // "" when it fits
    } cases[] = {
        {700 * mb, "CD-R", "DVD+R, DVD+RW", ""},
        {750 * mb, "CD-R", "DVD+R, DVD+RW",
         "750 MB does not fit on a CD-R (703 MB); use --medium DVD+R"},
        {750 * mb, "", "DVD-R, DVD-RW",
         "750 MB does not fit on a CD-R (703 MB); use --medium DVD-R"},
        {750 * mb, "CD-RW", "",
         "750 MB does not fit on a CD-RW (703 MB); this server writes no DVDs"},
        {359848, "CD-R", "",
         "702.8 MB does not fit on a CD-R (702.8 MB); this server writes no DVDs"},
        {5000 * mb, "DVD+RW", "DVD+RW, DVD+R, DVD+R DL",
         "5000 MB does not fit on a DVD+RW (4483 MB); use --medium \"DVD+R DL\""},
        {9000 * mb, "DVD+R DL", "DVD+R, DVD+R DL",
         "9000 MB does not fit on a DVD+R DL (8152 MB); it fits on no medium this server writes"},
        {4000 * mb, "DVD+R", "DVD+R", ""},
    };
    for (const Case& c : cases) {
        SizeCheck::Server server;
        server.dvdMedia = c.dvdMedia;
        std::optional<std::string> problem = SizeCheck::mediumProblem(c.sectors, c.medium, server);
        // A fitting size gives no message at all, which value_or turns into the "" of the table.
        EXPECT_EQ(problem.value_or(""), c.expected) << c.sectors << " " << c.medium;
    }
}

// The limit counts whole KiB against MiB, as the server does.
TEST(SizeCheckTest, LimitCountsAsTheServer) {
    SizeCheck::Server server;
    server.limitMB = 800;
    EXPECT_FALSE(SizeCheck::limitProblem(800ULL << 20, server));
    // One byte over the limit is refused. Both numbers would read 800 when rounded, so they are
    // shown with a decimal.
    EXPECT_EQ(SizeCheck::limitProblem((800ULL << 20) + 1, server).value_or(""),
              "the upload of 800.0 MB is larger than this server takes for one project (800.0 MB)");
    // 850000000 / 1048576 is 810.6, shown as 811 because it already differs from 800 without a
    // decimal.
    EXPECT_EQ(SizeCheck::limitProblem(850ULL * 1000 * 1000, server).value_or(""),
              "the upload of 811 MB is larger than this server takes for one project (800 MB)");
    // Without a limit even 1 TiB passes.
    server.limitMB.reset();
    EXPECT_FALSE(SizeCheck::limitProblem(1ULL << 40, server));
}

}  // namespace
