/*
 * Exercises the string classes and the small value and exception types built around them. Much of
 * it concerns ownership: TMP chains build temporaries, and some calls take over or delete the
 * strings passed to them. The rest covers number texts, bounds messages, searches, buffer growth
 * and the count of live buffers. Log output is caught in a sink so that its exact lines can be
 * compared.
 */
#include "base/String.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "base/Boolean.h"
#include "base/Exception.h"
#include "base/Integer.h"
#include "support/CapturingSink.h"

TEST(StringTest, TmpChainYieldsOneTemporaryAndLeavesTmpEmpty) {
    String message = TMP.append("Connection ").append(42).append(" accepted");
    EXPECT_STREQ(message.cString(), "Connection 42 accepted");
    EXPECT_TRUE(message.isTmp());
    // The chain must leave TMP empty, or the next message built on it would begin with this one's
    // text.
    EXPECT_EQ(TMP.length(), 0);
    EXPECT_STREQ(TMP.append((const char*)nullptr).cString(), "<null>");
    EXPECT_FALSE(String("plain").isTmp());
}

TEST(StringTest, IntegersGiveTheirFullDecimalText) {
    // The smallest values have no positive counterpart in their own type, so simply negating them
    // before printing the digits would overflow.
    struct Case {
        long long value;
        const char* text;
    } cases[] = {{0, "0"},
                 {-7, "-7"},
                 {INT_MIN, "-2147483648"},
                 {INT_MAX, "2147483647"},
                 {LLONG_MIN, "-9223372036854775808"},
                 {1234567890123LL, "1234567890123"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(TMP.append(c.value).cString(), c.text);
        EXPECT_STREQ(String::valueOf(c.value).cString(), c.text);
    }
    EXPECT_STREQ(TMP.append("x").append((int32_t)INT_MIN).cString(), "x-2147483648");
    // The largest unsigned value would print as -1 if it passed through a signed type.
    EXPECT_STREQ(TMP.append(18446744073709551615ULL).cString(), "18446744073709551615");
}

TEST(StringTest, HighBytesReadNegativeAndComeBackUnchanged) {
    const char text[] = {'a', (char)0xE4, 'b', 0};
    String s(text);
    // Characters read as signed: 0xE4 is 228, and 228 - 256 = -28. The stored byte itself is
    // unchanged.
    EXPECT_EQ(s.charAt(1), -28);
    EXPECT_EQ((unsigned char)s.cString()[1], 0xE4);
    EXPECT_EQ(s.length(), 3);
}

TEST(StringTest, FreeDeletesTemporariesAndReportsOthers) {
    CapturingSink sink;
    String::free(nullptr);
    String::free(new String(TMP.append("temporary")));  // a leak here fails under ASan
    String kept("abc");
    // This string lives on the stack and is not a temporary, so free must leave it alone; it logs
    // one line instead.
    String::free(&kept);
    EXPECT_STREQ(kept.cString(), "abc");
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0], "1 String::free: non-tmp string: <abc>");

    auto* heap = new String("tail");
    String joined("head-");
    // The test never deletes the argument, because appendFree takes it over after copying its
    // text.
    joined.appendFree(heap);
    EXPECT_STREQ(joined.cString(), "head-tail");
    String* marked = TMP.appendFree(new String("m"));
    EXPECT_TRUE(marked->isTmp());
    String::free(marked);
}

TEST(StringTest, BoundsAreCheckedWithTheirMessages) {
    String s("hello");
    // An empty range inside the string is allowed and gives an empty result.
    EXPECT_EQ(s.substring(2, 2).length(), 0);
    EXPECT_STREQ(s.substring(1, 4).cString(), "ell");
    EXPECT_STREQ(s.substring(3).cString(), "lo");
    // The calls are wrapped in lambdas so that each one throws inside the try block below. With
    // one argument, substring takes the length as its end, which is why substring(6) reports
    // endIndex = 5.
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { s.substring(3, 2); },
         "StringBuffer::substring: beginIndex = 3, endIndex = 2, len = 5"},
        {[&] { s.substring(6); }, "StringBuffer::substring: beginIndex = 6, endIndex = 5, len = 5"},
        {[&] { s.charAt(5); }, "StringBuffer::charAt: index = 5, len = 5"},
        {[&] { s.charAt(-1); }, "StringBuffer::charAt: index = -1, len = 5"},
        {[] {
             StringBuffer b("ab");
             b.setCharAt(2, 'x');
         },
         "StringBuffer::setCharAt: index = 2, len = 2"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.message.cString(), c.message);
        }
    }
}

TEST(StringTest, ComparisonsAndSearches) {
    String s("Config::reload() started");
    EXPECT_TRUE(s.startsWith("Config"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_TRUE(s.endsWith("started"));
    EXPECT_TRUE(s.endsWith(""));
    EXPECT_FALSE(s.endsWith("Config::reload() started!"));
    EXPECT_EQ(s.indexOf("::"), 6);
    // The start position is included in the search: from 9 it finds the e at 9, from 10 the next
    // one at 22.
    EXPECT_EQ(s.indexOf("e", 9), 9);
    EXPECT_EQ(s.indexOf("e", 10), 22);
    EXPECT_EQ(s.indexOf("C", 1), -1);
    // An empty search text is not found when the search starts at the very end.
    EXPECT_EQ(s.indexOf("", s.length()), -1);
    EXPECT_EQ(s.lastIndexOf("e"), 22);
    EXPECT_EQ(s.lastIndexOf("zz"), -1);
    EXPECT_TRUE(String("LogLevel").equalsIgnoreCase("LOGLEVEL"));
    EXPECT_FALSE(String("LogLevel").equalsIgnoreCase("LOGLEVE"));
    EXPECT_EQ(String("abc").compareIgnoreCase("ABC"), 0);
    // Ignoring case, s sorts before t. A plain byte comparison would give the opposite order,
    // since lowercase a comes after uppercase A.
    EXPECT_LT(String("askForProjectInfo").compareIgnoreCase("ATAPIRawDeviceSupport"), 0);
    EXPECT_STREQ(String("a b c").replace(' ', '_').cString(), "a_b_c");
    EXPECT_TRUE(String("x").equals(String("x")));
}

TEST(StringTest, CopiesAssignmentsAndTakeKeepTheirOwnText) {
    String a("first");
    String b(a);
    b.append("!");
    EXPECT_STREQ(a.cString(), "first");
    // Source and target are the same object here and in the append below, so the text must not be
    // cleared or moved before it has been read.
    a.assign(a);
    EXPECT_STREQ(a.cString(), "first");
    a.append(a);
    EXPECT_STREQ(a.cString(), "firstfirst");
    a.assign("second");
    EXPECT_STREQ(a.cString(), "second");
    // Ownership of the heap string passes to take, so the test does not delete it.
    a.take(new String("third"));
    EXPECT_STREQ(a.cString(), "third");
}

TEST(StringBufferTest, GrowsByItsIncrementAndInserts) {
    // Capacity starts at 0 and grows in steps of 16; the 17 characters inserted next do not fit
    // into one step, so it becomes 32.
    StringBuffer b(0, 16);
    b.insert(0, "0123456789abcdefg");
    EXPECT_EQ(b.capacity(), 32);
    b.insert(0, 'X');
    b.insert(1, (int32_t)-5);
    // The second argument is an end index, not a count. From "X-50123456789abcdefg" it removes
    // positions 3 and 4, the digits 0 and 1.
    b.remove(3, 5);
    EXPECT_STREQ(b.data(), "X-523456789abcdefg");
    StringBuffer sub = b.substring(0, 3);
    EXPECT_TRUE(sub.equals("X-5"));
    StringBuffer copy(b);
    EXPECT_EQ(copy.capacity(), b.capacity());
    EXPECT_TRUE(copy.equals(b));
}

TEST(StringBufferTest, LeakWatchReportsEachHundredOnce) {
    CapturingSink sink;
    std::vector<std::unique_ptr<StringBuffer>> alive;
    // Earlier tests may already have raised the threshold, so it is read here and not assumed.
    int threshold = StringBuffer::reportThreshold();
    while (StringBuffer::aliveCount() < threshold)
        alive.push_back(std::make_unique<StringBuffer>());
    EXPECT_TRUE(sink.lines().empty());
    // Reaching the threshold is silent; the first buffer above it causes the report. The next
    // report comes only when the count passes the threshold plus 100.
    alive.push_back(std::make_unique<StringBuffer>());
    ASSERT_EQ(sink.lines().size(), 1u);
    std::string expected = "1 StringBuffer: no = " + std::to_string(StringBuffer::createdCount()) +
                           " existing = " + std::to_string(threshold + 1);
    EXPECT_EQ(sink.lines()[0], expected);
    while (StringBuffer::aliveCount() < threshold + 100)
        alive.push_back(std::make_unique<StringBuffer>());
    EXPECT_EQ(sink.lines().size(), 1u);
    alive.push_back(std::make_unique<StringBuffer>());
    EXPECT_EQ(sink.lines().size(), 2u);
}

TEST(ValueTest, ClassTestsAndTexts) {
    String s("x");
    Integer i(-3);
    Boolean t(true), f(false);
    EXPECT_TRUE(s.instanceOf("String") && s.instanceOf("Object"));
    // Class names are compared with regard to case, and a value matches its own class and Object
    // but not a sibling class.
    EXPECT_FALSE(s.instanceOf("string") || s.instanceOf("Integer"));
    EXPECT_TRUE(i.instanceOf("Integer") && i.instanceOf("Object") && !i.instanceOf("Boolean"));
    EXPECT_TRUE(t.instanceOf("Boolean") && !t.instanceOf("String"));
    EXPECT_STREQ(i.toString().cString(), "-3");
    EXPECT_STREQ(t.toString().cString(), "true");
    EXPECT_STREQ(f.toString().cString(), "false");
    EXPECT_STREQ(s.toString().cString(), "x");
}

TEST(ExceptionTest, FormatsAndKeepsHelpPage) {
    Exception formatted("PrintWriter::PrintWriter: dup %d %s", 9, "Bad file descriptor");
    EXPECT_STREQ(formatted.message.cString(),
                 "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    EXPECT_EQ(formatted.helpPage.length(), 0);
    std::string huge(5000, 'x');
    // Formatted messages are cut at 4095 characters, so longer text is shortened without an error.
    EXPECT_EQ(Exception("%s", huge.c_str()).message.length(), 4095);
    // TMP is used twice within one call, so each chain must end in a value of its own or the
    // message and help page would mix.
    Exception withHelp(TMP.append("Cannot run sox"), TMP.append("/config/error/sox.html"));
    EXPECT_STREQ(withHelp.what(), "Cannot run sox");
    EXPECT_STREQ(withHelp.helpPage.cString(), "/config/error/sox.html");
}
