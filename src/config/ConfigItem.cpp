/*
 * Keeps one setting in four slots of the same variant type and moves values between them. The
 * constructor fixes the type by filling every slot from the default; text is then parsed into a
 * single slot, and the copy methods carry a value from one slot to another. Comparison and output
 * read the file slot.
 */
#include "config/ConfigItem.h"

#include "config/CatalogueTable.h"

ConfigItem::ConfigItem(const char* key, bool defaultValue)
    : key_(key),
      values_{Boolean(defaultValue), Boolean(defaultValue), Boolean(defaultValue),
              Boolean(defaultValue)} {}

ConfigItem::ConfigItem(const char* key, int32_t defaultValue)
    : key_(key),
      values_{Integer(defaultValue), Integer(defaultValue), Integer(defaultValue),
              Integer(defaultValue)} {}

ConfigItem::ConfigItem(const char* key, const String& defaultValue)
    : key_(key), values_{defaultValue, defaultValue, defaultValue, defaultValue} {}

const Object& ConfigItem::object(const Value& value) {
    return std::visit([](const auto& v) -> const Object& { return v; }, value);
}

void ConfigItem::setFromText(Slot slot, const char* text) {
    Value& value = values_[slot];
    if (std::holds_alternative<Boolean>(value))
        std::get<Boolean>(value) = Boolean(parseBoolean(text));
    else if (std::holds_alternative<Integer>(value))
        std::get<Integer>(value) = Integer(parseInt(text));
    else
        std::get<String>(value).assign(text ? text : "");
}

void ConfigItem::copy(Slot from, Slot to) {
    if (from != to) values_[to] = values_[from];
}

void ConfigItem::copyEditorToFile() {
    // The null test comes first because device items have no descriptor; they are copied like
    // ordinary items.
    if (descriptor && (descriptor->flags & kEditorOnly)) return;
    copy(kEditor, kFile);
}

bool ConfigItem::fileValueIsDefault() const {
    const Value& file = values_[kFile];
    const Value& def = values_[kDefault];
    // Testing the file slot alone is enough: both slots hold the same alternative, and std::get
    // would throw on a default of another type.
    if (std::holds_alternative<Boolean>(file))
        return std::get<Boolean>(file).booleanValue() == std::get<Boolean>(def).booleanValue();
    if (std::holds_alternative<Integer>(file))
        return std::get<Integer>(file).intValue() == std::get<Integer>(def).intValue();
    return std::get<String>(file).equals(std::get<String>(def));
}

String ConfigItem::valueText(const Object& value) {
    if (value.instanceOf("Boolean"))
        return String(static_cast<const Boolean&>(value).booleanValue() ? "on" : "off");
    return value.toString();
}

String ConfigItem::itemLine() const {
    String line(key_);
    // An editor change shows up here only after copyEditorToFile.
    line.append("=").append(valueText(fileValue()));
    return line;
}
