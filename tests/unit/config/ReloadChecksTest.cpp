/*
 * Runs Config::reload() over a complete temporary installation and checks the error text and hint,
 * the drives found and the tool versions. One test links in the built simulation programs, one
 * uses scripted tools with a raw device, and one walks a table of installations, each with its own
 * defect or setting. In the table the configuration is loaded first and the tools are changed
 * afterwards, so that it is reload() that meets the change. Without root the tests are skipped,
 * since owners are compared and one case switches the effective user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <regex>
#include <string>
#include <utility>

#include "Installation.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Process.h"

namespace {

std::string errorText() {
    return Config::instance().getErrorText().cString();
}

std::string errorHint() {
    return Config::instance().getErrorHint().cString();
}

// The value as the file layer holds it, which can differ from the active one until the next
// reading. A missing item gives a text that no expected value matches.
std::string fileValue(const char* key) {
    const ConfigItem* item = Config::instance().findConfigItem(key);
    return item ? ConfigItem::valueText(item->fileValue()).cString() : "(missing)";
}

// Ownership of a whole tree.
void chownTree(const std::string& path, uid_t user, gid_t group) {
    // The top entry is changed separately because the iterator below yields only what lies beneath
    // it. lchown acts on a symbolic link itself, so files that links point to outside the tree
    // keep their owner. A failed assertion leaves only this function, not the calling test.
    ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path;
    if (!std::filesystem::is_directory(path)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0) << entry.path();
}

// Runs with the effective user and group of the run-as user "nobody", as the
// daemon does after dropping its rights.
class AsNobody {
  public:
    AsNobody() {
        // The group has to go first: once the effective user is no longer root, the process may
        // not change its group. The destructor therefore works in reverse and regains root before
        // it restores the group, which seteuid permits because the saved user id is untouched.
        EXPECT_EQ(setegid(65534), 0);
        EXPECT_EQ(seteuid(65534), 0);
    }
    ~AsNobody() {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
    }
};

}  // namespace

// Reloads of a whole installation of stand-ins.
class ReloadChecksTest : public InstallationFixture {
  protected:
    void SetUp() override {
        InstallationFixture::SetUp();
        // The skip comes after the base SetUp() because TearDown() runs even for a skipped test
        // and expects a built fixture.
        if (geteuid() != 0) GTEST_SKIP() << "the reload compares the run-as user with root";
    }
    void TearDown() override {
        unsetenv("ORV_SIMDIR");
        InstallationFixture::TearDown();
    }
};

namespace {

// Output and result of one of the built programs.
std::pair<std::string, int> runBuilt(const char* program,
                                     std::initializer_list<const char*> arguments) {
    Process process((std::string(ORV_BINARY_DIR) + "/bin/" + program).c_str());
    for (const char* argument : arguments) process.addArg(String(argument));
    process.start(nullptr, false);
    // The output is drained until nextLine() returns null, and only then is the result asked for.
    // Lines are joined as they come, with no separator added.
    std::string output;
    while (const char* line = process.nextLine(0)) output += line;
    return {output, process.getResult().code()};
}

}  // namespace

TEST_F(ReloadChecksTest, VirtualWritersReloadCleanly) {
    Config& config = Config::instance();
    for (const char* program : {"cdrecord-dummy", "growisofs-dummy", "dvd+rw-format-dummy",
                                "dvd+rw-mediainfo-dummy", "ORVverify-dummy", "RUDizirIvav"}) {
        // The scripts the fixture installed give way to links to the built programs;
        // create_symlink would fail on a name that still exists.
        std::filesystem::remove(path("bin/") + program);
        std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/" + program,
                                        path("bin/") + program);
    }
    // Must be set before orvsim runs, since a child process inherits its environment from here.
    // The writer paths expected below lie in this directory.
    setenv("ORV_SIMDIR", path("sim").c_str(), 1);
    const std::string settings = "simulation on\nMP3decoding on\noggDecoding on\nlogLevel 3\n";
    load(settings);
    ASSERT_EQ(runBuilt("orvsim", {"init", "-n", "2"}).second, 0);
    std::string devices = runBuilt("orvsim", {"devices"}).first;
    const std::string disc1 = path("sim/writer1/disc");
    // Each writer is listed as address(raw device), here the same path twice, which is the form
    // the devices setting takes. The second round of the loop feeds this output back in.
    ASSERT_EQ(devices, disc1 + "(" + disc1 + ") " + path("sim/writer2/disc") + "(" +
                           path("sim/writer2/disc") + ")");

    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "devices listed" : "devices found on the bus");
        load(settings + (listed ? "devices " + devices + "\n" : ""));
        // Emptied for each round, so the searches below cannot match lines of the round before.
        writeFile("log/log", "");
        serverLog.open(false);
        config.reload();
        serverLog.close();
        ASSERT_EQ(config.getErrorLevel(), 0) << errorText();
        ASSERT_EQ(config.writerCount, 2);
        EXPECT_STREQ(config.drives[0].key.cString(), "device.ORVSIMVIRTUALCD-RW-1");
        EXPECT_STREQ(config.drives[1].key.cString(), "device.ORVSIMVIRTUALCD-RW-2");
        EXPECT_STREQ(config.drives[0].deviceAddress.cString(), listed ? disc1.c_str() : "1,0,0");
        EXPECT_STREQ(config.drives[0].mediaText.cString(), "CD-R, CD-RW");
        EXPECT_STREQ(config.cdrecordVersion.cString(), "Cdrecord-dummy 1.0");

        // The versions found reach the log, the real decoders' among them.
        std::string log = readFile(path("log/log"));
        EXPECT_NE(log.find("cdrecord: Cdrecord-dummy 1.0"), std::string::npos) << log;
        EXPECT_NE(log.find("Config::testMkisofs(): genisoimage "), std::string::npos) << log;
        for (auto [tool, version] :
             {std::pair{"growisofs", &config.growisofsVersion},
              std::pair{"mpg123", &config.mpg123Version},
              std::pair{"ogg123", &config.ogg123Version}, std::pair{"sox", &config.soxVersion}}) {
            // Checked on its own because with an empty version the search below would be satisfied
            // by a bare "growisofs: ".
            EXPECT_FALSE(version->isEmpty()) << tool;
            EXPECT_NE(log.find(std::string(tool) + ": " + version->cString()), std::string::npos)
                << tool;
        }

        config.save();
        std::string saved = readFile(etc("config"));
        EXPECT_NE(saved.find("\ndevice.ORVSIMVIRTUALCD-RW-1.no=1\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("\ndevice.ORVSIMVIRTUALCD-RW-2.no=2\n"), std::string::npos) << saved;
    }
}

TEST_F(ReloadChecksTest, HealthyInstallationReloadsCleanly) {
    Config& config = Config::instance();
    load("logLevel 3\n" + realDrive(*this));
    writeFile("log/log", "");
    serverLog.open(false);
    config.reload();
    serverLog.close();
    ASSERT_EQ(config.getErrorLevel(), 0) << errorText();

    EXPECT_STREQ(config.cdrecordVersion.cString(), "Cdrecord-Clone 2.01");
    EXPECT_STREQ(config.growisofsVersion.cString(), "7.1");
    EXPECT_TRUE(config.mkisofsVersion.startsWith("genisoimage "))
        << config.mkisofsVersion.cString();
    EXPECT_TRUE(std::regex_match(config.soxVersion.cString(), std::regex("\\d+\\.\\d+.*")))
        << config.soxVersion.cString();
    // Learnt from cdrecord -help; active from the next reading on.
    EXPECT_EQ(fileValue("gracetime"), "2");
    EXPECT_EQ(fileValue("cdrecordWantsTAO"), "on");

    ASSERT_EQ(config.writerCount, 1);
    EXPECT_STREQ(config.drives[0].key.cString(), "device.ORVSIMVIRTUALCD-RW-1");
    EXPECT_STREQ(config.drives[0].rawDevice.cString(), path("dev-sr0").c_str());
    // The root gate was asked to prepare the raw device for the run-as user.
    std::vector<std::string> gate = callsOf(path("bin/RUDizirIvav"));
    EXPECT_NE(std::find(gate.begin(), gate.end(), "prepareDevice " + path("dev-sr0") + " 0"),
              gate.end());

    std::string log = readFile(path("log/log"));
    for (std::string line : {"cdrecord: Cdrecord-Clone 2.01", "growisofs: 7.1",
                             "Config::testMkisofs(): genisoimage ", "writers = 1"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find(std::string("sox: ") + config.soxVersion.cString()), std::string::npos);

    // The new drive's writer number reaches the file; values at their defaults do not.
    config.save();
    std::string saved = readFile(etc("config"));
    EXPECT_NE(saved.find("\ndevice.ORVSIMVIRTUALCD-RW-1.no=1\n"), std::string::npos) << saved;
    // "-1.CD" is a prefix shared by the CD, CD-R and CD-RW items, so one search rules them all
    // out.
    EXPECT_EQ(saved.find("device.ORVSIMVIRTUALCD-RW-1.CD"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("gracetime"), std::string::npos) << saved;
}

TEST_F(ReloadChecksTest, BrokenInstallationsGiveTheirMessageAndHelp) {
    using Text = std::function<std::string(const ReloadChecksTest&)>;
    auto fixed = [](const char* text) {
        return [text](const ReloadChecksTest&) { return std::string(text); };
    };
    struct Case {
        const char* name;
        // A plain function pointer, so only lambdas without captures fit here; prepare is a
        // std::function because some cases capture the drive answers.
        std::string (*config)(const ReloadChecksTest&);
        std::function<void(ReloadChecksTest&)> prepare;  // after loading
        Text message;                                    // empty: the reload passes
        Text hint;
        bool asNobody = false;
    };
    auto simulation = [](const ReloadChecksTest&) { return std::string("simulation on\n"); };
    auto real = [](const ReloadChecksTest& t) { return realDrive(t); };
    auto nothing = [](ReloadChecksTest&) {};
    // Cases copy this list and alter or add an answer, so its order counts: index 0 is -version
    // and index 2 is -scanbus.
    const std::vector<Answer> drive = cdrecordAnswers(1);
    Case cases[] = {
        {"missing tool", simulation,
         [](ReloadChecksTest& t) { unlink(t.path("bin/growisofs-dummy").c_str()); },
         [](const ReloadChecksTest& t) {
             return "The tool growisofs (" + t.path("bin/growisofs-dummy") + ") does not exist";
         },
         fixed("/config/tools.html#growisofs")},
        {"missing sox",
         [](const ReloadChecksTest& t) {
             // installStandIns() puts no sox into bin/, so pointing soxPath there is enough to
             // make the tool missing.
             return "simulation on\nsoxPath " + t.path("bin/sox") + "\n";
         },
         nothing,
         [](const ReloadChecksTest& t) {
             return "The tool sox (" + t.path("bin/sox") + ") does not exist";
         },
         fixed("/config/error/sox.html")},
        {"unreadable internal copy", real,
         [](ReloadChecksTest& t) {
             unlink(t.path("tools/cdrecord").c_str());
             // The link is left dangling, so the name is present in tools/ but opening it fails.
             std::filesystem::create_symlink(t.path("nowhere"), t.path("tools/cdrecord"));
         },
         [](const ReloadChecksTest& t) {
             return "Cannot read the required tool " + t.path("tools/cdrecord");
         },
         fixed("/config/error/cdrecord.html")},
        {"patched cdrecord", simulation,
         [&](ReloadChecksTest& t) {
             std::vector<Answer> patched = drive;
             patched[0].output =
                 "Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J. "
                 "Schilling";
             writeStandIn(t.path("bin/cdrecord-dummy"), patched);
         },
         fixed("no original cdrecord"), fixed("/config/error/noOriginalCdrecord.html")},
        {"patched cdrecord allowed",
         [](const ReloadChecksTest&) {
             return std::string("simulation on\ntryPatchedCdrecord on\n");
         },
         [&](ReloadChecksTest& t) {
             std::vector<Answer> patched = drive;
             // Again a changed version text, this time with tryPatchedCdrecord on; the null
             // message and hint below say that the reload must pass.
             patched[0].output = "Cdrecord-dvd 2.01 Copyright (C) 1995-2004 J. Schilling";
             writeStandIn(t.path("bin/cdrecord-dummy"), patched);
         },
         nullptr, nullptr},
        {"resmgr patch", real,
         [&](ReloadChecksTest& t) {
             std::vector<Answer> patched = drive;
             // The script ends with status 1 for arguments it does not know, so the usual one
             // rejects --resmgr. This added answer ends with 0, the only difference the reload has
             // to go by.
             patched.push_back({"--resmgr", ""});
             writeStandIn(t.path("tools/cdrecord"), patched);
         },
         [](const ReloadChecksTest& t) { return t.path("tools/cdrecord") + " with resmgr patch"; },
         fixed("/config/error/resmgrPatch.html")},
        {"growisofs 5.9", simulation,
         [](ReloadChecksTest& t) {
             writeStandIn(t.path("bin/growisofs-dummy"),
                          {{"-version", "* growisofs by <appro@fy.chalmers.se>, version 5.9,"}});
         },
         fixed("growisofs 5.9 is to old"), fixed("/config/error/dvd+rw-tools.html")},
        {"ogg123 1.0rc3",
         [](const ReloadChecksTest& t) {
             return "simulation on\noggDecoding on\nogg123Path " + t.path("bin/ogg123") + "\n";
         },
         [](ReloadChecksTest& t) {
             writeStandIn(t.path("bin/ogg123"), {{"--version", "ogg123 from vorbis-tools 1.0rc3"}});
         },
         fixed("ogg123 1.0rc3 does not work with Zendrite. Get 1.0!"),
         fixed("/config/error/ogg123.html")},
        {"no drive found", simulation,
         [](ReloadChecksTest& t) {
             writeStandIn(t.path("bin/cdrecord-dummy"), cdrecordAnswers(0));
         },
         fixed("Cannot autodetect a writer."),
         fixed("Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
               "mode</h3></a>!")},
        {"bus scan fails", simulation,
         [&](ReloadChecksTest& t) {
             std::vector<Answer> failing = cdrecordAnswers(0);
             // Status 2 on the scan gives a message of its own, while the empty but successful
             // scan of the case before ends in "Cannot autodetect a writer." Both share the hint.
             failing[2].status = 2;
             writeStandIn(t.path("bin/cdrecord-dummy"), failing);
         },
         fixed("Error running \"cdrecord -scanbus\""),
         fixed("Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
               "mode</h3></a>!")},
        {"missing raw device",
         [](const ReloadChecksTest& t) { return "devices 0,0,0(" + t.path("no-device") + ")\n"; },
         nothing,
         [](const ReloadChecksTest& t) {
             return "The raw device " + t.path("no-device") + " does not exist!";
         },
         fixed("")},
        {"spool not owned by the run-as user", simulation,
         [](ReloadChecksTest& t) {
             // The user nobody must be able to pass through the top of the tree. The entries named
             // below are handed over while spool is left out, so spool is what the ownership check
             // reports. installStandIns() does not undo this for log and projects, so a case added
             // after this one would find them owned by nobody.
             chmod(t.root.c_str(), 0755);
             for (const char* owned :
                  {"etc/config", "etc/accounts", "etc/password", "log", "projects"})
                 chownTree(t.path(owned), 65534, 65534);
         },
         [](const ReloadChecksTest& t) {
             return "spoolDir " + t.path("spool") +
                    " or a file below it is not owned by the user \"nobody\"";
         },
         [](const ReloadChecksTest& t) {
             return "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">spoolDir</a>"
                    "</li>\n<li>run<br>[chown nobody " +
                    t.path("spool") + " -R]</li></ul>";
         },
         true},
    };
    Config& config = Config::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Repairs the tools the previous case changed. writeStandIn() removes the old file before
        // it writes, which matters after the dangling link: writing through that would create the
        // link's target instead.
        installStandIns(*this);
        load(c.config(*this), c.asNobody ? "user nobody\ngroup nogroup\n" : "");
        c.prepare(*this);
        if (c.asNobody) {
            // The scope ends right after the reload, so root is back for the checks and the next
            // case, even when reload() throws.
            AsNobody nobody;
            config.reload();
        } else {
            config.reload();
        }
        EXPECT_EQ(errorText(), c.message ? c.message(*this) : "");
        EXPECT_EQ(errorHint(), c.hint ? c.hint(*this) : "");
        EXPECT_EQ(config.getErrorLevel(), c.message ? 100 : 0);
    }
}
