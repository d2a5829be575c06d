#pragma once

// The rows of the catalogue as data, for the code of src/config/ that builds,
// reads, saves and summarises the configuration.
#include <cstdint>
#include <optional>
#include <span>

#include "config/Config.h"

enum ItemFlag : unsigned {
    kNeverSaved = 1,     // learnt by the tool checks: a save does not write it
    kEditorOnly = 2,     // taken neither from a file nor into one; its file value never changes
    kAutoIsDefault = 4,  // the file value "auto" means the default
};

struct ItemDefault {
    enum Kind {
        kFlag,
        kNumber,
        kText,
        kEnvironment,
        kBinTool,
        kInternalTool,
        kInConfigDir,
        kLinux26
    };
    Kind kind;
    int32_t number = 0;              // kFlag, kNumber
    const char* text = nullptr;      // kText; the tool or file name; the fallback directory
    const char* variable = nullptr;  // kEnvironment

    constexpr ItemType type() const {
        if (kind == kFlag || kind == kLinux26) return ItemType::Boolean;
        return kind == kNumber ? ItemType::Integer : ItemType::Text;
    }
};

// A line of the summary: its section (1 to 7, 0 for none) and place in it. The
// value is the active value, the tool's path, or what value gives; nullopt from
// value writes the key commented out with a placeholder.
struct SummaryLine {
    enum Source { kActive, kTool, kToolWithDVD, kFunction };
    int section = 0;
    int line = 0;
    Source source = kActive;
    std::optional<String> (*value)(const Config&) = nullptr;
    bool fileFormOnly = false;
};

// The Config field that keeps a copy of an item's active value.
struct ItemCopy {
    bool Config::*flag = nullptr;
    int32_t Config::*number = nullptr;
    String Config::*text = nullptr;

    constexpr ItemCopy() = default;
    constexpr ItemCopy(bool Config::*field) : flag(field) {}
    constexpr ItemCopy(int32_t Config::*field) : number(field) {}
    constexpr ItemCopy(String Config::*field) : text(field) {}
};

struct ItemDescriptor {
    const char* key;
    ItemType type;
    ItemDefault defaultValue;
    unsigned flags;
    SummaryLine summary;
    ItemCopy copy;
};

std::span<const ItemDescriptor> catalogue();

// A configuration file key that is not an item: a plain setting kept in a Config
// field, a line that is ignored, or one that is no longer allowed.
struct FileSetting {
    enum Kind {
        kPlain,     // apply sets the field
        kRootOnly,  // the same, but only from the root file
        kIgnored,   // message, when there is one, is logged at level 2
        kObsolete,  // message is the error of the line
    };
    const char* key;
    Kind kind;
    void (*apply)(Config&, const char* value) = nullptr;
    const char* message = nullptr;
    SummaryLine summary = {};
};

std::span<const FileSetting> fileSettings();
const FileSetting* fileSettingOf(const char* key);  // case-insensitive; nullptr for none

// Section titles of the summary, section n at index n - 1.
std::span<const char* const> summarySections();
