#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "base/Lock.h"
#include "base/String.h"
#include "config/Catalogue.h"
#include "config/ConfigItem.h"
#include "drives/Drive.h"

// What Config::build() starts afresh: the plain settings of the configuration
// file with their defaults, the copies of active values, the run-as identity,
// the paths, the tool versions and the drive table.
struct ConfigFields {
    static constexpr int kMaxDrives = 20;

    // Tool versions (filled by the tool checks).
    String cdrdaoVersion;
    String cdrecordVersion{"cdrecord"};
    String growisofsVersion;
    String mkisofsVersion{"mkisofs"};
    String mpg123Version;
    String ogg123Version;
    String soxVersion;

    String accountsFile;
    String configDir;
    String configFile;
    int32_t highestWriterNumber = 0;
    int32_t writerCount = 0;
    std::array<Drive, kMaxDrives> drives;
    bool copyPossible = false;
    String mimeTypes;
    String summary;
    bool summaryAsHtml = false;
    bool checkProjectsDir = true;
    std::optional<String> eMailOnError;
    int32_t gid = 0;
    String groupName{"orvserve"};
    String greetingFile;
    bool laser = true;
    int32_t maxCopies = 10;
    int32_t maxSpeed = 8;
    bool mkisofsWithUTF8 = false;
    String organization{"unknown"};
    bool removeSessions = false;
    bool setuid = true;
    uint16_t statusPortNo = 0;
    int32_t uid = 0;
    String userName{"orvserve"};
    bool readingMainFile = true;
    String waitForCDFile;

    // Copies of active values, set from the catalogue's rows.
    String debugTopics;
    bool imageOnTheFly = false;
    int32_t logLevel = 0;
    int32_t maxMBytesInSpoolDir = 0;
    int32_t maxMBytesPerSession = 0;
    int32_t reservedMBytes = 0;
    bool supportForm = false;
};

// The process-wide configuration: the item table with its typed values, the
// plain settings of the configuration file, the run-as identity, the drive
// table and the configuration error record.
//
// Setting up a configuration in a test (every path in a mkdtemp directory):
//     setenv("CONFIGDIR", dir, 1); setenv("LOGDIR", logs, 1); setenv("BINDIR", bin, 1);
//     Config& config = Config::instance();
//     config.build();                      // items with their defaults, no file touched
//     config.setValue(keys::simulation, "on"); // one configuration line, made active
//     config.setValue(keys::soxPath, "/path/to/sox");
// or write dir/config and call config.load("") (creates the missing files too);
// config.reload() then makes file changes active and checks the installation.
class Config : public ConfigFields {
  public:
    static constexpr int kMaxItems = 200;

    static Config& instance();

    // Accessors of the active values; they throw key + " does not exist" or
    // "invalid item in <accessor>". A returned String stays valid until the
    // item's active value is next replaced (a reload).
    static const String& getActiveValue(const char* key);
    static int32_t getActiveInt(const char* key);
    static bool getActiveBoolean(const char* key);
    static bool getEditorBoolean(const char* key);
    static const String& getDefaultValue(const char* key);
    // Path of the external program to run for a tool ("cdrecord", "sox", "verify", ...).
    static const char* getToolPath(const char* tool);
    // The same for the items of the catalogue, by their key constants.
    static const String& getActiveValue(TextKey key) { return getActiveValue(key.name); }
    static int32_t getActiveInt(IntegerKey key) { return getActiveInt(key.name); }
    static bool getActiveBoolean(BooleanKey key) { return getActiveBoolean(key.name); }
    static bool getEditorBoolean(BooleanKey key) { return getEditorBoolean(key.name); }
    static const String& getDefaultValue(TextKey key) { return getDefaultValue(key.name); }

    // Item table, sorted case-insensitively by key.
    int findItem(const char* key) const;
    int addItem(std::unique_ptr<ConfigItem> item);
    int itemCount() const { return itemCount_; }
    ConfigItem& item(int index) const { return *items_[index]; }
    ConfigItem* findConfigItem(const char* key) const;
    template <ItemType Type>
    ConfigItem* findConfigItem(ConfigKey<Type> key) const {
        return findConfigItem(key.name);
    }
    String itemLine(int index) const { return items_[index]->itemLine(); }

    // Start-up: paths from the environment, plain settings, the catalogue and the
    // run-as identity. A non-empty fileName replaces the main configuration file.
    void build(const char* fileName = "");
    // build(), read() and the administrator password; problems are recorded or
    // printed, never thrown.
    void load(const char* fileName);
    void read();
    void readFile(const char* path);
    void setValue(int32_t lineNumber, const char* key, const char* value);
    // One line as read from a file, then every file value made active as at the
    // end of a reading. Meant for setting up a configuration.
    void setValue(const char* key, const char* value);
    template <ItemType Type>
    void setValue(ConfigKey<Type> key, const char* value) {
        setValue(key.name, value);
    }
    void reload();
    // Reloads now when no client connection is open, else marks it pending.
    void requestReload();
    // Client connections, counted for the deferred reload. opened() returns the
    // connection's serial number; closed() runs a pending reload after the last one.
    int32_t connectionOpened();
    void connectionClosed();
    int32_t openConnections();
    bool reloadPending();
    // Called after every requested reload (the writer queues are rebuilt there),
    // still under the connection lock: it must not open or close connections.
    void setReloadListener(std::function<void()> listener);

    void save();
    // Appends the summary, in the form summaryAsHtml says, to summary.
    void writeSummary();
    // The configuration view page: the summary in HTML inside its page.
    String configurationView();
    // Also hands the log and the children the values they use.
    void refreshCopies();

    void setError(int32_t level, const String& text, const String& hint);
    void clearError();
    void clearErrorTextAndHint();  // the level stays
    int32_t getErrorLevel();
    String getErrorText();
    String getErrorHint();

    // Run-as identity, read from passwdFile and groupFile.
    int32_t groupIdOf(const char* name) const;
    String groupNameOf(int32_t id) const;
    int32_t userIdOf(const char* name) const;
    String userNameOf(int32_t id) const;

    // Unless the run-as user is root: logDir (and projectsDir when checked) and
    // everything below readable and writable by it, spoolDir and below owned by it.
    void checkRunAsAccess();
    // Ownership and mode rule for the run-as user: owner and its rw bits, or
    // group and its rw bits, or the rw bits of others.
    bool readableAndWritable(const char* path) const;
    // Makes a device file usable for the run-as user through the root gate;
    // nothing in simulation. Problems are only logged.
    void prepareDevice(const String& devicePath);

    // Files the run-as identity is looked up in; tests point them elsewhere.
    String passwdFile{"/etc/passwd"};
    String groupFile{"/etc/group"};
    // Where "ide/", "mounts" and "version" are read; tests point it elsewhere.
    String procDir{"/proc"};

  private:
    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const ConfigItem& requireItem(const char* key) const;
    void addCatalogue();
    void copyActiveValues();
    void pushSettings();
    void resolveRunAsIdentity();
    void applyFileSetting(const char* key, const char* value);
    void recordLineError(const char* path, int32_t number, const char* key, const char* value,
                         const Exception& e);
    void createMissingFiles();
    void writeNewConfigFile();
    void writeGreetingFile();
    void writeWaitForCDFile();
    void checkDirectories();
    void reloadSteps();

    // Reload steps; the tool checks themselves are ToolChecks'.
    void logSystemInfo();
    void checkTools();
    void checkConfigFileAccess();
    void checkWritersAndVersions();

    std::array<std::unique_ptr<ConfigItem>, kMaxItems> storage_;  // owns the items
    std::array<ConfigItem*, kMaxItems> items_{};  // sorted view; never holds a dead pointer
    int32_t itemCount_ = 0;

    Mutex lock_;  // guards the error record
    String errorText_;
    String errorHint_;
    int32_t errorLevel_ = 0;

    Mutex summaryLock_;  // guards summary and summaryAsHtml while a summary is made

    Mutex connectionLock_;  // guards the connection count, serial and reload-pending flag
    int32_t openConnections_ = 0;
    int32_t nextConnectionNumber_ = 0;
    bool reloadPending_ = false;
    std::function<void()> reloadListener_;
};
