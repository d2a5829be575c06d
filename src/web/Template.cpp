/*
 * Fills page files by editing their text in place, marker by marker. A page is first read in the
 * best available language, and the PageContext then carries what the later steps need, such as the
 * host, the languages and whether the translation is outdated. Configuration markers take their
 * content from hooks kept under a lock, from layout files and from configuration items. The order
 * of steps matters, because text inserted by one step is searched by the steps after it: layout
 * files may bring in variables, and the notices bring in elements that are translated later.
 */
#include "web/Template.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/Clock.h"
#include "base/Lock.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "log/Log.h"
#include "web/HTTPRequest.h"
#include "web/Translation.h"

namespace {

Mutex controlsLock;  // guards controls
ConfigurationControls controls;

// Returns a copy, so the hooks run without the lock held and a later installation does not change
// a page half way through.
ConfigurationControls currentControls() {
    Guard guard(controlsLock);
    return controls;
}

time_t modificationTime(const String& path) {
    struct stat status;
    // 0 stands for a file that cannot be examined. As the time of the requested page it makes
    // readPage see nothing outdated.
    return ::stat(path.cString(), &status) == 0 ? status.st_mtime : 0;
}

StringBuffer readFile(AcceptLanguage& languages, const String& path) {
    // Overwritten by each file read through the same languages object, layout files included.
    languages.readTime = modificationTime(path);
    std::optional<std::string> text = readWholeFile(path.cString());
    if (!text) throw Exception(TMP.append("Cannot open ").append(path));
    StringBuffer buffer((int)text->size());
    buffer.append(text->data(), (int)text->size());
    return buffer;
}

// The directory with exactly one "/" at its end.
String withOneTrailingSlash(const String& directory) {
    // Existing slashes go first, so "/srv//" and "/srv" both give "/srv/"; an empty directory
    // gives "/".
    int length = directory.length();
    while (length > 0 && directory.charAt(length - 1) == '/') length--;
    String text(directory.cString(), length);
    text.append('/');
    return text;
}

String twoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return String(text);
}

// A layout file of the document root, in the visitor's language.
StringBuffer layoutFile(PageContext& context, const char* name) {
    return Template::readLocalized(context.languages, joinPath(context.documentRoot, name));
}

// An empty layout file leaves its marker alone.
void replaceByLayoutFile(StringBuffer& page, PageContext& context, const char* marker,
                         const char* name) {
    // Tested first, so the layout file is read, and can throw when it is missing, only for a page
    // that has the marker.
    if (!Template::contains(page, marker)) return;
    StringBuffer text = layoutFile(context, name);
    if (text.length() > 0)
        Template::replaceAll(page, marker, std::string_view(text.data(), text.length()));
}

void replaceByHook(StringBuffer& page, std::string_view marker,
                   const std::function<String()>& hook) {
    // The hook runs once however often the marker occurs, and not at all for a page without it.
    if (hook && Template::contains(page, marker)) Template::replaceAll(page, marker, hook());
}

// "@key@" by the editor value of item key, for keys of at most 22 characters.
void replaceItemValues(StringBuffer& page) {
    Config& config = Config::instance();
    int from = 0;
    for (;;) {
        int first = Template::find(page, "@", from);
        if (first < 0) return;
        int second = Template::find(page, "@", first + 1);
        if (second < 0) return;
        from = second + 1;
        // Exactly 22 characters between the two signs give a distance of 23, the longest span
        // still looked up as a key.
        if (second - first > 23) continue;
        String key(page.data() + first + 1, second - first - 1);
        ConfigItem* item = config.findConfigItem(key.cString());
        // An unknown key is only traced; its text stays in the page.
        if (!item) {
            serverLog.trace("HTTPServer::serve",
                            TMP.append("replace error: ").append(key).append(" does not exist"));
            continue;
        }
        String marker("@");
        marker.append(key).append('@');
        String value = Template::escapeHtml(item->editorValue().toString());
        // One call fills the later occurrences of the same key as well.
        Template::replaceAll(page, marker.view(), value);
        // Goes on behind the value just put in at first, counted in its escaped length, so an "@"
        // within it does not open a key.
        from = first + value.length();
    }
}

// "<!-- text -->" of fewer than 46 characters, replaced by its control.
void replaceItemControls(StringBuffer& page, const ConfigurationControls& hooks) {
    if (!hooks.itemControl) return;
    int from = 0;
    for (;;) {
        int open = Template::find(page, "<!--", from);
        if (open < 0) return;
        // The 5 skips the four characters of the opening and one blank, so the marker text starts
        // at open + 5.
        int close = Template::find(page, "-->", open + 5);
        if (close < 0) return;
        from = close + 3;
        // A distance of 45 leaves 40 characters of text, trailing blanks included. Longer comments
        // are ordinary page text and stay.
        if (close - open > 45) continue;
        int end = close;
        while (end > open + 5 && page.charAt(end - 1) == ' ') end--;
        // For the text SELECTx in a comment at position 0, close is 13 and end moves back to 12,
        // which leaves the 7 characters from position 5.
        String marker(page.data() + open + 5, end - open - 5);
        std::optional<String> control = hooks.itemControl(marker);
        if (!control) continue;
        page.remove(open, close + 3);
        page.insert(open, control->cString(), 0, control->length());
        // The search goes on behind the control, so the markup a hook returns is not searched for
        // markers.
        from = open + control->length();
    }
}

// "<body>" by header, error box and outdated notice; "</body>" by the footer.
void replaceBody(StringBuffer& page, PageContext& context) {
    // Only a body tag without attributes takes the header and footer files. A tag with attributes
    // keeps its page layout and gets at most the outdated notice, inserted right behind it.
    if (Template::contains(page, "<body>")) {
        StringBuffer header = layoutFile(context, "header");
        // The header text takes the place of the tag, so a body tag has to come from the header
        // file itself. With an empty header the tag stays and neither box is shown.
        if (header.length() > 0) {
            String block(std::move(header));
            if (!Config::instance().getErrorText().isEmpty())
                block.append(Template::errorBox(context.uri));
            if (context.outdated)
                block.append(Template::outdatedNotice(context.path)).append("<br>\n");
            Template::replaceAll(page, "<body>", block);
        }
        replaceByLayoutFile(page, context, "</body>", "footer");
        return;
    }
    if (!context.outdated) return;
    int body = Template::find(page, "<body", 0);
    if (body < 0) return;
    int end = Template::find(page, ">", body);
    if (end < 0 || end == page.length() - 1) return;
    String notice = Template::outdatedNotice(context.path);
    page.insert(end + 1, notice.cString(), 0, notice.length());
}

void replaceDates(StringBuffer& page) {
    bool date = Template::contains(page, "<dd/>");
    bool time = Template::contains(page, "<time/>");
    if (!date && !time) return;
    // One clock reading serves date and time, so the two cannot fall on different sides of
    // midnight.
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    // The day marker decides for the whole date: year and month are filled only on a page that has
    // it.
    if (date) {
        char year[16];
        std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
        Template::replaceAll(page, "<yyyy/>", year);
        // tm_mon counts from 0 and tm_year from 1900, so March 2024 arrives as 2 and 124.
        Template::replaceAll(page, "<mm/>", twoDigits(local.tm_mon + 1));
        Template::replaceAll(page, "<dd/>", twoDigits(local.tm_mday));
    }
    if (time) {
        String clock = twoDigits(local.tm_hour);
        clock.append(':')
            .append(twoDigits(local.tm_min))
            .append(':')
            .append(twoDigits(local.tm_sec));
        Template::replaceAll(page, "<time/>", clock);
    }
}

// The Latin-1 "ö" (0xF6) becomes its UTF-8 form; nothing else is converted.
void convertLatinSmallO(StringBuffer& page) {
    std::string_view text(page.data(), page.length());
    // The byte 0xF6 does not occur in valid UTF-8, so a page that is already UTF-8 throughout
    // leaves here unchanged.
    if (text.find('\xF6') == std::string_view::npos) return;
    std::string converted;
    converted.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\xF6')
            converted.append("\xC3\xB6");
        else
            converted.push_back(c);
    }
    // The view above points into page, so the converted text has to be complete before the page is
    // cleared.
    page.clear();
    page.append(converted.data(), (int)converted.size());
}

}  // namespace

// A single pass over the input, so the ampersand of an entity just written is not escaped again.
String Template::escapeHtml(const String& text) {
    String escaped;
    for (char c : text.view()) {
        switch (c) {
            case '&':
                escaped.append("&amp;");
                break;
            case '<':
                escaped.append("&lt;");
                break;
            case '>':
                escaped.append("&gt;");
                break;
            case '"':
                escaped.append("&quot;");
                break;
            default:
                escaped.append(c);
        }
    }
    return escaped;
}

void Template::replaceAll(StringBuffer& page, std::string_view marker, std::string_view text) {
    // An empty marker would be found at every position, and the loop below would never end.
    if (marker.empty()) return;
    int from = 0;
    for (;;) {
        int at = find(page, marker, from);
        if (at < 0) return;
        // The page changes here before text is inserted, so text must not point into the same
        // page.
        page.remove(at, at + (int)marker.size());
        page.insert(at, text.data(), 0, (int)text.size());
        from = at + (int)text.size();
    }
}

int Template::find(const StringBuffer& page, std::string_view text, int from) {
    if (from > page.length()) return -1;
    size_t at = std::string_view(page.data(), page.length()).find(text, from);
    return at == std::string_view::npos ? -1 : (int)at;
}

bool Template::contains(const StringBuffer& page, std::string_view marker) {
    return find(page, marker, 0) >= 0;
}

// Tries the file name with each accepted language in the visitor's order and falls back to the
// plain name. A name that already carries a suffix skips that search, so a link to a certain
// translation is not redirected to the visitor's own language.
StringBuffer Template::readLocalized(AcceptLanguage& languages, const String& path) {
    // Base and extension of the file name; a "." in a directory name is not an extension.
    std::string_view whole = path.view();
    size_t slash = whole.rfind('/');
    size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = whole.rfind('.');
    if (dot == std::string_view::npos || dot < nameStart) dot = whole.size();
    std::string_view base = whole.substr(0, dot);
    std::string_view extension = whole.substr(dot);

    // Looks for "_" three places before the end of the base. In "/w/page_de.html" the base has 10
    // characters and the "_" is at 7; "page_de_AT" matches through its country. The length test
    // keeps the "_" inside the file name.
    if (base.size() >= nameStart + 3 && base[base.size() - 3] == '_') {
        if (pathExists(path)) return readFile(languages, path);
        size_t english = whole.find("_en.", nameStart > 0 ? nameStart : 1);
        // Another language has no fallback: the read then throws with the name that was asked for.
        if (english == std::string_view::npos) return readFile(languages, path);
        String fallback(path.cString(), (int)english);
        // Skips the three characters of "_en" and keeps the dot, so "page_en.html" becomes
        // "page.html".
        fallback.append(whole.substr(english + 3));
        return readFile(languages, fallback);
    }
    for (int i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& entry = languages.entry(i);
        String candidate(base.data(), (int)base.size());
        candidate.append('_').append(Translation::localeName(entry)).append(extension);
        if (pathExists(candidate)) return readFile(languages, candidate);
        // The plain file counts as the English one. With "en, de" accepted, an existing page.html
        // is therefore taken before page_de.html is tried.
        bool plainEnglish =
            entry.language[0] == 'e' && entry.language[1] == 'n' && entry.country[0] == ' ';
        if (plainEnglish && pathExists(path)) break;
    }
    return readFile(languages, path);
}

StringBuffer Template::readPage(PageContext& context) {
    time_t pageTime = modificationTime(context.path);
    StringBuffer page = readLocalized(context.languages, context.path);
    // Compared at once, because the next layout file read overwrites readTime. A page_de.html
    // older than page.html is outdated; when the plain file itself was read, the times are
    // normally equal.
    context.outdated = context.languages.readTime < pageTime;
    return page;
}

String Template::outdatedNotice(const String& path) {
    int slash = path.lastIndexOf("/");
    String name = path.substring(slash + 1);
    // Starts at 1, so a leading dot does not count as the start of an extension. The name
    // "page.html" gives a link to "page_en.html", relative to the page shown.
    int dot = name.indexOf(".", 1);
    if (dot < 0) return String();
    return TMP.append("\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n")
        .append("<tr><td><b><i18n>Translation outdated</i18n>")
        .append(". <i18n>Compare with the</i18n> <a href=\"")
        .append(name.substring(0, dot))
        .append("_en")
        .append(name.substring(dot))
        .append("\"><i18n>original</i18n></a></td></tr>\n")
        .append("</table>\n");
}

String Template::errorBox(const String& uri) {
    Config& config = Config::instance();
    String text = config.getErrorText();
    String hint = config.getErrorHint();
    int32_t level = config.getErrorLevel();
    // A hint serves as the link only when it is a server path or an http address; for other text
    // the general help page is linked.
    String help = hint.startsWith("/") || hint.startsWith("http://")
                      ? hint
                      : String("/config/error/help.html");
    // The fragment is cut off for the comparison only, since uri is compared with the page alone;
    // the link keeps it.
    int anchor = help.indexOf("#");
    String helpPage = anchor < 0 ? help : help.substring(0, anchor);
    String link;
    if (!uri.startsWith("/config/error") && !uri.equals(helpPage))
        link = TMP.append("&nbsp;&nbsp;<a href=\"")
                   .append(help)
                   .append("\"><i18n>Solve</i18n>...</a>");
    // Levels from 100 up are shown as an error, lower ones as a warning.
    bool error = level > 99;
    return TMP.append("<table bgcolor=")
        .append(error ? "\"#FF8080\"" : "\"#FFFF80\"")
        .append(" cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration ")
        .append(error ? "Error" : "Warning")
        .append("</b></td></tr>\n<tr><td>")
        .append(text)
        .append(link)
        .append("</td></tr>\n</table>\n<br>\n");
}

void Template::applyConfigurationMarkers(StringBuffer& page, PageContext& context,
                                         bool afterFormPost) {
    // One copy for the whole pass, so all markers of a page are filled by the same set of hooks.
    ConfigurationControls hooks = currentControls();
    replaceByHook(page, "<!-- firstErrorHelp -->", hooks.firstErrorHelp);
    replaceByLayoutFile(page, context, "<!-- menu -->", "config/menu");
    // The log text is taken only when a page has room to show it.
    if (afterFormPost && contains(page, "<!-- log -->"))
        replaceAll(page, "<!-- log -->", escapeHtml(serverLog.takeSupportText()));
    replaceByLayoutFile(page, context, "<!-- writeBox -->", "config/writeBox");
    replaceByHook(page, "<!-- writers -->", hooks.driveTable);
    Config& config = Config::instance();
    // Both come before the item values, which would otherwise look up GROUP and USER as item keys.
    replaceAll(page, "@GROUP@", config.groupName);
    replaceAll(page, "@USER@", config.userName);
    replaceItemValues(page);
    replaceItemControls(page, hooks);
}

void Template::applyCommonSteps(StringBuffer& page, PageContext& context) {
    // The refresh line below looks for the head tag again, so a head layout file must contain that
    // tag for the line to be inserted.
    replaceByLayoutFile(page, context, "<head>", "head");
    if (context.refreshInterval > 0) {
        // The server and port markers in this line are filled by the variable steps further down,
        // so it must be inserted before them.
        replaceAll(page, "<head>",
                   TMP.append("<head>\n<meta http-equiv=\"Refresh\" content=\"")
                       .append(context.refreshInterval)
                       .append("; url=http://@SERVER@:@PORT@/status.html?interval=")
                       .append(context.refreshInterval)
                       .append("\">"));
    }
    if (contains(page, "href=\"/default.css\""))
        replaceAll(page, "href=\"/default.css\"",
                   TMP.append("href=\"").append(Config::getActiveValue(keys::CSSFile)).append('"'));
    // Done before variables and translation, so that both also reach the header, the footer and
    // the boxes.
    replaceBody(page, context);

    replaceAll(page, "@AUTHOR@", Product::kAuthor);
    replaceAll(page, "@AUTHORHOME@", Product::kAuthorHome);
    Config& config = Config::instance();
    if (contains(page, "@CONFIGDIR@"))
        replaceAll(page, "@CONFIGDIR@/", withOneTrailingSlash(config.configDir));
    if (contains(page, "@HTTPDIR@"))
        replaceAll(page, "@HTTPDIR@/", withOneTrailingSlash(Config::getActiveValue(keys::httpDir)));
    if (contains(page, "<!-- logo -->")) {
        const String& logo = Config::getActiveValue(keys::logoURL);
        if (!logo.isEmpty())
            replaceAll(
                page, "<!-- logo -->",
                TMP.append("<img align=\"right\" src=\"").append(logo).append("\" alt=\"Logo\">"));
    }
    if (contains(page, "@LANGUAGE@")) {
        // chooseLanguage also sets the country, so it has to run before the country is inserted.
        replaceAll(page, "@LANGUAGE@", Translation::chooseLanguage(context.languages));
        replaceAll(page, "@COUNTRY@", context.languages.country);
    }
    if (contains(page, "@LOCALES@")) {
        String locales;
        for (int i = 0; i < context.languages.count(); i++) {
            if (i > 0) locales.append(", ");
            locales.append(Translation::localeName(context.languages.entry(i)));
        }
        replaceAll(page, "@LOCALES@", locales);
    }
    // A Host header is the client's text: only a plain name goes into links.
    const String& server =
        HTTPRequest::isPlainHostName(context.host) ? context.host : context.localAddress;
    // Without a plain host name and a known local address the marker stays in the page.
    if (!server.isEmpty()) replaceAll(page, "@SERVER@", escapeHtml(server));
    if (contains(page, "@PORT@"))
        replaceAll(page, "@PORT@", String::valueOf(Config::getActiveInt(keys::portNo)));
    replaceAll(page, "@PRODUCT@", Product::kName);
    replaceAll(page, "@PROJECTHOME@", Product::kProjectHome);
    if (contains(page, "@StringBufferExisting@"))
        replaceAll(page, "@StringBufferExisting@", String::valueOf(StringBuffer::aliveCount()));
    // Shows the low 32 bits as a signed number, so a count of 2147483648 appears as -2147483648.
    if (contains(page, "@StringBufferNo@"))
        replaceAll(page, "@StringBufferNo@",
                   String::valueOf((int32_t)(uint32_t)StringBuffer::createdCount()));
    replaceAll(page, "@VERSION@", Product::kVersion);

    // After all variables, so message keys are compared with the text as filled in. Dates follow,
    // so a translated message may contain date markers.
    if (contains(page, "<i18n>")) Translation::translate(page, context.languages);
    replaceDates(page);
    // After translation, so that Latin-1 bytes from the message tables are converted too.
    if (contains(page, "utf-8")) convertLatinSmallO(page);
    // Comes last, so no earlier step searches the inserted arguments.
    if (context.path.endsWith(".jnlp"))
        context.launchArguments->insertLaunchArguments(page, context.peer);
}

void Template::setConfigurationControls(ConfigurationControls installed) {
    Guard guard(controlsLock);
    controls = std::move(installed);
}
