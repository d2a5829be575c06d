/*
 * Pins down which texts the boolean and integer parsers accept and the exact messages they throw,
 * then how the tokenizer moves through a string when its delimiters change between calls.
 */
#include <gtest/gtest.h>

#include "base/Boolean.h"
#include "base/Exception.h"
#include "base/Integer.h"
#include "base/Tokenizer.h"

TEST(ParseTest, Booleans) {
    // Case and surrounding blanks are ignored, but a blank inside the word or an extra digit is an
    // error.
    struct Case {
        const char* text;
        int result;  // -1: throws
    } cases[] = {{" TRUE\t", 1}, {"on", 1},   {"1", 1}, {"Off", 0},  {"false", 0},
                 {"\t0 ", 0},    {"yes", -1}, {"", -1}, {"o n", -1}, {"10", -1}};
    for (const Case& c : cases) {
        if (c.result < 0) {
            try {
                parseBoolean(c.text);
                ADD_FAILURE() << c.text;
            } catch (const Exception& e) {
                EXPECT_STREQ(e.message.cString(), "invalid boolean");
            }
        } else {
            EXPECT_EQ(parseBoolean(c.text), c.result == 1) << c.text;
        }
    }
}

TEST(ParseTest, Integers) {
    // Leading spaces are skipped, while a leading tab or a trailing space is an error. Empty text
    // gives 0. The smallest value has a magnitude one above the largest int, so it must be read
    // without overflow.
    struct Case {
        const char* text;
        int value;
        const char* error;
    } cases[] = {
        {"  -12", -12, nullptr},
        {"off", 0, nullptr},
        {"on", 1, nullptr},
        {"-on", 1, nullptr},
        {"12of", 0, nullptr},
        {"", 0, nullptr},
        {"-2147483648", INT32_MIN, nullptr},
        {"4000", 4000, nullptr},
        {"12 ", 0, "invalid integer <12 >"},
        {"\t5", 0, "invalid integer <\t5>"},
        {"AUTO", 0, "invalid integer <AUTO>"},
        {"o", 0, "invalid integer <o>"},
    };
    for (const Case& c : cases) {
        if (c.error) {
            try {
                parseInt(c.text);
                ADD_FAILURE() << c.text;
            } catch (const Exception& e) {
                EXPECT_STREQ(e.message.cString(), c.error);
            }
        } else {
            EXPECT_EQ(parseInt(c.text), c.value) << c.text;
        }
    }
}

TEST(TokenizerTest, SkipsDelimitersAndEndsWithNoSuchElement) {
    Tokenizer t("  a  b", " \t\n");
    EXPECT_STREQ(t.nextToken(), "a");
    // An empty argument keeps the current delimiters; with none at all, the blank before b would
    // become part of the token.
    EXPECT_STREQ(t.nextToken(""), "b");
    EXPECT_THROW(t.nextToken(), NoSuchElementException);

    Tokenizer keys("key = value,x", " ");
    const char* key = keys.nextToken();
    // The new set applies from here on, so the equals sign and blanks before the value are
    // skipped, while the comma stays in the token.
    EXPECT_STREQ(keys.nextToken("= "), "value,x");
    EXPECT_THROW(keys.nextToken(), NoSuchElementException);
    EXPECT_STREQ(key, "key");  // earlier tokens stay valid
}
