/*
 * Runs tables of words through the decoding of command arguments, the encoding of names and the
 * check of file names. Decoding depends on the protocol number: backslash escapes up to 3, percent
 * codes from 4 on, each leaving the other's escapes untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ArgumentCoding.h"
#include "base/Exception.h"

namespace {

std::string decoded(const char* word, int protocol, bool utf8 = false) {
    return decodeArgument(word, protocol, utf8).cString();
}

}  // namespace

TEST(ArgumentCodingTest, BackslashesUpToProtocol3) {
    // Backslash and underscore stand for a space, a doubled backslash for one, and before other
    // characters or at the end the backslash is dropped. Pairs are taken from the left, so two
    // backslashes and an underscore give a backslash and a plain underscore.
    struct Case {
        const char* word;
        const char* result;
    } cases[] = {
        {"a\\_b", "a b"},           {"a\\\\b", "a\\b"}, {"\\x\\y", "xy"}, {"end\\", "end"},
        {"%20%u0041", "%20%u0041"}, {"\\\\_", "\\_"},   {"", ""},
    };
    for (int protocol : {1, 2, 3}) {
        for (const Case& c : cases)
            EXPECT_EQ(decoded(c.word, protocol), c.result) << c.word << protocol;
    }
}

TEST(ArgumentCodingTest, PercentCodesFromProtocol4) {
    // A malformed code becomes one underscore and takes one character after % or %u with it: %zz
    // gives _z and %u12x4 gives _2x4. A bare % or %u at the end vanishes. Code zero also becomes
    // an underscore, so no decoded byte can end the string early.
    struct Case {
        const char* word;
        const char* plain;  // mkisofs without UTF-8 names
        const char* utf8;
    } cases[] = {
        {"a%20b", "a b", "a b"},
        {"%41%6a%6A", "Ajj", "Ajj"},
        {"%u00E9", "\xE9", "\xC3\xA9"},
        {"%E9", "\xE9", "\xC3\xA9"},
        {"%u0100", "_", "\xC4\x80"},
        {"%u20ac", "_", "\xE2\x82\xAC"},
        {"%u07FF%u0800", "__", "\xDF\xBF\xE0\xA0\x80"},
        {"%00%u0000", "__", "__"},
        {"%7F%01", "\x7F\x01", "\x7F\x01"},
        {"ab%", "ab", "ab"},
        {"ab%u", "ab", "ab"},
        {"%zz", "_z", "_z"},
        {"%4", "_", "_"},
        {"%4g1", "_g1", "_g1"},
        {"%u12x4", "_2x4", "_2x4"},
        {"%u004", "_04", "_04"},
        {"a\\_b", "a\\_b", "a\\_b"},
        {"%25", "%", "%"},
    };
    for (int protocol : {4, 6}) {
        for (const Case& c : cases) {
            EXPECT_EQ(decoded(c.word, protocol, false), c.plain) << c.word;
            EXPECT_EQ(decoded(c.word, protocol, true), c.utf8) << c.word;
        }
    }
}

TEST(ArgumentCodingTest, EncodeNameEscapesAllButPrintableASCII) {
    // Valid UTF-8 is escaped by character, with two digits up to FF and %u with four above. Bytes
    // that form no character are escaped singly, so a lone E9 byte and a proper é both give %E9.
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"plain-Name_1.txt", "plain-Name_1.txt"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"caf\xC3\xA9", "caf%E9"},
        {"\xE2\x82\xAC", "%u20AC"},
        {"lone\xE9", "lone%E9"},
        {"\xC3", "%C3"},
        {"\xC3(", "%C3("},
        {"\xE0\x80\x80", "%E0%80%80"},  // an overlong form is no character
        {"\xE2\x82", "%E2%82"},
        {"\xC2\x80", "%80"},
        {"~\x7F\x01", "~%7F%01"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeName(c.text).cString(), std::string(c.encoded)) << c.text;
}

TEST(ArgumentCodingTest, CheckFileNameRefusesDotDotComponents) {
    // Only a whole component of two dots is refused; names that merely begin or end with dots pass
    // below.
    for (const char* name : {"..", "../a", "a/..", "a/../b", "/..", "a//../b"}) {
        try {
            checkFileName(name);
            ADD_FAILURE() << name;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.message.cString(), "file name contains /../") << name;
        }
    }
    for (const char* name : {"...", "..a", "a..", "a/..b/c", "./a", "", "/", "a/./b"})
        EXPECT_NO_THROW(checkFileName(name)) << name;
}
