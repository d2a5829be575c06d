/*
 * Checks the argument lists built for growisofs and cdrecord, word by word and in order, without
 * starting either tool. Each test fills a plain description of the job, passes it to the builder
 * and compares the result with the expected words. The growisofs write cases come from a table
 * whose entries change one common starting job.
 */
#include "burn/ToolArguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Converts to standard strings, which GoogleTest can compare and print.
Words words(const Arguments& arguments) {
    Words out;
    for (const String& word : arguments) out.emplace_back(word.cString());
    return out;
}

struct GrowisofsCase {
    const char* name;
    // May be null for the unchanged starting job, so it has to be tested before the call; calling
    // an empty std::function throws.
    std::function<void(GrowisofsWrite&)> adjust;
    Words expected;
};

const GrowisofsCase kGrowisofsCases[] = {
    {"SessionAppendedToAWrittenMedium", nullptr, {"-M", "/dev/sr0", "-use-the-force-luke=notray"}},
    {"BlankMediumWrittenAnew",
     [](GrowisofsWrite& w) { w.mediumBlank = true; },
     {"-Z", "/dev/sr0", "-use-the-force-luke=notray"}},
    {"FormatOrBlankTOCFromScratch",
     [](GrowisofsWrite& w) { w.format = true; },
     {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
    {"DualLayer",
     [](GrowisofsWrite& w) {
         // The two fields act separately: blankTOC leads to "-Z" and "tty", the medium type adds
         // "4gms".
         w.blankTOC = true;
         w.mediumType = "DVD+R_DL";
     },
     {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty,4gms"}},
    {"ImageSession",
     [](GrowisofsWrite& w) {
         // With a source, device and source are joined into one word, and "-Z" is used although
         // the medium is not marked blank.
         w.DVDMode = 2;
         w.source = "/spool/s/track001.iso";
     },
     {"-Z", "/dev/sr0=/spool/s/track001.iso", "-use-the-force-luke=notray"}},
    {"CopyFromTheSourceDrive",
     [](GrowisofsWrite& w) {
         w.DVDMode = 0;
         w.source = "/dev/sr1";
     },
     {"-Z", "/dev/sr0=/dev/sr1", "-use-the-force-luke=notray"}},
    {"DryRunOverburnSpeedAndVideo",
     [](GrowisofsWrite& w) {
         // The optional words have a fixed order, which the comparison checks too.
         w.dryRun = w.overburn = w.DVDVideo = true;
         w.speed = 4;
     },
     {"-M", "/dev/sr0", "-use-the-force-luke=notray", "-dry-run", "-overburn", "-speed=4",
      "-dvd-video"}},
};

class GrowisofsArgumentsTest : public testing::TestWithParam<GrowisofsCase> {};

}  // namespace

TEST_P(GrowisofsArgumentsTest, FollowTheMediumAndTheOptions) {
    const GrowisofsCase& c = GetParam();
    GrowisofsWrite write;
    write.mediumType = "DVD+RW";
    write.device = "/dev/sr0";
    if (c.adjust) c.adjust(write);
    EXPECT_EQ(words(growisofsArguments(write)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(ToolArgumentsTest, GrowisofsArgumentsTest,
                         testing::ValuesIn(kGrowisofsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolArgumentsTest, DVDBlankingWritesZerosOrAnEmptyFileSystem) {
    GrowisofsBlank blank;
    blank.mode = "all";
    blank.device = "/dev/sr0";
    blank.emptyDirectory = "/spool/.scratch/blank";
    EXPECT_EQ(words(growisofsBlankArguments(blank)),
              (Words{"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"}));
    // The same object is used again, so device and directory carry over. Mode "all" left the
    // directory out and wrote zeros; "fast" passes it as the content.
    blank.mode = "fast";
    blank.dryRun = true;
    blank.speed = 2;
    EXPECT_EQ(words(growisofsBlankArguments(blank)),
              (Words{"-Z", "/dev/sr0", "/spool/.scratch/blank", "-use-the-force-luke", "-dry-run",
                     "-speed=2"}));
}

TEST(ToolArgumentsTest, BlankingTakesGracetimeAndSpeedOnly) {
    CdrecordJob job;
    // Must not show up in either result, as blanking leaves the extra arguments out.
    job.extraArgs = "-eject";
    job.defaultSpeed = 8;
    EXPECT_EQ(words(cdrecordBlankArguments(job, String("all"))),
              (Words{"blank=all", "speed=8", "-v"}));
    job.gracetime = 2;
    // An explicit speed takes precedence over the default, so 4 replaces 8.
    job.speed = 4;
    EXPECT_EQ(words(cdrecordBlankArguments(job, String("fast"))),
              (Words{"blank=fast", "gracetime=2", "speed=4", "-v"}));
}

TEST(ToolArgumentsTest, ConfiguredWordsAreSplitAtBlanksAndTabs) {
    // Leading, trailing and repeated separators yield no empty words, and "%s" passes through
    // unchanged.
    EXPECT_EQ(words(splitArguments(String(" \t-a  b%s\t "))), (Words{"-a", "b%s"}));
    EXPECT_TRUE(splitArguments(String("")).empty());
}
