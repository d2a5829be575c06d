/*
 * Produces the HTML controls of the configuration editor and applies the form that comes back. The
 * controls show the editor values of the items, which resetEditorValues() first sets from the file
 * values. applyForm() takes the opposite way: form text goes into the editor values, the
 * administrator password is checked, and only then do the editor values become file values and get
 * saved. Active values are not set here, so a successful form ends by recording that a reload is
 * pending.
 */
#include "config/ConfigEditor.h"

#include <string_view>
#include <vector>

#include "base/Boolean.h"
#include "base/Integer.h"
#include "config/AdminPassword.h"
#include "config/Config.h"
#include "config/LoginThrottle.h"
#include "log/Log.h"

namespace {

const char* const kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Speed types of the drive table, in the order of its columns.
const char* const kTableTypes[] = {"CD",     "CD-R",  "CD-RW",    "DVD",    "DVD-R",
                                   "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};

// Fields whose values are never written to the log.
bool isSecretField(std::string_view name) {
    return name == "newPassword" || name == "newPassword2" ||
           String(name.data(), (int)name.size()).equalsIgnoreCase(keys::password.name);
}

// Both members are views into the form body, which must outlive the fields.
struct Field {
    std::string_view name;
    std::string_view value;
};

// Lines "name=value": blanks and line feeds before a name are skipped, blanks
// may stand before the "=", the value runs to the line feed. A name without
// "=" is skipped.
std::vector<Field> formFields(std::string_view body) {
    std::vector<Field> fields;
    size_t i = 0;
    while (i < body.size()) {
        if (body[i] == '\n' || body[i] == ' ') {
            i++;
            continue;
        }
        size_t nameStart = i;
        while (i < body.size() && body[i] != '\n' && body[i] != ' ' && body[i] != '=') i++;
        std::string_view name = body.substr(nameStart, i - nameStart);
        size_t at = i;
        while (at < body.size() && body[at] == ' ') at++;
        // i still stands on the character that ended the name, so scanning goes on from there: in
        // a b=1 the a is dropped and b gets 1.
        if (at >= body.size() || body[at] != '=') continue;
        size_t valueStart = at + 1;
        size_t end = body.find('\n', valueStart);
        if (end == std::string_view::npos) end = body.size();
        fields.push_back({name, body.substr(valueStart, end - valueStart)});
        i = end;
    }
    return fields;
}

// The body as the log may show it: the values of the password fields hidden.
String withoutSecrets(std::string_view body) {
    String shown;
    size_t start = 0;
    // The comparison includes the end so that a last line without a line feed is handled like the
    // others. When the body ends in a line feed, the extra round sees an empty line and adds
    // nothing, so the line structure is unchanged.
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        size_t equals = line.find('=');
        // Without an equals sign this takes the whole line as the name, hence the separate test
        // for npos before anything is masked.
        std::string_view name = line.substr(0, equals);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (equals != std::string_view::npos && isSecretField(name))
            shown.append(line.substr(0, equals + 1)).append("***");
        else
            shown.append(line);
        if (end < body.size()) shown.append('\n');
        start = end + 1;
    }
    return shown;
}

ConfigItem& requiredItem(const String& key) {
    ConfigItem* item = Config::instance().findConfigItem(key.cString());
    if (!item) throw Exception(TMP.append(key).append(" does not exist"));
    return *item;
}

// The cast is unchecked: the caller has to know that the item is Boolean, as itemControl() does
// before it calls checkbox().
bool editorBoolean(const ConfigItem& item) {
    return static_cast<const Boolean&>(item.editorValue()).booleanValue();
}

// Allowed values of a device select, ascending.
std::vector<int32_t> deviceValues(const char* type) {
    std::string_view t(type);
    std::vector<int32_t> values;
    if (t == "no") {
        for (int32_t v = 1; v <= 19; v++) values.push_back(v);
    } else if (t == "DVD-RAM") {
        for (int32_t v = 1; v <= 8; v++) values.push_back(v);
    } else {
        int32_t limit = t == "DVD"                                           ? 32
                        : t.rfind("DVD-", 0) == 0 || t.rfind("DVD+", 0) == 0 ? 16
                                                                             : 64;
        for (int32_t v : {1, 2, 4, 6, 8, 10, 12}) values.push_back(v);
        for (int32_t v = 16; v <= limit; v += 4) values.push_back(v);
    }
    return values;
}

// Makes a String of its own because a view into the body has no terminating null, which the
// callers need for cString().
String textOf(std::string_view text) {
    return String(text.data(), (int)text.size());
}

}  // namespace

// A browser sends nothing for an unticked box, so the hidden field supplies off. For a ticked box
// both arrive, off before on, and applyForm() lets the later one win.
String ConfigEditor::checkbox(const String& key) {
    ConfigItem& item = requiredItem(key);
    bool checked = editorBoolean(item);
    // This box shows whether mkisofsWithUTF8 is set, not the item's editor value.
    if (item.key().equalsIgnoreCase(keys::useUTF8.name)) {
        checked = Config::instance().mkisofsWithUTF8;
        serverLog.log(5, TMP.append("mkisofsWithUTF8=").append(checked ? 1 : 0));
    }
    return TMP.append("<input type=\"hidden\" name=\"")
        .append(key)
        .append("\" value=\"off\"><input type=\"checkbox\" name=\"")
        .append(key)
        .append("\" value=\"on\"")
        .append(checked ? " checked=\"checked\"" : "")
        .append("> ")
        .append(key);
}

// The index of a label is the value it submits. The current value is compared as text, and one
// outside 0 to 3 leaves no option marked as selected.
String ConfigEditor::fourStateSelect(const String& key) {
    static const char* const labels[] = {
        "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
        "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
    String current = requiredItem(key).editorValue().toString();
    String select = TMP.append("<select name=\"").append(key).append("\" size=\"1\">\n");
    for (int v = 0; v <= 3; v++) {
        select.append("\t<option ")
            .append(current.equals(String::valueOf(v)) ? "selected " : "")
            .append("value=\"")
            .append(v)
            .append("\">")
            .append(labels[v])
            .append("</option>\n");
    }
    select.append("</select>");
    return select;
}

String ConfigEditor::deviceSelect(const String& prefix, const char* type) {
    String key = TMP.append(prefix).append('.').append(type);
    ConfigItem* item = Config::instance().findConfigItem(key.cString());
    if (!item || !item->isInteger()) throw Exception("Integer expected");
    int32_t current = static_cast<const Integer&>(item->editorValue()).intValue();
    std::vector<int32_t> values = deviceValues(type);
    // A value set in the file but not offered stays selectable, so that
    // submitting the page does not change it.
    bool offered = current <= 0;
    for (int32_t v : values) offered = offered || v == current;
    if (!offered) {
        auto at = values.begin();
        while (at != values.end() && *at < current) ++at;
        values.insert(at, current);
    }
    const char* suffix = std::string_view(type) == "no" ? "" : "x";
    String select = TMP.append("<select name=\"").append(key).append("\" size=\"1\">");
    select.append("<option value=\"0\">-</option>");
    for (int32_t v : values) {
        select.append("<option")
            .append(v == current ? " selected" : "")
            .append(" value=\"")
            .append(v)
            .append("\">")
            .append(v)
            .append(suffix)
            .append("</option>");
    }
    select.append("</select>\n");
    return select;
}

String ConfigEditor::driveTable() {
    Config& config = Config::instance();
    String table;
    // writerCount is checked against the size of the drive array as well, so a larger count cannot
    // read past it.
    for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++) {
        const Drive& drive = config.drives[i];
        table.append("<tr>");
        // Unlike the speed types below, this item is mandatory: deviceSelect() throws when a drive
        // has no item for its number.
        table.append(kCell).append(deviceSelect(drive.key, "no")).append("</td>");
        table.append(kCell).append(drive.name).append("</td>");
        table.append(kCell).append(drive.deviceAddress).append("</td>");
        for (const char* type : kTableTypes) {
            String key = TMP.append(drive.key).append('.').append(type);
            // Types the drive was never found to handle have no item.
            String cell =
                config.findConfigItem(key.cString()) ? deviceSelect(drive.key, type) : String("-");
            table.append(kCell).append(cell).append("</td>");
        }
        table.append("</tr>");
    }
    return table;
}

String ConfigEditor::firstErrorHelp() {
    // The local copy keeps the characters alive while the loop reads them through view().
    String hint = Config::instance().getErrorHint();
    String help;
    for (char c : hint.view()) {
        // Square brackets in a hint enclose commands, which are shown preformatted in a table of
        // their own; the brackets themselves are dropped.
        if (c == '[')
            help.append("\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n");
        else if (c == ']')
            help.append("\n</pre></td></tr></table>\n");
        else
            help.append(c);
    }
    return help;
}

// Tries the meanings of a marker in a fixed order: the key of a Boolean item, SELECT followed by a
// key, then a key followed by Error. So soxPathError gives the error text of soxPath, if that item
// exists. A marker that fits none gives nullopt, but SELECT with an unknown key throws.
std::optional<String> ConfigEditor::itemControl(const String& marker) {
    Config& config = Config::instance();
    ConfigItem* item = config.findConfigItem(marker.cString());
    if (item && item->isBoolean()) return checkbox(marker);
    if (marker.startsWith("SELECT")) {
        std::string_view key = marker.view().substr(6);
        while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
        return fourStateSelect(textOf(key));
    }
    if (marker.endsWith("Error")) {
        String key = marker.substring(0, marker.length() - 5);
        if (ConfigItem* named = config.findConfigItem(key.cString())) return named->errorText;
    }
    return std::nullopt;
}

// Throws on a wrong password or on differing new ones, before any file value is changed. The
// editor values set by then, and the error text, stay until resetEditorValues().
void ConfigEditor::applyForm(const String& body, const String& peer) {
    serverLog.trace("POST", withoutSecrets(body.view()));
    Config& config = Config::instance();
    std::string_view newPassword, newPassword2;
    bool passwordChange = false;
    int recognised = 0;
    for (const Field& field : formFields(body.view())) {
        if (field.name == "newPassword") {
            newPassword = field.value;
            passwordChange = true;
        } else if (field.name == "newPassword2") {
            newPassword2 = field.value;
            passwordChange = true;
        } else if (ConfigItem* item = config.findConfigItem(textOf(field.name).cString())) {
            // Happens before the password check because the typed password is itself one of these
            // editor values.
            item->setEditorValueFromText(textOf(field.value).cString());
            recognised++;
        }
    }
    // Both new-password fields left empty: the password stays.
    if (newPassword.empty() && newPassword2.empty()) passwordChange = false;

    ConfigItem& password = requiredItem(String(keys::password.name));
    bool matches = AdminPassword(config).matches(password.editorValue().toString().cString());
    serverLog.trace("password",
                    matches ? "typed password matches" : "typed password does not match");
    if (!matches) {
        LoginThrottle::Tries tries;
        // The failed attempt is reported under the peer's name before the exception ends the call.
        LoginThrottle::shared().failed(peer, tries, String("administrator password"));
        password.errorText = kInvalidPassword;
        throw Exception("Invalid password");
    }
    if (passwordChange) {
        if (newPassword != newPassword2) {
            password.errorText = kDoNotMatch;
            throw Exception("Do not match");
        }
        String chosen = textOf(newPassword);
        AdminPassword(config).write(chosen.cString());
        // Puts the new password into the editor value too; otherwise the copy loop below would
        // carry the old typed one into the file value.
        password.setEditorValueFromText(chosen.cString());
    }
    for (int i = 0; i < config.itemCount(); i++) config.item(i).copyEditorToFile();
    // Counts fields, not items, so a ticked checkbox adds two. With fewer than three the file
    // values change in memory but nothing is saved.
    if (recognised >= 3) config.save();
    // Replaces a recorded error only if that one is below level 95.
    config.setError(95, "Reload config pending", "Close all connections to ORVserver!");
}

// Discards unsaved edits and the messages of an earlier failed form, so that the controls show the
// file values again.
void ConfigEditor::resetEditorValues() {
    Config& config = Config::instance();
    for (int i = 0; i < config.itemCount(); i++) {
        config.item(i).copyFileToEditor();
        config.item(i).errorText = "";
    }
}
