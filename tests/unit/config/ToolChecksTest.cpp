#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Installation.h"
#include "config/Config.h"
#include "config/ToolChecks.h"

namespace {

// Message and help of what action throws, "@" standing for the temporary tree;
// "passed" when it throws nothing.
std::string outcome(const std::string& root, const std::function<void()>& action) {
    // Only Exception is turned into text; anything else leaves this function and fails the test.
    try {
        action();
        return "passed";
    } catch (const Exception& e) {
        // The separator stays when there is no help page, so a missing file gives "Cannot find
        // @/none | ". Expected strings without help therefore end in " | ". The loop below
        // replaces the tree's path wherever it occurs, because message and help can both contain
        // it. It needs a root that is not empty, as find() would otherwise match for ever.
        std::string text = std::string(e.message.cString()) + " | " + e.helpPage.cString();
        for (size_t at; (at = text.find(root)) != std::string::npos;)
            text.replace(at, root.size(), "@");
        return text;
    }
}

// Gives the value held for the configuration file, which can differ from the one in force. An
// unknown key yields "(missing)", so a comparison fails with readable text instead of following a
// null pointer.
std::string fileValue(const char* key) {
    const ConfigItem* item = Config::instance().findConfigItem(key);
    return item ? ConfigItem::valueText(item->fileValue()).cString() : "(missing)";
}

}  // namespace

class ToolChecksTest : public InstallationFixture {};

TEST_F(ToolChecksTest, VersionProbesReadOldAndTodaysOutput) {
    Config& config = Config::instance();
    using Field = String Config::*;
    // The rows show which text must win when the output holds several candidates. The Wodim row
    // opens with a line claiming 2.01.01a03, yet "Wodim 1.1.11" is expected, and the mkisofs row
    // with the fake 2.01 line must give "genisoimage 1.1.11". For growisofs 7.1, the 1.1.11 of
    // genisoimage must not be taken, nor the "MPEG 1.0/2.0/2.5" of mpg123's banner.
    struct Case {
        const char* program;  // below the temporary tree
        std::vector<Answer> answers;
        // A pointer to a member function lets one loop drive the checks of six different programs.
        void (ToolChecks::*check)();
        // Null where the check must throw. The result then stays what outcome() returned, so a
        // check that passes by mistake shows up as "passed" against the expected message.
        Field field;
        // growisofs 5.10 is accepted and 5.9 refused, so the parts count as whole numbers: as
        // decimal fractions 5.10 would be the smaller. A cdrecord without a readable version is
        // stored as "unknown cdrecord", while the other programs throw in that case.
        const char* expected;  // the version, or message | help
    } cases[] = {
        {"bin/cdrecord-dummy",
         {{"-version",
           "Cdrecord-Clone 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J. Schilling"}},
         &ToolChecks::checkCdrecordVersion,
         &Config::cdrecordVersion,
         "Cdrecord-Clone 2.01"},
        {"bin/cdrecord-dummy",
         {{"-version",
           "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
           "Wodim 1.1.11\nCopyright (C) 2006 Cdrkit suite contributors\n"
           "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling"}},
         &ToolChecks::checkCdrecordVersion,
         &Config::cdrecordVersion,
         "Wodim 1.1.11"},
        {"bin/cdrecord-dummy",
         {{"-version", "cdrecord: no version here"}},
         &ToolChecks::checkCdrecordVersion,
         &Config::cdrecordVersion,
         "unknown cdrecord"},
        {"bin/cdrecord-dummy",
         {{"-version",
           "Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu) Copyright (C) J. Schilling"}},
         &ToolChecks::checkCdrecordVersion,
         nullptr,
         "no original cdrecord | /config/error/noOriginalCdrecord.html"},
        {"bin/growisofs-dummy",
         {{"-version", "growisofs 5.21"}},
         &ToolChecks::checkGrowisofsVersion,
         &Config::growisofsVersion,
         "5.21"},
        {"bin/growisofs-dummy",
         {{"-version",
           "* growisofs by <appro@fy.chalmers.se>, version 5.10,\n  front-ending to mkisofs"}},
         &ToolChecks::checkGrowisofsVersion,
         &Config::growisofsVersion,
         "5.10"},
        {"bin/growisofs-dummy",
         {{"-version",
           "* growisofs by <appro@fy.chalmers.se>,\n  version 6.0, front-ending to mkisofs"}},
         &ToolChecks::checkGrowisofsVersion,
         &Config::growisofsVersion,
         "6.0"},
        {"bin/growisofs-dummy",
         {{"-version",
           "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
           "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)"}},
         &ToolChecks::checkGrowisofsVersion,
         &Config::growisofsVersion,
         "7.1"},
        {"bin/growisofs-dummy",
         {{"-version", "growisofs 5.9"}},
         &ToolChecks::checkGrowisofsVersion,
         nullptr,
         "growisofs 5.9 is to old | /config/error/dvd+rw-tools.html"},
        {"bin/growisofs-dummy",
         {{"-version", "growisofs: unknown option -version"}},
         &ToolChecks::checkGrowisofsVersion,
         nullptr,
         "Unexpected output of \"growisofs -version\" | "},
        {"tools/mkisofs",
         {{"-version",
           "mkisofs: Warning: cannot open .mkisofsrc\nmkisofs 2.01 (i686-pc-linux-gnu)"}},
         &ToolChecks::testMkisofs,
         &Config::mkisofsVersion,
         "mkisofs 2.01"},
        {"tools/mkisofs",
         {{"-version",
           "mkisofs 2.01 is not what you see here. This line is only a fake for too clever\n"
           "GUIs and other frontend applications. In fact, this program is:\n"
           "genisoimage 1.1.11 (Linux)"}},
         &ToolChecks::testMkisofs,
         &Config::mkisofsVersion,
         "genisoimage 1.1.11"},
        {"tools/mkisofs",
         {{"-version", "mkisofs 2.0", 1}},
         &ToolChecks::testMkisofs,
         nullptr,
         "Error running mkisofs -version | "},
        {"tools/mkisofs",
         {{"-version", ""}},
         &ToolChecks::testMkisofs,
         nullptr,
         "Cannot run mkisofs | "},
        {"tools/mkisofs",
         {{"-version", "mkisofs"}},
         &ToolChecks::testMkisofs,
         nullptr,
         "Cannot get the version of mkisofs | "},
        {"bin/mpg123",
         {{"--longhelp", "Version 0.59r (1999/Jun/15) Hipp and others"}},
         &ToolChecks::checkMpg123Version,
         &Config::mpg123Version,
         "0.59r"},
        {"bin/mpg123",
         {{"--longhelp",
           "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3\n"
           "\tversion 1.31.2; written and copyright by Michael Hipp and others\n"
           "        --version          give name / version string"}},
         &ToolChecks::checkMpg123Version,
         &Config::mpg123Version,
         "1.31.2"},
        {"bin/mpg123",
         {{"--longhelp", "usage: mpg123 [option(s)]"}},
         &ToolChecks::checkMpg123Version,
         nullptr,
         "Cannot run mpg123 (@/bin/mpg123) | /config/error/mpg123.html"},
        {"bin/ogg123",
         {{"--version", "ogg123 from vorbis-tools 1.0"}},
         &ToolChecks::checkOgg123Version,
         &Config::ogg123Version,
         "1.0"},
        {"bin/ogg123",
         {{"--version", "\r\rogg123 from vorbis-tools 1.4.2"}},
         &ToolChecks::checkOgg123Version,
         &Config::ogg123Version,
         "1.4.2"},
        {"bin/ogg123",
         {{"--version", "ogg123 from vorbis-tools 1.0rc3"}},
         &ToolChecks::checkOgg123Version,
         nullptr,
         "ogg123 1.0rc3 does not work with Zendrite. Get 1.0! | /config/error/ogg123.html"},
        {"bin/ogg123",
         {{"--version", "ogg123"}},
         &ToolChecks::checkOgg123Version,
         nullptr,
         "Cannot run ogg123 (@/bin/ogg123) | /config/error/ogg123.html"},
        {"bin/sox",
         {{"-h", "sox: Version 12.17.9"}},
         &ToolChecks::checkSoxVersion,
         &Config::soxVersion,
         "12.17.9"},
        {"bin/sox",
         {{"-h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]..."}},
         &ToolChecks::checkSoxVersion,
         &Config::soxVersion,
         "14.4.2"},
        {"bin/sox",
         {{"-h", "sox: invalid option -- 'h'"}},
         &ToolChecks::checkSoxVersion,
         nullptr,
         "Cannot run sox (@/bin/sox) | /config/error/sox.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The player paths point into the temporary tree; that is why "@/bin/mpg123" and its like
        // appear in the expected messages. Simulation goes with the "-dummy" names of the writing
        // programs in the table.
        load("simulation on\nmpg123Path " + path("bin/mpg123") + "\nogg123Path " +
             path("bin/ogg123") + "\nsoxPath " + path("bin/sox") + "\n");
        writeStandIn(path(c.program), c.answers);
        // The inner parentheses are needed because a call binds tighter than ".*".
        std::string result = outcome(root, [&] { (ToolChecks(config).*c.check)(); });
        // On success the stored version takes the place of "passed", so the single comparison
        // below covers both that nothing was thrown and what was read.
        if (c.field && result == "passed") result = (config.*c.field).cString();
        EXPECT_EQ(result, c.expected);
    }
}

// Names go to mkisofs as UTF-8 when it says so in its version or takes
// "-input-charset utf-8"; a character set named in mkisofsArgs decides alone.
TEST_F(ToolChecksTest, MkisofsTakesUTF8Names) {
    Config& config = Config::instance();
    const Answer probe = {"-input-charset utf-8 -print-size -quiet *", "0"};
    struct Case {
        const char* mkisofsArgs;
        std::vector<Answer> answers;  // none: the system's genisoimage
        bool utf8;
    } cases[] = {
        {"", {}, true},
        {"-input-charset iso8859-1", {}, false},
        {"-r -input-charset UTF-8", {}, true},
        {"", {{"-version", "mkisofs 2.01 (i686-pc-linux-gnu)"}}, false},
        {"", {{"-version", "mkisofs 2.01 (i686-pc-linux-gnu)"}, probe}, true},
        {"", {{"-version", "mkisofs 2.01-UTF-8 (i686-pc-linux-gnu)"}}, true},
        {"-input-charset utf8", {{"-version", "mkisofs 2.01 (i686-pc-linux-gnu)"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mkisofsArgs) + (c.answers.empty() ? " genisoimage" : ""));
        std::filesystem::remove(path("tools/mkisofs"));
        if (c.answers.empty())
            std::filesystem::create_symlink("/usr/bin/genisoimage", path("tools/mkisofs"));
        else
            writeStandIn(path("tools/mkisofs"), c.answers);
        load(std::string("simulation on\nmkisofsArgs ") + c.mkisofsArgs + "\n");
        // Starts from the opposite of the expected value, so a check that never sets the field
        // fails in either direction.
        config.mkisofsWithUTF8 = !c.utf8;
        EXPECT_EQ(outcome(root, [&] { ToolChecks(config).testMkisofs(); }), "passed");
        EXPECT_EQ(config.mkisofsWithUTF8, c.utf8);
        // The probe's empty tree does not stay behind.
        std::filesystem::path scratch = path("spool/.scratch");
        // A scratch directory that was never made is accepted too; exists() comes first because
        // is_empty() throws on a missing path.
        EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));
    }
}

TEST_F(ToolChecksTest, CdrecordOptionsAreLearntFromItsHelp) {
    Config& config = Config::instance();
    // The help text decides both settings: one that lists "gracetime=" and "-tao" gives 2 and on,
    // one that lists neither gives 9 and off.
    struct Case {
        const char* help;
        const char* gracetime;
        const char* wantsTAO;
    } cases[] = {
        {"\tgracetime=#\tset the grace time\n\t-tao\t\tWrite disk in TAO mode.", "2", "on"},
        {"\t-dummy\t\tdo everything with laser turned off", "9", "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.help);
        // Starting with "on" makes the second row meaningful: its "off" can only come from the
        // check.
        load("simulation on\ncdrecordWantsTAO on\n");
        // The trailing 1 makes testMkisofs() report an error in the version table above; here the
        // help text must be used all the same.
        writeStandIn(path("bin/cdrecord-dummy"), {{"-help", c.help, 1}});
        ToolChecks(config).checkCdrecordOptions();
        EXPECT_EQ(fileValue("gracetime"), c.gracetime);
        EXPECT_EQ(fileValue("cdrecordWantsTAO"), c.wantsTAO);
        // In the second row the value for the file is already "off" while the active one is still
        // "on", so the check must not switch the running configuration.
        EXPECT_TRUE(Config::getActiveBoolean(keys::cdrecordWantsTAO));  // until the next reading
    }
}

// The programs Debian ships, as the installation runs them.
TEST_F(ToolChecksTest, TodaysDebianToolsAreUnderstood) {
    Config& config = Config::instance();
    std::filesystem::remove(path("tools/cdrecord"));
    std::filesystem::create_symlink("/usr/bin/wodim", path("tools/cdrecord"));
    std::filesystem::remove(path("bin/growisofs"));  // the default then is the system's
    load("MP3decoding on\noggDecoding on\n");
    // Stops the test when a name resolves elsewhere, since the checks below would then examine a
    // different program.
    for (const char* tool : {"growisofs", "sox", "mpg123", "ogg123"})
        ASSERT_EQ(std::string(Config::getToolPath(tool)), std::string("/usr/bin/") + tool);
    // The checks share one loaded configuration, and the fields they fill are read together after
    // the loop.
    for (auto check : {&ToolChecks::testMkisofs, &ToolChecks::checkCdrecordVersion,
                       &ToolChecks::checkCdrecordOptions, &ToolChecks::checkGrowisofsVersion,
                       &ToolChecks::checkMpg123Version, &ToolChecks::checkOgg123Version,
                       &ToolChecks::checkSoxVersion})
        EXPECT_EQ(outcome(root, [&] { (ToolChecks(config).*check)(); }), "passed");
    // regex_match() has to cover the whole text, so it must begin with digits, a dot and digits:
    // "1.4.2" fits, an empty string or "version 1.4.2" does not.
    std::regex version("\\d+\\.\\d+.*");
    EXPECT_TRUE(config.mkisofsVersion.startsWith("genisoimage "))
        << config.mkisofsVersion.cString();
    EXPECT_TRUE(config.mkisofsWithUTF8);
    // The name matters as well as the number: it shows that the version was taken from wodim's own
    // line.
    EXPECT_TRUE(config.cdrecordVersion.startsWith("Wodim ")) << config.cdrecordVersion.cString();
    for (const String* text : {&config.growisofsVersion, &config.mpg123Version,
                               &config.ogg123Version, &config.soxVersion})
        EXPECT_TRUE(std::regex_match(text->cString(), version)) << text->cString();
    EXPECT_EQ(fileValue("gracetime"), "2");
    EXPECT_EQ(fileValue("cdrecordWantsTAO"), "on");
}

TEST_F(ToolChecksTest, SetuidRootRule) {
    // Giving a file to another owner takes root's rights, so without them the whole test is
    // skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    Config& config = Config::instance();
    load("");
    // For a run-as user other than root, the file must belong to root, carry the set-uid bit and
    // be executable for that user. With group 4321, mode 04750 passes for root:4321 through the
    // group and 04755 for root:root through the others; 04750 for root:root leaves the user out.
    // The fourth row lacks the set-uid bit, the fifth has the wrong owner.
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        // 0 means the server stays root. The rights then do not matter, and even a file with mode
        // 0644 passes.
        int32_t runAs;
        const char* expected;
    } cases[] = {
        {0, 4321, 04750, 1234, "passed"},
        {0, 0, 04755, 1234, "passed"},
        {0, 0, 04750, 1234, "Cannot run @/helper as root"},
        {0, 4321, 0750, 1234, "Cannot run @/helper as root"},
        {1234, 4321, 04750, 1234, "Cannot run @/helper as root"},
        {1234, 0, 0644, 0, "passed"},
    };
    writeFile("helper", "");
    for (const Case& c : cases) {
        // The mode appears in decimal: 04750 is shown as 2536.
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        // The owner is changed before the mode because chown() can clear the set-uid bit.
        ASSERT_EQ(chown(path("helper").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path("helper").c_str(), c.mode), 0);
        config.uid = c.runAs;
        config.gid = 4321;
        config.groupName = "orvserve";
        std::string result =
            outcome(root, [&] { ToolChecks(config).checkSetuidRoot(path("helper").c_str()); });
        // For "passed" the search finds nothing and returns npos, so substr() keeps the whole
        // text.
        EXPECT_EQ(result.substr(0, result.find(" | ")), c.expected);
        // The advice is the same whichever condition failed. The 3 skips the length of " | ".
        if (result != "passed") {
            EXPECT_EQ(result.substr(result.find(" | ") + 3),
                      "Try\n<ul>\n<li>run<br>[chown root.orvserve @/helper<br>\nchmod 4750 "
                      "@/helper]</li></ul>");
        }
    }
    // uid is still 0 from the last row, so the file must exist even where its rights are not
    // looked at.
    EXPECT_EQ(outcome(root, [&] { ToolChecks(config).checkSetuidRoot(path("none").c_str()); }),
              "Cannot find @/none | ");
}

TEST_F(ToolChecksTest, ToolKindsDecideTheChecks) {
    Config& config = Config::instance();
    struct Case {
        const char* lines;
        const char* tool;
        // A bit mask of ToolChecks kinds; "verify" combines two of them, and the helper rule
        // decides its result.
        int kinds;
        const char* expected;  // message, or "passed"
    } cases[] = {
        {"", "rootGate", ToolChecks::kSetuidHelper, "Cannot run @/bin/RUDizirIvav as root"},
        {"simulation on\n", "rootGate", ToolChecks::kSetuidHelper, "passed"},
        {"", "cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, "passed"},
        {"setuid off\n", "cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, "passed"},
        {"", "growisofs", ToolChecks::kRootRights, "passed"},
        {"", "verify", ToolChecks::kRootRights | ToolChecks::kSetuidHelper,
         "Cannot run @/bin/ORVverify as root"},
        {"setuid off\n", "verify", ToolChecks::kRootRights | ToolChecks::kSetuidHelper,
         "Cannot run @/bin/ORVverify as root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lines) + c.tool);
        load(c.lines);
        config.uid = 1234;  // the stand-ins are not set-uid root
        std::string result = outcome(root, [&] { ToolChecks(config).checkTool(c.tool, c.kinds); });
        // Drops the help, which SetuidRootRule compares in full.
        EXPECT_EQ(result.substr(0, result.find(" | ")), c.expected);
    }
}

// The writing tools and mkisofs run with the run-as user's rights: the plain
// tools of the system pass, a copy the user cannot run does not, and mkisofs
// never runs set-uid root.
TEST_F(ToolChecksTest, ToolsRunWithTheUsersRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    Config& config = Config::instance();
    // Rights are judged for user 1234 in group 4321, and as usual on Unix a single class of bits
    // applies. Mode 0655 owned by 1234 is refused although group and others may execute, because
    // the owner's bits are rw-. Mode 0700 with the same owner passes, and 0750 of root:root fails
    // through the others' bits. A set-uid root copy is fine for cdrecord but refused for mkisofs.
    struct Case {
        const char* tool;
        int kinds;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* expected;  // message | help, or "passed"
    } cases[] = {
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 0, 0, 0755, "passed"},
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 0, 4321, 0750, "passed"},
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 1234, 0, 0700, "passed"},
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 0, 4321, 04750, "passed"},
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 0, 0, 0750,
         "The user \"orvserve\" cannot run the tool cdrecord (@/tools/cdrecord) | "
         "Try\n<ul>\n<li>run<br>[chmod 755 @/tools/cdrecord]</li></ul>"},
        {"cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights, 1234, 4321, 0655,
         "The user \"orvserve\" cannot run the tool cdrecord (@/tools/cdrecord) | "
         "Try\n<ul>\n<li>run<br>[chmod 755 @/tools/cdrecord]</li></ul>"},
        {"mkisofs", ToolChecks::kInternalCopy | ToolChecks::kRunAsUser, 0, 0, 0755, "passed"},
        {"mkisofs", ToolChecks::kInternalCopy | ToolChecks::kRunAsUser, 0, 4321, 04750,
         "The tool mkisofs (@/tools/mkisofs) must not be set-uid root | "
         "Try\n<ul>\n<li>run<br>[chmod u-s @/tools/mkisofs]</li></ul>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.mode));
        load("");
        std::string file = path(std::string("tools/") + c.tool);
        // chown() and chmod() follow links, so the old entry is removed and a file of the test's
        // own takes its place.
        std::filesystem::remove(file);
        writeStandIn(file, {{"*", ""}});
        // Owner first, then mode, so that the set-uid bit of 04750 survives.
        ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // Set after load(), which comes first in each round. The user name is the one quoted in
        // the refusal.
        config.uid = 1234;
        config.gid = 4321;
        config.userName = "orvserve";
        EXPECT_EQ(outcome(root, [&] { ToolChecks(config).checkTool(c.tool, c.kinds); }),
                  c.expected);
    }
    // Without the change of user the server keeps its own rights.
    load("setuid off\n");
    // With a run-as user that is not root, the pass has to come from "setuid off".
    config.uid = 1234;
    EXPECT_EQ(
        outcome(root, [&] { ToolChecks(config).checkTool("mkisofs", ToolChecks::kRunAsUser); }),
        "passed");
}

// A fresh installation: the system's wodim, genisoimage and cdrdao, linked
// under the server's names, pass for a run-as user that is not root.
TEST_F(ToolChecksTest, SystemToolsPassForTheRunAsUser) {
    Config& config = Config::instance();
    struct Link {
        const char* tool;
        const char* target;
    } links[] = {{"cdrecord", "/usr/bin/wodim"},
                 {"mkisofs", "/usr/bin/genisoimage"},
                 {"cdrdao", "/usr/bin/cdrdao"}};
    // The lines are gathered over the loop and loaded once, so the three tools are configured
    // together.
    std::string lines = "cdrdao on\n";
    for (const Link& link : links) {
        // One missing program skips the whole test, not just its own link.
        if (access(link.target, X_OK) != 0) GTEST_SKIP() << link.target << " is not installed";
        std::string file = path(std::string("tools/") + link.tool);
        std::filesystem::remove(file);
        std::filesystem::create_symlink(link.target, file);
        // Yields lines such as "cdrecordInternalPath" followed by the link's path, so the internal
        // copy in use is the link made here.
        lines += std::string(link.tool) + "InternalPath " + file + "\n";
    }
    load(lines);
    config.uid = 1234;
    config.gid = 4321;
    for (const Link& link : links) {
        // The same kinds as in ToolsRunWithTheUsersRights: mkisofs runs as the user, the writing
        // programs are marked as needing root's rights.
        int kinds = std::string(link.tool) == "mkisofs"
                        ? ToolChecks::kInternalCopy | ToolChecks::kRunAsUser
                        : ToolChecks::kInternalCopy | ToolChecks::kRootRights;
        EXPECT_EQ(outcome(root, [&] { ToolChecks(config).checkTool(link.tool, kinds); }), "passed")
            << link.tool;
    }
}
