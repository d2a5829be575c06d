/*
 * Checks how a raw page file becomes a finished page: the choice of the language variant, the
 * insertion of layout files and error box, and the replacement of markers. The tests write small
 * files into a web tree, create a PageContext for a request and compare the result with exact
 * text. readPage has to come first, because it records in the context whether the translation is
 * outdated, and applyCommonSteps acts on that. Many cases pin the order of the steps, which
 * decides whether a marker inside inserted text is itself replaced.
 */
#include "web/Template.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "WebTreeFixture.h"

namespace {

// The notice for a translated /index.html. The link names index_en.html, so that the reader gets
// the untranslated page whatever languages the browser asks for.
const char* const kNotice =
    "\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n"
    "<tr><td><b>Translation outdated. Compare with the <a href=\"index_en.html\">original</a>"
    "</td></tr>\n</table>\n";

}  // namespace

class TemplateTest : public WebTreeFixture {};

// The replacement contains the search text itself. A search that started again within the inserted
// text would find it over and over and never end. An empty replacement deletes the marker, and a
// text that does not occur leaves the page as it was.
TEST_F(TemplateTest, ReplaceAllNeverSearchesInsertedText) {
    StringBuffer page("a@X@b@X@");
    Template::replaceAll(page, "@X@", "[@X@]");
    EXPECT_EQ(text(page), "a[@X@]b[@X@]");
    Template::replaceAll(page, "@X@", "");
    EXPECT_EQ(text(page), "a[]b[]");
    Template::replaceAll(page, "Size", "big");
    EXPECT_EQ(text(page), "a[]b[]");
}

// Languages are tried in order of preference, with q values respected. English stands for the
// plain file: "en,de" gives the plain page even though a German one exists, and page_en.html is
// served from page.html. A tag with a country matches only its own variant, so "de-ch" does not
// fall back to page_de.html. Another language is still used when the plain file is missing, as
// with solo.html.
TEST_F(TemplateTest, ReadLocalizedPicksTheVariantForTheLanguages) {
    webFile("page.html", "plain");
    webFile("page_de.html", "german");
    webFile("page_de_AT.html", "austrian");
    webFile("solo_de.html", "solo german");
    // These names have no extension, while their directory has dots in its name. The language
    // suffix has to go to the end of the file name and not before a dot in the directory.
    webFile("www.example.org/head", "head");
    webFile("www.example.org/head_de", "german head");
    struct Case {
        const char* languages;
        const char* file;
        const char* expected;  // or the exception's message
    } cases[] = {
        {"de", "page.html", "german"},
        {"en,de", "page.html", "plain"},
        {"fr,de", "page.html", "german"},
        {"de;q=0.5,de-at", "page.html", "austrian"},
        {"de-ch", "page.html", "plain"},
        {"en-us,de", "page.html", "german"},
        {"", "page.html", "plain"},
        {"en,de", "solo.html", "solo german"},
        {"en", "page_de.html", "german"},
        {"de", "page_en.html", "plain"},
        {"de", "page_fr.html", "Cannot open {web}/page_fr.html"},
        {"de", "missing.html", "Cannot open {web}/missing.html"},
        {"de", "www.example.org/head", "german head"},
        {"fr", "www.example.org/head", "head"},
    };
    for (const Case& c : cases) {
        AcceptLanguage languages = languagesOf(c.languages);
        // Gives either the text read or the message of the exception, so that failures and results
        // fit into the same table.
        std::string result = resultOf([&] {
            return text(Template::readLocalized(languages, String((web + "/" + c.file).c_str())));
        });
        EXPECT_EQ(result, expand(c.expected)) << c.languages << " " << c.file;
    }
}

// A translation is outdated when its file is older than the original: 1000000 against 2000000
// here, and no longer after it is set to 3000000.
TEST_F(TemplateTest, OutdatedTranslationCarriesANoticeLinkingTheOriginal) {
    webFile("header", "<h1>top</h1>");
    webFile("footer", "<p>end</p></body>");
    webFile("index.html", "<body>Content</body>");
    webFile("index_de.html", "<body>Inhalt</body>");
    setModificationTime("index.html", 2000000);
    setModificationTime("index_de.html", 1000000);

    PageContext german = contextFor("/index.html", "de");
    StringBuffer page = Template::readPage(german);
    // The time of the file actually served, the German one, and not that of the original.
    EXPECT_EQ(german.languages.readTime, 1000000);
    EXPECT_TRUE(german.outdated);
    Template::applyCommonSteps(page, german);
    // The header file takes the place of the <body> tag, followed by the notice and a line break.
    // The footer takes the place of </body> and brings its own closing tag.
    EXPECT_EQ(text(page), std::string("<h1>top</h1>") + kNotice + "<br>\nInhalt<p>end</p></body>");

    // The link asks for index_en.html, which serves the untranslated page.
    PageContext original = contextFor("/index_en.html", "de");
    EXPECT_EQ(text(Template::readPage(original)), "<body>Content</body>");
    EXPECT_FALSE(original.outdated);

    setModificationTime("index_de.html", 3000000);
    PageContext newer = contextFor("/index.html", "de");
    // The page text does not matter here. The call is made for the flag it sets in the context.
    Template::readPage(newer);
    EXPECT_FALSE(newer.outdated);
}

// A body tag with attributes is not replaced by the header, so the notice goes directly behind the
// tag. If the page ends right after that tag, no notice is inserted.
TEST_F(TemplateTest, OutdatedNoticeWithoutPlainBodyTagOrWithEmptyHeader) {
    PageContext context = contextFor("/index.html");
    context.outdated = true;
    EXPECT_EQ(render("<body class=\"x\">Inhalt", context),
              std::string("<body class=\"x\">") + kNotice + "Inhalt");
    EXPECT_EQ(render("<body class=\"x\">", context), "<body class=\"x\">");

    // With an empty header file the <body> tag stays as it is, and neither the notice nor the
    // error box is added, although the context is outdated and an error is set.
    webFile("header", "");
    webFile("footer", "");
    Config::instance().setError(100, "broken", "/config/error/x.html");
    EXPECT_EQ(render("<body>Inhalt</body>", context), "<body>Inhalt</body>");
    // A path without an .html ending yields an empty notice.
    EXPECT_TRUE(Template::outdatedNotice("/srv/README").isEmpty());
}

// Level 100 gives a red box titled as an error, level 95 a yellow one titled as a warning. A hint
// that is a path becomes the target of the link, and a hint in plain words leads to the general
// help page. The link is left out when the hint points into the page being shown, as with
// /config/tools.html, and in the last case, on a page below /config/error/.
TEST_F(TemplateTest, ErrorBoxShowsTheRecordWithItsHelpLink) {
    struct Case {
        int level;
        const char* errorText;
        const char* hint;
        const char* uri;
        const char* expected;
    } cases[] = {
        {100, "Cannot find writer 0,1,0", "/config/error/writer.html#scan", "/status.html",
         "<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
         "<tr><td><b>Server Configuration Error</b></td></tr>\n"
         "<tr><td>Cannot find writer 0,1,0&nbsp;&nbsp;<a href=\"/config/error/writer.html#scan\">"
         "<i18n>Solve</i18n>...</a></td></tr>\n</table>\n<br>\n"},
        {95, "Reload config pending", "Close all connections to ORVserver!", "/index.html",
         "<table bgcolor=\"#FFFF80\" cellspacing=5 width=\"100%\">\n"
         "<tr><td><b>Server Configuration Warning</b></td></tr>\n"
         "<tr><td>Reload config pending&nbsp;&nbsp;<a href=\"/config/error/help.html\">"
         "<i18n>Solve</i18n>...</a></td></tr>\n</table>\n<br>\n"},
        {100, "mkisofs missing", "/config/tools.html#mkisofs", "/config/tools.html",
         "<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
         "<tr><td><b>Server Configuration Error</b></td></tr>\n"
         "<tr><td>mkisofs missing</td></tr>\n</table>\n<br>\n"},
        {100, "x", "http://help.example/x", "/config/error/any.html",
         "<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
         "<tr><td><b>Server Configuration Error</b></td></tr>\n"
         "<tr><td>x</td></tr>\n</table>\n<br>\n"},
    };
    Config& config = Config::instance();
    for (const Case& c : cases) {
        // Removes the record of the previous case, so that the box shows this case's level, text
        // and hint alone.
        config.clearError();
        config.setError(c.level, c.errorText, c.hint);
        EXPECT_EQ(std::string(Template::errorBox(c.uri).cString()), c.expected) << c.uri;
    }
}

// The box follows the header text and a line break separates it from the page. Its link reads
// "Solve..." without the translation tags that errorBox itself returns, because translation runs
// after the box has been inserted.
TEST_F(TemplateTest, HeaderCarriesTheErrorBoxOnlyWhenThereIsAnError) {
    webFile("header", "<h1>top</h1>\n");
    webFile("footer", "");
    PageContext context = contextFor("/status.html");
    EXPECT_EQ(render("<body>x</body>", context), "<h1>top</h1>\nx</body>");
    Config::instance().setError(95, "Reload config pending", "Close all connections!");
    EXPECT_EQ(render("<body>x", context),
              "<h1>top</h1>\n<table bgcolor=\"#FFFF80\" cellspacing=5 width=\"100%\">\n"
              "<tr><td><b>Server Configuration Warning</b></td></tr>\n"
              "<tr><td>Reload config pending&nbsp;&nbsp;<a href=\"/config/error/help.html\">"
              "Solve...</a></td></tr>\n</table>\n<br>\nx");
}

// Each case shows one step, and where order matters, that a text inserted by
// one step is or is not taken up by another.
TEST_F(TemplateTest, CommonStepsInTheirOrder) {
    webFile("head", "<head><title><i18n>Title</i18n> @VERSION@</title>");
    webFile("header", "<header>@PRODUCT@</header>");
    webFile("footer", "<footer>@AUTHOR@</footer></body>");
    // Two of these translations contain markers. The one for Ver comes too late for the version
    // step, so @VERSION@ stays on the page. The one for Today is in time for the date step and
    // becomes 05.03.2024. There is no entry for "Missing", so that text is shown as it stands.
    webFile("messages", "Title = Titel\nVer = @VERSION@\nToday = <dd/>.<mm/>.<yyyy/>\n");
    Config::instance().setValue(keys::CSSFile, "/orv.css");
    struct tm local = {};
    strptime("2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S", &local);
    // mktime decides about daylight saving, so that the local time shown on the page is again
    // 07:08:09.
    local.tm_isdst = -1;
    time_t now = mktime(&local);
    Clock::setNow([now] { return now; });
    // Some markers count only in a certain form: @CONFIGDIR@ is replaced before "/config" but not
    // on its own, and <yyyy/> and <mm/> stay when the page has neither <dd/> nor <time/>. Without
    // a host name @SERVER@ stays too. The refresh line leads to status.html even though the page
    // requested here is page.html.
    struct Case {
        const char* page;
        int interval;
        const char* host;
        const char* expected;
    } cases[] = {
        {"<head></head>", 0, "srv", "<head><title>Titel 2.7.2</title></head>"},
        {"<head></head>", 30, "srv",
         "<head>\n<meta http-equiv=\"Refresh\" content=\"30; url=http://srv:12411/"
         "status.html?interval=30\"><title>Titel 2.7.2</title></head>"},
        {"<link href=\"/default.css\">", 0, "srv", "<link href=\"/orv.css\">"},
        {"<body>x</body>", 0, "srv",
         "<header>ORVserver</header>x<footer>The ORVserver developers</footer></body>"},
        {"<!-- logo -->", 0, "srv",
         "<img align=\"right\" src=\"http://srv:12411/penguin.png\" alt=\"Logo\">"},
        {"@SERVER@:@PORT@", 0, "", "@SERVER@:12411"},
        {"@CONFIGDIR@/config @CONFIGDIR@ @HTTPDIR@/x", 0, "srv",
         "{etc}/config @CONFIGDIR@ {web}/x"},
        {"@AUTHORHOME@ @PROJECTHOME@", 0, "srv",
         "https://orvserver.example.org/authors.html https://orvserver.example.org/"},
        {"<i18n>Ver</i18n> <i18n>Missing</i18n>", 0, "srv", "@VERSION@ Missing"},
        {"<i18n>Today</i18n> <time/>", 0, "srv", "05.03.2024 07:08:09"},
        {"<yyyy/>-<mm/>", 0, "srv", "<yyyy/>-<mm/>"},
        {"<meta charset=utf-8>\xF6\xE4", 0, "srv", "<meta charset=utf-8>\xC3\xB6\xE4"},
        {"<meta charset=UTF-8>\xF6", 0, "srv", "<meta charset=UTF-8>\xF6"},
        {"<argument>x</argument>", 0, "srv", "<argument>x</argument>"},
    };
    for (const Case& c : cases) {
        PageContext context = contextFor("/page.html", "", c.host);
        context.refreshInterval = c.interval;
        EXPECT_EQ(render(c.page, context), expand(c.expected)) << c.page;
    }

    PageContext context = contextFor("/page.html");
    std::string counters = render("@StringBufferExisting@ @StringBufferNo@", context);
    // The two counters depend on how many buffers the process has used so far, so only their form
    // is checked: digits, spaces and minus signs, with at least one digit.
    EXPECT_EQ(counters.find_first_not_of("0123456789 -"), std::string::npos) << counters;
    EXPECT_NE(counters.find_first_of("0123456789"), std::string::npos) << counters;
}

// A Host header that is no plain name never reaches the page: the address
// the request came in on stands for it, and whatever stands there is escaped.
TEST_F(TemplateTest, OnlyAPlainHostNameIsShown) {
    const char* page = "<head></head><!-- logo --> @SERVER@";
    struct Case {
        const char* host;
        const char* local;
        const char* server;  // what stands for @SERVER@
    } cases[] = {
        {"srv.example-1.org", "192.0.2.7", "srv.example-1.org"},
        {"\"><script>alert(1)</script>", "192.0.2.7", "192.0.2.7"},
        {"a'b", "192.0.2.7", "192.0.2.7"},
        {"..", "192.0.2.7", "192.0.2.7"},
        {"", "192.0.2.7", "192.0.2.7"},
        {"<b>", "", "@SERVER@"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        PageContext context = contextFor("/status.html", "", c.host);
        context.localAddress = c.local;
        context.refreshInterval = 5;
        // An empty head file keeps the <head> tag on the page, which the refresh line needs as its
        // anchor.
        webFile("head", "");
        // The server name appears in three places, the refresh address, the logo's address and the
        // marker itself, and all three have to show the same value.
        std::string expected =
            std::string("<head>\n<meta http-equiv=\"Refresh\" content=\"5; url=http://") +
            c.server + ":12411/status.html?interval=5\"></head>" +
            "<img align=\"right\" src=\"http://" + c.server +
            ":12411/penguin.png\" alt=\"Logo\"> " + c.server;
        std::string shown = render(page, context);
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(shown.find("<script>"), std::string::npos);
    }
}

// The content of a head file that is not empty takes the place of the <head> tag. The refresh line
// is put behind that tag afterwards, so a head file without one of its own loses the refresh.
TEST_F(TemplateTest, RefreshLineNeedsTheHeadTagToRemain) {
    PageContext context = contextFor("/status.html");
    context.refreshInterval = 5;
    webFile("head", "<meta name=\"x\">");
    EXPECT_EQ(render("<head></head>", context), "<meta name=\"x\"></head>");
    webFile("head", "");
    EXPECT_EQ(render("<head></head>", context),
              "<head>\n<meta http-equiv=\"Refresh\" content=\"5; url=http://srv:12411/"
              "status.html?interval=5\"></head>");
}

// Layout files are read when their marker is found. A page without <head> and <body> is therefore
// served even though neither file exists.
TEST_F(TemplateTest, MissingLayoutFileFailsThePageOnlyWhenItsMarkerIsThere) {
    PageContext context = contextFor("/page.html");
    EXPECT_EQ(messageOf([&] { render("<head>", context); }), expand("Cannot open {web}/head"));
    EXPECT_EQ(messageOf([&] { render("<body>", context); }), expand("Cannot open {web}/header"));
    EXPECT_EQ(render("<p>plain</p>", context), "<p>plain</p>");
}

// The language is the first one in the request for which a matching properties file exists, so
// "fr,de" gives "de/" when only the German file is there. A file for the language alone does not
// serve "de-ch". With no match both markers become empty. @COUNTRY@ stays untouched on a page that
// lacks @LANGUAGE@. @LOCALES@ lists the request's languages by preference: fr comes last because
// of q=0.5.
TEST_F(TemplateTest, LanguageAndCountryMarkers) {
    struct Case {
        const char* markerFile;  // below Calyxen/i18n, or empty
        const char* languages;
        const char* page;
        const char* expected;
    } cases[] = {
        {"Messages_de.properties", "fr,de", "@LANGUAGE@/@COUNTRY@", "de/"},
        {"Messages_de_CH.properties", "fr,de-ch", "@LANGUAGE@/@COUNTRY@", "de/CH"},
        {"Messages_de.properties", "de-ch", "@LANGUAGE@/@COUNTRY@", "/"},
        {"", "de", "@LANGUAGE@/@COUNTRY@", "/"},
        {"Messages_de_CH.properties", "de-ch", "@COUNTRY@ only", "@COUNTRY@ only"},
        {"", "de-ch,fr;q=0.5,en", "@LOCALES@", "de_CH, en, fr"},
    };
    for (const Case& c : cases) {
        // Removes the file of the previous case, which would otherwise still count as an available
        // language.
        std::filesystem::remove_all(web + "/Calyxen");
        // The file is empty because its existence alone decides.
        if (*c.markerFile) webFile(std::string("Calyxen/i18n/") + c.markerFile, "");
        PageContext context = contextFor("/page.html", c.languages);
        EXPECT_EQ(render(c.page, context), c.expected) << c.languages << " " << c.page;
    }
}

// The order shows in what is left over. @USER@ in the help text and the markers in the menu file
// are resolved, as they are inserted early. The menu marker inside writeBox stays, because the
// menu step is already over, and so does @anonymousUse@ in the checkbox, because controls are
// inserted after the configuration values.
TEST_F(TemplateTest, ConfigurationMarkersInTheirOrder) {
    webFile("config/menu", "<nav>@portNo@ <!-- writers --></nav>");
    webFile("config/writeBox", "<form><!-- menu --></form>");
    std::vector<std::string> asked;
    Template::setConfigurationControls({
        [] { return String("HELP @USER@"); },
        [] { return String("<tr>drive</tr>"); },
        [&asked](const String& marker) -> std::optional<String> {
            // Records each name the control function is asked for. It shows that the name arrives
            // without the trailing spaces of the marker, and which markers were left for this last
            // step.
            asked.push_back(marker.cString());
            if (marker.equals("anonymousUse")) return String("[checkbox @anonymousUse@]");
            return std::nullopt;
        },
    });
    Config& config = Config::instance();
    config.groupName = "cdrom";
    config.userName = "burner";
    // The messages about unknown names are debug output of this topic. Unless it is switched on,
    // the log lines checked at the end would not be written.
    serverLog.setDebugTopics("HTTPServer::serve");
    std::string x39(39, 'x'), y40(40, 'y');
    // Lengths on both sides of a limit: a name of 22 characters between @ signs is looked up and
    // one of 23 is not. For comment markers the limit lies between 39 and 40.
    std::string k22(22, 'k'), k23(23, 'q');
    std::string source =
        "<!-- firstErrorHelp -->|<!-- menu -->|<!-- writeBox -->|<!-- log -->|"
        "@GROUP@ @USER@|@portNo@ @anonymousUse@ @noSuchItem@ @@|@" +
        k22 + "@|@" + k23 + "@|<!-- anonymousUse   -->|<!-- " + x39 + " -->|<!-- " + y40 + " -->";
    StringBuffer page(source.c_str());
    PageContext context = contextFor("/config/general.html");
    Template::applyConfigurationMarkers(page, context, false);

    EXPECT_EQ(text(page),
              "HELP burner|<nav>12411 <tr>drive</tr></nav>|<form><!-- menu --></form>|"
              "<!-- log -->|cdrom burner|12411 true @noSuchItem@ @@|@" +
                  k22 + "@|@" + k23 + "@|[checkbox @anonymousUse@]|<!-- " + x39 + " -->|<!-- " +
                  y40 + " -->");
    // The names menu and log reach the control function because their markers were still on the
    // page. The name of 39 characters is asked for and gets no answer, so its marker stays, while
    // the one of 40 is not asked for at all.
    EXPECT_EQ(asked, (std::vector<std::string>{"menu", "log", "anonymousUse", x39}));
    std::vector<std::string> traced;
    for (const std::string& line : logLines())
        if (line.find("replace error") != std::string::npos) traced.push_back(line);
    // The empty name between "@@" is looked up and reported like the other unknown ones. The name
    // of 23 characters is missing because it was never looked up.
    EXPECT_EQ(traced, (std::vector<std::string>{
                          "HTTPServer::serve replace error: noSuchItem does not exist",
                          "HTTPServer::serve replace error:  does not exist",
                          "HTTPServer::serve replace error: " + k22 + " does not exist",
                      }));
}

// Without control functions the markers that depend on them simply stay on the page. The log
// marker is filled when the last argument is true, that is after a form post; the test before
// passes false and keeps it.
TEST_F(TemplateTest, ConfigurationMarkersWithoutControlsOrAfterAFormPost) {
    PageContext context = contextFor("/config/general.html");
    StringBuffer page("<!-- firstErrorHelp --><!-- writers --><!-- anonymousUse -->");
    Template::applyConfigurationMarkers(page, context, false);
    EXPECT_EQ(text(page), "<!-- firstErrorHelp --><!-- writers --><!-- anonymousUse -->");

    serverLog.log(1, "form accepted");
    StringBuffer posted("<pre><!-- log --></pre>");
    Template::applyConfigurationMarkers(posted, context, true);
    EXPECT_NE(text(posted).find("L1 form accepted\n</pre>"), std::string::npos) << text(posted);

    StringBuffer menu("<!-- menu -->");
    // A marker for a file that does not exist is an error and not left standing: the call throws
    // with the path of the file.
    EXPECT_EQ(messageOf([&] { Template::applyConfigurationMarkers(menu, context, false); }),
              expand("Cannot open {web}/config/menu"));
}
