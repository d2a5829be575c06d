/*
 * Checks jsonQuoted() in both directions: the exact text it gives, and what a JSON reader makes of
 * that text, for plain, escaped and malformed input.
 */
#include "web/Json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/JsonQuery.h"

TEST(JsonTest, QuotedTextIsValidJsonForAnyBytes) {
    // Each byte of a malformed sequence gets a replacement character of its own, so the three-byte
    // surrogate yields three. The split literals keep the b after a hex escape from being read as
    // another digit of it.
    struct Case {
        std::string text;
        std::string quoted;
        std::string parsed;  // as Python reads it back, re-encoded
    } const cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\"", "\"say \\\"hi\\\" \\\\ there\""},
        {"a\nb\tc\r\x01\x7f", "\"a\\nb\\tc\\r\\u0001\\u007f\"", "\"a\\nb\\tc\\r\\u0001\x7f\""},
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"", "\"</script><b>&\""},
        {"Ζωή Жизнь 生命 حياة 🎵", "\"Ζωή Жизнь 生命 حياة 🎵\"", "\"Ζωή Жизнь 生命 حياة 🎵\""},
        // Not UTF-8: a lone byte, a cut sequence, an overlong "/", a surrogate.
        {"a\xff"
         "b",
         "\"a\\ufffdb\"",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\"", "\"nul\\u0000end\""},
    };
    for (const Case& c : cases) {
        std::string quoted = jsonQuoted(c.text);
        EXPECT_EQ(quoted, c.quoted) << c.text;
        EXPECT_EQ(queryJson(quoted, "d"), c.parsed) << quoted;
    }
}
