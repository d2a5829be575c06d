/*
 * Covers the configuration file from reading through saving to reloading. load() and read() turn
 * lines into item values and plain copies such as logLevel, recording problems with their line
 * number instead of throwing; save() writes changed values back between the administrator's own
 * lines; reload() checks files and directories and makes the new values active. The tests share
 * one Config instance, the environment and the server log, so several set up or restore such state
 * explicitly. Some also need root rights or particular system accounts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ConfigFixture.h"
#include "Installation.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Cdrdao.h"

namespace {

// Returns "(missing)" for an unknown key, so that a mistyped name differs from an item with an
// empty value.
std::string active(const char* key) {
    const ConfigItem* item = Config::instance().findConfigItem(key);
    return item ? ConfigItem::valueText(item->activeValue()).cString() : "(missing)";
}

std::string errorText() {
    return Config::instance().getErrorText().cString();
}

}  // namespace

// Supplies the pair of writing and loading a file, and the frame of the error messages. The reload
// tests further down derive from it.
class ConfigFileTest : public ConfigFixture {
  protected:
    // Writes the main file (and the root file when given) and loads them.
    void loadWith(const std::string& mainText, const std::string& rootText = "") {
        writeFile("etc/config", mainText);
        // Without a root text an existing config-root is left as it is, so one written by an
        // earlier call in the same test is read again.
        if (!rootText.empty()) writeFile("etc/config-root", rootText);
        Config::instance().load("");
    }

    // Builds the record for the main file; rest starts with the offending line, which is quoted as
    // "key=value" however it was written.
    std::string lineError(int line, const std::string& rest) const {
        return "Error in " + etc("config") + ": line " + std::to_string(line) + ": " + rest;
    }
};

// Each case loads a file of its own and looks at one effect. Key and value may be separated by
// blanks, by "=" or by both, and keys ignore case. A "#" starts a comment just in the first
// column: indented, it is read as the key "#" with the value "note". Behind a value it belongs to
// the value. Keys such as maxSpeed and password are skipped without a complaint.
TEST_F(ConfigFileTest, LineGrammarAndSpecialKeys) {
    struct Case {
        const char* text;
        // A function, because the value can be read only after the file of the case has been
        // loaded. Cases that return "-" look at nothing but the error.
        std::function<std::string()> observe;
        const char* expected;
        const char* error;  // what follows "Error in <file>: line 1: ", or "" for none
    } cases[] = {
        {"logLevel = 3\n", [] { return active("logLevel"); }, "3", ""},
        {"logLevel=3\n", [] { return active("logLevel"); }, "3", ""},
        {"logLevel 3\n", [] { return active("logLevel"); }, "3", ""},
        {"logLevel == 3\n", [] { return active("logLevel"); }, "3", ""},
        {" \tLOGLEVEL\t= 3 \t\n", [] { return active("logLevel"); }, "3", ""},
        {"logLevel=3", [] { return active("logLevel"); }, "3", ""},
        {"# logLevel=3\n", [] { return active("logLevel"); }, "1", ""},
        {"  # note\n", [] { return active("logLevel"); }, "1", "\"#=note\": unknown symbol"},
        {"\n\n   \n", [] { return active("logLevel"); }, "1", ""},
        {"CSSFile = /x.css # not a comment\n", [] { return active("CSSFile"); },
         "/x.css # not a comment", ""},
        {"debug=Process  POST \t\n", [] { return active("debug"); }, "Process  POST", ""},
        {"cdrecordArgs=\n", [] { return active("cdrecordArgs"); }, "", ""},
        {"simulation TRUE\n", [] { return active("simulation"); }, "on", ""},
        {"simulation maybe\n", [] { return active("simulation"); }, "off",
         "\"simulation=maybe\": invalid boolean"},
        {"portNo=12x\n", [] { return active("portNo"); }, "12411",
         "\"portNo=12x\": invalid integer <12x>"},
        {"maxOpenSessions AUTO\n",
         [] {
             return std::to_string(Config::instance().findConfigItem(keys::maxOpenSessions)->line);
         },
         "1", ""},
        {"maxSpeed = 16\n", [] { return std::to_string(Config::instance().maxSpeed); }, "8", ""},
        {"maxVerifySpeed = 16\n", [] { return std::string("-"); }, "-", ""},
        {"password = secret\n", [] { return active("password"); }, "", ""},
        {"maxCopies 4\n", [] { return std::to_string(Config::instance().maxCopies); }, "4", ""},
        {"maxCopies 4x\n", [] { return std::to_string(Config::instance().maxCopies); }, "10",
         "\"maxCopies=4x\": invalid integer value"},
        {"statusPortNo 70000\n", [] { return std::to_string(Config::instance().statusPortNo); },
         "4464", ""},
        {"statusPortNo on\n", [] { return std::to_string(Config::instance().statusPortNo); }, "0",
         "\"statusPortNo=on\": invalid integer value"},
        {"laser off\n", [] { return std::to_string(Config::instance().laser); }, "0", ""},
        {"removeSessions on\n", [] { return std::to_string(Config::instance().removeSessions); },
         "1", ""},
        {"setuid false\n", [] { return std::to_string(Config::instance().setuid); }, "0", ""},
        {"organization = ACME  Corp\n",
         [] { return std::string(Config::instance().organization.cString()); }, "ACME  Corp", ""},
        {"eMailOnError admin@example.org\n",
         [] { return std::string(Config::instance().eMailOnError->cString()); },
         "admin@example.org", ""},
        {"homeDir /srv/home\n", [] { return std::string(getenv("HOME")); }, "/srv/home", ""},
        {"CDwriters 0,3,0\nCDROMs x\ncdrecordDevArg y\n", [] { return std::string("-"); }, "-", ""},
        {"imageFile /tmp/x\n", [] { return std::string("-"); }, "-",
         "\"imageFile=/tmp/x\": now internal, remove line"},
        {"maxStoreMBs 5\n", [] { return std::string("-"); }, "-",
         "\"maxStoreMBs=5\": : use maxMBytesInSpoolDir (see ORVserver/config.eg)"},
        {"frobnicate on\n", [] { return std::string("-"); }, "-",
         "\"frobnicate=on\": unknown symbol"},
        {"= 5\n", [] { return std::string("-"); }, "-", "\"=5\": unknown symbol"},
        {"logVerbose on\n", [] { return active("logLevel"); }, "4", ""},
        {"logRequests true\n", [] { return active("logLevel"); }, "3", ""},
        {"logSubProcess 1\n", [] { return active("logLevel"); }, "5", ""},
        {"logVerbose off\n", [] { return active("logLevel"); }, "1", ""},
        {"user = nobody\ngroup = cdrom\n",
         [] { return std::string(Config::instance().userName.cString()); }, "root", ""},
    };
    // The homeDir case changes HOME for the whole process. The text is copied, since a later
    // setenv may invalidate the pointer from getenv.
    const char* home = getenv("HOME");
    std::string savedHome = home ? home : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        loadWith(c.text);
        EXPECT_EQ(c.observe(), c.expected);
        std::string expectedError = *c.error ? lineError(1, c.error) : "";
        EXPECT_EQ(errorText(), expectedError);
        // A bad line is recorded with level 100, the same as other failures to load, and a good
        // file leaves 0.
        EXPECT_EQ(Config::instance().getErrorLevel(), *c.error ? 100 : 0);
    }
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(ConfigFileTest, DuplicateKeyAcrossCaseKeepsTheFirstValue) {
    loadWith("logLevel=7\nloglevel = 2\nbogus here\n");
    EXPECT_EQ(errorText(), lineError(2, "\"loglevel=2\": loglevel already set in line 1"));
    EXPECT_EQ(Config::getActiveInt(keys::logLevel), 7);
    // The active value of the item and the plain copy in Config have to agree.
    EXPECT_EQ(Config::instance().logLevel, 7);
}

TEST_F(ConfigFileTest, LogKeysCompareWithTheLevelOfThePreviousReading) {
    Config& config = Config::instance();
    loadWith("logLevel 5\n");
    ASSERT_EQ(config.logLevel, 5);
    // In the first read() below, "logVerbose on" asks for at least 4 and finds the old 5, so it
    // changes nothing and the 2 is applied. In the second read() it finds 2 and raises the level
    // to 4.
    writeFile("etc/config", "logLevel 2\nlogVerbose on\n");
    config.read();
    EXPECT_EQ(config.logLevel, 2);  // the level was 5 when logVerbose was read: no change
    config.read();
    EXPECT_EQ(config.logLevel, 4);
}

// The main file names nobody and nogroup, but the group that counts is cdrom from config-root. The
// same keys in the main file are passed over without an error.
TEST_F(ConfigFileTest, UserAndGroupTakeEffectOnlyInTheRootFile) {
    Config& config = Config::instance();
    loadWith("user = nobody\ngroup = nogroup\n", "user = nobody\ngroup = cdrom\n");
    EXPECT_STREQ(config.userName.cString(), "nobody");
    // The numbers come from the accounts of the machine, so the test needs nobody to be 65534 and
    // cdrom to be 24.
    EXPECT_EQ(config.uid, 65534);
    EXPECT_STREQ(config.groupName.cString(), "cdrom");
    EXPECT_EQ(config.gid, 24);
    EXPECT_EQ(config.getErrorLevel(), 0);

    // An unknown name leaves the user at root, although the load before had set nobody: each load
    // starts from the defaults.
    loadWith("", "user = ghost\n");
    EXPECT_EQ(errorText(),
              "Error in " + etc("config-root") + ": line 1: \"user=ghost\": Unknown user: ghost");
    EXPECT_STREQ(config.userName.cString(), "root");
}

TEST_F(ConfigFileTest, OverlongLinesContinueAsTheNextLine) {
    std::string value(1100, 'x');
    // "CSSFile=" takes 8 of the 1023 characters, which leaves 1015 for the value. The other 1100 -
    // 1015 = 85 characters become a line of their own.
    loadWith("CSSFile=" + value + "\nlogLevel 2\n");
    // The first 1023 characters form line 1; the rest is line 2, read as a key.
    EXPECT_EQ(active("CSSFile"), value.substr(0, 1023 - 8));
    std::string tail = value.substr(1023 - 8);
    EXPECT_EQ(errorText(), lineError(2, "\"" + tail + "=\": unknown symbol"));
    EXPECT_EQ(Config::getActiveInt(keys::logLevel), 2);
    EXPECT_EQ(Config::instance().findConfigItem(keys::logLevel)->line, 3);
}

TEST_F(ConfigFileTest, DeviceLinesCreateItemsAndRaiseTheWriterNumber) {
    Config& config = Config::instance();
    // Only the ".no" items count as writer numbers: of 4 and 2 the higher is kept, and the CD-R
    // speed 16 does not raise it.
    loadWith("device.PLEXTOR-1.no=4\ndevice.PLEXTOR-1.CD-R = 16\ndevice.Other-1.no 2\n");
    EXPECT_EQ(Config::getActiveInt("device.PLEXTOR-1.no"), 4);
    EXPECT_EQ(Config::getActiveInt("device.plextor-1.cd-r"), 16);
    EXPECT_EQ(config.highestWriterNumber, 4);
    EXPECT_EQ(config.getErrorLevel(), 0);
    // Read again: the items exist now, and the highest number is found again.
    config.read();
    EXPECT_EQ(config.highestWriterNumber, 4);
    EXPECT_EQ(config.getErrorLevel(), 0);
}

// setValue() works without a file: build() gives the defaults, and each call goes through the same
// handling as a line, so "logVerbose" again raises logLevel to 4.
TEST_F(ConfigFileTest, SetValueForTestsMakesTheLineActive) {
    Config& config = Config::instance();
    config.build();
    config.setValue(keys::logDir, (root + "/log").c_str());
    config.setValue(keys::simulation, "on");
    config.setValue("logVerbose", "on");
    config.setValue(keys::simulation, "off");  // no "already set": such lines carry no number
    EXPECT_EQ(active("simulation"), "off");
    EXPECT_EQ(config.logLevel, 4);
    EXPECT_EQ(serverLog.configuredLevel(), 4);  // the log follows the copies
    // No debug topic is set yet; the next setValue() reaches the log directly, without a reload.
    EXPECT_FALSE(serverLog.tracing("Process"));
    config.setValue(keys::debug, "Process audioToWAV");
    EXPECT_TRUE(serverLog.tracing("Process"));
    EXPECT_STREQ(config.debugTopics.cString(), "Process audioToWAV");
    EXPECT_EQ(Config::getActiveValue(keys::logDir).cString(), root + "/log");
}

// A first start writes the files it lacks and records no error. The texts name the path of their
// own file, so the expected values are put together from etc().
TEST_F(ConfigFileTest, LoadOnAnEmptyDirectoryCreatesTheFiles) {
    Config& config = Config::instance();
    config.load("");
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    for (const char* name : {"config", "greeting", "waitForCD", "password", "password.initial"})
        EXPECT_EQ(access(etc(name).c_str(), F_OK), 0) << name;
    EXPECT_EQ(modeOf(etc("config")), 0644);
    EXPECT_EQ(readFile(etc("greeting")),
              "Welcome to ORVserver.\n\nThis is the contents of " + etc("greeting") + ".\n");
    EXPECT_EQ(readFile(etc("waitForCD")),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " +
                  etc("waitForCD") + ".\n");
    std::string text = readFile(etc("config"));
    // Compares the beginning alone, since later sections contain paths that depend on the machine.
    EXPECT_EQ(text.rfind("# Configuration of ORVserver\n# See config.html for details\n\n\n# 1. "
                         "Features\n\naudioCDSupport=on\n",
                         0),
              0u);
    // What it wrote reads back without a complaint, and an empty file is made anew.
    config.load("");
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    writeFile("etc/greeting", "");
    config.load("");
    EXPECT_NE(readFile(etc("greeting")), "");
    // Recreating the greeting leaves the config file as it was.
    EXPECT_EQ(readFile(etc("config")), text);
}

TEST_F(ConfigFileTest, UnreadableOrUncreatableFilesAreRecordedNotThrown) {
    Config& config = Config::instance();
    // The configuration directory is a file: nothing can be created in it.
    writeFile("notadir", "x");
    // load() takes the directory from this variable. With a plain file in its place, neither
    // opening nor creating the config file can succeed.
    setenv("CONFIGDIR", path("notadir").c_str(), 1);
    config.load("");
    EXPECT_EQ(errorText(), "Cannot create configFile " + path("notadir/config"));
    EXPECT_EQ(config.getErrorLevel(), 100);
    // The defaults are in force even though nothing could be read.
    EXPECT_EQ(Config::getActiveInt(keys::portNo), 12411);

    config.build();
    // The flag decides what a missing file means: the main file has to exist and readFile()
    // throws, while any other file is optional and is passed over.
    config.readingMainFile = true;
    EXPECT_EQ(messageOf([&] { config.readFile(path("missing").c_str()); }),
              "Cannot open the config file " + path("missing"));
    config.readingMainFile = false;
    EXPECT_NO_THROW(config.readFile(path("missing").c_str()));
}

TEST_F(ConfigFileTest, SummaryInFileAndHtmlForm) {
    Config& config = Config::instance();
    config.build();
    // writeSummary() puts its text into this member, so the test empties it first and chooses the
    // form before the call.
    config.summary = "";
    config.summaryAsHtml = false;
    config.writeSummary();
    // Where these programs are found depends on the machine, so the expected text takes their
    // paths from the configuration. The paths below root are known and written out.
    auto tool = [](const char* key) { return std::string(Config::getActiveValue(key).cString()); };
    std::string expected =
        "\n# 1. Features\n\naudioCDSupport=on\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\n"
        "laser=on\nMP3decoding=off\nsimulation=off\nuseUTF8=off\nverify=2\n"
        "\n# 2. Server\n\ngroup=root\nuser=root\nportNo=12411\nstatusPortNo=0\n"
        "maxOpenConnections=10\n"
        "\n# 3. Directories\n\nexportDir=" +
        root + "/export\nlogDir=" + root + "/log\nprojectsDir=" + root +
        "/projects\nspoolDir=" + root +
        "/spool\n"
        "\n# 4. Cache\n\nmaxMBytesInSpoolDir=4000\nmaxMBytesPerSession=800\nmaxOpenSessions=3\n"
        "reservedMBytes=100\n"
        "\n# 5. CD-ROM(s) and CD-writer(s)\n\ndefaultSpeed=8\nmaxSpeed=8\nuseBurnFree=on\n"
        "\n# 6. Programs\n\ncdrdaoPath=" +
        root + "/tools/cdrdao\ncdrecordPath=" + root +
        "/tools/cdrecord\ndvd+rw-formatPath=" + tool("dvd+rw-formatPath") +
        "\ndvd+rw-mediainfoPath=" + tool("dvd+rw-mediainfoPath") +
        "\ngrowisofsPath=" + tool("growisofsPath") + "\nmkisofsPath=" + root +
        "/tools/mkisofs\nmpg123Path=" + tool("mpg123Path") + "\nogg123Path=" + tool("ogg123Path") +
        "\nreadcdPath=" + root + "/tools/readcd\nsoxPath=" + tool("soxPath") +
        "\n"
        "\n# 7. Options\n\nanonymousUse=on\ncdrecordArgs=\ndebug=\ndefaultFilesDir=" +
        root +
        "/etc/default_files\nejectOnDone=on\nejectOnReservation=on\n"
        "#eMailOnError=root@localhost\nlogLevel=1\nlogoURL=http://@SERVER@:@PORT@/penguin.png\n"
        "maxCopies=10\nmkisofsArgs=-disable-deep-relocation\norganization=unknown\n"
        "removeSessions=off\nshowUsers=on\nwaitForCD=10\n";
    // An option without a value of its own appears as a comment: eMailOnError has a "#" here and
    // loses it once it is set below.
    EXPECT_EQ(std::string(config.summary.cString()), expected);

    // These three settings change what the page shows: without DVD support the DVD tools
    // disappear, the address is listed, and simulation puts the simulation program behind
    // cdrecordPath.
    config.setValue(keys::DVDSupport, "off");
    config.setValue("eMailOnError", "ops@example.org");
    config.setValue(keys::simulation, "on");
    std::string html = config.configurationView().cString();
    EXPECT_EQ(html.rfind("<html>\n<head><title>Configuration of ORVserver</title></head><body>\n\n"
                         "<h1># Configuration of ORVserver</h1>\n\n<h2># 1. Features</h2>\n"
                         "audioCDSupport = on<br>\n",
                         0),
              0u);
    EXPECT_NE(html.find("simulation = on<br>\n"), std::string::npos);
    EXPECT_NE(html.find("eMailOnError = ops@example.org<br>\n"), std::string::npos);
    EXPECT_NE(html.find("cdrecordPath = " + tool("cdrecordSimulationPath") + "<br>\n"),
              std::string::npos);
    EXPECT_EQ(html.find("growisofsPath"), std::string::npos);
    // The page leaves out the account the server runs as, which the file form lists.
    EXPECT_EQ(html.find("user = "), std::string::npos);
    EXPECT_EQ(html.find("group = "), std::string::npos);
    // The two closing tags and their line breaks are 16 characters long.
    EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");
}

// A changed item replaces its own line, even a commented one, and keeps its place:
// "#ejectOnDone=on" becomes "ejectOnDone=off". Lines of unchanged items stay as written. A changed
// item without a line goes to the end, as cdrdao=on does. Device lines are taken out and written
// anew at the end, where the speed 0 of device.X-1.CD-R is dropped.
TEST_F(ConfigFileTest, SaveKeepsTheAdministratorsLines) {
    Config& config = Config::instance();
    loadWith(
        "# my header\n"
        "#ejectOnDone=on\n"
        "#cdrdaoArgs=--old\n"
        "loglevel = 3\n"
        "maxCopies 4\n"
        "device.X-1.no=2\n"
        "CSSFile=/a.css\n"
        "device.X-1.CD-R=0\n"
        "gracetime=2\n"
        "tail comment");
    ASSERT_EQ(config.getErrorLevel(), 100);  // the tail comment is no setting
    // A mode other than the 0644 of a new file, so that the check after saving shows that save()
    // keeps it.
    chmod(etc("config").c_str(), 0640);
    // As at the end of a reload: the editor starts from the file values.
    for (int i = 0; i < config.itemCount(); i++) config.item(i).copyFileToEditor();
    auto edit = [&](const char* key, const char* text) {
        config.findConfigItem(key)->setEditorValueFromText(text);
    };
    edit("ejectOnDone", "off");
    edit("logLevel", "4");
    edit("device.X-1.no", "5");
    edit("cdrdao", "on");
    // Neither the password nor gracetime and cdrecordWantsTAO may reach the file through save():
    // gracetime keeps its old 2, and the other two do not appear.
    edit("password", "typed");
    edit("gracetime", "7");
    edit("cdrecordWantsTAO", "on");
    for (int i = 0; i < config.itemCount(); i++) config.item(i).copyEditorToFile();
    config.save();
    EXPECT_EQ(readFile(etc("config")),
              "# my header\n"
              "ejectOnDone=off\n"
              "#cdrdaoArgs=--old\n"
              "logLevel=4\n"
              "maxCopies 4\n"
              "CSSFile=/a.css\n"
              "gracetime=2\n"
              "tail comment\n"
              "cdrdao=on\n"
              "device.X-1.no=5\n");
    EXPECT_EQ(modeOf(etc("config")), 0640);

    // What was saved reads back as the editor left it.
    config.load("");
    EXPECT_EQ(errorText(), lineError(8, "\"tail=comment\": unknown symbol"));
    EXPECT_EQ(active("ejectOnDone"), "off");
    EXPECT_EQ(active("logLevel"), "4");
    EXPECT_EQ(active("device.X-1.no"), "5");
    EXPECT_EQ(active("cdrdao"), "on");
    EXPECT_EQ(config.maxCopies, 4);
}

// The items that have no line and still hold their defaults are not added, so an unchanged
// configuration leaves the file byte for byte the same.
TEST_F(ConfigFileTest, SaveAddsNoDefaultsAndFailsOnAMissingFile) {
    Config& config = Config::instance();
    loadWith("logLevel=1\n");
    std::string before = readFile(etc("config"));
    config.save();
    EXPECT_EQ(readFile(etc("config")), before);

    unlink(etc("config").c_str());
    // save() merges into the existing lines, so it needs the file and does not create it.
    EXPECT_EQ(messageOf([&] { config.save(); }), "Cannot open " + etc("config"));
}

// Adds what a reload looks for beyond the config file, such as mime.types.
class ConfigReloadTest : public ConfigFileTest {
  protected:
    void SetUp() override {
        ConfigFileTest::SetUp();
        // It works on the fixture passed to it, so the base SetUp() has to be finished.
        installStandIns(*this);
    }
};

TEST_F(ConfigReloadTest, ReloadMakesFileValuesActive) {
    Config& config = Config::instance();
    loadWith("logLevel 2\nsimulation on\n");
    ASSERT_EQ(config.getErrorLevel(), 0) << errorText();
    int reloads = 0;
    // The listener refers to a local counter, so it has to be taken away again before the test
    // returns.
    config.setReloadListener([&] { reloads++; });
    writeFile("etc/config", "logLevel 3\nCSSFile /b.css\nsimulation on\n");
    // An unsaved edit and its error text do not survive: the reload copies the file value, on,
    // back to the editor.
    config.findConfigItem(keys::ejectOnDone)->setEditorValueFromText("off");
    config.findConfigItem(keys::ejectOnDone)->errorText = "bad";
    // No client connection is open, so the reload runs within this call.
    config.requestReload();
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    // The text of mime.types is read by the reload too.
    EXPECT_STREQ(config.mimeTypes.cString(), "text/html html htm\n");
    EXPECT_EQ(Config::getActiveInt(keys::logLevel), 3);
    EXPECT_EQ(config.logLevel, 3);
    EXPECT_EQ(active("CSSFile"), "/b.css");
    EXPECT_TRUE(Config::getEditorBoolean(keys::ejectOnDone));
    EXPECT_STREQ(config.findConfigItem(keys::ejectOnDone)->errorText.cString(), "");
    config.setReloadListener(nullptr);
}

// The log and the children use what a reload made active: the log from its
// next reopen, a tool from its next start.
TEST_F(ConfigReloadTest, ReloadHandsNewValuesToLogAndTools) {
    Config& config = Config::instance();
    // The new logDir has to exist beforehand, or the reload would end with an error.
    std::filesystem::create_directory(path("log2"));
    loadWith("logLevel 2\nsimulation on\ncdrdaoSimulationPath /old/cdrdao\n");
    ASSERT_EQ(config.getErrorLevel(), 0) << errorText();
    // Opened with the old logDir; this file stays in use until reopen().
    serverLog.open(false);
    serverLog.log(1, "first");
    // With simulation on, the program comes from cdrdaoSimulationPath. A new Cdrdao object picks
    // up the path that is active at that moment.
    EXPECT_STREQ(Cdrdao(nullptr).program(), "/old/cdrdao");

    writeFile("etc/config",
              "logLevel 2\nsimulation on\ncdrdaoSimulationPath /new/cdrdao\n"
              "debug Process::start\nlogDir " +
                  path("log2") + "\n");
    config.requestReload();
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    EXPECT_STREQ(Cdrdao(nullptr).program(), "/new/cdrdao");
    Process traced("/bin/true");
    EXPECT_EQ(traced.run().code(), 0);
    // The debug topic makes the started process leave its step marks in childs/ under its process
    // number. They are already below the new logDir, although the log itself has not moved yet.
    EXPECT_EQ(readFile(path("log2/childs/") + std::to_string(traced.pid())), "1\n2\n3\n4\n");

    // Written after the reload but before reopen(), so it still belongs in the old file.
    serverLog.log(1, "second");
    serverLog.reopen();
    serverLog.log(1, "third");
    serverLog.close();
    std::string before = readFile(path("log/log"));
    std::string after = readFile(path("log2/log"));
    EXPECT_NE(before.find("second"), std::string::npos);
    EXPECT_EQ(after.find("second"), std::string::npos);
    EXPECT_NE(after.find("third"), std::string::npos);
    EXPECT_EQ(before.find("third"), std::string::npos);
}

// Each case breaks one thing between load() and reload(), so that the reload is the step that
// finds it. The message is a function because the paths exist only once the fixture is set up.
TEST_F(ConfigReloadTest, FirstFailureEndsTheReloadAndIsRecorded) {
    struct Case {
        const char* name;
        std::function<void(ConfigReloadTest&)> prepare;
        std::string (*message)(const ConfigReloadTest&);
        const char* hint;
    } cases[] = {
        {"no mime.types", [](ConfigReloadTest& t) { unlink(t.etc("mime.types").c_str()); },
         [](const ConfigReloadTest& t) { return "Cannot open " + t.etc("mime.types"); }, ""},
        {"no logDir", [](ConfigReloadTest& t) { rmdir(t.path("log").c_str()); },
         [](const ConfigReloadTest& t) { return "logDir " + t.path("log") + " does not exist"; },
         "/config/directories.html#logDir"},
        {"no projectsDir", [](ConfigReloadTest& t) { rmdir(t.path("projects").c_str()); },
         [](const ConfigReloadTest& t) {
             return "projectsDir " + t.path("projects") + " does not exist";
         },
         "/config/directories.html#projectsDir"},
        {"no spoolDir", [](ConfigReloadTest& t) { rmdir(t.path("spool").c_str()); },
         [](const ConfigReloadTest& t) {
             return "spoolDir " + t.path("spool") + " does not exist";
         },
         "/config/directories.html#store"},
        {"other user",
         [](ConfigReloadTest& t) { t.writeFile("etc/config-root", "user nobody\ngroup cdrom\n"); },
         [](const ConfigReloadTest&) {
             // A reload does not switch to another account, so the hint asks for a restart
             // instead.
             return std::string("Cannot set user \"nobody\" and group \"cdrom\"");
         },
         "Restart ORVserver as root by [/etc/init.d/ORVserver restart]"},
    };
    // The case of the other user depends on a process that runs as root with group root.
    if (geteuid() != 0 || getegid() != 0) GTEST_SKIP() << "needs to run as root";
    Config& config = Config::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // create_directory() does nothing when the directory exists, so these calls just replace
        // what the previous case removed.
        std::filesystem::create_directory(path("log"));
        std::filesystem::create_directory(path("projects"));
        std::filesystem::create_directory(path("spool"));
        writeFile("etc/mime.types", "text/plain txt\n");
        unlink(etc("config-root").c_str());
        config.load("");
        c.prepare(*this);
        config.reload();
        EXPECT_EQ(errorText(), c.message(*this));
        EXPECT_STREQ(config.getErrorHint().cString(), c.hint);
        EXPECT_EQ(config.getErrorLevel(), 100);
    }
    // Without the projects check a missing projectsDir passes, and the record is cleared.
    unlink(etc("config-root").c_str());
    writeFile("etc/config", "simulation on\n");
    config.load("");
    config.reload();
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
    // The same missing directory is looked at twice: it is an error while checkProjectsDir is set.
    // Once the flag is off, the next reload passes and clears the old record.
    rmdir(path("projects").c_str());
    config.reload();
    ASSERT_EQ(config.getErrorLevel(), 100);
    config.checkProjectsDir = false;
    config.reload();
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();
}

// A new problem replaces the recorded one only if its level is higher: 90 does not displace 95,
// 100 does, and a second 100 does not displace the first. A successful reload clears levels 100
// and 95 but leaves a record of level 50.
TEST_F(ConfigReloadTest, ErrorRecordKeepsTheMostSevereProblem) {
    Config& config = Config::instance();
    loadWith("simulation on\n");
    config.setError(95, "Reload config pending", "Close all connections to ORVserver!");
    config.setError(90, "lesser", "");
    EXPECT_EQ(errorText(), "Reload config pending");
    config.setError(100, "worse", "/config/error/x.html");
    config.setError(100, "same level", "");
    EXPECT_EQ(errorText(), "worse");
    EXPECT_STREQ(config.getErrorHint().cString(), "/config/error/x.html");
    config.reload();  // a level-100 record is cleared
    EXPECT_EQ(config.getErrorLevel(), 0) << errorText();

    config.setError(95, "Reload config pending", "Close all connections to ORVserver!");
    config.reload();  // and so is the pending one
    EXPECT_EQ(config.getErrorLevel(), 0);
    config.setError(50, "something else", "");
    config.reload();  // others stay
    EXPECT_EQ(errorText(), "something else");
}

// A reload may not change values under a connected client. With two connections open the request
// is just noted; the first close leaves one open, and the second brings the count to 0 and runs
// the reload.
TEST_F(ConfigReloadTest, ReloadWaitsForTheLastClientConnection) {
    Config& config = Config::instance();
    loadWith("");
    int reloads = 0;
    config.setReloadListener([&] { reloads++; });
    // connectionOpened() returns how many connections were open before this one.
    EXPECT_EQ(config.connectionOpened(), 0);
    EXPECT_EQ(config.connectionOpened(), 1);
    config.requestReload();
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(config.reloadPending());
    config.connectionClosed();
    EXPECT_EQ(reloads, 0);
    config.connectionClosed();
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(config.reloadPending());
    EXPECT_EQ(config.openConnections(), 0);
    // With no connection left, a further request runs at once.
    config.requestReload();
    EXPECT_EQ(reloads, 2);
    config.setReloadListener(nullptr);
}

// Checks that the run-as user can use the directories and everything below them. It needs root,
// because files are given to other owners.
TEST_F(ConfigReloadTest, RunAsUserNeedsItsDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    Config& config = Config::instance();
    config.build();
    // These fields just say whom to check for; the process itself stays root.
    config.uid = 1234;
    config.gid = 4321;
    config.userName = "orvserve";
    // ASSERT leaves only the lambda, so a failed chown is reported but does not stop the test.
    auto own = [&](const std::string& relative, uid_t u, gid_t g, mode_t mode) {
        ASSERT_EQ(chown(path(relative).c_str(), u, g), 0);
        ASSERT_EQ(chmod(path(relative).c_str(), mode), 0);
    };
    std::filesystem::create_directories(path("log/user/deep"));
    writeFile("log/user/deep/file", "x");
    writeFile("spool/session", "x");
    for (const char* d : {"log", "log/user", "log/user/deep", "log/user/deep/file", "projects",
                          "spool", "spool/session"})
        own(d, 1234, 0, 0700);
    EXPECT_NO_THROW(config.checkRunAsAccess());

    // The bits that count are those of the class the user falls into, and both read and write are
    // needed: 0640 through the group lacks write and fails, 0060 passes, and 0606 passes through
    // the bits for others. Spool files are stricter: session fails with 0666 because it has
    // another owner.
    struct Case {
        const char* entry;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* failing;  // item named in the message, or null
    } cases[] = {
        {"log/user/deep/file", 0, 0, 0600, "logDir"},
        {"log/user/deep/file", 0, 4321, 0640, "logDir"},
        {"log/user/deep/file", 0, 4321, 0060, nullptr},
        {"log/user/deep/file", 0, 0, 0606, nullptr},
        {"log/user/deep/file", 1234, 0, 0400, "logDir"},
        {"projects", 0, 0, 0700, "projectsDir"},
        {"spool/session", 0, 0, 0666, "spoolDir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.mode));
        own(c.entry, c.owner, c.group, c.mode);
        std::string message = "(passed)";
        std::string hint;
        // Caught here instead of through messageOf(), because the hint is checked as well as the
        // message.
        try {
            config.checkRunAsAccess();
        } catch (const Exception& e) {
            message = e.message.cString();
            hint = e.helpPage.cString();
        }
        if (!c.failing) {
            EXPECT_EQ(message, "(passed)");
        } else {
            std::string key = c.failing;
            std::string dir = path(key == "logDir"     ? "log"
                                   : key == "spoolDir" ? "spool"
                                                       : "projects");
            // The spool directory is judged by ownership and the others by access, so their
            // messages differ.
            std::string expected =
                key + " " + dir +
                (key == "spoolDir" ? " or a file below it is not owned by the user \"orvserve\""
                                   : " or a file below it is not read and/or writable by the "
                                     "user \"orvserve\"");
            EXPECT_EQ(message, expected);
            EXPECT_EQ(hint, "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">" +
                                key + "</a></li>\n<li>run<br>[chown orvserve " + dir +
                                " -R]</li></ul>");
        }
        // Puts the entry back in order, so that the next case has a single deviation.
        own(c.entry, 1234, 0, 0700);
    }
    // A run-as user root is not checked at all.
    own("spool/session", 0, 0, 0600);
    config.uid = 0;
    EXPECT_NO_THROW(config.checkRunAsAccess());
}
