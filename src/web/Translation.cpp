/*
 * Translates the marked elements of a page with message tables picked by the visitor's languages.
 * The tables are loaded once per call in order of preference, the general one last, and an element
 * takes its text from the first table that has a line for it. Lookup edits the page directly, so
 * the scan resumes just before the edited place. Choosing the language to report is a separate
 * search over other files, and its result is remembered in the AcceptLanguage object.
 */
#include "web/Translation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "web/Template.h"

namespace {

bool hasCountry(const AcceptLanguage::Entry& entry) {
    return entry.country[0] != ' ';
}

// The line of table starting at position, without its line end (LF or CR LF);
// position moves to the next line.
std::string_view nextLine(std::string_view table, size_t& position) {
    size_t end = table.find('\n', position);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(position, end - position);
    // After the last line position equals the table size, which ends the caller's loop.
    position = end < table.size() ? end + 1 : end;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The value of a line that matches key: key, blanks, "=", blanks, value.
// Empty when the line does not match.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return std::nullopt;
    size_t i = key.size();
    while (i < line.size() && line[i] == ' ') i++;
    // Rejects a longer message that merely begins with key: for the key "Open", the line "Open
    // file=x" stops at the "f".
    if (i == line.size() || line[i] != '=') return std::nullopt;
    i++;
    while (i < line.size() && line[i] == ' ') i++;
    return line.substr(i);
}

}  // namespace

String Translation::localeName(const AcceptLanguage::Entry& entry) {
    String name(entry.language, 2);
    if (hasCountry(entry)) name.append('_').append(std::string_view(entry.country, 2));
    return name;
}

String Translation::chooseLanguage(AcceptLanguage& languages) {
    // A choice made earlier is kept. When nothing was found the language is still empty, and the
    // next call searches again.
    if (!languages.language.isEmpty()) return languages.language;
    const String& httpDir = Config::getActiveValue(keys::httpDir);
    for (int i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& entry = languages.entry(i);
        String marker("Calyxen/i18n/Messages_");
        marker.append(localeName(entry)).append(".properties");
        if (!pathExists(joinPath(httpDir, marker.cString()))) continue;
        languages.language = String(entry.language, 2);
        languages.country = hasCountry(entry) ? String(entry.country, 2) : String();
        break;
    }
    return languages.language;
}

void Translation::translate(StringBuffer& page, const AcceptLanguage& languages) {
    const String& httpDir = Config::getActiveValue(keys::httpDir);
    std::vector<std::string> tables;
    for (int i = 0; i < languages.count(); i++) {
        String name("messages_");
        name.append(localeName(languages.entry(i)));
        String path = joinPath(httpDir, name.cString());
        if (std::optional<std::string> table = readWholeFile(path.cString())) {
            tables.push_back(std::move(*table));
        } else if (name.equals("messages_en") && !pathExists(path)) {
            // English is the untranslated text: tables after it are never used.
            break;
        }
    }
    // Added even when English ended the loop, as the last table tried.
    if (std::optional<std::string> table = readWholeFile(joinPath(httpDir, "messages").cString()))
        tables.push_back(std::move(*table));

    // Nothing before "from" can hold an element: everything there was scanned,
    // except for the last five bytes, which an inserted value may complete.
    int from = 0;
    // Inserted values are scanned as well, so a message containing its own element would expand
    // forever without this limit.
    for (int n = 0; n < kMaxElements; n++) {
        int start = Template::find(page, "<i18n>", from);
        if (start < 0) return;
        // The tags go before the lookup, so a text found in no table remains as plain text.
        page.remove(start, start + 6);
        int end = Template::find(page, "</i18n>", start);
        if (end < 0) return;
        page.remove(end, end + 7);
        for (const std::string& table : tables)
            if (lookupMessage(page, start, end, table)) break;
        from = std::max(0, start - 5);
    }
}

bool Translation::lookupMessage(StringBuffer& page, int keyStart, int keyEnd,
                                std::string_view table) {
    // Points into page and is valid only until the remove below, after which the search is over.
    std::string_view key(page.data() + keyStart, keyEnd - keyStart);
    size_t position = 0;
    while (position < table.size()) {
        std::optional<std::string_view> part = valueOf(nextLine(table, position), key);
        if (!part) continue;
        std::string value;
        // A trailing backslash joins the next line: "Hello=Good \" followed by "day" gives "Good
        // day".
        while (part->ends_with('\\')) {
            value.append(part->substr(0, part->size() - 1));
            if (position >= table.size()) break;
            part = nextLine(table, position);
        }
        // If the table ended on a backslash, the last part was already added without it.
        if (!part->ends_with('\\')) value.append(*part);
        page.remove(keyStart, keyEnd);
        page.insert(keyStart, value.data(), 0, (int)value.size());
        return true;
    }
    return false;
}
