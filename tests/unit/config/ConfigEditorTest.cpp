/*
 * Drives the web form of the configuration from submitted text to saved file, and checks the HTML
 * pieces the editor page is built from. A form body first sets editor values; once the password is
 * accepted these become file values and are written to the config file, while active values wait
 * for a reload that is merely announced. The tests share the Config instance and the server log,
 * so the fixture loads a new configuration before each test and resets error record and log after
 * it.
 */
#include "config/ConfigEditor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ConfigFixture.h"
#include "base/Boolean.h"
#include "config/AdminPassword.h"
#include "config/Config.h"
#include "log/Log.h"

namespace {

// Starts each test from a freshly loaded configuration with a generated password. The static
// helpers turn the editor and file values of an item into plain strings, so that a failing
// comparison shows both texts.
class ConfigEditorTest : public ConfigFixture {
  protected:
    void SetUp() override {
        // The base class has to go first: load() works in the directories it prepares. The load
        // also writes the two files read below.
        ConfigFixture::SetUp();
        Config& config = Config::instance();
        config.load("");
        initialPassword = readFile(etc("password.initial")).substr(0, 8);
        configBefore = readFile(etc("config"));
    }

    void TearDown() override {
        // The log and the error record outlive the test object, so what one test left there would
        // show up in the next.
        serverLog.close();
        serverLog.setDebugTopics("");
        Config::instance().clearError();
        ConfigFixture::TearDown();
    }

    // The key has to exist, since findConfigItem() returns null for an unknown one and the result
    // is dereferenced here.
    static ConfigItem& item(const char* key) { return *Config::instance().findConfigItem(key); }
    static std::string editor(const char* key) {
        return ConfigItem::valueText(item(key).editorValue()).cString();
    }
    static std::string file(const char* key) {
        return ConfigItem::valueText(item(key).fileValue()).cString();
    }
    // Submits a form body and returns the message of the exception that ended it, or "(no
    // exception)".
    static std::string apply(const std::string& body) {
        return messageOf([&] { ConfigEditor::applyForm(String(body.c_str())); });
    }
    // Keeps "no such control" apart from a control that is empty, such as the error text of an
    // item without an error.
    static std::string text(const std::optional<String>& control) {
        return control ? control->cString() : "(none)";
    }

    // The generated password without its line break, needed by each form that is to be accepted.
    std::string initialPassword;
    // The config file as load() left it; comparing with it shows that a form wrote nothing.
    std::string configBefore;
};

}  // namespace

// The password comes last in the body, so the other fields have already reached the editor when it
// is refused. Neither the file values nor the file follow, and no reload is announced.
TEST_F(ConfigEditorTest, WrongPasswordKeepsTheFileAndMarksThePasswordField) {
    EXPECT_EQ(apply("logLevel=4\nejectOnDone=off\nmkisofsArgs=-r\npassword=wrong\n"),
              "Invalid password");
    EXPECT_EQ(item("password").errorText.cString(), std::string(ConfigEditor::kInvalidPassword));
    // The submitted values stay in the editor until the page has been shown.
    EXPECT_EQ(editor("logLevel"), "4");
    EXPECT_EQ(editor("ejectOnDone"), "off");
    EXPECT_EQ(file("logLevel"), "1");
    EXPECT_EQ(file("ejectOnDone"), "on");
    EXPECT_EQ(readFile(etc("config")), configBefore);
    EXPECT_EQ(Config::instance().getErrorLevel(), 0);

    // Takes the editor back to the file values and clears the error texts.
    ConfigEditor::resetEditorValues();
    EXPECT_EQ(editor("logLevel"), "1");
    EXPECT_EQ(editor("ejectOnDone"), "on");
    EXPECT_EQ(editor("password"), "");
    EXPECT_EQ(item("password").errorText.cString(), std::string());
}

// Shows which parts of a body count: the name is trimmed, unknown fields are skipped without an
// error, and the last value of a repeated field wins. So "ejectOnDone=off" followed by
// "ejectOnDone=on" ends as on.
TEST_F(ConfigEditorTest, AcceptedFormSavesAndAnnouncesTheReload) {
    // Blanks before names and "=", a field without "=", unknown names, and a
    // checkbox sending its hidden "off" before "on".
    EXPECT_EQ(apply("  logLevel = 4\nnonsense\nnoSuchItem=1\nejectOnDone=off\nejectOnDone=on\n"
                    "showUsers=off\nmkisofsArgs=-r -J\npassword=" +
                    initialPassword),
              "(no exception)");
    EXPECT_EQ(file("logLevel"), "4");
    EXPECT_EQ(file("ejectOnDone"), "on");
    EXPECT_EQ(file("showUsers"), "off");
    EXPECT_EQ(file("mkisofsArgs"), "-r -J");
    std::string saved = readFile(etc("config"));
    // The line breaks in the search text make it match a whole line, neither a commented one nor a
    // value such as 40.
    EXPECT_NE(saved.find("\nlogLevel=4\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nshowUsers=off\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("password"), std::string::npos) << saved;
    Config& config = Config::instance();
    // Saving leaves a record of level 95 instead of reloading at once.
    EXPECT_EQ(config.getErrorLevel(), 95);
    EXPECT_STREQ(config.getErrorText().cString(), "Reload config pending");
    EXPECT_STREQ(config.getErrorHint().cString(), "Close all connections to ORVserver!");
    // Active values change only at the reload.
    EXPECT_EQ(Config::getActiveInt(keys::logLevel), 1);
}

// The password field counts too: the two bodies have one and two fields, and even a changed
// logLevel with a correct password is not written.
TEST_F(ConfigEditorTest, FewerThanThreeFieldsSaveNothingButStillAnnounceTheReload) {
    struct Case {
        std::string body;
    } cases[] = {
        {"password=" + initialPassword},
        {"logLevel=6\npassword=" + initialPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared in each round, so that the announcement found below comes from this form.
        Config::instance().clearError();
        EXPECT_EQ(apply(c.body), "(no exception)");
        EXPECT_EQ(readFile(etc("config")), configBefore);
        EXPECT_STREQ(Config::instance().getErrorText().cString(), "Reload config pending");
    }
    // A level-100 error is not replaced by the announcement.
    Config::instance().setError(100, "logDir /x does not exist", "/config/directories.html#logDir");
    EXPECT_EQ(apply("password=" + initialPassword), "(no exception)");
    EXPECT_STREQ(Config::instance().getErrorText().cString(), "logDir /x does not exist");
}

// Goes through the three outcomes of the pair of new fields: different, both empty, and equal.
// Each form also carries the current password, without which nothing is changed.
TEST_F(ConfigEditorTest, NewPasswordReplacesTheGeneratedOne) {
    Config& config = Config::instance();
    std::string current = "password=" + initialPassword;
    EXPECT_EQ(apply("newPassword=abc\nnewPassword2=abd\n" + current), "Do not match");
    EXPECT_EQ(item("password").errorText.cString(), std::string(ConfigEditor::kDoNotMatch));
    EXPECT_TRUE(AdminPassword(config).matches(initialPassword.c_str()));

    // Both fields left empty change nothing.
    EXPECT_EQ(apply("newPassword=\nnewPassword2=\n" + current), "(no exception)");
    EXPECT_TRUE(AdminPassword(config).matches(initialPassword.c_str()));
    EXPECT_EQ(access(etc("password.initial").c_str(), F_OK), 0);

    EXPECT_EQ(apply("newPassword=my own one\nnewPassword2=my own one\n" + current),
              "(no exception)");
    EXPECT_TRUE(AdminPassword(config).matches("my own one"));
    EXPECT_FALSE(AdminPassword(config).matches(initialPassword.c_str()));
    // Once the administrator has chosen a password, the file showing the generated one is gone.
    EXPECT_EQ(access(etc("password.initial").c_str(), F_OK), -1);
    EXPECT_EQ(readFile(etc("password")).find("my own one"), std::string::npos);
    EXPECT_EQ(editor("password"), "my own one");
    // The same field that was accepted above is now refused, because the change takes effect at
    // once.
    EXPECT_EQ(apply(current), "Invalid password");
}

// The bad value stands before the password, so its parse error ends the form and even a correct
// password no longer leads to a save.
TEST_F(ConfigEditorTest, BadValuesEndTheFormWithTheParseError) {
    EXPECT_EQ(apply("logLevel=x\npassword=" + initialPassword), "invalid integer <x>");
    EXPECT_EQ(apply("ejectOnDone=maybe\npassword=" + initialPassword), "invalid boolean");
    EXPECT_EQ(readFile(etc("config")), configBefore);
}

TEST_F(ConfigEditorTest, TheLogShowsTheFormWithoutPasswords) {
    // Both topics are needed: the form body and the result of the password comparison are traced
    // separately.
    serverLog.setDebugTopics("POST password");
    serverLog.open(false);
    apply("logLevel=4\npassword=" + initialPassword +
          "\nnewPassword=s3cret\nnewPassword2=s3cret\n");
    // Closed before reading, so that no text still held by the log is missing from the file.
    serverLog.close();
    std::string log = readFile(path("log/log"));
    EXPECT_NE(log.find("logLevel=4"), std::string::npos) << log;
    EXPECT_NE(log.find("password=***"), std::string::npos) << log;
    EXPECT_NE(log.find("newPassword2=***"), std::string::npos) << log;
    EXPECT_NE(log.find("typed password matches"), std::string::npos) << log;
    // Searching the whole log covers the old and the new password in whatever line they might
    // appear.
    EXPECT_EQ(log.find(initialPassword), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// The form of the marker selects the control: the name of a boolean item gives a checkbox,
// "SELECT" plus a name a list, and a name plus "Error" the error text of that item. Other markers,
// such as the text item logDir, give no control. A browser sends nothing for an unchecked box, so
// the hidden field in front supplies the "off".
TEST_F(ConfigEditorTest, ItemControls) {
    Config& config = Config::instance();
    config.mkisofsWithUTF8 = true;
    item("feature.calculateMD5").setEditorValueFromText("1");
    // Markup in an error text reaches the page unescaped, as the logDirError case expects.
    item("logDir").errorText = "<b>bad</b>";
    struct Case {
        const char* marker;
        std::string control;
    } cases[] = {
        {"ejectOnDone",
         "<input type=\"hidden\" name=\"ejectOnDone\" value=\"off\"><input type=\"checkbox\" "
         "name=\"ejectOnDone\" value=\"on\" checked=\"checked\"> ejectOnDone"},
        {"PAM",
         "<input type=\"hidden\" name=\"PAM\" value=\"off\"><input type=\"checkbox\" name=\"PAM\" "
         "value=\"on\"> PAM"},
        // The detected flag, not the editor value.
        {"useUTF8",
         "<input type=\"hidden\" name=\"useUTF8\" value=\"off\"><input type=\"checkbox\" "
         "name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8"},
        {"SELECTfeature.calculateMD5",
         "<select name=\"feature.calculateMD5\" size=\"1\">\n"
         "\t<option value=\"0\"><i18n>Never</i18n></option>\n"
         "\t<option selected value=\"1\"><i18n>Option</i18n> (<i18n>off</i18n>)</option>\n"
         "\t<option value=\"2\"><i18n>Option</i18n> (<i18n>on</i18n>)</option>\n"
         "\t<option value=\"3\"><i18n>Always</i18n></option>\n"
         "</select>"},
        {"logDirError", "<b>bad</b>"},
        {"passwordError", ""},
        {"ejectOnDoneError", ""},
        {"logDir", "(none)"},
        {"menu", "(none)"},
        {"noSuchError", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        EXPECT_EQ(text(ConfigEditor::itemControl(c.marker)), c.control);
    }
    // A list for an unknown item is an error, unlike the unknown name in noSuchError, which just
    // gives no control.
    EXPECT_EQ(messageOf([] { ConfigEditor::itemControl("SELECTnoSuch"); }),
              "noSuch does not exist");
}

TEST_F(ConfigEditorTest, DeviceSelectsOfferTheSpeedsOfTheirType) {
    Config& config = Config::instance();
    const char* prefix = "device.Writer-1";
    // Setting a value creates the device item. DVD-RW is left out on purpose, for the failing call
    // at the end.
    for (const char* type : {"no", "CD-R", "CD", "DVD", "DVD+R", "DVD-RAM"})
        config.setValue((std::string(prefix) + "." + type).c_str(), "0");
    config.findConfigItem("device.Writer-1.CD-R")->setEditorValueFromText("12");
    config.findConfigItem("device.Writer-1.no")->setEditorValueFromText("3");

    std::string cdR = ConfigEditor::deviceSelect(prefix, "CD-R").cString();
    EXPECT_EQ(
        cdR.rfind("<select name=\"device.Writer-1.CD-R\" size=\"1\"><option value=\"0\">-</option>"
                  "<option value=\"1\">1x</option><option value=\"2\">2x</option>",
                  0),
        0u)
        << cdR;
    EXPECT_NE(
        cdR.find("<option selected value=\"12\">12x</option><option value=\"16\">16x</option>"),
        std::string::npos);
    // The list goes from 12 straight to 16, so neither 14 nor 18 is offered.
    EXPECT_EQ(cdR.find("\"14\""), std::string::npos);
    EXPECT_EQ(cdR.find("\"18\""), std::string::npos);
    EXPECT_NE(cdR.find("<option value=\"64\">64x</option></select>\n"), std::string::npos);

    // Each type has its own top speed. The "no" list holds writer numbers, so it ends at 19 and
    // its labels carry no "x".
    struct Case {
        const char* type;
        const char* last;      // the highest option offered
        const char* notAfter;  // the next one that is not
    } cases[] = {
        {"no", "<option value=\"19\">19</option></select>", "\"20\""},
        {"CD", "<option value=\"64\">64x</option></select>", "\"68\""},
        {"DVD", "<option value=\"32\">32x</option></select>", "\"36\""},
        {"DVD+R", "<option value=\"16\">16x</option></select>", "\"20\""},
        {"DVD-RAM", "<option value=\"8\">8x</option></select>", "\"10\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string select = ConfigEditor::deviceSelect(prefix, c.type).cString();
        EXPECT_NE(select.find(c.last), std::string::npos) << select;
        EXPECT_EQ(select.find(c.notAfter), std::string::npos) << select;
    }
    EXPECT_NE(std::string(ConfigEditor::deviceSelect(prefix, "no").cString())
                  .find("<option selected value=\"3\">3</option>"),
              std::string::npos);

    // A value the list does not offer stays selected, so that saving keeps it.
    config.findConfigItem("device.Writer-1.DVD+R")->setEditorValueFromText("3");
    EXPECT_NE(std::string(ConfigEditor::deviceSelect(prefix, "DVD+R").cString())
                  .find("<option value=\"2\">2x</option><option selected value=\"3\">3x</option>"
                        "<option value=\"4\">4x</option>"),
              std::string::npos);

    // There is no integer item behind these calls, so there is no value to select and deviceSelect
    // throws.
    EXPECT_EQ(messageOf([&] { ConfigEditor::deviceSelect(prefix, "DVD-RW"); }), "Integer expected");
    EXPECT_EQ(messageOf([] { ConfigEditor::deviceSelect("mkisofs", "Args"); }), "Integer expected");
}

// Builds one drive by hand, with items for four columns: its number and three media types.
TEST_F(ConfigEditorTest, DriveTableHasARowPerDrive) {
    Config& config = Config::instance();
    for (const char* type : {"no", "CD", "CD-R", "CD-RW"})
        config.setValue((std::string("device.ACME_Burner-1.") + type).c_str(), "4");
    config.writerCount = 1;
    config.drives[0].key = "device.ACME_Burner-1";
    config.drives[0].name = "ACME Burner ";
    config.drives[0].deviceAddress = "0,3,0";
    std::string table = ConfigEditor::driveTable().cString();
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    EXPECT_EQ(
        table.rfind("<tr>" + cell + "<select name=\"device.ACME_Burner-1.no\" size=\"1\">", 0), 0u)
        << table;
    EXPECT_NE(table.find(cell + "ACME Burner </td>" + cell + "0,3,0</td>" + cell +
                         "<select name=\"device.ACME_Burner-1.CD\" "),
              std::string::npos)
        << table;
    // Types the drive has no item for are shown without a select.
    EXPECT_NE(table.find("</select>\n</td>" + cell + "-</td>" + cell + "-</td>"), std::string::npos)
        << table;
    EXPECT_EQ(table.substr(table.size() - 5), "</tr>");
    // Counts the opening cell tags; at++ steps past the last hit so that the search moves on. The
    // 13 cells are number, name, address and ten media types.
    size_t cells = 0;
    for (size_t at = 0; (at = table.find("<td ", at)) != std::string::npos; at++) cells++;
    EXPECT_EQ(cells, 13u);

    // The drive entry is still filled in, but writerCount alone decides how many rows appear.
    config.writerCount = 0;
    EXPECT_STREQ(ConfigEditor::driveTable().cString(), "");
}

// A command in square brackets becomes a table of its own, without the brackets, while the
// surrounding list markup stays. Config::checkRunAsAccess() produces hints of this form.
TEST_F(ConfigEditorTest, FirstErrorHelpShowsCommandsAsBoxes) {
    Config::instance().setError(100, "logDir /x is not writable",
                                "Try one of\n<ul>\n<li>run<br>[chown orv /x -R]</li></ul>");
    EXPECT_STREQ(
        ConfigEditor::firstErrorHelp().cString(),
        "Try one of\n<ul>\n<li>run<br>\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n"
        "chown orv /x -R\n</pre></td></tr></table>\n</li></ul>");
}
