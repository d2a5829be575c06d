/*
 * Turns the rows of ORV_CONFIG_CATALOGUE into a compile-time array of item descriptors, and keeps
 * beside it a table of configuration file keys that are not items. The small constexpr helpers
 * come first because the rows name them, and those names are looked up only where the macro is
 * expanded into kItems. Rows of the second table either carry a handler that applies the value of
 * a line to the Config, or have just a kind, in some cases with a message. Both tables number
 * their summary lines in one shared scheme of sections. Other code reaches them as spans, or
 * through fileSettingOf for a single key.
 */
#include "config/Catalogue.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/CatalogueTable.h"
#include "log/Log.h"

namespace {

// ---- the columns of a catalogue row --------------------------------------------

constexpr ItemDefault on{ItemDefault::kFlag, 1};
constexpr ItemDefault off{ItemDefault::kFlag, 0};
// Only the kind is set, with no value: the answer has to be worked out when the default is asked
// for. Its type must count as Boolean, because the ATAPIRawDeviceSupport row uses it and
// typesMatchDefaults checks that.
constexpr ItemDefault linux26{ItemDefault::kLinux26};
constexpr ItemDefault number(int32_t value) {
    return {ItemDefault::kNumber, value};
}
constexpr ItemDefault text(const char* value) {
    return {ItemDefault::kText, 0, value};
}
// The parameters are in reading order but stored the other way round: the fallback takes the text
// slot that the other text defaults use, the variable the slot after it. For binDir that gives the
// text "/usr/bin" and the variable "BINDIR".
constexpr ItemDefault fromEnvironment(const char* variable, const char* fallback) {
    return {ItemDefault::kEnvironment, 0, fallback, variable};
}
// Keeps the bare tool name, not a path. Only the kind separates binTool("sox") from text("sox"),
// so a row with the wrong helper still passes the type check.
constexpr ItemDefault binTool(const char* tool) {
    return {ItemDefault::kBinTool, 0, tool};
}
constexpr ItemDefault internalTool(const char* tool) {
    return {ItemDefault::kInternalTool, 0, tool};
}
constexpr ItemDefault inConfigDir(const char* name) {
    return {ItemDefault::kInConfigDir, 0, name};
}

constexpr SummaryLine noSummary{};
constexpr SummaryLine summary(int section, int line) {
    return {section, line, SummaryLine::kActive};
}
constexpr SummaryLine summaryTool(int section, int line) {
    return {section, line, SummaryLine::kTool};
}
constexpr SummaryLine summaryToolWithDVD(int section, int line) {
    return {section, line, SummaryLine::kToolWithDVD};
}
// For lines whose text is computed from the Config instead of read from an item. The value is a
// plain function pointer, so a lambda passed here must not capture anything. Its result is
// optional: eMailOnError hands on its own optional field, which may be empty.
constexpr SummaryLine summaryOf(int section, int line,
                                std::optional<String> (*value)(const Config&),
                                bool fileFormOnly = false) {
    return {section, line, SummaryLine::kFunction, value, fileFormOnly};
}

// Rows that do keep a copy pass a pointer to a Config member in this column, such as
// &Config::logLevel.
constexpr ItemCopy noCopy{};

String onOff(bool value) {
    return String(value ? "on" : "off");
}

// useUTF8 is shown as detected, whatever the file says.
std::optional<String> detectedUTF8(const Config& config) {
    return onOff(config.mkisofsWithUTF8);
}

// The order in the braces must follow the members of ItemDescriptor. The identifier is dropped
// here, as it only serves the constants of keys::. The historyLength row becomes {"historyLength",
// ItemType::Integer, number(10), 0, noSummary, noCopy}.
#define ORV_ITEM_ROW(identifier, key, type, defaultValue, flags, summary, copy) \
    {key, ItemType::type, defaultValue, flags, summary, copy},
constexpr ItemDescriptor kItems[] = {ORV_CONFIG_CATALOGUE(ORV_ITEM_ROW)};
#undef ORV_ITEM_ROW

// Runs in the compiler over the finished table, so a row declared Integer with the default
// text("8") stops the build instead of failing when the item is read.
constexpr bool typesMatchDefaults() {
    for (const ItemDescriptor& item : kItems)
        if (item.type != item.defaultValue.type()) return false;
    return true;
}
static_assert(typesMatchDefaults(), "an item's default is not of the item's type");

// ---- keys of the file that are not items ---------------------------------------

int32_t decimalValue(const char* value) {
    // strtol sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look invalid.
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(value, &end, 10);
    // An unmoved end means there were no digits, as with an empty value; a character left at end
    // rejects "12x" and "12 ". Leading blanks and a sign are accepted by strtol. The INT32 limits
    // matter where long has 64 bits: 3000000000 is read without ERANGE but does not fit the
    // result.
    if (end == value || *end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        throw Exception("invalid integer value");
    return (int32_t)number;
}

// The old log switches raise logLevel, compared with the level of the previous reading.
void raiseLogLevel(Config& config, const char* value, int32_t atMost, const char* level) {
    // The level only goes up. logRequests passes 2 and "3", so a level of 1 or 2 leads to 3, while
    // 3 and above stay as they are. The new level goes to the logLevel item, because
    // config.logLevel is only the copy of that item's active value.
    if (parseBoolean(value) && config.logLevel <= atMost)
        config.findConfigItem(keys::logLevel)->setFileValueFromText(level);
}

// The columns are key, kind, handler, message and summary line; trailing ones may be left out.
// Ignored and obsolete rows supply no handler, so the kind or the pointer must be looked at before
// a call. A summary line does not depend on the handler: maxSpeed is ignored in the file and still
// shown.
const FileSetting kFileSettings[] = {
    {"cdrecordDevArg", FileSetting::kIgnored, nullptr, "CDwriters line found -> ignored"},
    {"CDROM", FileSetting::kIgnored, nullptr, "CDROMs line found"},
    {"CDROMs", FileSetting::kIgnored, nullptr, "CDROMs line found"},
    {"CDwriter", FileSetting::kIgnored, nullptr, "CDwriters line found -> ignored"},
    {"CDwriters", FileSetting::kIgnored, nullptr, "CDwriters line found -> ignored"},
    {"eMailOnError", FileSetting::kPlain,
     [](Config& config, const char* value) { config.eMailOnError = String(value); }, nullptr,
     summaryOf(7, 7, [](const Config& config) { return config.eMailOnError; })},
    {"group", FileSetting::kRootOnly,
     [](Config& config, const char* value) {
         // The id is looked up before either field changes, so an exception from the lookup would
         // leave the old gid and name together. The user row keeps the same order.
         config.gid = config.groupIdOf(value);
         config.groupName = value;
         serverLog.log(
             2,
             TMP.append("group = ").append(config.groupName).append(", gid = ").append(config.gid));
     },
     nullptr,
     summaryOf(
         2, 1, [](const Config& config) -> std::optional<String> { return config.groupName; },
         true)},
    {"homeDir", FileSetting::kPlain,
     [](Config&, const char* value) { ::setenv("HOME", value, 1); }},
    {"imageFile", FileSetting::kObsolete, nullptr, "now internal, remove line"},
    {"laser", FileSetting::kPlain,
     [](Config& config, const char* value) { config.laser = parseBoolean(value); }, nullptr,
     summaryOf(1, 5,
               [](const Config& config) -> std::optional<String> { return onOff(config.laser); })},
    {"logRequests", FileSetting::kPlain,
     [](Config& config, const char* value) { raiseLogLevel(config, value, 2, "3"); }},
    {"logSubProcess", FileSetting::kPlain,
     [](Config& config, const char* value) { raiseLogLevel(config, value, 4, "5"); }},
    {"logVerbose", FileSetting::kPlain,
     [](Config& config, const char* value) { raiseLogLevel(config, value, 3, "4"); }},
    {"maxCopies", FileSetting::kPlain,
     [](Config& config, const char* value) { config.maxCopies = decimalValue(value); }, nullptr,
     summaryOf(7, 10,
               [](const Config& config) -> std::optional<String> {
                   return String::valueOf(config.maxCopies);
               })},
    // Learnt from the drives, never from the file.
    {"maxSpeed", FileSetting::kIgnored, nullptr, nullptr,
     summaryOf(5, 2,
               [](const Config& config) -> std::optional<String> {
                   return String::valueOf(config.maxSpeed);
               })},
    {"maxStoreMBs", FileSetting::kObsolete, nullptr,
     ": use maxMBytesInSpoolDir (see ORVserver/config.eg)"},
    {"maxVerifySpeed", FileSetting::kIgnored},
    {"organization", FileSetting::kPlain,
     [](Config& config, const char* value) { config.organization = value; }, nullptr,
     summaryOf(7, 12,
               [](const Config& config) -> std::optional<String> { return config.organization; })},
    {"removeSessions", FileSetting::kPlain,
     [](Config& config, const char* value) { config.removeSessions = parseBoolean(value); },
     nullptr,
     summaryOf(7, 13,
               [](const Config& config) -> std::optional<String> {
                   return onOff(config.removeSessions);
               })},
    {"setuid", FileSetting::kPlain,
     [](Config& config, const char* value) { config.setuid = parseBoolean(value); }},
    {"statusPortNo", FileSetting::kPlain,
     [](Config& config, const char* value) { config.statusPortNo = (uint16_t)decimalValue(value); },
     nullptr,
     summaryOf(2, 4,
               [](const Config& config) -> std::optional<String> {
                   return String::valueOf((int32_t)config.statusPortNo);
               })},
    {"user", FileSetting::kRootOnly,
     [](Config& config, const char* value) {
         config.uid = config.userIdOf(value);
         config.userName = value;
         serverLog.log(
             2,
             TMP.append("user = ").append(config.userName).append(", uid = ").append(config.uid));
     },
     nullptr,
     summaryOf(
         2, 2, [](const Config& config) -> std::optional<String> { return config.userName; },
         true)},
};

const char* const kSummarySections[] = {
    "# 1. Features",
    "# 2. Server",
    "# 3. Directories",
    "# 4. Cache",
    "# 5. CD-ROM(s) and CD-writer(s)",
    "# 6. Programs",
    "# 7. Options",
};

}  // namespace

std::span<const ItemDescriptor> catalogue() {
    return kItems;
}

std::span<const FileSetting> fileSettings() {
    return kFileSettings;
}

// Compares whole keys without regard to case, so "cdrom" finds the CDROM row but not CDROMs. A
// null key is answered before strcasecmp, which must not be given one. Null also means that the
// key is not in this table; it may still be a catalogue item. The row returned lives as long as
// the program.
const FileSetting* fileSettingOf(const char* key) {
    if (!key) return nullptr;
    for (const FileSetting& row : kFileSettings)
        if (strcasecmp(row.key, key) == 0) return &row;
    return nullptr;
}

std::span<const char* const> summarySections() {
    return kSummarySections;
}
