#include "process/Mail.h"

#include <gtest/gtest.h>

#include <string>

#include "ProcessTestSupport.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "support/TempDir.h"

namespace {

// A mail program that keeps its arguments (one a line) and its input.
std::string keepingMail(const TempDir& dir) {
    return writeScript(
        dir, "mail",
        "printf '%s\\n' \"$@\" > '" + (dir / "args") + "'\ncat > '" + (dir / "body") + "'\nexit 3");
}

}  // namespace

TEST(MailTest, ArgumentsAndBodyReachTheProgramUntouched) {
    TempDir dir;
    std::string program = keepingMail(dir);
    std::string body = "a; rm -rf / `x` $HOME\n";
    ProcessResult result =
        sendMail(program.c_str(), String("CD-Writer-Error"), String("a@b.org"), body, nullptr);
    EXPECT_TRUE(result.exitedWith(3));
    EXPECT_EQ(readFile(dir / "args"), "-s\nCD-Writer-Error\na@b.org\n");
    EXPECT_EQ(readFile(dir / "body"), body);
}

TEST(MailTest, AddressThatReadsAsAnOptionIsRefused) {
    TempDir dir;
    std::string program = keepingMail(dir);
    for (const char* address : {"-oQ/tmp/x", ""}) {
        EXPECT_THROW(sendMail(program.c_str(), String("s"), String(address), "x", nullptr),
                     Exception);
    }
    EXPECT_TRUE(readFile(dir / "args").empty());  // never run
}

// A program that neither reads its input nor ends costs a bounded wait.
TEST(MailTest, ProgramThatTakesNothingIsGivenUp) {
    TempDir dir;
    std::string program = writeScript(dir, "mail", "exec sleep 60");
    Clock::setScale(1000);  // the 120-second waits take 120 ms
    std::string body(1 << 20, 'x');
    EXPECT_THROW(sendMail(program.c_str(), String("s"), String("a@b.org"), body, nullptr), Timeout);
    Clock::setScale(1);
}
