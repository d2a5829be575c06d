// Reading, reloading and saving the configuration files.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/Files.h"
#include "config/AdminPassword.h"
#include "config/CatalogueTable.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "log/Log.h"

namespace {

// Letter case is ignored, so "AUTO" and "auto" compare as equal.
bool sameKey(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The terminating zero counts as an end, so a key that is the last thing in a line or a text is
// still recognised.
bool endsKey(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '=' || c == '\n';
}

// Key and value of one configuration line (not a comment): the key runs to the
// first blank, tab or "="; blanks, tabs and "=" after it are skipped; the value
// is the rest without trailing blanks and tabs.
void splitLine(const char* line, String& key, String& value) {
    const char* p = line;
    while (isBlank(*p)) p++;
    // For "  key = a b  " this gives the key "key" and the value "a b". A line "= x" gives an
    // empty key and the value "x", and a line of blanks leaves both empty.
    const char* keyStart = p;
    while (!endsKey(*p)) p++;
    key = String(keyStart, (int)(p - keyStart));
    while (isBlank(*p) || *p == '=') p++;
    const char* valueStart = p;
    while (*p && *p != '\n') p++;
    while (p > valueStart && isBlank(p[-1])) p--;
    value = String(valueStart, (int)(p - valueStart));
}

// A device key naming a writer number: ".no" after its first character.
bool isWriterNumberKey(const char* key) {
    const char* at = std::strstr(key, ".no");
    return at && at != key;
}

// An empty file counts as missing, so createMissingFiles() writes it anew.
bool existsNonEmpty(const String& path) {
    struct stat status;
    return ::stat(path.cString(), &status) == 0 && status.st_size > 0;
}

std::string stdString(const String& s) {
    return std::string(s.cString(), (size_t)s.length());
}

}  // namespace

// ---- applying lines ---------------------------------------------------------

void Config::setValue(int32_t lineNumber, const char* key, const char* value) {
    // The searches and comparisons below need real strings, so a null key or value is treated as
    // empty.
    if (!key) key = "";
    if (!value) value = "";

    // A line can go three ways: a key that findConfigItem() knows sets that item, an unknown key
    // beginning with "device." adds an item, and the rest goes to applyFileSetting(), which throws
    // for a key it cannot find.
    if (ConfigItem* item = findConfigItem(key)) {
        unsigned flags = item->descriptor ? item->descriptor->flags : 0;
        // A line for an editor-only item is skipped without an error, and the item stays as it
        // was.
        if (flags & kEditorOnly) return;
        if (item->line >= 0)
            throw Exception(TMP.append(key).append(" already set in line ").append(item->line));
        // The default is turned into text and parsed again, so "auto" takes the same way into the
        // item as a written value.
        if ((flags & kAutoIsDefault) && sameKey(value, "auto"))
            item->setFileValueFromText(ConfigItem::valueText(item->defaultValue()).cString());
        else
            item->setFileValueFromText(value);
        // Recorded only after the value was accepted: if parsing throws, the item does not count
        // as set, and a later line may still set it.
        item->line = lineNumber;
        // The highest number only rises while lines are applied: 4 followed by 2 leaves 4.
        // readFile() puts it back to 0 before the main file.
        if (std::strncmp(key, "device.", 7) == 0 && isWriterNumberKey(key) && item->isInteger()) {
            int32_t number = static_cast<const Integer&>(item->fileValue()).intValue();
            if (number > highestWriterNumber) highestWriterNumber = number;
        }
        return;
    }

    if (std::strncmp(key, "device.", 7) == 0) {
        bool writerNumber = isWriterNumberKey(key);
        // The number is parsed before the item is added, so a value that parseInt() rejects with
        // an exception leaves no half-made item behind.
        int32_t number = writerNumber ? parseInt(value) : 0;
        // The default given here matters when saving: save() leaves out a device line whose file
        // value is the default, 99 for a writer number and 0 for other device keys.
        int index = addItem(std::make_unique<ConfigItem>(key, (int32_t)(writerNumber ? 99 : 0)));
        if (number > highestWriterNumber) highestWriterNumber = number;
        ConfigItem& added = item(index);
        added.setFileValueFromText(value);
        added.copyFileToActive();
        return;
    }

    applyFileSetting(key, value);
}

// Settings that are not items end here. An exception thrown while a file is read is caught in
// readFile() and recorded with its line.
void Config::applyFileSetting(const char* key, const char* value) {
    const FileSetting* setting = fileSettingOf(key);
    if (!setting) throw Exception("unknown symbol");
    switch (setting->kind) {
        case FileSetting::kIgnored:
            if (setting->message) serverLog.log(2, setting->message);
            return;
        case FileSetting::kObsolete:
            throw Exception(String(setting->message));
        case FileSetting::kRootOnly:
            // In the main file a root-only setting is passed over silently; it takes effect only
            // while readingMainFile is false, as it is for the root file.
            if (readingMainFile) return;
            break;
        case FileSetting::kPlain:
            break;
    }
    setting->apply(*this, value);
}

// The line number -1 leaves the item marked as not set by a line, so this call can be repeated for
// one key. If a file line has set the item, it throws instead. File values of all items become
// active, not just the one named here.
void Config::setValue(const char* key, const char* value) {
    setValue(-1, key, value);
    for (int i = 0; i < itemCount_; i++) items_[i]->copyFileToActive();
    refreshCopies();
}

// ---- reading ----------------------------------------------------------------

void Config::recordLineError(const char* path, int32_t number, const char* key, const char* value,
                             const Exception& e) {
    String recorded;
    {
        Guard guard(lock_);
        // The first error is kept: once the level is 100, later bad lines are neither recorded nor
        // logged until reload() clears the record.
        if (errorLevel_ >= 100) return;
        errorText_.append("Error in ")
            .append(path)
            .append(": line ")
            .append(number)
            .append(": \"")
            .append(key)
            .append("=")
            .append(value)
            .append("\": ")
            .append(e.message);
        errorLevel_ = 100;
        // The text is copied under the lock and logged after its release, so lock_ is not held
        // during the log call.
        recorded = errorText_;
    }
    serverLog.log(1, recorded);
}

namespace {

// Start-up reads the files with root rights while the run-as user may write in the
// configuration directory: a link of that user is not followed (its target's first line
// would reach the error record), a file with other hard links is not read, and the root
// file counts only when it is root's (or this process's) own and nobody else may write it.
// Returns the reason a file is refused, or nullptr.
const char* linkRefusal(const char* path) {
    // lstat() looks at the link itself, where stat() would report its target. If it fails, as for
    // a missing path, nothing is refused here and open() decides.
    struct stat link;
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 &&
        link.st_uid != ::geteuid())
        return "a symbolic link of another user";
    return nullptr;
}

// The checks use the open descriptor, not the path, so they apply to the very file that will be
// read even if the name is given to another one meanwhile.
const char* refusal(int descriptor, bool rootFile) {
    struct stat st;
    if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (::geteuid() == 0 && st.st_nlink != 1) return "a file with other hard links";
    // 022 are the write bits of group and others: mode 0664 leaves 020 and is refused, mode 0644
    // leaves 0 and passes.
    if (rootFile && ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022)))
        return "not owned by root or writable by others";
    return nullptr;
}

}  // namespace

// The two files differ in how failure ends. A main file that cannot be used throws; a refused root
// file is logged, recorded as an error and ignored; a root file that cannot be opened, such as a
// missing one, is passed over silently.
void Config::readFile(const char* path) {
    const char* refused = linkRefusal(path);
    // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO; refusal() then
    // turns it down as not a regular file.
    int descriptor = refused ? -1 : ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0) refused = refusal(descriptor, !readingMainFile);
    if (refused) {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
        if (!readingMainFile) {
            String text = TMP.append("Ignored the root config file ")
                              .append(path)
                              .append(": ")
                              .append(refused);
            serverLog.log(1, text);
            setError(100, text, String());
            return;
        }
    }
    File file(descriptor < 0 ? nullptr : ::fdopen(descriptor, "r"));
    if (!file) {
        // A failed fdopen() leaves the descriptor open, so it is closed by hand. After a
        // successful one it belongs to the stream and must not be closed separately.
        if (descriptor >= 0) ::close(descriptor);
        if (readingMainFile) {
            String message = TMP.append("Cannot open the config file ").append(path);
            if (refused) message.append(": ").append(refused);
            throw Exception(message);
        }
        return;
    }

    // This comes after the opening, so a main file that cannot be read leaves the items untouched.
    // The root file must not repeat it, because it adds to what the main file has set.
    if (readingMainFile) {
        for (int i = 0; i < itemCount_; i++) {
            items_[i]->line = -1;
            items_[i]->copyFileToEditor();
            items_[i]->errorText = "";
        }
        highestWriterNumber = 0;
        writerCount = 0;
    }

    char line[1024];  // a longer line continues as the next one
    int32_t number = 0;
    while (std::fgets(line, sizeof line, file.get())) {
        // Counts pieces read by fgets(), which takes at most 1023 characters at a time: a line of
        // 1500 characters counts as two, and the numbers after it are one higher.
        number++;
        // Only a "#" in the first column starts a comment. After a blank, splitLine() would return
        // "#" as the key.
        if (line[0] == '#') continue;
        String key;
        String value;
        splitLine(line, key, value);
        if (key.isEmpty() && value.isEmpty()) continue;
        // Caught line by line, so one bad line does not keep the following ones from being
        // applied.
        try {
            setValue(number, key.cString(), value.cString());
        } catch (const Exception& e) {
            recordLineError(path, number, key.cString(), value.cString(), e);
        }
    }
}

// The main file must come first, since its reading resets the lines and writer numbers. If it
// throws, the root file and the copying below are skipped and the active values stay as they were.
void Config::read() {
    createMissingFiles();

    serverLog.log(2, TMP.append("Reading config file ").append(configFile).append("..."));
    readingMainFile = true;
    readFile(configFile.cString());

    String rootFile(configFile);
    rootFile.append("-root");
    serverLog.log(2, TMP.append("Reading root config file ").append(rootFile).append("..."));
    readingMainFile = false;
    readFile(rootFile.cString());

    for (int i = 0; i < itemCount_; i++) items_[i]->copyFileToActive();
    refreshCopies();
}

// A failed read() is recorded and the password step still runs. A failure of build() or settle()
// is only printed. Neither kind of Exception reaches the caller.
void Config::load(const char* fileName) {
    try {
        build(fileName);
        try {
            read();
        } catch (const Exception& e) {
            setError(100, e.message, e.helpPage);
        }
        AdminPassword(*this).settle();
    } catch (const Exception& e) {
        std::printf("Config::load(): %s\n", e.message.cString());
        std::fflush(stdout);
    }
}

// ---- new files --------------------------------------------------------------

void Config::createMissingFiles() {
    if (!existsNonEmpty(configFile)) writeNewConfigFile();
    if (!existsNonEmpty(greetingFile)) writeGreetingFile();
    if (!existsNonEmpty(waitForCDFile)) writeWaitForCDFile();
}

void Config::writeNewConfigFile() {
    std::string text = "# Configuration of ORVserver\n# See config.html for details\n\n";
    {
        // summary and summaryAsHtml are shared with configurationView(), so both are set and the
        // result copied under one lock. The file is written after its release.
        Guard guard(summaryLock_);
        summary = "";
        summaryAsHtml = false;
        writeSummary();
        text += stdString(summary);
    }
    if (!replaceFile(configFile.cString(), text, 0644, uid, gid))
        throw Exception(TMP.append("Cannot create configFile ").append(configFile));
}

void Config::writeGreetingFile() {
    std::string text =
        "Welcome to ORVserver.\n\nThis is the contents of " + stdString(greetingFile) + ".\n";
    if (!replaceFile(greetingFile.cString(), text, 0644, uid, gid))
        throw Exception(TMP.append("Cannot create ").append(greetingFile));
}

void Config::writeWaitForCDFile() {
    // The "$" names go into the file as they stand; nothing is filled in here.
    std::string text =
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
        "Please insert a CD-R(W) and wait until it is ejected!\n"
        "\n"
        "This is the contents of " +
        stdString(waitForCDFile) + ".\n";
    if (!replaceFile(waitForCDFile.cString(), text, 0644, uid, gid))
        throw Exception(TMP.append("Cannot create ").append(waitForCDFile));
}

// ---- summary ----------------------------------------------------------------

namespace {
// What a setting without a value is shown with, commented out, until the
// administrator sets one (the error mail address).
const char* const kEMailPlaceholder = "root@localhost";
}  // namespace

// Appends to summary in the form that summaryAsHtml selects. The caller must hold summaryLock_ and
// have set both beforehand.
void Config::writeSummary() {
    struct Line {
        const char* key;
        const SummaryLine* place;
    };
    std::vector<Line> lines;
    for (const ItemDescriptor& row : catalogue())
        if (row.summary.section > 0) lines.push_back({row.key, &row.summary});
    for (const FileSetting& row : fileSettings())
        if (row.summary.section > 0) lines.push_back({row.key, &row.summary});
    // Orders by section, then by line within it, so (1, 9) comes before (2, 1). The loop below
    // depends on this: it moves through the lines once and never goes back.
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return std::pair(a.place->section, a.place->line) <
               std::pair(b.place->section, b.place->line);
    });

    auto write = [this](const char* key, const String& value) {
        summary.append(key).append(summaryAsHtml ? " = " : "=").append(value);
        summary.append(summaryAsHtml ? "<br>\n" : "\n");
    };
    // The tool of a path item is its key without "Path".
    auto toolOf = [](const char* key) { return std::string(key, std::strlen(key) - 4); };

    auto next = lines.begin();
    // Sections count from 1 and their titles from 0. A row with section 0 was left out above.
    for (int section = 1; section <= (int)summarySections().size(); section++) {
        const char* title = summarySections()[section - 1];
        if (summaryAsHtml)
            summary.append("<h2>").append(title).append("</h2>\n");
        else
            summary.append("\n").append(title).append("\n\n");
        for (; next != lines.end() && next->place->section == section; ++next) {
            const SummaryLine& place = *next->place;
            if (place.fileFormOnly && summaryAsHtml) continue;
            switch (place.source) {
                case SummaryLine::kActive:
                    write(next->key, ConfigItem::valueText(requireItem(next->key).activeValue()));
                    break;
                case SummaryLine::kToolWithDVD:
                    // This break leaves the switch, so without DVD support the line is omitted
                    // altogether; otherwise the case goes on as for any tool.
                    if (!getActiveBoolean(keys::DVDSupport)) break;
                    [[fallthrough]];
                case SummaryLine::kTool:
                    // The key must end in "Path", as four characters are cut off: "abcPath" asks
                    // for the tool "abc".
                    write(next->key, String(getToolPath(toolOf(next->key).c_str())));
                    break;
                case SummaryLine::kFunction:
                    // Without a value the file form gets "#key=root@localhost", which is a comment
                    // when read. save() can later replace that line through findCommentLine().
                    if (std::optional<String> value = place.value(*this))
                        write(next->key, *value);
                    else
                        write(("#" + std::string(next->key)).c_str(), String(kEMailPlaceholder));
                    break;
            }
        }
    }
}

String Config::configurationView() {
    Guard guard(summaryLock_);
    summary =
        "<html>\n<head><title>Configuration of ORVserver</title></head><body>\n\n"
        "<h1># Configuration of ORVserver</h1>\n\n";
    summaryAsHtml = true;
    writeSummary();
    summary.append("</body>\n</html>\n");
    return summary;
}

// ---- saving -----------------------------------------------------------------

namespace {

// Without a further newline the end is the text's size, so the "+ 1" in the callers' loops goes
// past it and ends them.
size_t lineEnd(const std::string& text, size_t start) {
    size_t end = text.find('\n', start);
    return end == std::string::npos ? text.size() : end;
}

// Start of the first line that sets key, read by the line grammar (letter case
// ignored, as when reading); npos when there is none.
size_t findKeyLine(const std::string& text, const char* key) {
    size_t keyLength = std::strlen(key);
    for (size_t start = 0; start < text.size(); start = lineEnd(text, start) + 1) {
        if (text[start] == '#') continue;
        size_t p = start;
        while (p < text.size() && isBlank(text[p])) p++;
        // The length is checked first, so the index after the key is at most text.size(), where
        // std::string yields a zero character that endsKey() accepts. The end test keeps "logDir"
        // from matching "logDirectory".
        if (text.size() - p >= keyLength && strncasecmp(text.c_str() + p, key, keyLength) == 0 &&
            endsKey(text[p + keyLength]))
            return start;
    }
    return std::string::npos;
}

// Start of the first line that is "#" + key, followed by the end of the key.
size_t findCommentLine(const std::string& text, const char* key) {
    // Unlike findKeyLine(), this respects letter case and allows no blank: "#key=x" is found, "#
    // key=x" is not.
    std::string comment = std::string("#") + key;
    for (size_t start = 0; start < text.size(); start = lineEnd(text, start) + 1) {
        if (text.compare(start, comment.size(), comment) == 0 &&
            endsKey(text[start + comment.size()]))
            return start;
    }
    return std::string::npos;
}

}  // namespace

// Edits the text of the present file instead of writing a new one, so comments, the order of lines
// and lines of keys that are not items survive.
void Config::save() {
    std::optional<std::string> read = readWholeFile(configFile.cString());
    if (!read) throw Exception(TMP.append("Cannot open ").append(configFile));
    std::string text = std::move(*read);
    // Lines are appended below, and without a final newline the first would be joined to the last
    // existing line.
    if (text.empty() || text.back() != '\n') text += '\n';

    for (int i = 0; i < itemCount_; i++) {
        const ConfigItem& item = *items_[i];
        const char* key = item.key().cString();
        if (item.descriptor && (item.descriptor->flags & (kNeverSaved | kEditorOnly))) continue;
        std::string line = stdString(item.itemLine());
        size_t found = findKeyLine(text, key);
        if (found != std::string::npos) {
            size_t end = lineEnd(text, found);
            // An ordinary item's line is replaced where it stands, even by the default value. A
            // device line is taken out and put at the end, or dropped when its value is the
            // default.
            if (!item.key().startsWith("device.")) {
                text.replace(found, end - found, line);
                continue;
            }
            // The "+ 1" removes the newline as well, so no empty line is left.
            text.erase(found, end - found + 1);
            if (!item.fileValueIsDefault()) text += line + "\n";
        } else if (!item.fileValueIsDefault()) {
            // An item without a line is written only if it differs from the default. A
            // commented-out line for its key is preferred as the place, so the setting stays
            // beside its surrounding text.
            size_t comment = findCommentLine(text, key);
            if (comment != std::string::npos)
                text.replace(comment, lineEnd(text, comment) - comment, line);
            else
                text += line + "\n";
        }
    }

    struct stat status;
    // The new file takes over the old one's permission bits; 0644 applies only if they cannot be
    // read.
    mode_t mode = ::stat(configFile.cString(), &status) == 0 ? (status.st_mode & 07777) : 0644;
    if (!replaceFile(configFile.cString(), text, mode, uid, gid))
        throw Exception(TMP.append("Cannot write ").append(configFile));
}

// ---- reload -----------------------------------------------------------------

namespace {

// The help text of a directory that the run-as user cannot use.
String chownHelp(const char* item, const String& user, const String& path) {
    // The square brackets mark the command that the error help shows in a box of its own.
    return TMP.append("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">")
        .append(item)
        .append("</a></li>\n<li>run<br>[chown ")
        .append(user)
        .append(" ")
        .append(path)
        .append(" -R]</li></ul>");
}

// True when test holds for path and, for a directory, for everything below it.
// Symbolic links are not followed.
template <typename Test>
bool wholeTree(const std::string& path, Test test) {
    // The path itself is tested before its entries. If it is a symbolic link, lstat() reports no
    // directory, so the walk ends there with the test's result.
    if (!test(path.c_str())) return false;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
    DIR* directory = ::opendir(path.c_str());
    // A directory that cannot be listed counts as failed, since nothing can be said about its
    // contents.
    if (!directory) return false;
    bool result = true;
    // The first failing entry ends the loop through result, not by a return, so closedir() is
    // reached on every way out. Each level of the recursion keeps its directory open meanwhile.
    while (result) {
        struct dirent* entry = ::readdir(directory);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string below = path + "/" + entry->d_name;
        struct stat entryStatus;
        if (::lstat(below.c_str(), &entryStatus) == 0 && S_ISLNK(entryStatus.st_mode)) continue;
        result = wholeTree(below, test);
    }
    ::closedir(directory);
    return result;
}

}  // namespace

// Stops at the first missing directory and passes on the help page that belongs to it.
void Config::checkDirectories() {
    auto mustExist = [](TextKey key, const char* helpPage) {
        const char* label = key.name;
        const String& path = getActiveValue(key);
        if (!pathExists(path))
            throw Exception(TMP.append(label).append(" ").append(path).append(" does not exist"),
                            String(helpPage));
        serverLog.log(5, TMP.append("Config::reload(): ").append(label).append(" = ").append(path));
    };
    mustExist(keys::logDir, "/config/directories.html#logDir");
    if (checkProjectsDir) mustExist(keys::projectsDir, "/config/directories.html#projectsDir");
    mustExist(keys::spoolDir, "/config/directories.html#store");
}

void Config::checkRunAsAccess() {
    // For root as the run-as user there is nothing to check.
    if (uid == 0) return;
    auto readWrite = [this](const char* path) { return readableAndWritable(path); };
    auto ownedByUser = [this](const char* path) {
        struct stat status;
        return ::lstat(path, &status) == 0 && (int32_t)status.st_uid == uid;
    };
    auto check = [&](TextKey item, bool owned) {
        const char* key = item.name;
        const String& path = getActiveValue(item);
        bool passed =
            owned ? wholeTree(stdString(path), ownedByUser) : wholeTree(stdString(path), readWrite);
        if (passed) return;
        throw Exception(TMP.append(key)
                            .append(" ")
                            .append(path)
                            .append(owned ? " or a file below it is not owned by the user \""
                                          : " or a file below it is not read and/or writable by "
                                            "the user \"")
                            .append(userName)
                            .append("\""),
                        chownHelp(key, userName, path));
    };
    check(keys::logDir, false);
    if (checkProjectsDir) check(keys::projectsDir, false);
    // The spool directory is held to the stricter rule: everything below it must belong to the
    // user, while for the others read and write access is enough.
    check(keys::spoolDir, true);
}

// An exception from any step outside the inner try ends the reload, and reload() records it. The
// steps after it, including the refresh of the editor values, are then not done.
void Config::reloadSteps() {
    logSystemInfo();

    String mimeFile = joinPath(configDir, "mime.types");
    std::optional<std::string> mime = readWholeFile(mimeFile.cString());
    if (!mime) throw Exception(TMP.append("Cannot open ").append(mimeFile));
    mimeTypes = String(mime->data(), (int)mime->size());

    // If reading fails, the message is logged and the checks below go on with the values that are
    // active.
    try {
        read();
    } catch (const Exception& e) {
        serverLog.log(2, e.message);
    }

    for (int i = 0; i < itemCount_; i++)
        serverLog.log(5, TMP.append("\"")
                             .append(items_[i]->key())
                             .append("\" \"")
                             .append(items_[i]->activeValue().toString())
                             .append("\""));

    // The process must already run with the configured ids, because an access check made under
    // other ids would say nothing about the run-as user.
    if ((int32_t)::geteuid() != uid || (int32_t)::getegid() != gid)
        throw Exception(TMP.append("Cannot set user \"")
                            .append(userName)
                            .append("\" and group \"")
                            .append(groupName)
                            .append("\""),
                        String("Restart ORVserver as root by [/etc/init.d/ORVserver restart]"));
    serverLog.log(5, TMP.append("Config::reload(): geteuid() = ").append((unsigned)::geteuid()));

    checkDirectories();
    checkTools();
    refreshCopies();
    checkConfigFileAccess();
    checkRunAsAccess();
    checkWritersAndVersions();

    // readFile() gave the editor the file values from before the reading. Here, after all checks
    // have passed, it gets the new ones.
    for (int i = 0; i < itemCount_; i++) {
        items_[i]->copyFileToEditor();
        items_[i]->errorText = "";
    }
}

void Config::reload() {
    serverLog.log(1, "Config::reload() started");
    {
        // Clearing must come before the steps: at level 100 recordLineError() would drop every new
        // error. The lock ends with this block because recordLineError() takes it again.
        Guard guard(lock_);
        if (errorLevel_ >= 100 || errorText_.indexOf("pending") >= 0) {
            errorText_ = "";
            errorHint_ = "";
            errorLevel_ = 0;
        }
    }
    try {
        reloadSteps();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("reload(): ").append(e.message));
        setError(100, e.message, e.helpPage);
    }
}

// ---- deferred reload --------------------------------------------------------

void Config::requestReload() {
    // The lock is held through reload() and the listener, so connectionOpened() waits and no
    // connection is counted in the middle of a reload.
    Guard guard(connectionLock_);
    if (openConnections_ > 0) {
        reloadPending_ = true;
        return;
    }
    reloadPending_ = false;
    reload();
    if (reloadListener_) reloadListener_();
}

// Each call must be matched by one connectionClosed(), or the count never returns to 0 and a
// pending reload does not run.
int32_t Config::connectionOpened() {
    Guard guard(connectionLock_);
    openConnections_++;
    return nextConnectionNumber_++;
}

void Config::connectionClosed() {
    bool pending;
    {
        Guard guard(connectionLock_);
        openConnections_--;
        pending = reloadPending_;
    }
    // Called after the guard's release, since requestReload() takes the same lock and counts
    // again. With two connections open and a reload pending, the first close leaves 1 and the
    // reload stays pending; the second leaves 0 and it runs.
    if (pending) requestReload();
}

int32_t Config::openConnections() {
    Guard guard(connectionLock_);
    return openConnections_;
}

bool Config::reloadPending() {
    Guard guard(connectionLock_);
    return reloadPending_;
}

// An empty function is allowed and switches the notice off, as requestReload() tests it before the
// call.
void Config::setReloadListener(std::function<void()> listener) {
    Guard guard(connectionLock_);
    reloadListener_ = std::move(listener);
}
