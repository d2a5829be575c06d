/*
 * Checks the HTML tables, the JSON status and the metrics text that Status builds, mostly by
 * comparing them with exact markup. Status draws on state shared by the whole process: the Config
 * singleton, the writerStatus table, the current Store and the Clock. A test therefore sets up
 * that state, feeds finished jobs in through addHistory or a sessions file, and then asks for a
 * page part as text. The fixture puts the shared state back afterwards, so the tests do not depend
 * on their order. Translation tags such as <i18n> appear unresolved in the expected text, because
 * Status leaves them in its output.
 */
#include "web/Status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Product.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "net/Socket.h"
#include "spool/Store.h"
#include "support/JsonQuery.h"
#include "support/MetricsText.h"
#include "unit/config/ConfigFixture.h"

namespace {

// The opening of a plain table cell. The colour is itself a translation tag that stands unresolved
// inside the attribute, so the expected text has to contain the tag and not a colour value.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
// The quoted colour alone, for cells that carry other attributes around bgcolor, such as align or
// nowrap, and so cannot start with kCell.
const std::string kColour = "\"<i18n>colorTableCellBackground</i18n>\"";

// The text goes in unescaped. A test that expects a client's "<" or "&" must pass the escaped
// form, for example "Ann &amp; Co".
std::string cell(const std::string& text) {
    return kCell + text + "</td>";
}

// Copies by length and not up to the first zero byte, so that a stray zero in the output would
// show up in a comparison instead of cutting the text short.
std::string text(const String& s) {
    return std::string(s.cString(), (size_t)s.length());
}

// The "No" column of the sessions table, top to bottom.
std::vector<int> numbersOf(const std::string& table) {
    std::vector<int> numbers;
    // Matches just those rows whose first cell holds nothing but digits. The header row is passed
    // over because its tr tag has a bgcolor attribute and so differs from the plain "<tr>" asked
    // for here.
    std::regex row("<tr>" + kCell + "([0-9]+)</td>");  // the cell has no regex operator
    // The iterator keeps references to both the table and the regex, so the regex has to be a
    // named object that outlives the loop. Matches come in text order, which gives the numbers
    // from top to bottom.
    for (std::sregex_iterator at(table.begin(), table.end(), row), end; at != end; ++at)
        numbers.push_back(std::stoi((*at)[1]));
    return numbers;
}

// Gives a test a built configuration and a fresh Status, and afterwards resets the process-wide
// objects that the tests write to directly. A test that changes another global has to have it
// reset in TearDown as well, or later tests will see the change.
class StatusTest : public ConfigFixture {
  protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // Some tests close one end of a socket pair while the connection object on the other end
        // still exists. A write to it would then raise SIGPIPE, whose default action ends the
        // whole test process.
        signal(SIGPIPE, SIG_IGN);
        Config::instance().build();
        status = std::make_shared<Status>();
    }

    void TearDown() override {
        // Replaces whatever listener was set during the test with an empty one, so that a job
        // finished later is not reported to this test's Status.
        setHistoryListener({});
        // The table outlives the test, while its owner fields are raw pointers to connection
        // objects that are local to a test. Those objects are gone by the time this runs, so the
        // pointers must not stay behind.
        for (WriterStatus& entry : writerStatus) {
            entry.state = WriterStatus::kFree;
            entry.owner = nullptr;
            entry.percentDone = 0;
            entry.reservationDeadline = 0;
            entry.job = WriterStatus::kNoJob;
        }
        Store::setCurrent(nullptr);
        // Takes away the fixed time a test may have installed, which later tests would otherwise
        // go on seeing.
        Clock::setNow({});
        // Tests write straight into Config, both into settings and into fields such as writerCount
        // and drives. It is built again here, while the base fixture is still set up.
        Config::instance().build();
        ConfigFixture::TearDown();
    }

    // Adds a finished job with a fixed date and time. The size is in KiB, whereas
    // HistoryEntry::bytes counts bytes: addJob(1024 * 1024) is a job of 1 GiB.
    void addJob(int64_t sizeKiB, const char* result = "OK", const char* user = "alice@10.0.0.1") {
        // Four texts in the order initiator, addressee, project and contents, where "-" stands for
        // one that was not given.
        const String project[4] = {"-", "-", "-", "-"};
        status->addHistory("20240102", "03:04:05", user, sizeKiB, result, project);
    }

    // Drive 0 of the table as writer number 3.
    static void oneDrive() {
        // Number and table index differ, so output that showed the index would print 0 instead of
        // 3 and fail the comparison.
        Config& config = Config::instance();
        config.writerCount = 1;
        config.drives[0].number = 3;
        config.drives[0].name = "VIRTUAL CD-RW";
        config.drives[0].mediaText = "CD-R, CD-RW";
    }

    std::shared_ptr<Status> status;
};

// The unit changes above 1024 KiB, not at it, and the division drops the remainder: 2047 / 1024
// gives 1 MB. The last case, 3 * 2^30 KiB, is 3221225472 and no longer fits a signed 32-bit
// integer; divided by 1024 it gives 3145728 MB.
TEST_F(StatusTest, SizeIsShownInKilobytesUpTo1024AndInMegabytesAbove) {
    struct Case {
        int64_t kib;
        const char* shown;
    } const cases[] = {
        {0, "0 KB"},
        {1024, "1024 KB"},
        {1025, "1 MB"},
        {2047, "1 MB"},
        {5 * 1024 * 1024, "5120 MB"},
        {3LL << 30, "3145728 MB"},
    };
    for (const Case& c : cases) {
        // A new Status for each case leaves a single row in the table, so the search below cannot
        // succeed on a row from an earlier case.
        status = std::make_shared<Status>();
        addJob(c.kib);
        std::string expected =
            "<td align=\"right\" bgcolor=" + kColour + " nowrap=\"nowrap\">" + c.shown + "</td>";
        EXPECT_NE(text(status->sessionsTable()).find(expected), std::string::npos) << c.kib;
    }
}

// The number of rows is the smallest of the jobs added, the configured length and 100. Numbering
// goes on when old entries drop out: after 101 jobs with length 200 the rows run from 101 down to
// 2, and after 250 jobs with length 100 from 250 down to 151.
TEST_F(StatusTest, RowsAreNewestFirstWithinHistoryLengthAndTheRingOf100) {
    struct Case {
        int jobs;
        const char* historyLength;
        int rows;
        int first;  // newest number shown
    } const cases[] = {
        {0, "10", 0, 0},    {3, "10", 3, 3},        {101, "200", 100, 101},
        {101, "5", 5, 101}, {250, "100", 100, 250}, {4, "0", 0, 0},
    };
    for (const Case& c : cases) {
        Config::instance().setValue(keys::historyLength, c.historyLength);
        status = std::make_shared<Status>();
        for (int i = 0; i < c.jobs; i++) addJob(1);
        std::string table = text(status->sessionsTable());
        // With start position 0, rfind can only match at the very beginning, so this asks whether
        // the table starts with the header row. It holds for the cases without rows too: an empty
        // history still has its header.
        EXPECT_EQ(table.rfind("<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n", 0), 0u);
        std::vector<int> numbers = numbersOf(table);
        // Has to be an ASSERT, because the loop after it indexes numbers up to c.rows and would
        // read past the end if there were fewer.
        ASSERT_EQ((int)numbers.size(), c.rows) << c.jobs << " jobs, length " << c.historyLength;
        for (int i = 0; i < c.rows; i++) EXPECT_EQ(numbers[i], c.first - i);
    }
}

// With showUsers off, the translated word for anonymous takes the place of the user. With
// askForProjectInfo on, four more columns follow the result. Texts that come from a client are
// escaped for HTML, including the double quotes in the result.
TEST_F(StatusTest, RowShowsUserAndProjectAsConfiguredAndClientTextsAsText) {
    struct Case {
        const char* showUsers;
        const char* askForProjectInfo;
        // Includes the closing </tr>, so that in the first case the match also proves that no
        // project columns follow the result.
        std::string header;  // the header's last cells
        std::string row;
    } const cases[] = {
        {"on", "off", "<th><i18n>Result</i18n></th>\n</tr>\n",
         cell("1") + cell("20240102") + cell("03:04:05") +
             "<td align=\"center\" bgcolor=" + kColour + ">&lt;b&gt;eve&lt;/b&gt;@10.0.0.1</td>" +
             "<td align=\"right\" bgcolor=" + kColour + " nowrap=\"nowrap\">700 MB</td>" +
             cell("Medium not &quot;empty&quot;")},
        {"off", "on",
         "<th><i18n>Result</i18n></th><th><i18n>Initiator</i18n></th>"
         "<th><i18n>Addressee</i18n></th><th><i18n>Project</i18n></th>"
         "<th><i18n>Contents</i18n></th>\n</tr>\n",
         cell("1") + cell("20240102") + cell("03:04:05") + "<td align=\"center\" bgcolor=" +
             kColour + "><i18n>anonymous</i18n></td>" + "<td align=\"right\" bgcolor=" + kColour +
             " nowrap=\"nowrap\">700 MB</td>" + cell("Medium not &quot;empty&quot;") + cell("Bob") +
             cell("Ann &amp; Co") + cell("&lt;script&gt;") + cell("-")},
    };
    for (const Case& c : cases) {
        Config::instance().setValue(keys::showUsers, c.showUsers);
        Config::instance().setValue(keys::askForProjectInfo, c.askForProjectInfo);
        // Made after the two settings are changed, so that both the row and the header come about
        // under the settings of this case.
        status = std::make_shared<Status>();
        const String project[4] = {"Bob", "Ann & Co", "<script>", "-"};
        status->addHistory("20240102", "03:04:05", "<b>eve</b>@10.0.0.1", 700 * 1024,
                           "Medium not \"empty\"", project);
        std::string table = text(status->sessionsTable());
        EXPECT_NE(table.find(c.header), std::string::npos) << table;
        // The expected row reaches from its <tr> to its </tr>, so an additional, missing or
        // swapped cell makes the search fail.
        EXPECT_NE(table.find("<tr>" + c.row + "</tr>\n"), std::string::npos) << table;
    }
}

// A job counts as successful when its result contains OK, at the start or later: "OK_verified"
// from the file and "Verify OK" below both count, "Cancelled" does not. Lines that cannot be
// parsed yield neither a row nor a number. Words may be separated by a tab as well as by spaces,
// and the project words at the end may be absent, as in carol's line.
TEST_F(StatusTest, TotalsCountOnlyOKAndAddTheSessionsFileOfEarlierRuns) {
    // Two successful jobs (700 MiB and 1 GiB), one cancelled, one refused, and
    // two lines without a byte count in the sixth word.
    writeFile("log/sessions",
              "20061003 14:05:09 alice                00:01:02 00:10:00 734003200 CD OK Bob Ann "
              "Holiday_photos Photos\n"
              "20061004 09:00:00 bob                  00:00:10 00:00:00 0 CD Medium_not_empty - "
              "- - -\n"
              "not a history line\n"
              "20061005 10:00:00 carol\t00:00:10 00:05:00 1073741824 DVD OK_verified\n"
              "20061006 10:00:00 dave                 00:00:10 00:05:00 12x CD OK\n"
              "20061007 11:00:00 erin                 00:00:10 00:05:00 524288000 CD Cancelled\n");
    // Larger than the seven rows expected at the end, so the limit hides none of them.
    Config::instance().setValue(keys::historyLength, "20");
    Config::instance().setValue(keys::askForProjectInfo, "on");
    // Reads the sessions file. Jobs found there go into the total column but not into the column
    // of jobs since the start, which is why the first column still shows 0.
    status->start();
    // The total is 700 MiB + 1024 MiB = 1724 MiB, shown as 1 GB because the fraction is dropped.
    // Erin's 500 MiB are left out because that job was cancelled.
    EXPECT_EQ(text(status->statisticsTable()),
              "<tr>" + cell("<i18n>Sessions</i18n>") + cell("0") + cell("2") + "</tr>\n<tr>" +
                  cell("<i18n>GB written</i18n>") + cell("0") + cell("1") + "</tr>\n");

    addJob(512 * 1024);
    addJob(512 * 1024, "Cancelled");
    addJob(512 * 1024, "Verify OK");
    // Two of the three jobs count, 512 MiB each, which makes 1 GB since the start. The total is
    // 1724 + 1024 = 2748 MiB, shown as 2 GB.
    EXPECT_EQ(text(status->statisticsTable()),
              "<tr>" + cell("<i18n>Sessions</i18n>") + cell("2") + cell("4") + "</tr>\n<tr>" +
                  cell("<i18n>GB written</i18n>") + cell("1") + cell("2") + "</tr>\n");

    std::string table = text(status->sessionsTable());
    // Four rows from the file and three added since. The two unusable lines leave no gap in the
    // numbers.
    EXPECT_EQ(numbersOf(table), (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
    EXPECT_NE(table.find(cell("Medium not empty") + cell("-")), std::string::npos);
    // Underscores in the file stand for spaces within a word: Holiday_photos is shown as "Holiday
    // photos", just as Medium_not_empty is in the check before.
    EXPECT_NE(table.find(cell("OK") + cell("Bob") + cell("Ann") + cell("Holiday photos") +
                         cell("Photos")),
              std::string::npos);
    EXPECT_NE(table.find(">carol</td>"), std::string::npos);
    EXPECT_EQ(table.find("dave"), std::string::npos);
}

// Four threads add 250 jobs of 1 GiB each while a fifth keeps building tables. A lost update would
// show as a newest number or a total below 1000.
TEST_F(StatusTest, JobsFinishingOnManyThreadsWhilePagesAreBuiltAreAllCounted) {
    Config::instance().setValue(keys::historyLength, "100");
    constexpr int kThreads = 4, kJobs = 250;
    std::vector<std::thread> jobs;
    for (int t = 0; t < kThreads; t++)
        jobs.emplace_back([&] {
            // The threads share the fixture's status pointer and only read it. It must not be
            // assigned again before they have been joined.
            for (int i = 0; i < kJobs; i++) addJob(1024 * 1024);
        });
    // The tables built here are thrown away. The calls are made so that reading the history
    // overlaps with adding to it.
    std::thread pages([&] {
        for (int i = 0; i < 50; i++) {
            status->sessionsTable();
            status->statisticsTable();
        }
    });
    // Joined before the checks so that the figures are final. A std::thread destroyed while still
    // joinable would also end the process.
    for (std::thread& job : jobs) job.join();
    pages.join();
    std::vector<int> numbers = numbersOf(text(status->sessionsTable()));
    ASSERT_EQ(numbers.size(), 100u);
    EXPECT_EQ(numbers.front(), kThreads * kJobs);
    // Both columns agree because start() was not called, so no earlier jobs have been read in.
    EXPECT_EQ(text(status->statisticsTable()),
              "<tr>" + cell("<i18n>Sessions</i18n>") + cell("1000") + cell("1000") + "</tr>\n<tr>" +
                  cell("<i18n>GB written</i18n>") + cell("1000") + cell("1000") + "</tr>\n");
}

// Uses the addHistory overload that takes a HistoryEntry, with a time_t and a size in bytes,
// instead of ready-made date and time texts. The row must come out in the same form.
TEST_F(StatusTest, HistoryEntryOfAFinishedJobBecomesARow) {
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    // Lets mktime work out whether daylight saving applies. The row shows local time as well, so
    // the test gives 03:04:05 in whichever time zone it runs.
    local.tm_isdst = -1;
    HistoryEntry entry;
    entry.when = mktime(&local);
    entry.user = "alice@10.0.0.1";
    // 1025 KiB, just above the limit for kilobytes, so the row shows 1 MB.
    entry.bytes = 1025 * 1024;
    entry.result = "OK";
    status->addHistory(entry);
    EXPECT_NE(text(status->sessionsTable())
                  .find("<tr>" + cell("1") + cell("20240102") + cell("03:04:05") +
                        "<td align=\"center\" bgcolor=" + kColour + ">alice@10.0.0.1</td>" +
                        "<td align=\"right\" bgcolor=" + kColour + " nowrap=\"nowrap\">1 MB</td>" +
                        cell("OK") + "</tr>\n"),
              std::string::npos);
}

// Sends one job down the real path, from the connection's addHistoryEntry to a row in the running
// Status, and then has a second Status read the sessions file. Both tables must be equal apart
// from the client's address, so whatever is written to the file has to survive being read back.
TEST_F(StatusTest, FinishedJobIsShownAsItIsReadBackAfterARestart) {
    Config::instance().setValue(keys::askForProjectInfo, "on");
    Clock::setNow([] { return (time_t)1700000000; });
    // Started before the job finishes, so that the job reported by the connection reaches this
    // Status.
    status->start();
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The Socket works on ends[1], while the test keeps ends[0] and closes it by hand. The socket
    // is declared before the server because the server is constructed with a reference to it, and
    // locals are destroyed in reverse order.
    auto socket = std::make_unique<Socket>(ends[1]);
    auto server = std::make_unique<ServerPro>(*socket);
    server->loginKey = String("key");
    server->account = "alice";
    server->peerName = "10.0.0.5";
    // An empty addressee is shown as "-", just like the initiator, which is not set here.
    server->options.projectTo = "";
    server->options.projectLabel = "Holiday photos";
    server->options.projectContents = "<b>";
    WriterStatus& entry = writerStatus[0];
    entry.owner = server.get();
    entry.ownerThread = std::this_thread::get_id();
    entry.state = WriterStatus::kReserved;
    // The size of the job comes from these two counts: 1000 - 488 = 512 sectors of 2048 bytes are
    // 1048576 bytes, shown as 1024 KB because the change to megabytes comes only above 1024.
    entry.medium.blocksCurrent = 1000;
    entry.medium.blocksRemaining = 488;  // 512 sectors of 2048 bytes
    server->addHistoryEntry("CD", "Medium not empty");
    // The entry must let go of its raw owner pointer before the server it points to is destroyed
    // below.
    entry.state = WriterStatus::kFree;
    entry.owner = nullptr;
    entry.resetMedium();
    ::close(ends[0]);
    server.reset();

    std::string live = text(status->sessionsTable());
    EXPECT_NE(live.find(">alice@10.0.0.5</td><td align=\"right\" bgcolor=" + kColour +
                        " nowrap=\"nowrap\">1024 KB</td>" + cell("Medium not empty") + cell("-") +
                        cell("-") + cell("Holiday photos") + cell("&lt;b&gt;") + "</tr>\n"),
              std::string::npos)
        << live;
    auto restarted = std::make_shared<Status>();
    restarted->start();
    // The file keeps the login name only.
    std::string read = text(restarted->sessionsTable());
    // The address is cut out of the live table before comparing. Everything else has to match to
    // the byte, including the row number, the time from the fixed clock and the escaped "<b>".
    EXPECT_EQ(std::regex_replace(live, std::regex(">alice@10\\.0\\.0\\.5<"), ">alice<"), read);
}

// A reserved writer shows the time left, and its owner if there is one and showUsers is on. A busy
// writer shows its percentage and no owner. A state outside the known ones, here 9, gives an empty
// description but still a percentage.
TEST_F(StatusTest, WritersTableShowsEveryStateOfTheWriter) {
    oneDrive();
    Clock::setNow([] { return (time_t)1000000; });
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto socket = std::make_unique<Socket>(ends[1]);
    auto owner = std::make_unique<ServerPro>(*socket);
    owner->account = "alice";
    owner->peerName = "10.0.0.5";
    // The time left is never negative, and whole days are dropped from it: 3661 seconds give
    // 01:01:01, -5 gives 00:00:00, and 86400 + 61 gives 00:01:01.
    struct Case {
        int state;
        time_t deadline;  // seconds from now
        bool owned;
        const char* showUsers;
        std::string cells;  // state and progress
    } const cases[] = {
        {0, 0, false, "on", "<i18n>free</i18n></td>" + kCell + "&nbsp;"},
        {1, 3661, false, "on", "<i18n>reserved</i18n></td>" + kCell + "01:01:01"},
        {1, -5, false, "on", "<i18n>reserved</i18n></td>" + kCell + "00:00:00"},
        {1, 86400 + 61, false, "on", "<i18n>reserved</i18n></td>" + kCell + "00:01:01"},
        {1, 59, true, "on",
         "<i18n>reserved</i18n> <i18n>by</i18n> alice@10.0.0.5</td>" + kCell + "00:00:59"},
        {1, 59, true, "off", "<i18n>reserved</i18n></td>" + kCell + "00:00:59"},
        {2, 0, true, "on", "<i18n>blanking CD-RW</i18n> (cdrecord)</td>" + kCell + "&nbsp;42%"},
        {3, 0, true, "on", "<i18n>creating image</i18n> (mkisofs)</td>" + kCell + "&nbsp;42%"},
        {4, 0, true, "on", "<i18n>writing</i18n> (cdrecord)</td>" + kCell + "&nbsp;42%"},
        {5, 0, true, "on", "<i18n>fixating</i18n> (cdrecord)</td>" + kCell + "&nbsp;42%"},
        {6, 0, true, "on", "<i18n>verifying</i18n></td>" + kCell + "&nbsp;42%"},
        {7, 0, true, "on", "<i18n>reading</i18n></td>" + kCell + "&nbsp;42%"},
        {9, 0, true, "on", "</td>" + kCell + "&nbsp;42%"},
    };
    for (const Case& c : cases) {
        Config::instance().setValue(keys::showUsers, c.showUsers);
        WriterStatus& entry = writerStatus[0];
        if (c.owned)
            entry.setOwner(*owner);
        else
            entry.owner = nullptr;
        entry.reservationDeadline = Clock::now() + c.deadline;
        // Set in every case, also for free and reserved writers, to show that these do not print
        // it.
        entry.percentDone = 42;
        entry.state = c.state;
        EXPECT_EQ(text(status->writersTable()), "<tr>" + cell("3") + cell("VIRTUAL CD-RW") +
                                                    cell("CD-R, CD-RW") + kCell + c.cells +
                                                    "</td></tr>")
            << "state " << c.state;
    }
    // The owner's connection may end while a table is being made: the names
    // shown are the entry's own copies.
    writerStatus[0].state = WriterStatus::kReserved;
    // The name is visible further down because the last case of the table left showUsers switched
    // on.
    writerStatus[0].setOwner(*owner);
    ::close(ends[0]);
    // The server goes before the socket it refers to. From here on the entry's owner pointer
    // dangles, so the next call only works if the table is built without following it.
    owner.reset();
    socket.reset();
    EXPECT_NE(text(status->writersTable()).find("alice@10.0.0.5"), std::string::npos);
    writerStatus[0].owner = nullptr;
}

// Drive i and writerStatus[i] belong together by index. Only entry 1 is busy here, so a mix-up
// would put "writing" into the row of the first drive. The percentage is not padded: 7 is shown as
// "7%".
TEST_F(StatusTest, WritersTableHasOneRowPerDriveInTableOrder) {
    Config& config = Config::instance();
    config.writerCount = 2;
    for (int i = 0; i < 2; i++) {
        config.drives[i].number = i + 1;
        config.drives[i].name = i == 0 ? "FIRST" : "SECOND";
        config.drives[i].mediaText = "-";
    }
    writerStatus[1].state = WriterStatus::kWriting;
    writerStatus[1].percentDone = 7;
    std::string table = text(status->writersTable());
    EXPECT_EQ(table, "<tr>" + cell("1") + cell("FIRST") + cell("-") + kCell +
                         "<i18n>free</i18n></td>" + kCell + "&nbsp;</td></tr>" + "<tr>" +
                         cell("2") + cell("SECOND") + cell("-") + kCell +
                         "<i18n>writing</i18n> (cdrecord)</td>" + kCell + "&nbsp;7%</td></tr>");
}

// Without a Store, both the figures in use and the limit of the spool directory turn into question
// marks, although that limit is configured as 2048. The limits on connections, on projects and on
// megabytes per project are shown either way.
TEST_F(StatusTest, SpoolFiguresShowQuestionMarksWithoutAStore) {
    Config::instance().setValue(keys::maxOpenSessions, "3");
    Config::instance().setValue(keys::maxOpenConnections, "7");
    Config::instance().setValue(keys::maxMBytesPerSession, "650");
    Config::instance().setValue(keys::maxMBytesInSpoolDir, "2048");
    struct Case {
        bool withStore;
        std::string connects;
        std::string store;
    } const cases[] = {
        {false,
         "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("0") + cell("7") + "</tr><tr>\n" +
             cell("<i18n>Projects</i18n>") + cell("?") + cell("3") + "</tr>\n",
         "<tr>" + cell("? <i18n>projects</i18n>") +
             cell("650 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
             cell("? <i18n>MB</i18n>") + cell("? <i18n>MB</i18n>") + "</tr>\n"},
        {true,
         "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("0") + cell("7") + "</tr><tr>\n" +
             cell("<i18n>Projects</i18n>") + cell("0") + cell("3") + "</tr>\n",
         "<tr>" + cell("0 <i18n>projects</i18n>") +
             cell("650 <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
             cell("0 <i18n>MB</i18n>") + cell("2048 <i18n>MB</i18n>") + "</tr>\n"},
    };
    for (const Case& c : cases) {
        // The temporary pointer is the test's only one, so the Store lives on through the current
        // pointer until the next case or TearDown replaces it.
        Store::setCurrent(c.withStore ? std::make_shared<Store>() : nullptr);
        EXPECT_EQ(text(status->connectsTable()), c.connects);
        EXPECT_EQ(text(status->storeTable()), c.store);
    }
}

// A tool is named on the page when its version text is set. The cdrecord and mkisofs versions form
// the text of their links, while the version of sox follows its link.
TEST_F(StatusTest, AboutPageNamesTheProductAndTheToolsFound) {
    Config& config = Config::instance();
    config.cdrecordVersion = "cdrecord-dummy 1.1";
    config.mkisofsVersion = "genisoimage 1.1.11";
    config.soxVersion = "v14.4.2";
    std::string page = text(status->aboutPage());
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                         "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
                         "<title>ORVserver - <i18n>About</i18n></title>\n</head>\n\n<body>\n",
                         0),
              0u);
    EXPECT_NE(page.find("<h2 align=\"center\">ORVserver Pro 2.7.2</h2>\n"), std::string::npos);
    EXPECT_NE(page.find("OpenSSL Project"), std::string::npos);
    EXPECT_NE(page.find(cell("<i18n>Translator(s)</i18n>")), std::string::npos);
    // A virtual cdrecord links to the product's own home page.
    EXPECT_NE(
        page.find("<a href=\"" + std::string(Product::kProjectHome) + "\">cdrecord-dummy 1.1</a>"),
        std::string::npos);
    EXPECT_NE(page.find("\">genisoimage 1.1.11</a>"), std::string::npos);
    EXPECT_NE(page.find("\">sox</a> v14.4.2</td>"), std::string::npos);
    // Tools without a version are not named.
    EXPECT_EQ(page.find("cdrdao"), std::string::npos);
    EXPECT_EQ(page.find("mpg123"), std::string::npos);
    // The closing tags with their line breaks are 16 characters long. If that is also the distance
    // from their last occurrence to the end of the page, nothing follows them.
    EXPECT_EQ(page.size() - page.rfind("</body>\n</html>\n"), 16u);
}

}  // namespace

// The user and project texts mix several scripts with quotes, a backslash and markup, to show that
// JSON escaping is applied and HTML escaping is not.
TEST_F(StatusTest, StatusJsonShowsWhatThePageShows) {
    oneDrive();
    Clock::setNow([] { return (time_t)1000000; });
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto socket = std::make_unique<Socket>(ends[1]);
    auto owner = std::make_unique<ServerPro>(*socket);
    owner->account = "Zoë \"Q\"";
    owner->peerName = "10.0.0.5";
    WriterStatus& entry = writerStatus[0];
    entry.setOwner(*owner);
    entry.job = WriterStatus::kDataJob;
    entry.setMediumType(String("DVD+RW"));
    entry.percentDone = 42;
    entry.state = WriterStatus::kWriting;
    Config& config = Config::instance();
    config.setValue(keys::askForProjectInfo, "on");
    config.setValue(keys::showUsers, "on");
    // The byte 0xFF at the end cannot occur in UTF-8. The answer is expected to have the
    // replacement character there, so that the JSON as a whole stays valid.
    const String project[4] = {"Ζωή", "Жизнь", "生命 \"label\" </td>", "a\\b\xff"};
    status->addHistory("20240102", "03:04:05", "Zoë \"Q\"@10.0.0.1", 1025, "OK", project);
    // Switched off between the two jobs. A history row is bound to the settings in force when it
    // was added, so the second row has null for user and project even when showUsers is on again.
    // A writer's owner follows the current setting.
    config.setValue(keys::askForProjectInfo, "off");
    config.setValue(keys::showUsers, "off");
    status->addHistory("20240103", "04:05:06", "bob@10.0.0.2", 10, "Medium not empty", project);

    struct Case {
        const char* showUsers;
        std::vector<std::string> answers;
    } const cases[] = {
        {"on",
         {R"({"job":"data","media":"CD-R, CD-RW","medium":"DVD+RW","name":"VIRTUAL CD-RW",)"
          R"("number":3,"owner":"Zoë \"Q\"@10.0.0.5","percent":42,"reservationSeconds":null,)"
          R"("state":"writing","stateCode":4})",
          // Rows keep what they showed when they were added, newest first.
          R"([2,"20240103","04:05:06",null,10,"Medium not empty",false,null])",
          R"([1,"20240102","03:04:05","Zoë \"Q\"@10.0.0.1",1025,"OK",true,)"
          R"({"addressee":"Жизнь","contents":"a\\b�","initiator":"Ζωή",)"
          R"("project":"生命 \"label\" </td>"}])",
          R"({"limit":10,"open":1})", "null",  // the owner's connection
          R"({"mibWrittenSinceStart":1,"mibWrittenTotal":1,"okJobsSinceStart":1,"okJobsTotal":1})",
          "1000000"}},
        {"off", {"null"}},
    };
    // Python expressions on the parsed document d, in the same order as the answers. The history
    // rows are turned into lists so that their values come in a fixed order.
    const std::vector<std::string> questions = {
        "d['writers'][0]",
        "[list(d['history'][0][k] for k in "
        "('number','date','time','user','sizeKiB','result','ok','project'))][0]",
        "[list(d['history'][1][k] for k in "
        "('number','date','time','user','sizeKiB','result','ok','project'))][0]",
        "d['connections']",
        "d['spool']['usedKiB']",
        "d['statistics']",
        "d['time']",
    };
    for (const Case& c : cases) {
        config.setValue(keys::showUsers, c.showUsers);
        std::string json = text(status->statusJson());
        // A case with a single answer asks for the writer's owner alone and skips the full set of
        // questions.
        if (c.answers.size() == 1) {
            EXPECT_EQ(queryJson(json, "d['writers'][0]['owner']"), c.answers[0]) << json;
            continue;
        }
        EXPECT_EQ(queryJson(json, questions), c.answers) << json;
    }
    // A free writer: no medium, job or owner of an earlier holder.
    entry.state = WriterStatus::kFree;
    config.setValue(keys::showUsers, "on");
    EXPECT_EQ(queryJson(text(status->statusJson()),
                        "[d['writers'][0][k] for k in ('state','percent','medium','job','owner')]"),
              R"(["free",null,null,null,null])");
    entry.state = WriterStatus::kReserved;
    // With the clock fixed, the deadline minus the current time is exactly 75.
    entry.reservationDeadline = Clock::now() + 75;
    EXPECT_EQ(queryJson(text(status->statusJson()), "d['writers'][0]['reservationSeconds']"), "75");
    // The owner is a local object that is destroyed when the test ends, so the shared entry gives
    // up its pointer first.
    entry.owner = nullptr;
    ::close(ends[0]);
}

// Jobs are counted when they arrive as a HistoryEntry. The kind decides the labels, as the samples
// show: "S" is data on CD, "SD" data on DVD, "A" audio and "C" a copy. A result other than "OK"
// counts as failed here.
TEST_F(StatusTest, MetricsCountFinishedJobsByKindAndResult) {
    oneDrive();
    Store::setCurrent(std::make_shared<Store>());
    // Jobs of earlier runs, read back from the history file, are not counted.
    addJob(4096);
    struct Job {
        const char* kind;
        const char* result;
        int64_t bytes;
    } const jobs[] = {{"S", "OK", 3000},
                      {"S", "OK", 5000},
                      {"SD", "Medium not empty", 0},
                      {"A", "OK", 100},
                      {"C", "write error", 7}};
    for (const Job& job : jobs) {
        HistoryEntry entry;
        entry.when = 1000000;
        entry.user = "alice@10.0.0.1";
        entry.kind = job.kind;
        entry.result = job.result;
        entry.bytes = job.bytes;
        status->addHistory(entry);
    }
    // Exactly one state per writer has the value 1. The others are present with 0, as the sample
    // for "free" shows.
    writerStatus[0].state = WriterStatus::kFixating;
    writerStatus[0].percentDone = 12;
    MetricsText metrics(text(status->metricsText()));
    EXPECT_EQ(metrics.problems, std::vector<std::string>{});
    const std::string finished = "orvserver_jobs_finished_total";
    // The bytes of failed jobs are included in the sum: 3000 + 5000 + 0 + 100 + 7 = 8107.
    struct Sample {
        std::string key;
        double value;
    } const samples[] = {
        {finished + R"({kind="data",medium="cd",result="ok"})", 2},
        {finished + R"({kind="data",medium="dvd",result="failed"})", 1},
        {finished + R"({kind="audio",medium="cd",result="ok"})", 1},
        {finished + R"({kind="copy",medium="cd",result="failed"})", 1},
        {"orvserver_written_bytes_total", 8107},
        {R"(orvserver_writer_state{writer="3",state="fixating"})", 1},
        {R"(orvserver_writer_state{writer="3",state="free"})", 0},
        {R"(orvserver_writer_percent_done{writer="3"})", 12},
        {R"(orvserver_writer_info{writer="3",name="VIRTUAL CD-RW"})", 1},
        {R"(orvserver_writer_queue_length{writer="3"})", 0},
        {"orvserver_connections", 0},
        {"orvserver_connections_limit", 10},
        {"orvserver_sessions_open", 0},
        {"orvserver_spool_used_bytes", 0},
    };
    for (const Sample& sample : samples)
        EXPECT_EQ(metrics.value(sample.key), sample.value) << sample.key;
    // A combination of labels for which no job has finished has no sample at all, unlike the
    // writer states, which are listed with 0.
    EXPECT_EQ(metrics.samples.count(finished + R"({kind="data",medium="cd",result="failed"})"), 0u);
    // No exact figures are set up for these two in this test, so only their range is checked.
    EXPECT_GE(metrics.value("orvserver_uploaded_bytes_total"), 0);
    EXPECT_GT(metrics.value("orvserver_spool_limit_bytes"), 0);
}
