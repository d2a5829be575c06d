/*
 * Checks that i18n elements in a page are replaced from message tables, which each test writes as
 * files into a temporary web tree. The page and the visitor's language ranges go through
 * translated, which runs Translation::translate on a buffer in place and returns its text for
 * comparison. The tests cover table syntax, the order of tables, the bound on replacements and
 * elements that arise from a replacement.
 */
#include "web/Translation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "WebTreeFixture.h"

class TranslationTest : public WebTreeFixture {
  protected:
    std::string translated(const std::string& page, const std::string& ranges) const {
        StringBuffer buffer(page.c_str());
        Translation::translate(buffer, languagesOf(ranges));
        return text(buffer);
    }
};

TEST_F(TranslationTest, MessageTablesAndTheirLines) {
    using Tables = std::vector<std::pair<const char*, const char*>>;
    // A key found in no table stands for itself, and of two entries for one key the first wins. A
    // backslash at a line's end joins the next line with its leading blanks kept, hence "one
    // twothree". The range de-at selects messages_de_AT; for fr,en-gb,de the first two tables are
    // missing and messages_de still answers.
    struct Case {
        Tables tables;
        const char* languages;
        const char* page;
        const char* expected;
    } cases[] = {
        {{{"messages", "Size = Größe\n"}}, "", "<i18n>Size</i18n>", "Größe"},
        {{}, "de", "[<i18n>Size</i18n>]", "[Size]"},
        {{{"messages", "Sizes=x\n"}}, "", "<i18n>Size</i18n>", "Size"},
        {{{"messages", "Sizes=x\nSize=y\nSize=z\n"}}, "", "<i18n>Size</i18n>", "y"},
        {{{"messages", "# Size = comment\nSize   =   spaced  \n"}},
         "",
         "<i18n>Size</i18n>",
         "spaced  "},
        {{{"messages", "Size = one\\\n  two\\\nthree\nSize = later\n"}},
         "",
         "<i18n>Size</i18n>",
         "one  twothree"},
        {{{"messages", "Size = one\\\n\nthree\n"}}, "", "<i18n>Size</i18n>", "one"},
        {{{"messages", "Size = one\\"}}, "", "<i18n>Size</i18n>", "one"},
        {{{"messages", "Size = crlf\r\nNext = x\r\n"}}, "", "<i18n>Size</i18n>", "crlf"},
        {{{"messages", "A = 1\nB = 2\n"}}, "", "<i18n>A</i18n>,<i18n>B</i18n>", "1,2"},
        {{{"messages", "A = <i18n>B</i18n>!\nB = b\n"}}, "", "<i18n>A</i18n>", "b!"},
        {{{"messages", "Size = S\n"}}, "", "<i18n>Size and more", "Size and more"},
        // Tables of the visitor's languages in order, then "messages"; a missing
        // "messages_en" ends the language tables.
        {{{"messages_de", "Size = Größe\n"}, {"messages", "Size = Size!\n"}},
         "de",
         "<i18n>Size</i18n>",
         "Größe"},
        {{{"messages_de", "Size = Größe\n"}, {"messages", "Size = Size!\n"}},
         "en,de",
         "<i18n>Size</i18n>",
         "Size!"},
        {{{"messages_de", "Size = Größe\n"}}, "fr,en-gb,de", "<i18n>Size</i18n>", "Größe"},
        {{{"messages_de", "Size = Größe\n"}, {"messages_de_AT", "Size = AT\n"}},
         "de-at,de",
         "<i18n>Size</i18n>",
         "AT"},
        {{{"messages_de", "A = a\n"}, {"messages", "Size = S\n"}}, "de", "<i18n>Size</i18n>", "S"},
    };
    for (const Case& c : cases) {
        // Tables of the previous case must go, or a leftover messages_de could answer where none
        // is meant to exist.
        for (const auto& entry : std::filesystem::directory_iterator(web))
            std::filesystem::remove_all(entry.path());
        for (const auto& [name, content] : c.tables) webFile(name, content);
        EXPECT_EQ(translated(c.page, c.languages), c.expected) << c.page << " " << c.languages;
    }
}

TEST_F(TranslationTest, AtMostAThousandElementsPerPage) {
    webFile("messages", "x = y\nloop = <i18n>loop</i18n>\n");
    std::string page;
    // One element more than the bound, so the last one has to stay as written.
    for (int i = 0; i < Translation::kMaxElements + 1; i++) page += "<i18n>x</i18n>";
    EXPECT_EQ(translated(page, ""), std::string(Translation::kMaxElements, 'y') + "<i18n>x</i18n>");
    // A translation that holds its own element ends at the bound too.
    EXPECT_EQ(translated("<i18n>loop</i18n>", ""), "<i18n>loop</i18n>");
}

TEST_F(TranslationTest, ValueCanCompleteAnElementBeforeTheKey) {
    webFile("messages", "x =\n");
    // The empty value of x joins its surroundings into a new element that begins left of the
    // replaced one. Its key y is in no table, so y remains.
    EXPECT_EQ(translated("<i1<i18n>x</i18n>8n>y</i18n>", ""), "y");
}
