#include "config/Config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Files.h"
#include "config/Paths.h"
#include "log/Log.h"

Config& Config::instance() {
    static Config config;
    return config;
}

// ---- item table -------------------------------------------------------------

int Config::findItem(const char* key) const {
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

const char* Config::getToolPath(const char* tool) {
    if (!tool) tool = "";
    String key(tool);
    if (std::strcmp(tool, "mkisofs") == 0 || std::strcmp(tool, "readcd") == 0) {
        key.append("InternalPath");
    } else if (getActiveBoolean("simulation")) {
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

const char* environmentOr(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value ? value : fallback;
}

// Default of a tool path item: the tool in the directory of the variable. Under
// BINDIR a missing tool is looked for in /usr/bin and /usr/local/bin.
String toolDefault(const char* tool, const char* variable, const char* builtIn) {
    String candidate = joinPath(environmentOr(variable, builtIn), tool);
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
    return std::fgets(line, sizeof line, file.get()) &&
           std::strncmp(line, "Linux version 2.6.", 18) == 0;
}

}  // namespace

void Config::addCatalogue() {
    auto flag = [this](const char* key, bool value) {
        addItem(std::make_unique<ConfigItem>(key, value));
    };
    auto number = [this](const char* key, int32_t value) {
        addItem(std::make_unique<ConfigItem>(key, value));
    };
    auto text = [this](const char* key, const String& value) {
        addItem(std::make_unique<ConfigItem>(key, value));
    };
    auto directory = [&](const char* key, const char* variable, const char* builtIn) {
        text(key, withoutTrailingSlashes(environmentOr(variable, builtIn)));
    };
    auto binTool = [&](const char* key, const char* tool) {
        text(key, toolDefault(tool, "BINDIR", "/usr/bin"));
    };
    auto internalTool = [&](const char* key, const char* tool) {
        text(key, toolDefault(tool, "TOOLSDIR", "/var/ORVserver/bin"));
    };

    flag("anonymousUse", true);
    flag("askForProjectInfo", false);
    flag("ATAPIRawDeviceSupport", linux26());
    flag("audioCDSupport", true);
    directory("binDir", "BINDIR", "/usr/bin");
    flag("burnProof", false);
    text("CalyxenDir", "Calyxen");
    flag("cdrdao", false);
    text("cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc");
    internalTool("cdrdaoInternalPath", "cdrdao");
    binTool("cdrdaoPath", "cdrdao");
    binTool("cdrdaoSimulationPath", "cdrdao-dummy");
    text("cdrecordArgs", "");
    internalTool("cdrecordInternalPath", "cdrecord");
    binTool("cdrecordPath", "cdrecord");
    binTool("cdrecordSimulationPath", "cdrecord-dummy");
    flag("cdrecordWantsTAO", false);
    flag("copySupport", true);
    text("CSSFile", "/default.css");
    text("debug", "");
    text("defaultFilesDir", joinPath(configDir, "default_files"));
    number("defaultSpeed", 8);
    number("defaultSpeedAudio", 4);
    number("defaultSpeedCD-RW", 4);
    text("devices", "auto");
    binTool("dvd+rw-formatPath", "dvd+rw-format");
    binTool("dvd+rw-formatSimulationPath", "dvd+rw-format-dummy");
    binTool("dvd+rw-mediainfoPath", "dvd+rw-mediainfo");
    binTool("dvd+rw-mediainfoSimulationPath", "dvd+rw-mediainfo-dummy");
    flag("DVDSupport", true);
    flag("ejectOnDone", true);
    flag("ejectOnReservation", true);
    flag("exportArchive", true);
    directory("exportDir", "EXPORTDIR", "/var/ORVserver/export");
    flag("exportOnly", false);
    number("feature.calculateMD5", 2);
    number("gracetime", 9);
    binTool("growisofsPath", "growisofs");
    binTool("growisofsSimulationPath", "growisofs-dummy");
    number("historyLength", 10);
    directory("httpDir", "HTTPDIR", "/var/ORVserver/http");
    flag("imageOnTheFly", true);
    flag("importImageSupport", false);
    directory("logDir", "LOGDIR", "/var/log/ORVserver");
    number("logLevel", 1);
    // Lines logged during start-up already use it.
    logLevel = getActiveInt("logLevel");
    serverLog.setConfiguredLevel(logLevel);
    text("logoURL", "http://@SERVER@:@PORT@/penguin.png");
    text("mailPath", "/usr/bin/mail");
    flag("managedAccounts", false);
    number("maxAnonymousSessionsPerPeer", 1);
    number("maxClientsPerPeer", 4);
    number("maxConnectionsPerPeer", 32);
    number("maxIdleMinutes", 10);
    number("maxMBytesInSpoolDir", 4000);
    number("maxMBytesPerSession", 800);
    number("maxOpenConnections", 10);
    number("maxOpenSessions", 3);
    text("mkisofsArgs", "-disable-deep-relocation");
    internalTool("mkisofsInternalPath", "mkisofs");
    binTool("mkisofsPath", "mkisofs");
    flag("MP3decoding", false);
    text("mpg123Args", "-q -r 44100 -s --stereo -");
    binTool("mpg123Path", "mpg123");
    binTool("ogg123Path", "ogg123");
    flag("oggDecoding", false);
    flag("overburnSupport", false);
    text("overburnSupportArgs", "-dao -overburn");
    flag("PAM", false);
    text("password", "");
    number("portNo", 12411);
    directory("projectsDir", "PROJECTSDIR", "/var/ORVserver/projects");
    internalTool("readcdInternalPath", "readcd");
    binTool("readcdPath", "readcd");
    number("reservedMBytes", 100);
    binTool("rootGatePath", "RUDizirIvav");
    flag("saveImageAs", true);
    flag("showUsers", true);
    flag("simulation", false);
    binTool("soxPath", "sox");
    directory("spoolDir", "SPOOLDIR", "/var/spool/ORVserver");
    flag("SSL", true);
    flag("supportForm", supportForm);
    number("transferLimitMB", 5000);
    flag("tryPatchedCdrecord", false);
    flag("useBurnFree", true);
    flag("useUTF8", false);
    number("verify", 2);
    binTool("verifyPath", "ORVverify");
    binTool("verifySimulationPath", "ORVverify-dummy");
    number("waitForCD", 10);
    flag("writeProtection", true);
}

void Config::build(const char* fileName) {
    for (auto& owned : storage_) owned.reset();
    items_.fill(nullptr);
    itemCount_ = 0;

    cdrdaoVersion = "";
    cdrecordVersion = "cdrecord";
    growisofsVersion = "";
    mkisofsVersion = "mkisofs";
    mpg123Version = "";
    ogg123Version = "";
    soxVersion = "";

    configDir = withoutTrailingSlashes(environmentOr("CONFIGDIR", "/etc/ORVserver"));
    configFile = joinPath(configDir, "config");
    if (const char* named = std::getenv("ORVserverConfig")) {
        configFile = withoutTrailingSlashes(named);
        configDir = directoryOf(configFile);
    }
    if (fileName && *fileName) configFile = withoutTrailingSlashes(fileName);
    accountsFile = joinPath(configDir, "accounts");
    greetingFile = joinPath(configDir, "greeting");
    waitForCDFile = joinPath(configDir, "waitForCD");

    eMailOnError.reset();
    groupName = "orvserve";
    gid = 0;
    laser = true;
    maxCopies = 10;
    organization = "unknown";
    removeSessions = false;
    setuid = true;
    statusPortNo = 0;
    userName = "orvserve";
    uid = 0;
    clearError();

    maxSpeed = 8;
    readingMainFile = true;
    checkProjectsDir = true;
    supportForm = true;
    mkisofsWithUTF8 = false;
    writerCount = 0;
    highestWriterNumber = 0;
    drives = {};
    copyPossible = false;
    mimeTypes = "";
    summary = "";
    summaryAsHtml = false;
    debugTopics = "";
    imageOnTheFly = true;
    logLevel = 1;
    maxMBytesInSpoolDir = 4000;
    maxMBytesPerSession = 800;
    reservedMBytes = 100;

    addCatalogue();
    resolveRunAsIdentity();
}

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

void Config::refreshCopies() {
    debugTopics = getActiveValue("debug");
    imageOnTheFly = getActiveBoolean("imageOnTheFly");
    logLevel = getActiveInt("logLevel");
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    reservedMBytes = getActiveInt("reservedMBytes");
    supportForm = getActiveBoolean("supportForm");
    serverLog.setConfiguredLevel(logLevel);
    serverLog.setSupportForm(supportForm);
    serverLog.setDebugTopics(debugTopics);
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
        for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
            fields.push_back(text.substr(start, colon - start));
        fields.push_back(text.substr(start));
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

void Config::clearErrorTextAndHint() {
    Guard guard(lock_);
    errorText_ = "";
    errorHint_ = "";
}

int32_t Config::getErrorLevel() {
    Guard guard(lock_);
    return errorLevel_;
}

String Config::getErrorText() {
    Guard guard(lock_);
    return errorText_;
}

String Config::getErrorHint() {
    Guard guard(lock_);
    return errorHint_;
}
