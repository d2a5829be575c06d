/*
 * Compares the files below www/ with the names that the C++ sources and the pages use, by
 * searching text with regular expressions, so no server has to run. The helpers list a tree, read
 * files and reduce matches to sets, so a word or link used many times is checked once. The first
 * two tests join what the scans find with names listed by hand. They then hold the words against
 * both message tables in both directions, and resolve links to files and anchors. The last test
 * looks for references that would load from another host.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Checks of the web tree in www/ against what the server and its pages use.
namespace {

// ORV_SOURCE_DIR has to be defined by the build; the tests read the source tree itself, not an
// installed copy.
const std::string kWeb = std::string(ORV_SOURCE_DIR) + "/www";

// A file that cannot be opened gives an empty string and no error, so a missing message table
// shows up as every word failing in it.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files without an extension, such as the message tables, count as text. A new binary type under
// www/ would be searched too unless it is excluded here.
bool isTextFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    return extension != ".png" && extension != ".css";
}

// The order of the result is unspecified, which does no harm as callers collect into sets or check
// each file alone. The predicate is a plain function pointer, so a lambda passed here cannot
// capture. A missing directory throws and fails the test.
std::vector<std::string> filesBelow(const std::string& directory,
                                    bool (*wanted)(const std::filesystem::path&)) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && wanted(entry.path())) files.push_back(entry.path().string());
    return files;
}

// Keys of a message table: a key is followed by blanks and "=".
std::set<std::string> tableKeys(const std::string& path) {
    std::set<std::string> keys;
    std::stringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The first "=" ends the key, so a value may contain more of them. "GB written  = x" gives
        // "GB written": inner blanks stay, trailing ones go, and tabs are not stripped.
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        keys.insert(key);
    }
    return keys;
}

// Every match of pattern's first group in text.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    // The iterator refers to text and pattern without copying them, so both must outlive the loop.
    // The set receives copies of the matches.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1]);
    return found;
}

// Every match of pattern's first group in the server's sources.
std::set<std::string> inSources(const std::regex& pattern) {
    std::set<std::string> found;
    for (const std::string& file :
         filesBelow(std::string(ORV_SOURCE_DIR) + "/src",
                    [](const std::filesystem::path& p) { return p.extension() == ".cpp"; }))
        for (const std::string& match : matches(readText(file), pattern)) found.insert(match);
    return found;
}

}  // namespace

TEST(WebTreeTest, MessageTablesCoverEveryMarkedWord) {
    // The words the server itself marks, in string literals of its sources.
    std::set<std::string> words = inSources(std::regex("<i18n>([^<\"]*)</i18n>"));
    // Guards the scan itself: if the path or the pattern stopped matching, the set would lack this
    // word, and missing table entries could go unnoticed.
    EXPECT_TRUE(words.count("colorTableCellBackground"));
    // Pages may have quotes inside the element. The pattern for the sources excludes them, so code
    // such as "<i18n>" + x + "</i18n>" is not taken for a word.
    std::regex element("<i18n>([^<]*)</i18n>");
    for (const std::string& file : filesBelow(kWeb, isTextFile))
        for (const std::string& word : matches(readText(file), element)) words.insert(word);
    // Words of the status tables and the About page.
    for (const char* word : {"colorTableHeaderBackground",
                             "anonymous",
                             "Connections",
                             "Projects",
                             "No",
                             "Date",
                             "Time",
                             "User",
                             "Size",
                             "Result",
                             "Initiator",
                             "Addressee",
                             "Project",
                             "Contents",
                             "Sessions",
                             "GB written",
                             "projects",
                             "MB",
                             "per project",
                             "free",
                             "reserved",
                             "by",
                             "blanking CD-RW",
                             "creating image",
                             "writing",
                             "fixating",
                             "verifying",
                             "reading",
                             "About",
                             "Translation",
                             "Translator(s)",
                             "The local",
                             "uses"})
        words.insert(word);
    for (const char* table : {"messages", "messages_de"}) {
        SCOPED_TRACE(table);
        std::set<std::string> keys = tableKeys(kWeb + "/" + table);
        // A word without an entry fails here, and a key that no word uses fails in the next loop.
        // As both tables meet the same set, their keys must also agree with each other.
        for (const std::string& word : words) EXPECT_TRUE(keys.count(word)) << word;
        for (const std::string& key : keys) EXPECT_TRUE(words.count(key)) << "unused: " << key;
    }
}

TEST(WebTreeTest, EveryHelpPageAndLocalLinkExists) {
    // The closing quote must follow the page or its anchor, so a literal with only the start of a
    // path, such as "/config/error/", is not collected.
    std::set<std::string> targets =
        inSources(std::regex("\"(/config/[A-Za-z0-9_+./-]+\\.html(#[A-Za-z0-9_+-]+)?)\""));
    EXPECT_TRUE(targets.count("/config/directories.html#store"));  // found in the sources
    // The tool checks name their pages by the tool.
    for (const char* tool : {"cdrdao", "cdrecord", "mkisofs", "sox", "mpg123", "ogg123"})
        targets.insert(std::string("/config/error/") + tool + ".html");
    for (const char* page :
         {"noOriginalCdrecord", "resmgrPatch", "dvd+rw-tools", "cdrecord_prcap", "help"})
        targets.insert(std::string("/config/error/") + page + ".html");
    for (const char* tool : {"cdrdao", "cdrecord", "dvd+rw-format", "dvd+rw-mediainfo", "growisofs",
                             "mkisofs", "mpg123", "ogg123", "sox", "rootGate", "verify"})
        targets.insert(std::string("/config/tools.html#") + tool);
    for (const char* anchor : {"logDir", "projectsDir", "store"})
        targets.insert(std::string("/config/directories.html#") + anchor);
    targets.insert("/config/general.html");  // "simulation mode" of the drive detection

    // Only links starting with "/" are taken, and the group stops at "?": "/a.html?x=1" is checked
    // as "/a.html".
    std::regex link("href=\"(/[^\"?]*)[^\"]*\"");
    for (const std::string& file : filesBelow(kWeb, isTextFile))
        for (const std::string& target : matches(readText(file), link)) targets.insert(target);

    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // "/config/directories.html#store" is split into the page and "store". Without "#", hash
        // is npos and substr returns the whole target.
        size_t hash = target.find('#');
        std::string page = kWeb + target.substr(0, hash);
        if (!page.empty() && page.back() == '/') page += "index.html";
        // ASSERT ends the test at the first missing page, as there would be nothing to search for
        // the anchor; a missing anchor lets the loop go on.
        ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page;
        if (hash != std::string::npos) {
            EXPECT_NE(readText(page).find("id=\"" + target.substr(hash + 1) + "\""),
                      std::string::npos);
        }
    }
}

TEST(WebTreeTest, PagesLoadNothingFromOutside) {
    // The url( and @import forms are refused even for local files, and the search covers style
    // sheets and images as well as pages.
    std::regex outside("(src|href)=\"(https?:)?//|url\\(|@import");
    std::regex stylesheet("<link[^>]*href=\"([^\"]*)\"");
    for (const std::string& file :
         filesBelow(kWeb, [](const std::filesystem::path&) { return true; })) {
        SCOPED_TRACE(file);
        std::string text = readText(file);
        EXPECT_FALSE(std::regex_search(text, outside));
        for (const std::string& target : matches(text, stylesheet))
            EXPECT_EQ(target.rfind("/", 0), 0u) << target;
    }
}
