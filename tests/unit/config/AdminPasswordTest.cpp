/*
 * Follows the administrator's password through its file: generated when the file is missing, kept
 * by later loads, replaced by write(), and read as plain text when someone typed it in by hand.
 * Config::load() creates the files, and a fresh AdminPassword on the shared Config instance then
 * reads or writes them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ConfigFixture.h"
#include "config/AdminPassword.h"
#include "config/Config.h"

class AdminPasswordTest : public ConfigFixture {};

TEST_F(AdminPasswordTest, MissingFileGetsAGeneratedPasswordShownOnce) {
    Config& config = Config::instance();
    config.load("");
    std::string shown = readFile(etc("password.initial"));
    // Eight characters and the line break.
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown.back(), '\n');
    std::string password = shown.substr(0, 8);
    for (char c : password) {
        EXPECT_GE(c, '0');
        EXPECT_LE(c, 'z');
    }
    std::string stored = readFile(etc("password"));
    // rfind with position 0 is a prefix test; "$6$" marks a SHA-512 crypt hash.
    EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(modeOf(etc("password")), 0600);
    EXPECT_EQ(modeOf(etc("password.initial")), 0600);

    EXPECT_TRUE(AdminPassword(config).matches(password.c_str()));
    // The near misses, one character more or less, show that the whole password counts. The stored
    // hash itself must not open the door either.
    EXPECT_FALSE(AdminPassword(config).matches((password + "x").c_str()));
    EXPECT_FALSE(AdminPassword(config).matches(password.substr(0, 7).c_str()));
    EXPECT_FALSE(AdminPassword(config).matches(""));
    EXPECT_FALSE(AdminPassword(config).matches(stored.substr(0, stored.size() - 1).c_str()));

    // A later start keeps it.
    config.load("");
    EXPECT_EQ(readFile(etc("password")), stored);

    // The administrator's own password replaces it, and the shown one goes away.
    AdminPassword(config).write("my own");
    EXPECT_EQ(access(etc("password.initial").c_str(), F_OK), -1);
    EXPECT_TRUE(AdminPassword(config).matches("my own"));
    EXPECT_FALSE(AdminPassword(config).matches(password.c_str()));
    EXPECT_EQ(modeOf(etc("password")), 0600);
}

// The password ends at the first line break or tab, while blanks belong to it. Text that starts
// with "$6$" without being a complete hash is compared as it stands.
TEST_F(AdminPasswordTest, HandWrittenFilesAreReadAsPlainPasswords) {
    struct Case {
        const char* file;
        const char* right;
        const char* wrong;
    } cases[] = {
        {"letmein\n", "letmein", "letmein\n"},
        {"letmein", "letmein", "letmei"},
        {"", "", " "},
        {"\nhidden\n", "", "hidden"},
        {"two words\tand a tab\n", "two words", "two words\tand a tab"},
        {"$6$\n", "$6$", ""},
        {"$6$salt$notahash\n", "$6$salt$notahash", "x"},
        {"abcdefghijklm\n", "abcdefghijklm", "abcdefghijkl"},
    };
    Config& config = Config::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Removed first, so that its absence below shows that this load generated no password.
        unlink(etc("password.initial").c_str());
        writeFile("etc/password", c.file);
        config.load("");
        EXPECT_EQ(readFile(etc("password")), c.file);  // not replaced
        EXPECT_EQ(access(etc("password.initial").c_str(), F_OK), -1);
        EXPECT_TRUE(AdminPassword(config).matches(c.right));
        EXPECT_FALSE(AdminPassword(config).matches(c.wrong));
    }
}

TEST_F(AdminPasswordTest, WritingFailsWithThePath) {
    Config& config = Config::instance();
    config.build();
    config.configDir = path("missing").c_str();
    EXPECT_EQ(messageOf([&] { AdminPassword(config).write("x"); }),
              "Cannot write password to " + path("missing/password"));
    // A missing file differs from an empty one: it has no password, so not even "" matches,
    // whereas the empty file in the test above accepts "".
    EXPECT_FALSE(AdminPassword(config).read().has_value());
    EXPECT_FALSE(AdminPassword(config).matches(""));
}
