/*
 * Checks how the query of a descriptor request reaches the page sent to the same peer. captured()
 * hands a uri to the store, which cuts the query off and keeps it; inserted() then lets the store
 * write the kept pieces in front of the page's argument element. The store holds one peer's
 * arguments at a time and goes by the clock, which the fixture replaces with its own counter.
 */
#include "web/LaunchArguments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "WebTreeFixture.h"

class LaunchArgumentsTest : public WebTreeFixture {
  protected:
    void SetUp() override {
        WebTreeFixture::SetUp();
        Clock::setNow([this] { return now.load(); });
    }

    std::string captured(const char* peer, const char* uri) {
        String text(uri);
        store.captureLaunchArguments(peer, text);
        return text.cString();
    }
    std::string inserted(const char* peer,
                         const char* page = "<jnlp><argument>x</argument></jnlp>") {
        StringBuffer buffer(page);
        store.insertLaunchArguments(buffer, peer);
        return text(buffer);
    }

    std::atomic<time_t> now{100000};
    LaunchArguments store;
};

TEST_F(LaunchArgumentsTest, QueryBecomesArgumentsOfTheSamePeer) {
    EXPECT_EQ(captured("10.0.0.1", "/start.jnlp?a=1&b=2"), "/start.jnlp");
    const std::string expected =
        "<jnlp><argument>a=1</argument>\n\t\t<argument>b=2</argument>\n\t\t<argument>x</argument></"
        "jnlp>";
    EXPECT_EQ(inserted("10.0.0.1"), expected);
    // The limit itself still counts as valid; one second more, below, and the arguments are gone.
    now += LaunchArguments::kValidSeconds;
    EXPECT_EQ(inserted("10.0.0.1"), expected);  // still pending for a second fetch
    EXPECT_EQ(inserted("10.0.0.2"), "<jnlp><argument>x</argument></jnlp>");
    EXPECT_EQ(inserted("10.0.0.1", "<jnlp></jnlp>"), "<jnlp></jnlp>");
    now += 1;
    EXPECT_EQ(inserted("10.0.0.1"), "<jnlp><argument>x</argument></jnlp>");

    // The first line of the store (the string watch may have reported the catalogue's buffers).
    std::vector<std::string> lines;
    for (const std::string& line : logLines())
        if (line.rfind("StringBuffer: ", 0) != 0) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Insert args: <argument>a=1</argument><br>\\x09\\x09<argument>b=2</argument><br>"
              "\\x09\\x09");
}

TEST_F(LaunchArgumentsTest, UrisWithoutQueryOnADescriptorStayAsTheyAre) {
    // Taking arguments needs both a question mark and a path ending in .jnlp; /jnlp?a=1 lacks the
    // dot.
    for (const char* uri : {"/start.jnlp", "/index.html?a=1", "/jnlp?a=1", "/status.html"})
        EXPECT_EQ(captured("10.0.0.1", uri), uri);
    EXPECT_EQ(inserted("10.0.0.1"), "<jnlp><argument>x</argument></jnlp>");
}

TEST_F(LaunchArgumentsTest, PiecesAreElementTextWithEmptyOnesKept) {
    // Empty pieces count, so a bare ? gives one empty argument and a=1&&b gives three. Markup
    // characters are escaped, while %20 is left undecoded.
    struct Case {
        const char* uri;
        const char* arguments;
    } cases[] = {
        {"/s.jnlp?", "<argument></argument>\n\t\t"},
        {"/s.jnlp?a=1&&b",
         "<argument>a=1</argument>\n\t\t<argument></argument>\n\t\t<argument>b</argument>\n\t\t"},
        {"/s.jnlp?x=</argument><jar%20href=\"e\"/>",
         "<argument>x=&lt;/argument&gt;&lt;jar%20href=&quot;e&quot;/&gt;</argument>\n\t\t"},
    };
    for (const Case& c : cases) {
        // Makes the arguments of the previous round old enough, so that the next capture does not
        // wait.
        now += LaunchArguments::kBusySeconds + 1;
        EXPECT_EQ(captured("10.0.0.1", c.uri), "/s.jnlp");
        EXPECT_EQ(inserted("10.0.0.1", "<argument>"), std::string(c.arguments) + "<argument>")
            << c.uri;
    }
}

TEST_F(LaunchArgumentsTest, SecondRequestWaitsUntilTheFirstArgumentsAreOld) {
    captured("10.0.0.1", "/start.jnlp?first");
    // Every reading of the clock is one second later; the waits are shortened.
    std::atomic<int> readings{0};
    time_t stored = now.load();
    Clock::setNow([&] {
        readings++;
        return stored + readings.load();
    });
    Clock::setScale(1000);
    captured("10.0.0.2", "/start.jnlp?second");
    Clock::setScale(1);
    // The wait must have read the clock often enough to see the first arguments grow older than
    // kBusySeconds.
    EXPECT_GT(readings.load(), LaunchArguments::kBusySeconds);
    EXPECT_EQ(inserted("10.0.0.2", "<argument>"), "<argument>second</argument>\n\t\t<argument>");
    // The second set replaced the first, whose peer gets nothing any more.
    EXPECT_EQ(inserted("10.0.0.1", "<argument>"), "<argument>");
}

TEST_F(LaunchArgumentsTest, ClockSetBackDoesNotHoldTheNextRequest) {
    captured("10.0.0.1", "/start.jnlp?first");
    // The stored time now lies 3600 seconds in the future. Since this clock stands still, waiting
    // for the arguments to age would never end, so a negative age must not count as busy.
    now -= 3600;
    captured("10.0.0.2", "/start.jnlp?second");
    EXPECT_EQ(inserted("10.0.0.2", "<argument>"), "<argument>second</argument>\n\t\t<argument>");
}

TEST_F(LaunchArgumentsTest, DescriptorPagesGetThemAsTheirLastStep) {
    // The translation of Name is itself an argument element; the arguments land in front of it
    // only if they are inserted after the translation.
    webFile("messages", "Name = <argument>\n");
    captured("10.0.0.1", "/start.jnlp?a=1");
    PageContext context = contextFor("/start.jnlp");
    context.launchArguments = &store;
    EXPECT_EQ(render("<i18n>Name</i18n>", context), "<argument>a=1</argument>\n\t\t<argument>");
    PageContext html = contextFor("/start.html");
    html.launchArguments = &store;
    EXPECT_EQ(render("<argument>", html), "<argument>");
}
