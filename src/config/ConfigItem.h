#pragma once

#include <cstdint>
#include <variant>

#include "base/Boolean.h"
#include "base/Integer.h"
#include "base/String.h"

struct ItemDescriptor;

// One typed configuration item: its key and the four values that say where a
// value came from. All four values are of the item's class; a value is changed
// in place, so a reference to a String value stays valid until it is replaced.
class ConfigItem {
  public:
    ConfigItem(const char* key, bool defaultValue);
    ConfigItem(const char* key, int32_t defaultValue);
    ConfigItem(const char* key, const String& defaultValue);
    ConfigItem(const char* key, const char* defaultValue) : ConfigItem(key, String(defaultValue)) {}

    const String& key() const { return key_; }

    const Object& defaultValue() const { return object(values_[kDefault]); }
    const Object& editorValue() const { return object(values_[kEditor]); }
    const Object& fileValue() const { return object(values_[kFile]); }
    const Object& activeValue() const { return object(values_[kActive]); }

    bool isBoolean() const { return activeValue().instanceOf("Boolean"); }
    bool isInteger() const { return activeValue().instanceOf("Integer"); }
    bool isString() const { return !isBoolean() && !isInteger(); }

    // Parsed by the item's type: Boolean with parseBoolean, Integer with
    // parseInt, a String takes the text unchanged. Parse errors pass on.
    void setFileValueFromText(const char* text) { setFromText(kFile, text); }
    void setEditorValueFromText(const char* text) { setFromText(kEditor, text); }
    // Replaces the default, for items whose default is learnt at run time.
    void setDefaultValueFromText(const char* text) { setFromText(kDefault, text); }

    void copyFileToEditor() { copy(kFile, kEditor); }
    void copyFileToActive() { copy(kFile, kActive); }
    // The file value of an editor-only item is never changed.
    void copyEditorToFile();

    bool fileValueIsDefault() const;

    // key "=" file value, Booleans as "on"/"off": the form of a configuration line.
    String itemLine() const;

    // A value as configuration text: Booleans "on"/"off", Integers in decimal.
    static String valueText(const Object& value);

    String errorText;   // HTML shown next to the item by the editor
    int32_t line = -1;  // line of the configuration file that set it, or -1
    const ItemDescriptor* descriptor = nullptr;  // its catalogue row; none for device items

  private:
    using Value = std::variant<Boolean, Integer, String>;
    enum Slot { kDefault, kEditor, kFile, kActive };

    static const Object& object(const Value& value);
    void setFromText(Slot slot, const char* text);
    void copy(Slot from, Slot to);

    const String key_;
    Value values_[4];
};
