/*
 * Checks the configuration table from its built-in defaults through typed access, value changes,
 * device entries and tool paths to the directories and run-as ids. All tests share one Config
 * instance, and build() sets it up from the environment and files as they are at that moment, so a
 * test prepares those first and builds again after changing them. Many checks run over a local
 * array of cases, where resultOf and messageOf turn an exception into text that is compared like a
 * normal result.
 */
#include "config/Config.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "ConfigFixture.h"

namespace {

// An unknown key gives "(missing)" instead of passing index -1 on to item(), so a comparison fails
// with a readable text.
std::string defaultText(const char* key) {
    Config& config = Config::instance();
    int index = config.findItem(key);
    if (index < 0) return "(missing)";
    return ConfigItem::valueText(config.item(index).defaultValue()).cString();
}

// String is found by elimination: an item that is neither Boolean nor Integer is reported as
// String.
std::string typeOf(const char* key) {
    Config& config = Config::instance();
    int index = config.findItem(key);
    if (index < 0) return "(missing)";
    const ConfigItem& item = config.item(index);
    return item.isBoolean() ? "Boolean" : item.isInteger() ? "Integer" : "String";
}

}  // namespace

class ConfigTest : public ConfigFixture {};

TEST_F(ConfigTest, CatalogueHasEveryItemWithItsTypeAndDefault) {
    Config& config = Config::instance();
    config.build();
    // "@" stands for the temporary tree; "?" for a default that depends on the machine.
    struct Case {
        const char* key;
        const char* type;
        const char* value;
    } cases[] = {
        {"anonymousUse", "Boolean", "on"},
        {"askForProjectInfo", "Boolean", "off"},
        {"ATAPIRawDeviceSupport", "Boolean", "?"},
        {"audioCDSupport", "Boolean", "on"},
        {"binDir", "String", "@/bin"},
        {"burnProof", "Boolean", "off"},
        {"CalyxenDir", "String", "Calyxen"},
        {"cdrdao", "Boolean", "off"},
        {"cdrdaoArgs", "String",
         "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"},
        {"cdrdaoInternalPath", "String", "@/tools/cdrdao"},
        {"cdrdaoPath", "String", "?"},
        {"cdrdaoSimulationPath", "String", "?"},
        {"cdrecordArgs", "String", ""},
        {"cdrecordInternalPath", "String", "@/tools/cdrecord"},
        {"cdrecordPath", "String", "?"},
        {"cdrecordSimulationPath", "String", "?"},
        {"cdrecordWantsTAO", "Boolean", "off"},
        {"copySupport", "Boolean", "on"},
        {"CSSFile", "String", "/default.css"},
        {"debug", "String", ""},
        {"defaultFilesDir", "String", "@/etc/default_files"},
        {"defaultSpeed", "Integer", "8"},
        {"defaultSpeedAudio", "Integer", "4"},
        {"defaultSpeedCD-RW", "Integer", "4"},
        {"devices", "String", "auto"},
        {"dvd+rw-formatPath", "String", "?"},
        {"dvd+rw-formatSimulationPath", "String", "?"},
        {"dvd+rw-mediainfoPath", "String", "?"},
        {"dvd+rw-mediainfoSimulationPath", "String", "?"},
        {"DVDSupport", "Boolean", "on"},
        {"ejectOnDone", "Boolean", "on"},
        {"ejectOnReservation", "Boolean", "on"},
        {"exportArchive", "Boolean", "on"},
        {"exportDir", "String", "@/export"},
        {"exportOnly", "Boolean", "off"},
        {"feature.calculateMD5", "Integer", "2"},
        {"gracetime", "Integer", "9"},
        {"growisofsPath", "String", "?"},
        {"growisofsSimulationPath", "String", "?"},
        {"historyLength", "Integer", "10"},
        {"httpDir", "String", "@/http"},
        {"imageOnTheFly", "Boolean", "on"},
        {"importImageSupport", "Boolean", "off"},
        {"logDir", "String", "@/log"},
        {"logLevel", "Integer", "1"},
        {"logoURL", "String", "http://@SERVER@:@PORT@/penguin.png"},
        {"mailPath", "String", "/usr/bin/mail"},
        {"managedAccounts", "Boolean", "off"},
        {"maxAnonymousSessionsPerPeer", "Integer", "1"},
        {"maxClientsPerPeer", "Integer", "4"},
        {"maxConnectionsPerPeer", "Integer", "32"},
        {"maxIdleMinutes", "Integer", "10"},
        {"maxMBytesInSpoolDir", "Integer", "4000"},
        {"maxMBytesPerSession", "Integer", "800"},
        {"maxOpenConnections", "Integer", "10"},
        {"maxOpenSessions", "Integer", "3"},
        {"mkisofsArgs", "String", "-disable-deep-relocation"},
        {"mkisofsInternalPath", "String", "@/tools/mkisofs"},
        {"mkisofsPath", "String", "?"},
        {"MP3decoding", "Boolean", "off"},
        {"mpg123Args", "String", "-q -r 44100 -s --stereo -"},
        {"mpg123Path", "String", "?"},
        {"ogg123Path", "String", "?"},
        {"oggDecoding", "Boolean", "off"},
        {"overburnSupport", "Boolean", "off"},
        {"overburnSupportArgs", "String", "-dao -overburn"},
        {"PAM", "Boolean", "off"},
        {"password", "String", ""},
        {"plainConfigPosts", "Boolean", "on"},
        {"portNo", "Integer", "12411"},
        {"projectsDir", "String", "@/projects"},
        {"readcdInternalPath", "String", "@/tools/readcd"},
        {"readcdPath", "String", "?"},
        {"reservedMBytes", "Integer", "100"},
        {"rootGatePath", "String", "@/bin/RUDizirIvav"},
        {"saveImageAs", "Boolean", "on"},
        {"showUsers", "Boolean", "on"},
        {"simulation", "Boolean", "off"},
        {"soxPath", "String", "?"},
        {"spoolDir", "String", "@/spool"},
        {"SSL", "Boolean", "on"},
        {"supportForm", "Boolean", "on"},
        {"transferLimitMB", "Integer", "5000"},
        {"tryPatchedCdrecord", "Boolean", "off"},
        {"useBurnFree", "Boolean", "on"},
        {"useUTF8", "Boolean", "off"},
        {"verify", "Integer", "2"},
        {"verifyPath", "String", "@/bin/ORVverify"},
        {"verifySimulationPath", "String", "@/bin/ORVverify-dummy"},
        {"waitForCD", "Integer", "10"},
        {"writeProtection", "Boolean", "on"},
    };
    // The two counts belong together. The loop proves that each listed key exists, and the equal
    // totals prove that the table holds nothing besides them. A new item therefore needs a new row
    // and both numbers raised.
    ASSERT_EQ(std::size(cases), 91u);
    EXPECT_EQ(config.itemCount(), 91);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(typeOf(c.key), c.type);
        std::string expected = c.value;
        // A machine-dependent default has had its type checked by now; the value checks below are
        // skipped for it.
        if (expected == "?") continue;
        // Only a leading "@" is replaced, so "@/bin" becomes root + "/bin", while the "@SERVER@"
        // inside the logoURL default stays as it is. For an empty string, expected[0] is the
        // terminating null character and nothing is replaced.
        if (expected[0] == '@') expected = root + expected.substr(1);
        EXPECT_EQ(defaultText(c.key), expected);
        // All four values start equal to the default.
        const ConfigItem& item = config.item(config.findItem(c.key));
        EXPECT_EQ(ConfigItem::valueText(item.activeValue()).cString(), expected);
        EXPECT_EQ(ConfigItem::valueText(item.editorValue()).cString(), expected);
        EXPECT_TRUE(item.fileValueIsDefault());
        EXPECT_EQ(item.line, -1);
    }
}

TEST_F(ConfigTest, TableIsSortedWithoutRegardToCase) {
    Config& config = Config::instance();
    config.build();
    // The strict comparison checks more than the order: two neighbouring keys that differ only in
    // case would compare as 0 and fail too.
    for (int i = 1; i < config.itemCount(); i++)
        EXPECT_LT(strcasecmp(config.item(i - 1).key().cString(), config.item(i).key().cString()),
                  0);
    // These three neighbours show that case is ignored, since "as" < "at" < "au". In plain byte
    // order the upper-case "ATAPIRawDeviceSupport" would come before "askForProjectInfo".
    int atapi = config.findItem("ATAPIRawDeviceSupport");
    EXPECT_EQ(config.findItem("askForProjectInfo"), atapi - 1);
    EXPECT_EQ(config.findItem("audioCDSupport"), atapi + 1);
    EXPECT_EQ(config.findItem("LOGLEVEL"), config.findItem("logLevel"));
    // Needed beside the previous check, which would also pass if both lookups returned -1.
    EXPECT_GE(config.findItem("LOGLEVEL"), 0);
    EXPECT_EQ(config.findItem("nosuch"), -1);

    // The new key differs from logLevel only in case and still counts as a duplicate. The message
    // uses the spelling of the refused item. The unchanged count and the active value of 1, not 5,
    // show that the existing item was not replaced.
    EXPECT_EQ(messageOf([&] { config.addItem(std::make_unique<ConfigItem>("LogLevel", 5)); }),
              "LogLevel already exists");
    EXPECT_EQ(config.itemCount(), 91);
    EXPECT_EQ(Config::getActiveInt(keys::logLevel), 1);
}

TEST_F(ConfigTest, FullTableRefusesOneMoreItem) {
    Config& config = Config::instance();
    config.build();
    // Starts at the current count, so the first added key is "device.extra91.CD". The number makes
    // each key unique; a repeated one would be refused as a duplicate before the table is full.
    for (int n = config.itemCount(); n < Config::kMaxItems; n++) {
        std::string key = "device.extra" + std::to_string(n) + ".CD";
        config.addItem(std::make_unique<ConfigItem>(key.c_str(), 0));
    }
    ASSERT_EQ(config.itemCount(), Config::kMaxItems);
    std::string message =
        messageOf([&] { config.addItem(std::make_unique<ConfigItem>("device.last.CD", 0)); });
    // Only the refused key has to appear in the message; the rest of the wording is left open.
    EXPECT_NE(message.find("device.last.CD"), std::string::npos) << message;
    EXPECT_EQ(config.itemCount(), Config::kMaxItems);
    EXPECT_EQ(config.findItem("device.last.CD"), -1);
    // A configuration line that would add one more is refused the same way.
    EXPECT_NE(messageOf([&] { config.setValue(1, "device.more.no", "3"); }), "(no exception)");
    // An accepted "device.more.no" with value 3 would have raised this number, so 0 shows that a
    // refused line leaves no trace here either.
    EXPECT_EQ(config.highestWriterNumber, 0);
    for (int i = 0; i < config.itemCount(); i++) ASSERT_NE(&config.item(i), nullptr);
}

TEST_F(ConfigTest, AccessorsReadTheActiveValueOrSayWhatIsWrong) {
    Config::instance().build();
    // Key constants have their type checked by the compiler, but plain text names are looked up at
    // run time, and a wrong name or type is reported by an exception. The rows mix both forms.
    // Lookup by text ignores case, so "PORTNO" reads portNo, and getToolPath("nosuch") complains
    // about "nosuchPath" because it appends the suffix before the lookup. Booleans pass through
    // std::to_string and so appear as "1" or "0".
    struct Case {
        std::function<std::string()> read;
        const char* expected;
    } cases[] = {
        {[] { return std::to_string(Config::getActiveInt(keys::portNo)); }, "12411"},
        {[] { return std::to_string(Config::getActiveInt("PORTNO")); }, "12411"},
        {[] { return std::string(Config::getActiveValue("portNo").cString()); },
         "invalid item in getActiveValue"},
        {[] { return std::to_string(Config::getActiveBoolean("nosuch")); },
         "nosuch does not exist"},
        {[] { return std::to_string(Config::getActiveInt("logDir")); },
         "invalid item in getActiveInt"},
        {[] { return std::to_string(Config::getActiveBoolean("verify")); },
         "invalid item in getActiveBoolean"},
        {[] { return std::to_string(Config::getEditorBoolean("portNo")); },
         "invalid item in getEditorBoolean"},
        {[] { return std::to_string(Config::getEditorBoolean(keys::ejectOnDone)); }, "1"},
        {[] { return std::string(Config::getDefaultValue("simulation").cString()); },
         "invalid item in getDefaultValue"},
        {[] { return std::string(Config::getDefaultValue("cssfile").cString()); }, "/default.css"},
        {[] { return std::string(Config::getActiveValue(keys::devices).cString()); }, "auto"},
        {[] { return std::string(Config::getToolPath("nosuch")); }, "nosuchPath does not exist"},
    };
    for (const Case& c : cases) EXPECT_EQ(resultOf(c.read), c.expected);
}

// A key constant reads only through the accessor of its item's type.
template <typename Key>
concept ReadsAsText = requires(Key key) {
    // If no overload accepts the key, the concept is false and compilation goes on. The accessors
    // also take plain text names, so a key constant that converted to such a name would make the
    // concept true for each accessor and defeat the check.
    Config::getActiveValue(key);
};
template <typename Key>
concept ReadsAsInt = requires(Key key) {
    Config::getActiveInt(key);
};
template <typename Key>
concept ReadsAsBoolean = requires(Key key) {
    Config::getActiveBoolean(key);
};

// Needs neither the fixture nor build(), because the type rules are settled at compile time.
// Breaking one stops this file from compiling instead of failing at run time.
TEST(ConfigKeyTest, WrongTypeDoesNotCompile) {
    static_assert(ReadsAsText<decltype(keys::logDir)> && !ReadsAsInt<decltype(keys::logDir)> &&
                  !ReadsAsBoolean<decltype(keys::logDir)>);
    static_assert(ReadsAsInt<decltype(keys::portNo)> && !ReadsAsText<decltype(keys::portNo)> &&
                  !ReadsAsBoolean<decltype(keys::portNo)>);
    static_assert(ReadsAsBoolean<decltype(keys::simulation)> &&
                  !ReadsAsInt<decltype(keys::simulation)> &&
                  !ReadsAsText<decltype(keys::simulation)>);
    // An identifier cannot contain a hyphen, so the constant's name differs from the key it stands
    // for.
    EXPECT_STREQ(keys::defaultSpeedCDRW.name, "defaultSpeedCD-RW");
}

// Follows values from editor to file to active, with the default as the fixed fourth place. Each
// copy is a separate call, and the checks in between show that a step changes only its own target.
TEST_F(ConfigTest, ItemValuesMoveBetweenTheirFourPlaces) {
    Config& config = Config::instance();
    config.build();
    ConfigItem& eject = *config.findConfigItem(keys::ejectOnDone);
    eject.setEditorValueFromText("off");
    // The edit has reached the editor value only; the file value changes with copyEditorToFile.
    EXPECT_TRUE(eject.fileValueIsDefault());
    eject.copyEditorToFile();
    EXPECT_FALSE(eject.fileValueIsDefault());
    EXPECT_EQ(std::string(eject.itemLine().cString()), "ejectOnDone=off");
    // Still on although itemLine already gives "off": the program's view changes only when
    // copyFileToActive is called.
    EXPECT_TRUE(Config::getActiveBoolean(keys::ejectOnDone));
    eject.copyFileToActive();
    EXPECT_FALSE(Config::getActiveBoolean(keys::ejectOnDone));

    ConfigItem& spool = *config.findConfigItem(keys::maxMBytesInSpoolDir);
    EXPECT_EQ(std::string(config.itemLine(config.findItem("maxMBytesInSpoolDir")).cString()),
              "maxMBytesInSpoolDir=4000");
    // Text that does not parse as the item's type is refused with an exception. The integer
    // message quotes the text, the boolean one does not.
    EXPECT_EQ(messageOf([&] { spool.setFileValueFromText("lots"); }), "invalid integer <lots>");
    EXPECT_EQ(messageOf([&] { eject.setFileValueFromText("maybe"); }), "invalid boolean");

    // A String active value is changed in place: a reference taken before stays valid.
    const String& css = Config::getActiveValue(keys::CSSFile);
    ConfigItem& cssItem = *config.findConfigItem(keys::CSSFile);
    cssItem.setFileValueFromText("/other.css");
    cssItem.copyFileToActive();
    EXPECT_STREQ(css.cString(), "/other.css");
    // Changing the file and active values leaves the default alone.
    EXPECT_STREQ(Config::getDefaultValue(keys::CSSFile).cString(), "/default.css");

    ConfigItem& password = *config.findConfigItem(keys::password);
    password.setEditorValueFromText("typed");
    password.copyEditorToFile();
    EXPECT_STREQ(static_cast<const String&>(password.fileValue()).cString(), "");
}

TEST_F(ConfigTest, DeviceItemsAreIntegersWithTheirDefaults) {
    Config& config = Config::instance();
    config.build();
    // The built table has no item for this key, so setValue creates one. Its first argument, 1,
    // does not end up in the item's line field, which is still -1 below.
    config.setValue(1, "device.dev1.no", "3");
    config.setValue(2, "device.dev1.CD-R", "16");
    config.setValue(3, "device.no", "5");  // ".no" at no other place than the key's own
    // The default depends on how the key ends: 99 for ".no" and 0 for ".CD-R". It stays so
    // although the values set above are 3 and 16.
    EXPECT_EQ(defaultText("device.dev1.no"), "99");
    EXPECT_EQ(defaultText("device.dev1.CD-R"), "0");
    EXPECT_EQ(Config::getActiveInt("device.dev1.no"), 3);
    EXPECT_EQ(Config::getActiveInt("device.dev1.cd-r"), 16);
    EXPECT_EQ(config.item(config.findItem("device.dev1.no")).line, -1);
    // The highest value given to a ".no" key: 5 from "device.no" beats 3 from "device.dev1.no".
    // The 16 does not count because its key ends in ".CD-R".
    EXPECT_EQ(config.highestWriterNumber, 5);
}

TEST_F(ConfigTest, ToolPathRule) {
    Config& config = Config::instance();
    config.build();
    // The rows fix an order of preference. With simulation on, an item named tool +
    // "SimulationPath" wins if there is one; otherwise "InternalPath" comes before plain "Path".
    // So cdrecord, which has all three, switches between its simulation and internal items,
    // mkisofs keeps its internal one in both modes, and sox has only soxPath to offer. The
    // internal path is chosen even though the fixture's tools directory is empty.
    struct Case {
        const char* tool;
        bool simulation;
        const char* item;
    } cases[] = {
        {"mkisofs", false, "mkisofsInternalPath"},
        {"mkisofs", true, "mkisofsInternalPath"},
        {"readcd", true, "readcdInternalPath"},
        {"cdrecord", false, "cdrecordInternalPath"},
        {"cdrecord", true, "cdrecordSimulationPath"},
        {"cdrdao", false, "cdrdaoInternalPath"},
        {"cdrdao", true, "cdrdaoSimulationPath"},
        {"growisofs", true, "growisofsSimulationPath"},
        {"growisofs", false, "growisofsPath"},
        {"sox", false, "soxPath"},
        {"sox", true, "soxPath"},
        {"verify", false, "verifyPath"},
        {"verify", true, "verifySimulationPath"},
        {"rootGate", true, "rootGatePath"},
        {"dvd+rw-format", true, "dvd+rw-formatSimulationPath"},
        {"dvd+rw-mediainfo", true, "dvd+rw-mediainfoSimulationPath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + (c.simulation ? " simulated" : ""));
        // Takes effect at the next getToolPath call without another build().
        config.setValue(keys::simulation, c.simulation ? "on" : "off");
        EXPECT_STREQ(Config::getToolPath(c.tool), Config::getActiveValue(c.item).cString());
    }
}

TEST_F(ConfigTest, ToolDefaultsLookInBindirThenTheSystemDirectories) {
    // Both files have to exist before build(), which is when the search takes place. The simulated
    // cdrecord is looked for under the name "cdrecord-dummy".
    writeFile("bin/cdrecord-dummy", "#!/bin/sh\n");
    writeFile("bin/sox", "#!/bin/sh\n");
    Config::instance().build();
    // Present in BINDIR: taken from there.
    EXPECT_EQ(std::string(Config::getActiveValue(keys::cdrecordSimulationPath).cString()),
              path("bin/cdrecord-dummy"));
    EXPECT_EQ(std::string(Config::getActiveValue(keys::soxPath).cString()), path("bin/sox"));
    // Nowhere: the BINDIR candidate stays.
    EXPECT_EQ(std::string(Config::getActiveValue(keys::rootGatePath).cString()),
              path("bin/RUDizirIvav"));
    // TOOLSDIR is taken unchanged, whether the tool is there or not.
    EXPECT_EQ(std::string(Config::getActiveValue(keys::cdrecordInternalPath).cString()),
              path("tools/cdrecord"));
    // Missing from BINDIR: /usr/bin, then /usr/local/bin, else the BINDIR candidate.
    unlink(path("bin/sox").c_str());
    Config::instance().build();
    // Repeats the search order, because the result depends on whether this machine has sox
    // installed. F_OK asks only whether the file exists, not whether it can be executed.
    std::string expected = access("/usr/bin/sox", F_OK) == 0         ? "/usr/bin/sox"
                           : access("/usr/local/bin/sox", F_OK) == 0 ? "/usr/local/bin/sox"
                                                                     : path("bin/sox");
    EXPECT_EQ(std::string(Config::getActiveValue(keys::soxPath).cString()), expected);
    // Without the variable, binDir falls back to /usr/bin, but only from the next build() on.
    unsetenv("BINDIR");
    Config::instance().build();
    EXPECT_EQ(std::string(Config::getActiveValue(keys::binDir).cString()), "/usr/bin");
}

TEST_F(ConfigTest, DirectoriesComeFromTheEnvironment) {
    // The rows show which source wins. ORVserverConfig beats CONFIGDIR and also sets the
    // directory, to the part before its last slash, or to "/" if nothing is left. A file name
    // passed to build() replaces only the file: "/other/file.conf" goes with the directory
    // "/srv/a". Trailing slashes are cut, so "/srv/orv/etc///" becomes "/srv/orv/etc", but a lone
    // "/" stays. The test creates none of these directories and compares names only.
    struct Case {
        const char* configDirVariable;  // null: unset
        const char* configVariable;     // ORVserverConfig, null: unset
        const char* fileName;
        const char* configDir;
        const char* configFile;
    } cases[] = {
        {"/srv/orv/etc///", nullptr, "", "/srv/orv/etc", "/srv/orv/etc/config"},
        {nullptr, nullptr, "", "/etc/ORVserver", "/etc/ORVserver/config"},
        {"/srv/a", "/srv/b/main.conf", "", "/srv/b", "/srv/b/main.conf"},
        {nullptr, "/main.conf", "", "/", "/main.conf"},
        {nullptr, "main.conf", "", "/", "main.conf"},
        {"/srv/a", nullptr, "/other/file.conf", "/srv/a", "/other/file.conf"},
        {"/", nullptr, "", "/", "/config"},
    };
    Config& config = Config::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configFile);
        // A null has to remove the variable, or the value from an earlier row would still apply.
        if (c.configDirVariable)
            setenv("CONFIGDIR", c.configDirVariable, 1);
        else
            unsetenv("CONFIGDIR");
        if (c.configVariable)
            setenv("ORVserverConfig", c.configVariable, 1);
        else
            unsetenv("ORVserverConfig");
        config.build(c.fileName);
        EXPECT_STREQ(config.configDir.cString(), c.configDir);
        EXPECT_STREQ(config.configFile.cString(), c.configFile);
        // The accounts file follows configDir, not the place of the configuration file. The
        // separator is left out after "/", giving "/accounts" and not "//accounts".
        EXPECT_EQ(
            std::string(config.accountsFile.cString()),
            std::string(c.configDir) + (std::string(c.configDir) == "/" ? "" : "/") + "accounts");
    }
}

TEST_F(ConfigTest, RunAsIdentityIsReadFromTheGivenFiles) {
    Config& config = Config::instance();
    // The comment line and the line without fields stand before orvserve, so finding 1234 shows
    // that the search goes on past both.
    writeFile("passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "# comment:x:77:\n"
              "nobody:x:65534:65534::/:/bin/false\n"
              "broken\n"
              "orvserve:x:1234:1234::/:/bin/false\n");
    // The orvserve entry ends after its id, without a member list, and must still be read.
    writeFile("group", "root:x:0:\ncdrom:x:24:someone\norvserve:x:4321\n");
    // The two directions treat a miss differently: an unknown name throws, while an unknown id
    // comes back as its own digits, as 42 gives "42". "someone" is a member of cdrom and not a
    // group, so asking for it as a group fails. These lookups work before build() is called.
    struct Case {
        std::function<std::string()> ask;
        const char* expected;
    } cases[] = {
        {[&] { return std::to_string(config.userIdOf("nobody")); }, "65534"},
        {[&] { return std::to_string(config.userIdOf("orvserve")); }, "1234"},
        {[&] { return std::to_string(config.userIdOf("nosuch")); }, "Unknown user: nosuch"},
        {[&] { return std::to_string(config.userIdOf("")); }, "Unknown user: "},
        {[&] { return std::string(config.userNameOf(0).cString()); }, "root"},
        {[&] { return std::string(config.userNameOf(42).cString()); }, "42"},
        {[&] { return std::to_string(config.groupIdOf("cdrom")); }, "24"},
        {[&] { return std::to_string(config.groupIdOf("orvserve")); }, "4321"},
        {[&] { return std::to_string(config.groupIdOf("someone")); }, "Unknown group: someone"},
        {[&] { return std::string(config.groupNameOf(24).cString()); }, "cdrom"},
        {[&] { return std::string(config.groupNameOf(-1).cString()); }, "-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(resultOf(c.ask), c.expected);

    config.build();
    // Both ids are those of the orvserve entries, which build() looks up as the run-as identity.
    // Different numbers for user and group would expose a mix-up of the two files.
    EXPECT_EQ(config.uid, 1234);
    EXPECT_EQ(config.gid, 4321);

    // Unknown run-as user and group, and then unreadable files: id 0 and the name of id 0.
    writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\n");
    // Id 0 is called "wheel" here so that the name checked below must come from the file and
    // cannot be a fixed "root".
    writeFile("group", "wheel:x:0:\n");
    config.build();
    EXPECT_EQ(config.uid, 0);
    EXPECT_STREQ(config.userName.cString(), "root");
    EXPECT_EQ(config.gid, 0);
    EXPECT_STREQ(config.groupName.cString(), "wheel");
    config.passwdFile = path("missing").c_str();
    config.build();
    // With no file to read, the name falls back to the digits of the id, the same rule as for an
    // unknown id above.
    EXPECT_STREQ(config.userName.cString(), "0");
}

TEST_F(ConfigTest, OverlongAccountLinesContinueAsTheNextLine) {
    Config& config = Config::instance();
    // The gecos field pushes "ghost:x:99:" past 1023 characters, where it starts a line of its own.
    std::string filler(1023 - std::string("long:x:1:1:").size(), 'g');
    // "long:x:1:1:" has 11 characters, so the filler has 1012 and "ghost" begins right after
    // character 1023. The file holds a single newline, at its end, so both entries are found only
    // if the reader takes the rest of an overlong line as a new one.
    writeFile("passwd", "long:x:1:1:" + filler + "ghost:x:99:99::/:/bin/sh\n");
    EXPECT_EQ(config.userIdOf("long"), 1);
    EXPECT_EQ(config.userIdOf("ghost"), 99);
}
