/*
 * Tests the account file, the password hashes and the login through an external helper.
 * AccountsTest writes raw lines into a file in a temporary directory, calls an Accounts object
 * bound to it, and compares both the lookups and the bytes left behind. AccountHashTest checks the
 * hash functions without a file. PamTest puts shell scripts in place of the helper and speeds up
 * the clock to reach its timeout. Failures arrive as Exception, which messageOf turns into text
 * that the tests compare exactly.
 */
#include "accounts/Accounts.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "support/TempDir.h"

namespace {

// An empty result means that no Exception was thrown, so comparing with "" is the check for
// success. Exceptions of other types pass through and fail the test.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message.cString();
    }
    return "";
}

class AccountsTest : public ::testing::Test {
  protected:
    std::string path() const { return dir / "accounts"; }
    // The Accounts object is given just the path when it is built, so a test can write the content
    // afterwards, before its first call.
    Accounts& withFile(const std::string& content) {
        dir.write("accounts", content);
        return accounts;
    }
    std::string content() const { return dir.read("accounts"); }
    // Hash and extra field as getByID copies them, joined by "|".
    std::string lookup(const char* id, int size = 1024) {
        // The same size is passed for both buffers, so it must not exceed 1024. The buffers start
        // uninitialised: getByID has to terminate both even for an unknown ID, which then reads as
        // "|".
        char hash[1024], extra[1024];
        accounts.getByID(id, hash, extra, size);
        return std::string(hash) + "|" + extra;
    }

    // Must stay above accounts, whose initializer uses it: members are built in the order of their
    // declaration.
    TempDir dir;
    Accounts accounts{String((dir / "accounts").c_str())};
};

// Mixes usable lines with broken ones: an empty ID, an empty hash, no colon at all, and eve
// without the second colon. The last line has no line end and must still be found.
const char* const kFile =
    "alice:AAAAAAAAAAA:alice@example.org\n"
    "bob:BBBBBBBBBBB:\n"
    ":NOIDNOIDNOI:x\n"
    "carol::nohash\n"
    "not an account\n"
    "alice:SECONDSECON:second\n"
    "Bob:CCCCCCCCCCC:upper:with:colons\n"
    "long:LLLLLLLLLLL:0123456789abcdefghijXYZ\n"
    "eve:EEEEEEEEEEE\n"
    "dave:DDDDDDDDDDD:";

}  // namespace

TEST_F(AccountsTest, LookupsFollowTheLineForm) {
    withFile(kFile);
    // IDs compare in full and by case, so "al" does not find alice, and Bob is not bob. Only the
    // first two colons separate fields; later ones belong to the extra field. An empty hash, as
    // carol has, makes the line no account, and her extra field is not returned either.
    struct Case {
        const char* id;
        const char* found;
    } cases[] = {
        {"alice", "AAAAAAAAAAA|alice@example.org"},  // the first line of an ID counts
        {"bob", "BBBBBBBBBBB|"},
        {"Bob", "CCCCCCCCCCC|upper:with:colons"},
        {"dave", "DDDDDDDDDDD|"},
        {"eve", "|"},
        {"carol", "|"},
        {"", "|"},
        {"not an account", "|"},
        {"al", "|"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup(c.id), c.found) << c.id;
    // Size 20 leaves room for 19 characters and the terminator, so the extra field is cut after
    // "i". One less is refused with an exception.
    EXPECT_EQ(lookup("long", 20), "LLLLLLLLLLL|0123456789abcdefghi");
    EXPECT_EQ(messageOf([&] { lookup("alice", 19); }), "Accounts::getByID: size = 19.");
}

TEST_F(AccountsTest, LongLinesAreNoAccounts) {
    // A name that runs past the line limit must not turn its tail into an account.
    std::string name(Accounts::kMaxLine, 'x');
    // The name fills kMaxLine characters exactly. A reader that took the rest of the line for a
    // new one would see "root:RRRRRRRRRRR:" and find an account.
    withFile(name + "root:RRRRRRRRRRR:\n");
    EXPECT_EQ(lookup("root"), "|");
    EXPECT_EQ(lookup(name.c_str()), "|");
}

TEST_F(AccountsTest, AddingKeepsFieldsOnTheirLine) {
    withFile("alice:AAAAAAAAAAA:alice@example.org");  // hand-edited, no line end
    // The missing line end has to be added first, or the new entry would run on in alice's extra
    // field. "Alice" is a different ID, while a second "alice" is refused.
    accounts.addAccount("Alice", "HHHHHHHHHHH", "");
    EXPECT_EQ(messageOf([&] { accounts.addAccount("alice", "XXXXXXXXXXX", ""); }),
              "ID already in use.");
    // Colons and control characters become "_". Left as they are, the colon in the hash would
    // shift the fields, and the line break would begin a line of its own.
    accounts.addAccount("ab", "H:HHHHHHHHH", "mail\nme:x\x01");
    EXPECT_EQ(content(),
              "alice:AAAAAAAAAAA:alice@example.org\n"
              "Alice:HHHHHHHHHHH:\n"
              "ab:H_HHHHHHHHH:mail_me_x_\n");
    EXPECT_EQ(lookup("ab"), "H_HHHHHHHHH|mail_me_x_");

    // Adding does not create a missing file but reports it, as checking and removing do.
    std::filesystem::remove(path());
    EXPECT_EQ(messageOf([&] { accounts.addAccount("new", "HHHHHHHHHHH", ""); }),
              "Cannot open " + path() + ".");
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("new", "secret"); }),
              "Cannot open " + path() + ".");
    EXPECT_EQ(messageOf([&] { accounts.removeAccount("new"); }), "Cannot open " + path());
}

// Old entries: "secret" in the traditional form with the installation's salt,
// and "other" with a salt of its own.
const char* const kOldSecret = "HSMCPLgL6bA";

TEST_F(AccountsTest, PasswordChecks) {
    // crypt may reuse its result buffer, so the value is copied before accountHash runs. This form
    // keeps its two salt characters in front, unlike kOldSecret.
    std::string own = crypt("other", "ab");
    std::string modern = Accounts::accountHash("longpassword123").cString();
    withFile(std::string("alice:") + kOldSecret + ":a@example.org\n" + "bob:" + own + ":\n" +
             "carol:" + modern + ":\n" + "dave:plaintext:\n" +
             "alice:" + Accounts::accountHash("second").cString() + ":\n");
    // The rows run in order on one file. The logins of alice and bob that succeed come last,
    // because each replaces the old entry that the earlier rows need. "longpassWRONG" shares its
    // first eight characters with carol's password, which is as far as the traditional DES form
    // looks.
    struct Case {
        const char* id;
        const char* password;
        const char* message;
    } cases[] = {
        {"alice", "wrong", "Invalid password."},
        {"alice", "second", "Invalid password."},  // the first line of an ID counts
        {"ALICE", "secret", "Unknown user."},
        {"bob", "others", "Invalid password."},
        {"carol", "longpassWRONG", "Invalid password."},  // every character counts
        {"carol", "longpassword12", "Invalid password."},
        {"carol", "longpassword123", ""},
        {"dave", "plaintext", "Invalid password."},  // a password is never stored
        {"erin", "secret", "Unknown user."},
        {"alice", "secret", ""},
        {"bob", "other", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { accounts.checkPassword(c.id, c.password); }), c.message)
            << c.id << " " << c.password;
    }
}

TEST_F(AccountsTest, OldEntriesAreRewrittenAtTheirNextLogin) {
    std::string own = crypt("other", "ab");
    // Carol's whole line is kept so that it can be searched for byte by byte after her login.
    std::string kept = "carol:" + std::string(Accounts::accountHash("third").cString()) + ":\n";
    withFile(std::string("alice:") + kOldSecret + ":a@example.org\n" + "bob:" + own + ":\n" + kept);
    // The mode is set explicitly so that the last check can tell whether rewriting the file
    // preserved it.
    chmod(path().c_str(), 0640);
    // A wrong password changes nothing.
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("alice", "secreT"); }), "Invalid password.");
    EXPECT_EQ(lookup("alice"), std::string(kOldSecret) + "|a@example.org");

    accounts.checkPassword("alice", "secret");
    accounts.checkPassword("bob", "other");
    accounts.checkPassword("carol", "third");
    for (const char* id : {"alice", "bob"}) {
        char hash[1024], extra[1024];
        accounts.getByID(id, hash, extra, sizeof hash);
        EXPECT_FALSE(Accounts::isOldHash(hash)) << id << " " << hash;
        EXPECT_EQ(std::string(hash).rfind("$", 0), 0u) << hash;
    }
    // Only the hash may change; the mail address behind it has to survive the rewrite.
    EXPECT_EQ(lookup("alice").substr(lookup("alice").find('|')), "|a@example.org");
    EXPECT_NE(content().find(kept), std::string::npos);  // a modern entry stays as it is
    // Logs in once more, now against the new hash, to show that it was made from the right
    // password and still refuses a wrong one.
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("alice", "secret"); }), "");
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("alice", "secreT"); }), "Invalid password.");
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("bob", "other"); }), "");
    struct stat status;
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions, including the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(AccountsTest, LookAlikeNamesAreRefused) {
    std::string hash = Accounts::accountHash("pw").cString();
    // The longest allowed name has an account too, so cutting the name that is one character
    // longer would hit it.
    std::string longName(Accounts::kMaxNameLength, 'n');
    withFile("alice_x:" + hash + ":\n" + longName + ":" + hash + ":\n");
    // alice_x is what the other alice names would turn into if their odd characters were replaced
    // by "_". Bytes above 0x7f and dots are allowed. The last literal is split because a hex
    // escape takes in all hex digits that follow, so the "e" would otherwise join \xa9.
    struct Case {
        std::string id;
        bool plain;
    } cases[] = {
        {"alice_x", true},
        {"alice:x", false},
        {"alice\nx", false},
        {"alice\rx", false},
        {"alice-x", false},
        {"alice/x", false},
        {"", false},
        {longName, true},
        {longName + "n", false},
        {"alice\x7fx", false},
        {"Ren\xc3\xa9"
         "e.M",
         true},
    };
    for (const Case& c : cases) {
        String id(c.id.data(), (int)c.id.size());
        EXPECT_EQ(Accounts::isPlainName(id), c.plain) << c.id;
        if (c.plain) continue;
        // "pw" is the right password for both stored accounts, so a refusal here comes from the
        // name alone.
        EXPECT_EQ(messageOf([&] { accounts.checkPassword(id, "pw"); }), "Unknown user.") << c.id;
        EXPECT_EQ(messageOf([&] { accounts.addAccount(id, "HHHHHHHHHHH", ""); }),
                  "invalid user name")
            << c.id;
        // For a refused name, changing and removing return without an exception; the comparison of
        // the whole file at the end shows that they did nothing.
        accounts.changePassword(id, "new");
        accounts.removeAccount(id);
    }
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("alice_x", "pw"); }), "");
    EXPECT_EQ(messageOf([&] { accounts.checkPassword(longName.c_str(), "pw"); }), "");
    EXPECT_EQ(content(), "alice_x:" + hash + ":\n" + longName + ":" + hash + ":\n");
}

TEST_F(AccountsTest, ChangingAndRemovingTouchOnlyTheirID) {
    withFile(
        "al:11111111111:first\n"
        "alice:22222222222:a@example.org\n"
        "al2:33333333333:\n"
        "al:44444444444:again\n"
        "bob:55555555555:");
    chmod(path().c_str(), 0640);
    accounts.changePassword("al", "new password");
    std::string text = content();
    // The salt makes the new hash unpredictable, so it is read back from the file before the
    // expected text is built.
    std::string stored = lookup("al").substr(0, lookup("al").find('|'));
    EXPECT_TRUE(Accounts::hashMatches("new password", stored)) << text;
    // Both lines of "al" are rewritten from the first one, so "again" becomes "first" as well.
    // "alice" and "al2" only begin alike and stay, and bob's untouched last line remains without a
    // line end.
    EXPECT_EQ(text, "al:" + stored +
                        ":first\n"
                        "alice:22222222222:a@example.org\n"
                        "al2:33333333333:\n"
                        "al:" +
                        stored +
                        ":first\n"
                        "bob:55555555555:");
    accounts.changePassword("bob", "B");  // the last line gets its line end
    // Changing or removing an unknown ID is no error and must leave the other entries alone.
    accounts.changePassword("nobody", "X");
    accounts.removeAccount("al");
    accounts.removeAccount("nobody");
    text = content();
    // Both "al" lines are gone. The comparison stops before bob, whose new hash differs from run
    // to run.
    EXPECT_EQ(text.substr(0, text.find("bob:")),
              "alice:22222222222:a@example.org\n"
              "al2:33333333333:\n");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(messageOf([&] { accounts.checkPassword("bob", "B"); }), "");
    struct stat status;
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The accounts file is the only entry left, so the rewrites leave no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(AccountsTest, FailedRewriteLeavesTheFileWhole) {
    // At more than 200 bytes, the rewritten file cannot fit under the limit of 100 set below.
    std::string original = "alice:AAAAAAAAAAA:" + std::string(200, 'm') + "\n";
    withFile(original);
    // Files may not grow past 100 bytes while the new one is written.
    signal(SIGXFSZ, SIG_IGN);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the code under test can report.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string message = messageOf([&] { accounts.changePassword("alice", "BBBBBBBBBBB"); });
    // The limit applies to the whole process, so it is lifted before the checks, which may
    // themselves write output.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(message, "Cannot write " + path());
    EXPECT_EQ(content(), original);
    // The partly written new file must be removed as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AccountHashTest, ModernCryptWithItsOwnSalt) {
    std::string first = Accounts::accountHash("secret").cString();
    std::string second = Accounts::accountHash("secret").cString();
    // Two crypt prefixes are accepted: "$y$" for yescrypt and "$6$" for SHA-512.
    EXPECT_TRUE(first.rfind("$y$", 0) == 0 || first.rfind("$6$", 0) == 0) << first;
    EXPECT_NE(first, second);  // a salt per account
    // Colons and line ends separate the fields and lines of the account file, so a hash containing
    // one could not be read back.
    EXPECT_EQ(first.find_first_of(":\n"), std::string::npos);
    for (const std::string& hash : {first, second}) {
        EXPECT_TRUE(Accounts::hashMatches("secret", hash));
        EXPECT_FALSE(Accounts::hashMatches("secreT", hash));
        EXPECT_FALSE(Accounts::isOldHash(hash));
    }
    // The old form: DES with the installation's salt, the salt left out.
    EXPECT_STREQ(Accounts::salt(), "Ov");
    // isOldHash goes by the form of the stored text alone, while hashMatches has to put the
    // installation's salt back to compare.
    EXPECT_TRUE(Accounts::isOldHash(kOldSecret));
    EXPECT_TRUE(Accounts::hashMatches("secret", kOldSecret));
    EXPECT_FALSE(Accounts::hashMatches("secret1", kOldSecret));
    EXPECT_FALSE(Accounts::hashMatches("secret", ""));
}

namespace {

// Each test gets its own directory for the helper script, passed on through the environment
// variable BINDIR.
class PamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A helper may end without reading its input; writing to the closed pipe would then kill
        // the test process.
        signal(SIGPIPE, SIG_IGN);  // the daemon's handler only logs it
        setenv("BINDIR", dir.path().c_str(), 1);
        // Runs after setenv, so that the configuration is built with BINDIR already pointing to
        // the temporary directory.
        Config::instance().build();
    }
    void TearDown() override {
        unsetenv("BINDIR");
        // The scale outlives the test object, so it is put back here, which happens even after a
        // failed assertion.
        Clock::setScale(1);
    }
    // The stand-in for the root helper, as RUDizirIvav in BINDIR.
    void helper(const std::string& body) {
        // The script exits with 3 unless its first argument is -pam, so a wrong call shows up as a
        // failed login.
        dir.write("RUDizirIvav", "#!/bin/sh\n[ \"$1\" = -pam ] || exit 3\n" + body);
        chmod((dir / "RUDizirIvav").c_str(), 0755);
    }

    TempDir dir;
};

}  // namespace

TEST_F(PamTest, HelperDecides) {
    // The helper reads the user and the password as two lines from its standard input, and the
    // script saves them as "user|password" in the file got.
    const std::string record =
        "read user; read password; printf '%s|%s' \"$user\" \"$password\" > " + (dir / "got") +
        "\n";
    // A login needs both the word "authenticated" in the output and exit status 0; the second and
    // third rows each lack one of them. The sleeping script neither answers nor ends, so it gives
    // "timeout".
    struct Case {
        const char* name;
        std::string body;
        const char* user;
        const char* message;
    } cases[] = {
        {"success", record + "echo 'PAM: user authenticated'\n", "anna", ""},
        {"printed but failed", record + "echo authenticated; exit 1\n", "anna",
         "Could not authenticate with PAM"},
        {"succeeded silently", record + "exit 0\n", "anna", "Could not authenticate with PAM"},
        {"refused", record + "echo 'not allowed' >&2; exit 7\n", "anna",
         "Could not authenticate with PAM"},
        {"silent", "exec sleep 60\n", "anna", "timeout"},
        {"line break in the name", record + "echo authenticated\n", "anna\nroot",
         "Could not authenticate with PAM"},
    };
    Clock::setScale(1000);  // 30 ms instead of 30 seconds of silence
    for (const Case& c : cases) {
        // Removes the record of the previous row, so that got can only come from the current one.
        std::filesystem::remove(dir / "got");
        helper(c.body);
        Accounts accounts;
        EXPECT_EQ(messageOf([&] { accounts.pamAuthenticate(c.user, "pass word"); }), c.message)
            << c.name;
        if (std::string(c.message) != "timeout" && std::string(c.user) == "anna") {
            // The blank in "pass word" shows that the password arrives whole.
            EXPECT_EQ(dir.read("got"), "anna|pass word") << c.name;
        }
        // With "anna\nroot" the helper would read "anna" as the user and "root" as the password,
        // so the name must be refused before the script records anything.
        if (std::string(c.user) != "anna") {
            EXPECT_FALSE(std::filesystem::exists(dir / "got")) << c.name;
        }
    }
    // A helper that cannot be started gives the same message as a refused login.
    std::filesystem::remove(dir / "RUDizirIvav");
    Accounts accounts;
    EXPECT_EQ(messageOf([&] { accounts.pamAuthenticate("anna", "x"); }),
              "Could not authenticate with PAM");
}
