/*
 * Keeps the process-wide configuration: a table of typed items, the plain fields beside it, the
 * run-as identity and a record of the most severe error. build() works out the paths, fills the
 * table from the catalogue, copies chosen active values into fields, then hands the results to the
 * log and the child-process settings. The static accessors look an item up by key in the one
 * shared instance and throw when it is missing or of another type, so build() has to run before
 * them. The error record has its own lock; the table and the plain fields are used here without
 * one.
 */
#include "config/Config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Files.h"
#include "config/CatalogueTable.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "process/ProcessSettings.h"

// Constructed on the first call, with an empty item table: until build() has run, the accessors
// throw for whatever key they are given.
Config& Config::instance() {
    static Config config;
    return config;
}

// ---- item table -------------------------------------------------------------

int Config::findItem(const char* key) const {
    // Binary search, which relies on addItem() having placed the keys in the same strcasecmp
    // order. The result is a position in the sorted view, or -1 for a null or unknown key. A later
    // addItem() can shift positions, so an index should not be kept across one, whereas a
    // ConfigItem pointer stays good until the next build().
    if (!key) return -1;
    int low = 0;
    int high = itemCount_ - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = strcasecmp(items_[middle]->key().cString(), key);
        if (order == 0) return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

ConfigItem* Config::findConfigItem(const char* key) const {
    int index = findItem(key);
    return index < 0 ? nullptr : items_[index];
}

// Finds the first key greater than the new one and inserts before it. With a, c and e in the
// table, D stops at position 2, e moves to slot 3 and 2 is returned. Both checks come before the
// first change, so a duplicate key (whatever its case) or a full table throws and leaves the table
// as it was.
int Config::addItem(std::unique_ptr<ConfigItem> item) {
    const char* key = item->key().cString();
    int position = 0;
    while (position < itemCount_) {
        int order = strcasecmp(items_[position]->key().cString(), key);
        if (order == 0) throw Exception(TMP.append(key).append(" already exists"));
        if (order > 0) break;
        position++;
    }
    if (itemCount_ == kMaxItems)
        throw Exception(TMP.append(key).append(" cannot be added: the item table is full"));
    ConfigItem* added = item.get();
    // storage_ is filled in order of arrival and is not sorted; the order exists only in items_.
    // Moving an entry of items_ therefore never touches ownership.
    storage_[itemCount_] = std::move(item);
    // Shifted by copying pointers from the top, so that a reader never meets an empty slot.
    for (int i = itemCount_; i > position; i--) items_[i] = items_[i - 1];
    items_[position] = added;
    itemCount_++;
    return position;
}

// ---- accessors --------------------------------------------------------------

const ConfigItem& Config::requireItem(const char* key) const {
    int index = findItem(key);
    if (index < 0) throw Exception(TMP.append(key).append(" does not exist"));
    return *items_[index];
}

const String& Config::getActiveValue(const char* key) {
    const ConfigItem& item = instance().requireItem(key);
    // The type is tested before the cast because static_cast checks nothing at run time; the other
    // typed accessors follow the same pattern.
    if (!item.activeValue().instanceOf("String")) throw Exception("invalid item in getActiveValue");
    return static_cast<const String&>(item.activeValue());
}

int32_t Config::getActiveInt(const char* key) {
    const ConfigItem& item = instance().requireItem(key);
    if (!item.activeValue().instanceOf("Integer")) throw Exception("invalid item in getActiveInt");
    return static_cast<const Integer&>(item.activeValue()).intValue();
}

bool Config::getActiveBoolean(const char* key) {
    const ConfigItem& item = instance().requireItem(key);
    if (!item.activeValue().instanceOf("Boolean"))
        throw Exception("invalid item in getActiveBoolean");
    return static_cast<const Boolean&>(item.activeValue()).booleanValue();
}

bool Config::getEditorBoolean(const char* key) {
    const ConfigItem& item = instance().requireItem(key);
    if (!item.editorValue().instanceOf("Boolean"))
        throw Exception("invalid item in getEditorBoolean");
    return static_cast<const Boolean&>(item.editorValue()).booleanValue();
}

const String& Config::getDefaultValue(const char* key) {
    const ConfigItem& item = instance().requireItem(key);
    if (!item.defaultValue().instanceOf("String"))
        throw Exception("invalid item in getDefaultValue");
    return static_cast<const String&>(item.defaultValue());
}

// Turns a tool name into an item key and returns that item's active text. mkisofs and readcd use
// their InternalPath item even in simulation. In simulation, sox gives soxSimulationPath when such
// an item exists and soxPath otherwise; outside it, cdrdao and cdrecord use InternalPath and the
// rest use Path. The pointer belongs to the item's String, so it must not be kept across a change
// of the active value.
const char* Config::getToolPath(const char* tool) {
    if (!tool) tool = "";
    String key(tool);
    if (std::strcmp(tool, "mkisofs") == 0 || std::strcmp(tool, "readcd") == 0) {
        key.append("InternalPath");
    } else if (getActiveBoolean(keys::simulation)) {
        String simulationKey(tool);
        simulationKey.append("SimulationPath");
        if (instance().findItem(simulationKey.cString()) >= 0)
            key = simulationKey;
        else
            key.append("Path");
    } else if (std::strcmp(tool, "cdrdao") == 0 || std::strcmp(tool, "cdrecord") == 0) {
        key.append("InternalPath");
    } else {
        key.append("Path");
    }
    return getActiveValue(key.cString()).cString();
}

// ---- building the table -----------------------------------------------------

namespace {

// A variable that is set but empty counts as set and yields the empty text, not the fallback.
const char* environmentOr(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value ? value : fallback;
}

// Default of a tool path item: the tool in the directory of the variable. Under
// BINDIR a missing tool is looked for in /usr/bin and /usr/local/bin.
String toolDefault(const char* tool, const char* variable, const char* builtIn) {
    String candidate = joinPath(environmentOr(variable, builtIn), tool);
    // The name of the variable is compared, not its value, so tools under TOOLSDIR get no search.
    // With BINDIR=/opt/bin and sox found only in /usr/local/bin, the result is /usr/local/bin/sox.
    // When the tool is nowhere, the first candidate is returned, so the item still has a path to
    // show.
    if (std::strcmp(variable, "BINDIR") == 0 && !pathExists(candidate)) {
        for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
            String fallback = joinPath(directory, tool);
            if (pathExists(fallback)) return fallback;
        }
    }
    return candidate;
}

bool linux26() {
    File file(std::fopen("/proc/version", "re"));
    if (!file) return false;
    char line[1024];
    // The 18 characters compared include the dot after 2.6, so the minor number must be exactly 6.
    // An unreadable file counts as a different kernel.
    return std::fgets(line, sizeof line, file.get()) &&
           std::strncmp(line, "Linux version 2.6.", 18) == 0;
}

}  // namespace

// Every item of the catalogue with its default.
void Config::addCatalogue() {
    // Needs configDir to be set already, because the kInConfigDir defaults are joined to it.
    for (const ItemDescriptor& row : catalogue()) {
        const ItemDefault& value = row.defaultValue;
        std::unique_ptr<ConfigItem> item;
        // A new ItemDefault kind needs a case here: without one item stays null and the descriptor
        // assignment below dereferences it.
        switch (value.kind) {
            case ItemDefault::kFlag:
                // The comparison makes the argument a bool, while kNumber passes the int32_t
                // itself; the argument type is what tells a flag from a number.
                item = std::make_unique<ConfigItem>(row.key, value.number != 0);
                break;
            case ItemDefault::kLinux26:
                item = std::make_unique<ConfigItem>(row.key, linux26());
                break;
            case ItemDefault::kNumber:
                item = std::make_unique<ConfigItem>(row.key, value.number);
                break;
            case ItemDefault::kText:
                item = std::make_unique<ConfigItem>(row.key, value.text);
                break;
            case ItemDefault::kEnvironment:
                item = std::make_unique<ConfigItem>(
                    row.key, withoutTrailingSlashes(environmentOr(value.variable, value.text)));
                break;
            case ItemDefault::kBinTool:
                item = std::make_unique<ConfigItem>(row.key,
                                                    toolDefault(value.text, "BINDIR", "/usr/bin"));
                break;
            case ItemDefault::kInternalTool:
                item = std::make_unique<ConfigItem>(
                    row.key, toolDefault(value.text, "TOOLSDIR", "/var/ORVserver/bin"));
                break;
            case ItemDefault::kInConfigDir:
                item = std::make_unique<ConfigItem>(row.key, joinPath(configDir, value.text));
                break;
        }
        // The item keeps a pointer to its row, so the catalogue's rows must outlive the table.
        item->descriptor = &row;
        addItem(std::move(item));
    }
}

// Can be called again to start afresh. Item pointers and String references taken from the
// accessors before the call are dead after it.
void Config::build(const char* fileName) {
    for (auto& owned : storage_) owned.reset();
    items_.fill(nullptr);
    itemCount_ = 0;
    // Assigns only the ConfigFields part of the object. Members declared in Config itself, such as
    // passwdFile, groupFile and the connection count, keep their values.
    static_cast<ConfigFields&>(*this) = ConfigFields();
    clearError();

    configDir = withoutTrailingSlashes(environmentOr("CONFIGDIR", "/etc/ORVserver"));
    configFile = joinPath(configDir, "config");
    // A file named by this variable also moves configDir, so the accounts, greeting and waitForCD
    // files are sought beside it. The fileName argument below replaces the main file alone and
    // leaves configDir unchanged, which is why the three paths are joined last.
    if (const char* named = std::getenv("ORVserverConfig")) {
        configFile = withoutTrailingSlashes(named);
        configDir = directoryOf(configFile);
    }
    if (fileName && *fileName) configFile = withoutTrailingSlashes(fileName);
    accountsFile = joinPath(configDir, "accounts");
    greetingFile = joinPath(configDir, "greeting");
    waitForCDFile = joinPath(configDir, "waitForCD");

    addCatalogue();
    // Must follow addCatalogue(), whose items it reads, and precede the next calls, which use the
    // copied logLevel and debugTopics.
    copyActiveValues();
    // Lines logged during start-up already use it.
    serverLog.setConfiguredLevel(logLevel);
    pushSettings();
    resolveRunAsIdentity();
}

// Looks up group and user separately, so that an unknown group does not stop the user lookup. A
// name that is not found is replaced together with its id, by 0 and the name listed for 0, which
// keeps the pair consistent.
void Config::resolveRunAsIdentity() {
    try {
        gid = groupIdOf(groupName.cString());
    } catch (const Exception&) {
        gid = 0;
        groupName = groupNameOf(0);
    }
    try {
        uid = userIdOf(userName.cString());
    } catch (const Exception&) {
        uid = 0;
        userName = userNameOf(0);
    }
}

// A row's ItemCopy has at most one member pointer set, chosen by the type of the field; a row
// without a copy is passed over. The accessor throws if the field's type and the item's type
// disagree.
void Config::copyActiveValues() {
    for (const ItemDescriptor& row : catalogue()) {
        const ItemCopy& copy = row.copy;
        if (copy.flag) this->*copy.flag = getActiveBoolean(row.key);
        if (copy.number) this->*copy.number = getActiveInt(row.key);
        if (copy.text) this->*copy.text = getActiveValue(row.key);
    }
}

void Config::refreshCopies() {
    copyActiveValues();
    serverLog.setConfiguredLevel(logLevel);
    serverLog.setSupportForm(supportForm);
    serverLog.setDebugTopics(debugTopics);
    pushSettings();
}

// Builds a new ProcessSettings object each time and installs it when it is complete. Run
// copyActiveValues() first, since childTracing is derived from the debugTopics copy.
void Config::pushSettings() {
    serverLog.setDirectory(getActiveValue(keys::logDir));
    auto settings = std::make_shared<ProcessSettings>();
    settings->logDir = getActiveValue(keys::logDir);
    settings->childTracing = debugTopics.indexOf("Process::start") >= 0;
    settings->cdrecordPath = getToolPath("cdrecord");
    settings->cdrdaoPath = getToolPath("cdrdao");
    settings->soxPath = getToolPath("sox");
    settings->mpg123Path = getToolPath("mpg123");
    settings->ogg123Path = getToolPath("ogg123");
    settings->mpg123Args = getActiveValue(keys::mpg123Args);
    // Looks the drive up at the time of the call, so it sees the current drive table. Valid
    // numbers are 0 to 19; others give null.
    settings->writerAddress = [](int writerNumber) -> const String* {
        if (writerNumber < 0 || writerNumber >= kMaxDrives) return nullptr;
        return &instance().drives[writerNumber].deviceAddress;
    };
    ProcessSettings::install(std::move(settings));
}

// ---- run-as identity --------------------------------------------------------

namespace {

// The fields of the first line of an account file (passwd or group form) for
// which matches(fields) holds; empty when there is none or the file cannot be read.
template <typename Match>
std::vector<std::string> findAccountLine(const String& path, Match matches) {
    File file(std::fopen(path.cString(), "re"));
    if (!file) return {};
    char line[1024];
    std::vector<std::string> found;
    while (found.empty() && std::fgets(line, sizeof line, file.get())) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::vector<std::string> fields;
        size_t start = 0;
        // Cuts at each colon, and the rest after the last colon becomes a field too: a:x:7: gives
        // a, x, 7 and an empty fourth field.
        for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
            fields.push_back(text.substr(start, colon - start));
        fields.push_back(text.substr(start));
        // At least three fields are required because the callers' matches read f[2] or use
        // fields[2] afterwards. Filling found ends the loop, so the first match wins.
        if (fields.size() > 2 && matches(fields)) found = std::move(fields);
    }
    return found;
}

int32_t idOfName(const String& path, const char* name, const char* failure) {
    if (!name) name = "";
    auto fields = findAccountLine(path, [&](const auto& f) { return f[0] == name; });
    if (fields.empty()) throw Exception(TMP.append(failure).append(name));
    return parseInt(fields[2].c_str());
}

// Compares ids as decimal text. An id without a line is returned as its own digits, so 1234
// becomes the name 1234.
String nameOfId(const String& path, int32_t id) {
    std::string decimal = std::to_string(id);
    auto fields = findAccountLine(path, [&](const auto& f) { return f[2] == decimal; });
    return String(fields.empty() ? decimal.c_str() : fields[0].c_str());
}

}  // namespace

int32_t Config::groupIdOf(const char* name) const {
    return idOfName(groupFile, name, "Unknown group: ");
}

String Config::groupNameOf(int32_t id) const {
    return nameOfId(groupFile, id);
}

int32_t Config::userIdOf(const char* name) const {
    return idOfName(passwdFile, name, "Unknown user: ");
}

String Config::userNameOf(int32_t id) const {
    return nameOfId(passwdFile, id);
}

// Both bits must be present within one class: with mode 0640 the owner passes but a member of the
// group does not. The stored uid and gid are used, not those of the running process, and uid 0
// gets no exception. A path that stat cannot reach gives false.
bool Config::readableAndWritable(const char* path) const {
    struct stat status;
    if (::stat(path, &status) != 0) return false;
    if ((int32_t)status.st_uid == uid &&
        (status.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR))
        return true;
    if ((int32_t)status.st_gid == gid &&
        (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        return true;
    return (status.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

// ---- error record -----------------------------------------------------------

void Config::setError(int32_t level, const String& text, const String& hint) {
    Guard guard(lock_);
    // Keeps the first error of the highest level: after one of level 50, another 50 is ignored and
    // a 95 replaces it. As the level starts at 0, an error of level 0 is not recorded.
    if (errorLevel_ >= level) return;
    errorText_ = text;
    errorHint_ = hint;
    errorLevel_ = level;
}

void Config::clearError() {
    Guard guard(lock_);
    errorText_ = "";
    errorHint_ = "";
    errorLevel_ = 0;
}

// Because the level stays, a later error is recorded only if it is more severe than the one whose
// text was removed.
void Config::clearErrorTextAndHint() {
    Guard guard(lock_);
    errorText_ = "";
    errorHint_ = "";
}

int32_t Config::getErrorLevel() {
    Guard guard(lock_);
    return errorLevel_;
}

// Returns a copy made while the lock is held; a reference could be read while setError() replaces
// the text.
String Config::getErrorText() {
    Guard guard(lock_);
    return errorText_;
}

String Config::getErrorHint() {
    Guard guard(lock_);
    return errorHint_;
}
