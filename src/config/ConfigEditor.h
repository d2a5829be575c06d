#pragma once

#include <optional>

#include "base/String.h"

// What the configuration editor contributes to the pages below "/config/":
// form controls bound to items, the drive table, the first error's help, and
// the handling of a submitted form.
class ConfigEditor {
  public:
    // The control for the text of a "<!-- ... -->" marker: a Boolean item key
    // gives its checkbox, "SELECT" + key the select of a four-state item, key +
    // "Error" the item's error text. Nothing for any other text.
    static std::optional<String> itemControl(const String& marker);

    // A hidden "off" field and a checkbox sending "on", so that an unchecked box
    // is submitted too; the later value wins.
    static String checkbox(const String& key);
    // Values 0 to 3: never, optional and off, optional and on, always.
    static String fourStateSelect(const String& key);
    // The select of the device item prefix + "." + type: writer numbers 1 to 19
    // for "no", speeds otherwise. Throws "Integer expected".
    static String deviceSelect(const String& prefix, const char* type);
    // One row per detected drive: writer number, name, device address, speed selects.
    static String driveTable();
    // The error record's hint, its "[...]" commands as preformatted boxes.
    static String firstErrorHelp();

    // Sets the editor values from a decoded form body (lines "key=value"),
    // checks the administrator's password, and saves the accepted values.
    // Throws "Invalid password", "Do not match", the parse errors of the
    // values and the save errors. A wrong password counts against the peer in
    // the login throttle, whose wait the caller takes before the form.
    static void applyForm(const String& body, const String& peer = String("unknown"));

    // Every editor value back to its file value, every item error text cleared.
    static void resetEditorValues();

    static constexpr const char* kInvalidPassword =
        "<font color=\"#FF0000\">Invalid password</font>";
    static constexpr const char* kDoNotMatch = "<font color=\"#FF0000\">Do not match</font>";
    static constexpr const char* kAccepted = "<font color=\"#008000\">OK</font>";
};
