/*
 * Drives one upload and burn through the client protocol and checks the daemon's JSON and metrics
 * reports against it, then checks the status page and its script in two languages. Every look is a
 * new HTTP request: body() feeds the JSON queries and the metrics parser, header() the content
 * type checks. progressAbove() reads the burn's own progress lines to tell when a figure must have
 * reached the reports. The order of steps matters, as the values expected before, during and after
 * the write build on each other.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "support/JobSystemTest.h"
#include "support/JsonQuery.h"
#include "support/MetricsText.h"

// "/status.json" and "/metrics" of the real daemon while a data CD is written
// on a virtual writer slowly enough to be watched, and after it.
namespace {

class StatusDataSystemTest : public JobSystemTest {
  protected:
    // Gives what follows the blank line after the headers, or an empty string if the reply has
    // none.
    std::string body(const std::string& uri) const {
        std::string reply = server.exchange("GET " + uri + " HTTP/1.0\r\n\r\n");
        size_t end = reply.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    std::string header(const std::string& uri) const {
        std::string reply = server.exchange("HEAD " + uri + " HTTP/1.0\r\n\r\n");
        return reply.substr(0, reply.find("\r\n\r\n"));
    }
    MetricsText metrics() const { return MetricsText(body("/metrics")); }
    // A percentage the writer's entry has reached, above the given one: the
    // entry takes the figure of a "Track" line after sending it, so it holds
    // for certain once the next line has come. -1 at the final reply.
    static int progressAbove(ProtocolClient& c, int percent) {
        // Starting at -1 keeps the first "Track" line from being returned. With percent 0 and
        // lines worth 0, 5 and 9 percent, the call returns 5 when the 9 arrives; the 9 itself is
        // dropped.
        int previous = -1;
        for (;;) {
            std::string line = c.nextLine();
            // The final reply is consumed here, so a caller that gets -1 must not wait for another
            // one; the tests stop on it.
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return -1;
            long long written = 0, total = 0;
            if (std::sscanf(line.c_str(), "HINT Track 01: %lld of %lld", &written, &total) != 2 ||
                total <= 0)
                continue;
            if (previous > percent) return previous;
            previous = (int)(written * 100 / total);
        }
    }
};

}  // namespace

TEST_F(StatusDataSystemTest, FollowAJobAndItsHistory) {
    server.env["ORV_SIM_RATE"] = "2000000";  // bytes a second: some seconds for the disc
    server.config["showUsers"] = "on";
    startWith(1, "CD-R");
    // A name in several scripts, with a quote and markup.
    const std::string user = "Zoë\"Жан生<b>";
    addAccount(user);
    // The line break before the name ties the match to the start of a header line.
    EXPECT_NE(header("/status.json").find("\r\nContent-Type: application/json; charset=utf-8"),
              std::string::npos);
    EXPECT_NE(header("/metrics").find("\r\nContent-Type: text/plain; version=0.0.4"),
              std::string::npos);
    const std::string upload = "orvserver_uploaded_bytes_total";
    const std::string writing = R"(orvserver_writer_state{writer="1",state="writing"})";
    const std::string done =
        R"(orvserver_jobs_finished_total{kind="data",medium="cd",result="ok"})";
    MetricsText before = metrics();
    EXPECT_EQ(before.problems, std::vector<std::string>{});
    EXPECT_EQ(before.value(upload), 0);
    EXPECT_EQ(before.value(writing), 0);
    // Unlike the two zeros above, -1 cannot be a count: no sample with these labels is expected
    // before such a job has ended.
    EXPECT_EQ(before.value(done), -1);

    ProtocolClient c(server);
    ASSERT_EQ(c.command("setProtocol 5"), "OK ");
    ASSERT_EQ(c.command("login " + user + " secret"), "OK LOGIN completed");
    ASSERT_EQ(c.command("newSession watched"), "OK ");
    const std::string data = randomBytes(8000000, 5);
    ASSERT_EQ(putFile(c, "big.bin", data), "OK file stored");
    EXPECT_GE(metrics().value(upload), (double)data.size());

    // Sent without waiting for the final reply, since the progress lines before it are what the
    // test follows.
    c.write("burnSession\n");
    ASSERT_GT(progressAbove(c, 0), 0);
    const std::vector<std::string> writer = {
        "d['writers'][0]['state']",  "d['writers'][0]['job']",     "d['writers'][0]['owner']",
        "d['writers'][0]['medium']", "d['writers'][0]['percent']", "d['connections']['open']",
        "d['sessions']['open']"};
    // The results are JSON text, so strings keep their quotes and the quote in the user name stays
    // escaped.
    std::vector<std::string> first = queryJson(body("/status.json"), writer);
    ASSERT_EQ(first.size(), writer.size());
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 4),
              (std::vector<std::string>{"\"writing\"", "\"data\"", R"("Zoë\"Жан生<b>@127.0.0.1")",
                                        "\"CD-R\""}));
    EXPECT_EQ(first[5], "1");
    EXPECT_EQ(first[6], "1");
    int percent = std::stoi(first[4]);
    MetricsText during = metrics();
    EXPECT_EQ(during.problems, std::vector<std::string>{});
    EXPECT_EQ(during.value(writing), 1);
    // The metrics are fetched after the JSON and the writer goes on meanwhile, so the percentage
    // may be higher but not lower.
    EXPECT_GE(during.value(R"(orvserver_writer_percent_done{writer="1"})"), percent);
    // The job being written counts as part of the queue; the length falls to 0 only after it ends.
    EXPECT_EQ(during.value(R"(orvserver_writer_queue_length{writer="1"})"), 1);

    // The figures move with the writer.
    ASSERT_GT(progressAbove(c, percent), percent);
    std::string later = queryJson(body("/status.json"), "d['writers'][0]['percent']");
    // Certain by now, because the entry had already taken a figure above the earlier one when
    // progressAbove returned.
    EXPECT_GT(std::stoi(later), percent) << later;
    EXPECT_EQ(c.untilFinal().back(), "OK cdrecord success");

    std::string after = body("/status.json");
    // With the job over, the percentage is null rather than 0 or 100, and the one history entry
    // carries the result.
    EXPECT_EQ(queryJson(after, {"d['writers'][0]['state']", "d['writers'][0]['percent']",
                                "d['statistics']['okJobsSinceStart']", "len(d['history'])",
                                "d['history'][0]['user']", "d['history'][0]['ok']",
                                "d['history'][0]['project']"}),
              (std::vector<std::string>{"\"free\"", "null", "1", "1",
                                        R"("Zoë\"Жан生<b>@127.0.0.1")", "true", "null"}))
        << after;
    // The parsed name above still contains the markup, so the raw text must carry it as JSON
    // escapes.
    EXPECT_EQ(after.find("<b>"), std::string::npos) << "markup is escaped";
    // 8000000 / 1024 is 7812 rounded down. It is a lower bound, as a disc image holds more than
    // the bytes of its file.
    EXPECT_GE(std::stoll(queryJson(after, "d['history'][0]['sizeKiB']")), 8000000 / 1024);

    MetricsText finished = metrics();
    EXPECT_EQ(finished.problems, std::vector<std::string>{});
    EXPECT_EQ(finished.value(done), 1);
    EXPECT_EQ(finished.value(writing), 0);
    EXPECT_EQ(finished.value(R"(orvserver_writer_state{writer="1",state="free"})"), 1);
    EXPECT_GE(finished.value("orvserver_written_bytes_total"), (double)data.size());
    EXPECT_EQ(finished.value(R"(orvserver_writer_queue_length{writer="1"})"), 0);
    EXPECT_GT(finished.value("orvserver_spool_used_bytes"), (double)data.size());
}

// The words of the page's script come translated with the page; the page
// itself needs no script.
TEST_F(StatusDataSystemTest, PageCarriesItsScriptAndWords) {
    startWith(1, "CD-R");
    // The writer is free, yet the word for writing must be there too: the data attributes hold the
    // words for states the script may show later, while the table cell already shows the present
    // one.
    struct Case {
        const char* language;
        std::vector<std::string> shown;
    } const cases[] = {
        {"en", {"data-writing=\"writing (cdrecord)\"", "data-free=\"free\"", ">free</td>"}},
        {"de", {"data-writing=\"brenne (cdrecord)\"", "data-free=\"frei\"", ">frei</td>"}},
    };
    for (const Case& c : cases) {
        std::string page =
            server.exchange(std::string("GET /status.html HTTP/1.0\r\nAccept-Language: ") +
                            c.language + "\r\n\r\n");
        EXPECT_TRUE(contains(page, "<script type=\"module\" src=\"/js/status.js\"></script>"));
        for (const std::string& part : c.shown) EXPECT_TRUE(contains(page, part)) << part << page;
    }
    std::string script = server.exchange("GET /js/status.js HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(script, "\r\nContent-Type: text/javascript\r\n")) << script;
    // The text searched for ends at the quote after the address, so fetch may be given further
    // arguments.
    EXPECT_TRUE(contains(script, "fetch(\"/status.json\""));
}
