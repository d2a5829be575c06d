#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/String.h"
#include "base/StringBuffer.h"
#include "web/AcceptLanguage.h"
#include "web/LaunchArguments.h"

// The request a page template is filled for, as the template steps see it.
struct PageContext {
    AcceptLanguage languages;  // the visitor's; the chosen language and the read time land here
    String uri;                // as finally served
    String host;               // first word of "Host"; empty without that header
    String peer;               // the client's address
    String localAddress;       // the address the request came in on; empty when unknown
    String documentRoot;       // layout and menu files are read from here
    String path;               // the page file asked for
    int refreshInterval = 0;   // seconds; 0 for no refresh line
    bool outdated = false;     // set by Template::readPage
    LaunchArguments* launchArguments = &LaunchArguments::shared();
};

// What the configuration editor puts on its pages. Each hook stands for one
// marker; a hook left empty keeps its marker. Installed once at start-up.
struct ConfigurationControls {
    // "<!-- firstErrorHelp -->": the error hint with its command boxes.
    std::function<String()> firstErrorHelp;
    // "<!-- writers -->" on configuration pages: the drive table.
    std::function<String()> driveTable;
    // "<!-- K -->" with K the marker text without trailing blanks: the
    // checkbox of a Boolean item, "SELECT" + key, key + "Error"; nothing for
    // any other text.
    std::function<std::optional<String>(const String& marker)> itemControl;
};

// Page templates: a page file read in the visitor's language and edited as
// text, marker by marker.
class Template {
  public:
    // From the start, each marker is replaced by text; the search goes on after
    // the inserted text, so inserted text is never searched again.
    static void replaceAll(StringBuffer& page, std::string_view marker, std::string_view text);
    static void replaceAll(StringBuffer& page, std::string_view marker, const String& text) {
        replaceAll(page, marker, text.view());
    }
    static void replaceAll(StringBuffer& page, std::string_view marker, const char* text) {
        replaceAll(page, marker, std::string_view(text));
    }
    static bool contains(const StringBuffer& page, std::string_view marker);
    // Position of text in page at or after from; -1 when there is none.
    static int find(const StringBuffer& page, std::string_view text, int from);
    // Text shown as it is, never as markup: "&", "<", ">" and '"' as entities.
    static String escapeHtml(const String& text);

    // The file, or its variant for the first accepted language that has one
    // ("page_de.html", "page_de_AT.html"); a name with a language suffix is
    // read as it is, and "page_en.html" falls back to "page.html". Records
    // the file's modification time in languages.readTime. Throws "Cannot open "
    // + path.
    static StringBuffer readLocalized(AcceptLanguage& languages, const String& path);

    // readLocalized of context.path; sets context.outdated when the file read
    // is older than context.path.
    static StringBuffer readPage(PageContext& context);

    // The "Translation outdated" box linking the "_en" variant of the page;
    // empty for a name without extension.
    static String outdatedNotice(const String& path);

    // The box showing the configuration error record, with a link to its help
    // page unless the page shown is that help.
    static String errorBox(const String& uri);

    // The markers of configuration pages, in order: firstErrorHelp, menu, log
    // (afterFormPost only), writeBox, writers, "@GROUP@", "@USER@", item values
    // "@key@", item controls.
    static void applyConfigurationMarkers(StringBuffer& page, PageContext& context,
                                          bool afterFormPost);

    // The steps every page template goes through, in order: "<head>" and the
    // refresh line, style sheet, "<body>" with error box and outdated notice,
    // "</body>", variables, translation, dates, the Latin-1 "ö" of UTF-8 pages,
    // launch arguments of ".jnlp" pages.
    static void applyCommonSteps(StringBuffer& page, PageContext& context);

    static void setConfigurationControls(ConfigurationControls controls);
};
