/*
 * Keeps the history and counters of finished jobs and turns them, with the live figures of
 * writers, spool and connections, into table rows, JSON, metrics text and the About page. start()
 * first replays the "sessions" file through addHistory(), books the totals gained as those of
 * earlier runs, and only then registers for jobs as they finish. A live job enters by the
 * HistoryEntry overload, which uses the same row builder and also feeds the metrics counters.
 * lock_ guards history and counters, while writer states are loaded one by one, so a page is not a
 * single snapshot.
 */
#include "web/Status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "queue/WriterQueues.h"
#include "spool/Receipts.h"
#include "spool/Store.h"
#include "web/Json.h"
#include "web/ReceiptPage.h"
#include "web/StatusServer.h"
#include "web/Template.h"

namespace {

// The colour is itself an i18n key inside the attribute, so the markup built here still needs the
// i18n tags replaced before a browser can use it.
constexpr const char* kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* kCellEnd = "</td>";
// Carries its own quotes, for cells that add align or nowrap and so cannot start with kCellStart.
constexpr const char* kColour = "\"<i18n>colorTableCellBackground</i18n>\"";

// Home pages of the tools named on the About page: the packages installed.
constexpr const char* kCdrdaoHome = "https://packages.debian.org/stable/cdrdao";
constexpr const char* kCdrecordHome = "https://packages.debian.org/stable/wodim";
constexpr const char* kDvdRwToolsHome = "https://packages.debian.org/stable/dvd+rw-tools";
constexpr const char* kMpg123Home = "https://packages.debian.org/stable/mpg123";
constexpr const char* kOgg123Home = "https://packages.debian.org/stable/vorbis-tools";
constexpr const char* kSoxHome = "https://packages.debian.org/stable/sox";
constexpr const char* kMkisofsHome = "https://packages.debian.org/stable/genisoimage";

// The texts of writer states 2 to 7.
constexpr const char* kBusyStates[] = {"<i18n>blanking CD-RW</i18n> (cdrecord)",
                                       "<i18n>creating image</i18n> (mkisofs)",
                                       "<i18n>writing</i18n> (cdrecord)",
                                       "<i18n>fixating</i18n> (cdrecord)",
                                       "<i18n>verifying</i18n>",
                                       "<i18n>reading</i18n>"};

// Appends text as it is. Callers escape client text first, because i18n tags and links must pass
// through unchanged.
template <typename T>
void appendCell(String& row, const T& text) {
    row.append(kCellStart).append(text).append(kCellEnd);
}

// "hh:mm:ss"; hours wrap after a day.
String clockText(time_t seconds) {
    char text[16];
    // 3725 seconds give "01:02:05", and 90061 seconds, a day and 01:01:01, give "01:01:01".
    // writersTable() passes no negative value.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", (int)(seconds / 3600 % 24),
                  (int)(seconds / 60 % 60), (int)(seconds % 60));
    return String(text);
}

// Blanks and tabs separate the words of a history line.
std::vector<String> wordsOf(const char* line) {
    std::vector<String> words;
    const char* at = line;
    for (;;) {
        while (*at == ' ' || *at == '\t') at++;
        // Tested after the blanks are skipped, so trailing blanks add no empty word and a blank
        // line gives an empty list.
        if (*at == 0) return words;
        const char* end = at;
        while (*end && *end != ' ' && *end != '\t') end++;
        words.emplace_back(at, (int)(end - at));
        at = end;
    }
}

// Takes a word only if the whole of it is a decimal number: "2048" passes, "2048x" does not. bytes
// is left untouched on failure.
bool parseBytes(const String& word, int64_t& bytes) {
    // strtoll would read an empty word as 0 with end on the closing zero, which the test below
    // would accept.
    if (word.isEmpty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long value = std::strtoll(word.cString(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    bytes = value;
    return true;
}

// Cell text for a figure of the spool store; "?" without a store.
template <typename Figure>
String storeFigure(const Store* store, Figure figure) {
    // figure is called only when there is a store, so the lambdas passed in need no null test of
    // their own.
    return store ? String::valueOf((long long)figure(*store)) : String("?");
}

// Names of the writer states and jobs in "/status.json" and "/metrics".
constexpr const char* kStateNames[] = {"free",    "reserved", "blanking",  "creatingImage",
                                       "writing", "fixating", "verifying", "reading"};
// Indexed by job number. Slot 0 is null, so that jobName() gives null for "no job" just as for a
// number outside the table.
constexpr const char* kJobNames[] = {nullptr, "data", "audio", "image", "copy", "blank", "read"};

// The table is indexed by the state number itself, so its order must follow the state values. A
// number outside it gives "unknown" rather than a read past the end.
const char* stateName(int state) {
    return state >= 0 && state < (int)std::size(kStateNames) ? kStateNames[state] : "unknown";
}

// The caller must test for null: statusJson() writes a JSON null then.
const char* jobName(int job) {
    return job > 0 && job < (int)std::size(kJobNames) ? kJobNames[job] : nullptr;
}

// A label value of the metrics text: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
    // An unescaped quote would end the label value early, and a raw line feed would split the
    // sample into two lines.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
    return out;
}

// The labels of a finished job: its kind and medium from the history letters
// ("S", "A", "I", "C", with "D" after them for a DVD), and its result by the
// rule of the totals (a result containing "OK" is a success).
std::string jobLabels(const String& kind, const String& result) {
    // Kind "AD" with a result containing "OK" gives kind audio, medium dvd, result ok. An empty
    // kind, or an unlisted first letter, counts as "other", and without a second letter "D" the
    // medium is "cd".
    std::string_view letters = kind.view();
    const char* name = "other";
    if (!letters.empty()) {
        switch (letters[0]) {
            case 'S':
                name = "data";
                break;
            case 'A':
                name = "audio";
                break;
            case 'I':
                name = "image";
                break;
            case 'C':
                name = "copy";
                break;
            case 'V':
                name = "check";  // an old disc checked against its receipt
                break;
        }
    }
    const char* medium = letters.size() > 1 && letters[1] == 'D' ? "dvd" : "cd";
    const char* outcome = result.indexOf("OK") >= 0 ? "ok" : "failed";
    // The finished text serves both as the key of jobsFinished_ and as the label part of the
    // sample, so jobs with equal labels share one counter. The three values come from fixed words
    // and need no escaping.
    return std::string("kind=\"") + name + "\",medium=\"" + medium + "\",result=\"" + outcome +
           "\"";
}

// figure is a plain function pointer, so the lambdas passed in must capture nothing and return
// exactly long long, hence the casts at the calls.
std::string jsonNumberOrNull(const Store* store, long long (*figure)(const Store&)) {
    return store ? std::to_string(figure(*store)) : std::string("null");
}

// "# HELP" and "# TYPE" of one metric.
void describeMetric(std::string& text, const char* name, const char* type, const char* help) {
    // Called once for each metric, ahead of its samples, because the text format expects these
    // lines before the values they describe.
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Empty labels leave out the braces: the line is then just name, blank and value.
void appendSample(std::string& text, const char* name, const std::string& labels, long long value) {
    text.append(name);
    if (!labels.empty()) text.append("{").append(labels).append("}");
    text.append(" ").append(std::to_string(value)).append("\n");
}

void appendToolLink(String& rows, const char* home, const char* name, const String& version) {
    // An empty version drops the whole row, so the About page does not list that tool.
    if (version.isEmpty()) return;
    rows.append("<tr>").append(kCellStart);
    rows.append("<a href=\"").append(home).append("\">").append(name).append("</a> ");
    rows.append(version).append(kCellEnd).append("</tr>\n");
}

}  // namespace

Status::Status() {
    serverLog.log(4, "Status::Status()");
}

// The order matters: the file is read and its totals are set aside before the listener is
// registered, so a job that finishes now cannot be booked under earlier runs.
void Status::start() {
    readHistoryFile();
    // The listener holds only a weak pointer, so it does not keep this object alive, and an entry
    // that arrives after its end is dropped. Without an owning shared_ptr the pointer would be
    // empty and each entry would be lost.
    std::weak_ptr<Status> self = weak_from_this();
    setHistoryListener([self](const HistoryEntry& entry) {
        if (std::shared_ptr<Status> status = self.lock()) status->addHistory(entry);
    });
    int port = Config::instance().statusPortNo;
    if (port != 0) {
        // The unique_ptr owns the server until its thread runs. If start() fails, it deletes the
        // server here and the pages go on without it.
        auto server = std::make_unique<StatusServer>(port);
        if (server->start())
            server.release();  // the thread deletes its record when it ends
        else
            serverLog.log(1, "cannot start the status server thread");
    }
}

// Replays the file in its own order, so the last line becomes the newest entry. A file that cannot
// be opened leaves history and totals empty, which is no error.
void Status::readHistoryFile() {
    String path = joinPath(Config::getActiveValue(keys::logDir), "sessions");
    File file(std::fopen(path.cString(), "re"));
    if (file) {
        char line[kLineLimit + 1];
        while (std::fgets(line, sizeof line, file.get())) {
            // strcspn gives the index of the first line end, or of the closing zero when there is
            // none, so a last line without a line feed works too.
            line[std::strcspn(line, "\r\n")] = 0;
            std::vector<String> words = wordsOf(line);
            // Pads short lines with empty words, so that the indexes up to 11 below exist. Longer
            // lines keep their extra words, which are not read.
            words.resize(std::max<size_t>(words.size(), 12));
            int64_t bytes = 0;
            // Word 5 is the size. A line whose size is missing or not a number is skipped whole,
            // and counts neither in the history nor in the totals.
            if (!parseBytes(words[5], bytes)) continue;
            String project[4];
            // The words are split at blanks, so a blank inside a detail stands as an underscore in
            // the file. Turning it back also changes underscores that were meant as such.
            for (int i = 0; i < 4; i++) project[i] = words[8 + i].replace('_', ' ');
            // Uses the overload with separate fields, not the HistoryEntry one, so old jobs stay
            // out of jobsFinished_ and bytesWritten_, which count from start-up. No receipt is
            // passed, so these rows have no link.
            addHistory(words[0], words[1], words[2], bytes / 1024, words[7].replace('_', ' '),
                       project);
        }
    }
    // addHistory() counted the replayed jobs as current ones. Their sums move to the earlier runs
    // here and the current ones restart at 0, while the history entries and their numbering stay.
    Guard guard(lock_);
    okJobsBefore_ = okJobsNow_;
    mbWrittenBefore_ = mbWrittenNow_;
    okJobsNow_ = 0;
    mbWrittenNow_ = 0;
}

void Status::addHistory(const HistoryEntry& entry) {
    // "YYYYMMDD HH:MM:SS": the date and time words of the "sessions" line.
    String when = dateTimeText(entry.when);
    // For "20240131 12:30:05" the blank is at 8: the date is characters 0 to 7 and the time starts
    // at 9.
    int blank = when.indexOf(" ");
    // A detail the client left empty is written "-" to the file as well.
    String project[4];
    // Uses the same "-" as the file, so a row looks alike whether it was added live or read back
    // after a restart.
    for (int i = 0; i < 4; i++)
        project[i] = entry.project[i].isEmpty() ? String("-") : entry.project[i];
    addHistory(when.substring(0, blank), when.substring(blank + 1), entry.user, entry.bytes / 1024,
               entry.result, project, entry.receipt);
    // The overload called above takes lock_ itself and has released it by now. The labels are
    // counted under a second hold, so a reader between the two can see the job in the history but
    // not yet in the metrics.
    Guard guard(lock_);
    jobsFinished_[jobLabels(entry.kind, entry.result)]++;
    bytesWritten_ += entry.bytes;
}

void Status::addHistory(const String& date, const String& time, const String& user, int64_t sizeKiB,
                        const String& result, const String (&project)[4], const String& receipt) {
    // Both settings are read once and kept with the record. A later change affects new entries
    // only.
    bool showUsers = Config::getActiveBoolean(keys::showUsers);
    bool projectInfo = Config::getActiveBoolean(keys::askForProjectInfo);
    // Up to and including 1024 KiB the size is shown in KB, above that in whole MB rounded down:
    // 1024 gives "1024 KB", 2047 gives "1 MB".
    String size = sizeKiB <= 1024 ? TMP.append((long long)sizeKiB).append(" KB")
                                  : TMP.append((long long)(sizeKiB / 1024)).append(" MB");
    HistoryRecord record;
    record.date = date;
    record.time = time;
    record.userShown = showUsers;
    // A hidden user is not stored at all, so neither the row nor the JSON can show the name later,
    // even if showUsers is switched on.
    if (showUsers) record.user = user;
    record.sizeKiB = sizeKiB;
    record.result = result;
    record.projectShown = projectInfo;
    if (projectInfo)
        for (int i = 0; i < 4; i++) record.project[i] = project[i];
    // Held to the end of the method: totals, number and place in the ring change together, so
    // numbers rise in the order of the ring.
    Guard guard(lock_);
    if (result.indexOf("OK") >= 0) {
        okJobsNow_++;
        // Rounded down for each job before adding, so a job below 1024 KiB counts as a job but
        // adds 0 MB. Failed jobs add nothing here, though the bytes of live ones still enter
        // bytesWritten_.
        mbWrittenNow_ += sizeKiB / 1024;
    }
    // Counts on past kHistorySize, starting at 1, so an entry keeps its number when older ones
    // drop out of the ring.
    int32_t n = ++entriesAdded_;
    record.number = n;
    String& row = record.row;
    appendCell(row, n);
    appendCell(row, Template::escapeHtml(date));
    appendCell(row, Template::escapeHtml(time));
    row.append("<td align=\"center\" bgcolor=").append(kColour).append('>');
    row.append(showUsers ? Template::escapeHtml(user) : String("<i18n>anonymous</i18n>"));
    row.append(kCellEnd);
    row.append("<td align=\"right\" bgcolor=").append(kColour).append(" nowrap=\"nowrap\">");
    row.append(size).append(kCellEnd);
    // The result is escaped before the link is added. Escaping afterwards would turn the link into
    // visible text.
    String shown = Template::escapeHtml(result);
    // The receipt opens with the administrator's password.
    if (receipts::isId(receipt))
        shown.append(" <a href=\"").append(receiptPagePath(receipt)).append("\"><i18n>receipt</i18n></a>");
    appendCell(row, shown);
    if (projectInfo)
        for (const String& detail : project) appendCell(row, Template::escapeHtml(detail));

    addRecord(std::move(record));
}

// The caller must hold lock_; addHistory() does.
void Status::addRecord(HistoryRecord record) {
    // While the ring fills, historyOverflow_ is 0 and entries take slots 0 to 99 in turn.
    if (historyCount_ < kHistorySize) {
        history_[(historyCount_ + historyOverflow_) % kHistorySize] = std::move(record);
        historyCount_++;
    } else {
        // The slot of the oldest entry is reused and the start moves on by one. Entry 101 goes to
        // slot 0 and the overflow becomes 1; index 99 then maps to (99 + 1) % 100 = 0, the newest,
        // and index 0 to slot 1, the oldest left.
        history_[historyOverflow_ % kHistorySize] = std::move(record);
        historyOverflow_++;
    }
}

String Status::connectsTable() {
    Config& config = Config::instance();
    // Held until the method returns, so the store stays alive while its figures are read, even if
    // the current one is replaced meanwhile.
    std::shared_ptr<Store> store = Store::current();
    String table("<tr>\n");
    appendCell(table, "<i18n>Connections</i18n>");
    appendCell(table, config.openConnections());
    appendCell(table, Config::getActiveInt(keys::maxOpenConnections));
    table.append("</tr><tr>\n");
    appendCell(table, "<i18n>Projects</i18n>");
    appendCell(table, storeFigure(store.get(), [](const Store& s) { return s.openCount(); }));
    appendCell(table, Config::getActiveInt(keys::maxOpenSessions));
    table.append("</tr>\n");
    return table;
}

String Status::sessionsTable() {
    bool projectInfo = Config::getActiveBoolean(keys::askForProjectInfo);
    int32_t length = Config::getActiveInt(keys::historyLength);
    String table("<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n");
    // The names are i18n keys, and their order must match the order of the cells that addHistory()
    // puts into a row.
    for (const char* name : {"No", "Date", "Time", "User", "Size", "Result"})
        table.append("<th><i18n>").append(name).append("</i18n></th>");
    if (projectInfo)
        for (const char* name : {"Initiator", "Addressee", "Project", "Contents"})
            table.append("<th><i18n>").append(name).append("</i18n></th>");
    table.append("\n</tr>\n");
    Guard guard(lock_);
    // With 5 entries and a length of 3 the loop runs over k = 4, 3, 2, newest first. A length of 0
    // or less gives no rows.
    int32_t rows = std::min(length, historyCount_);
    for (int32_t k = historyCount_ - 1; k >= historyCount_ - rows; k--)
        table.append("<tr>")
            .append(history_[(k + historyOverflow_) % kHistorySize].row)
            .append("</tr>\n");
    return table;
}

String Status::statisticsTable() {
    Guard guard(lock_);
    String table("<tr>");
    appendCell(table, "<i18n>Sessions</i18n>");
    appendCell(table, (long long)okJobsNow_);
    appendCell(table, (long long)(okJobsNow_ + okJobsBefore_));
    table.append("</tr>\n<tr>");
    appendCell(table, "<i18n>GB written</i18n>");
    // The MB are added first and divided last: 600 now and 600 before show 0 and 1 GB, where
    // dividing each part would lose the whole.
    appendCell(table, (long long)(mbWrittenNow_ / 1024));
    appendCell(table, (long long)((mbWrittenBefore_ + mbWrittenNow_) / 1024));
    table.append("</tr>\n");
    return table;
}

String Status::storeTable() {
    // May be null. The table keeps its shape then, with "?" in place of the store's figures.
    std::shared_ptr<Store> store = Store::current();
    const Store* s = store.get();
    String table("<tr>");
    appendCell(table, storeFigure(s, [](const Store& x) {
                          return x.sessionsTotal();
                      }).append(" <i18n>projects</i18n>"));
    appendCell(table, TMP.append(Config::getActiveInt(keys::maxMBytesPerSession))
                          .append(" <i18n>MB</i18n> <i18n>per project</i18n>"));
    table.append("</tr><tr>");
    appendCell(table, storeFigure(s, [](const Store& x) {
                          return x.sizeInKBytes() / 1024;
                      }).append(" <i18n>MB</i18n>"));
    appendCell(table, storeFigure(s, [](const Store& x) {
                          return x.maxSizeInKBytes() / 1024;
                      }).append(" <i18n>MB</i18n>"));
    table.append("</tr>\n");
    return table;
}

String Status::writersTable() {
    Config& config = Config::instance();
    bool showUsers = Config::getActiveBoolean(keys::showUsers);
    String table;
    // Bounded by both the configured writers and the size of writerStatus, so a larger writerCount
    // cannot index past the array.
    for (int i = 0; i < config.writerCount && i < WriterStatus::kCount; i++) {
        const Drive& drive = config.drives[i];
        WriterStatus& entry = writerStatus[i];
        table.append("<tr>");
        appendCell(table, drive.number);
        appendCell(table, drive.name);
        appendCell(table, drive.mediaText);
        table.append(kCellStart);
        // Loaded once, so that the branches below agree on one state although a job may change it
        // meanwhile. The other fields are loaded later and may already belong to the next step.
        int state = entry.state.load();
        if (state == WriterStatus::kFree) {
            // Each branch closes the state cell and opens the progress cell, which the end of the
            // loop body closes for all of them.
            table.append("<i18n>free</i18n>").append(kCellEnd).append(kCellStart).append("&nbsp;");
        } else if (state == WriterStatus::kReserved) {
            table.append("<i18n>reserved</i18n>");
            WriterStatus::OwnerName owner = entry.ownerName();
            if (showUsers && entry.owner.load())
                table.append(" <i18n>by</i18n> ")
                    .append(Template::escapeHtml(owner.account))
                    .append('@')
                    .append(owner.peer);
            // A deadline already passed gives a negative rest, which is shown as 00:00:00.
            time_t left = entry.reservationDeadline.load() - Clock::now();
            table.append(kCellEnd).append(kCellStart).append(clockText(left > 0 ? left : 0));
        } else {
            // kBusyStates starts at kBlanking, so state 2 takes text 0 and state 7 text 5. A state
            // outside that range shows only its percentage.
            if (state >= WriterStatus::kBlanking && state <= WriterStatus::kReading)
                table.append(kBusyStates[state - WriterStatus::kBlanking]);
            table.append(kCellEnd)
                .append(kCellStart)
                .append("&nbsp;")
                .append(entry.percentDone.load())
                .append('%');
        }
        table.append(kCellEnd).append("</tr>");
    }
    return table;
}

// Gives a whole HTML document, unlike the table methods, which give rows for a page to embed. Its
// i18n tags are still in place.
String Status::aboutPage() {
    Config& config = Config::instance();
    String page(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n");
    page.append("<html>\n<head>\n<title>")
        .append(Product::kName)
        .append(" - <i18n>About</i18n></title>\n</head>\n\n<body>\n");
    page.append("<table width=\"100%\">\n<tr><td height=\"100\" valign=\"middle\">\n");
    page.append("<h2 align=\"center\">")
        .append(Product::kName)
        .append(Product::kEdition)
        .append(' ')
        .append(Product::kVersion)
        .append("</h2>\n</td></tr>\n\n");
    page.append(
        "<tr><td>This product includes software developed by the OpenSSL Project for use in "
        "the OpenSSL Toolkit (http://www.openssl.org/)</td></tr>\n");
    page.append(
        "<tr><td>This product includes cryptographic software written by Eric Young "
        "(eay@cryptsoft.com)</td></tr>\n");
    page.append("<tr><td align=\"center\">\n\n<table>\n<tr><td valign=\"top\">\n");

    page.append("<table>\n<tr><th align=\"left\"><i18n>Translation</i18n></th></tr>\n<tr>");
    appendCell(page, "<i18n>Translator(s)</i18n>");
    page.append("</tr>\n</table>\n");
    page.append("</td><td valign=\"top\">\n");

    page.append("<table>\n<tr><th align=\"left\"><i18n>The local</i18n> ")
        .append(Product::kName)
        .append(" <i18n>uses</i18n>\n</th></tr>\n");
    appendToolLink(page, kCdrdaoHome, "cdrdao", config.cdrdaoVersion);
    // A version text containing "dummy" links to the project's own home page instead of the
    // cdrecord package.
    const char* cdrecordHome =
        config.cdrecordVersion.indexOf("dummy") >= 0 ? Product::kProjectHome : kCdrecordHome;
    // This row and the mkisofs one are written even if the version is empty, unlike the tools that
    // go through appendToolLink().
    page.append("<tr>").append(kCellStart);
    page.append("<a href=\"").append(cdrecordHome).append("\">");
    page.append(config.cdrecordVersion).append("</a>").append(kCellEnd).append("</tr>\n");
    appendToolLink(page, kDvdRwToolsHome, "dvd+rw-tools", config.growisofsVersion);
    appendToolLink(page, kMpg123Home, "mpg123", config.mpg123Version);
    appendToolLink(page, kOgg123Home, "ogg123", config.ogg123Version);
    appendToolLink(page, kSoxHome, "sox", config.soxVersion);
    page.append("<tr>").append(kCellStart);
    page.append("<a href=\"").append(kMkisofsHome).append("\">");
    page.append(config.mkisofsVersion).append("</a>").append(kCellEnd).append("</tr>\n");
    page.append("</table>\n");

    page.append("</td></tr>\n</table>\n\n</td></tr>\n</table>\n");
    page.append("</body>\n</html>\n");
    return page;
}

// Gives the same entries in the same order as sessionsTable(), but from the plain fields of the
// record, so the texts are quoted for JSON and not escaped for HTML. An empty history gives "[]".
std::string Status::historyJson() {
    int32_t length = Config::getActiveInt(keys::historyLength);
    std::string out("[");
    // Taken here, so the caller must not hold lock_ already.
    Guard guard(lock_);
    int32_t rows = std::min(length, historyCount_);
    for (int32_t k = historyCount_ - 1; k >= historyCount_ - rows; k--) {
        const HistoryRecord& record = history_[(k + historyOverflow_) % kHistorySize];
        // The newest entry comes first and has no comma before it; the others put theirs in front.
        if (k != historyCount_ - 1) out.append(",");
        out.append("\n{\"number\":").append(std::to_string(record.number));
        out.append(",\"date\":").append(jsonQuoted(record.date.view()));
        out.append(",\"time\":").append(jsonQuoted(record.time.view()));
        // null tells a user hidden when the job was added from one whose name is empty, which
        // gives an empty string. The project details follow the same rule.
        out.append(",\"user\":")
            .append(record.userShown ? jsonQuoted(record.user.view()) : std::string("null"));
        out.append(",\"sizeKiB\":").append(std::to_string(record.sizeKiB));
        out.append(",\"result\":").append(jsonQuoted(record.result.view()));
        out.append(",\"ok\":").append(record.result.indexOf("OK") >= 0 ? "true" : "false");
        out.append(",\"project\":");
        if (record.projectShown) {
            static const char* const kParts[] = {"initiator", "addressee", "project", "contents"};
            out.append("{");
            for (int i = 0; i < 4; i++) {
                if (i) out.append(",");
                out.append("\"").append(kParts[i]).append("\":");
                out.append(jsonQuoted(record.project[i].view()));
            }
            out.append("}");
        } else {
            out.append("null");
        }
        out.append("}");
    }
    out.append("]");
    return out;
}

String Status::statusJson() {
    Config& config = Config::instance();
    bool showUsers = Config::getActiveBoolean(keys::showUsers);
    std::shared_ptr<Store> store = Store::current();
    const Store* s = store.get();
    // One reading of the clock serves both the "time" field and the rest of each reservation, so a
    // client can add the two to get the deadline.
    time_t now = Clock::now();

    std::string out("{\"version\":1,\"time\":");
    out.append(std::to_string((long long)now));
    out.append(",\n\"writers\":[");
    for (int i = 0; i < config.writerCount && i < WriterStatus::kCount; i++) {
        const Drive& drive = config.drives[i];
        WriterStatus& entry = writerStatus[i];
        int state = entry.state.load();
        if (i) out.append(",");
        out.append("\n{\"number\":").append(std::to_string(drive.number));
        out.append(",\"name\":").append(jsonQuoted(drive.name.view()));
        out.append(",\"media\":").append(jsonQuoted(drive.mediaText.view()));
        // The name is "unknown" for a number outside the table, and stateCode still gives the
        // number itself.
        out.append(",\"state\":\"").append(stateName(state)).append("\"");
        out.append(",\"stateCode\":").append(std::to_string(state));
        // The page shows a percentage for busy states only.
        bool busy = state >= WriterStatus::kBlanking;
        out.append(",\"percent\":")
            .append(busy ? std::to_string(entry.percentDone.load()) : std::string("null"));
        out.append(",\"medium\":")
            .append(state != WriterStatus::kFree ? jsonQuoted(entry.mediumType().view())
                                                 : std::string("null"));
        const char* job = state != WriterStatus::kFree ? jobName(entry.job.load()) : nullptr;
        out.append(",\"job\":").append(job ? std::string("\"") + job + "\"" : std::string("null"));
        std::string owner("null");
        // The owner needs showUsers as it is now, unlike the history, which keeps the setting from
        // when each job was added.
        if (state != WriterStatus::kFree && showUsers && entry.owner.load()) {
            WriterStatus::OwnerName name = entry.ownerName();
            owner = jsonQuoted(TMP.append(name.account).append('@').append(name.peer).view());
        }
        out.append(",\"owner\":").append(owner);
        std::string left("null");
        // Only a reserved writer has a number here, cut off at 0 once the deadline has passed. In
        // the other states it is null.
        if (state == WriterStatus::kReserved)
            left = std::to_string(
                (long long)std::max<time_t>(0, entry.reservationDeadline.load() - now));
        out.append(",\"reservationSeconds\":").append(left).append("}");
    }
    // Without a store its figures are null, while the limits taken from the configuration are
    // still given.
    out.append("],\n\"connections\":{\"open\":")
        .append(std::to_string(config.openConnections()))
        .append(",\"limit\":")
        .append(std::to_string(Config::getActiveInt(keys::maxOpenConnections)))
        .append("},\n\"sessions\":{\"open\":")
        .append(jsonNumberOrNull(s, [](const Store& x) { return (long long)x.openCount(); }))
        .append(",\"limit\":")
        .append(std::to_string(Config::getActiveInt(keys::maxOpenSessions)))
        .append(",\"waiting\":")
        .append(store ? std::to_string(store->waitingForSlot()) : std::string("null"))
        .append("},\n\"spool\":{\"sessions\":")
        .append(jsonNumberOrNull(s, [](const Store& x) { return (long long)x.sessionsTotal(); }))
        .append(",\"usedKiB\":")
        .append(jsonNumberOrNull(s, [](const Store& x) { return (long long)x.sizeInKBytes(); }))
        .append(",\"limitKiB\":")
        .append(jsonNumberOrNull(s, [](const Store& x) { return (long long)x.maxSizeInKBytes(); }))
        .append(",\"sessionLimitMiB\":")
        .append(std::to_string(Config::getActiveInt(keys::maxMBytesPerSession)))
        .append("},\n");
    {
        // The block ends the hold on lock_ before historyJson() takes it. A job that finishes in
        // between shows up in the history but not in these statistics.
        Guard guard(lock_);
        out.append("\"statistics\":{\"okJobsSinceStart\":")
            .append(std::to_string(okJobsNow_))
            .append(",\"okJobsTotal\":")
            .append(std::to_string(okJobsNow_ + okJobsBefore_))
            .append(",\"mibWrittenSinceStart\":")
            .append(std::to_string(mbWrittenNow_))
            .append(",\"mibWrittenTotal\":")
            .append(std::to_string(mbWrittenNow_ + mbWrittenBefore_))
            .append("},\n");
    }
    // Appended as JSON, not quoted, because historyJson() already gives a complete array.
    out.append("\"history\":").append(historyJson()).append("}\n");
    return String(out.data(), (int)out.size());
}

// Gives each group of samples its HELP and TYPE lines first. Figures are in base units such as
// bytes, so KiB values are multiplied before they are written.
String Status::metricsText() {
    Config& config = Config::instance();
    std::shared_ptr<Store> store = Store::current();
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    std::string text;

    describeMetric(text, "orvserver_jobs_finished_total", "counter",
                   "Jobs that ended on a writer since start-up, by kind, medium and result.");
    {
        Guard guard(lock_);
        // Before the first job has finished the map is empty and the metric has only its two
        // description lines. A label set appears with its first job, not with a 0.
        for (const auto& [labels, count] : jobsFinished_)
            appendSample(text, "orvserver_jobs_finished_total", labels, count);
    }
    describeMetric(text, "orvserver_written_bytes_total", "counter",
                   "Bytes written onto media by the jobs that ended since start-up.");
    {
        // A second hold of lock_, so a job that finishes between the two can be in the bytes but
        // not yet in the job counts above.
        Guard guard(lock_);
        appendSample(text, "orvserver_written_bytes_total", "", bytesWritten_);
    }
    describeMetric(text, "orvserver_uploaded_bytes_total", "counter",
                   "Bytes of uploaded files written into the spool since start-up.");
    // A static counter of Store, so it needs no current store.
    appendSample(text, "orvserver_uploaded_bytes_total", "", Store::bytesReceived());

    // The same double bound as in writersTable(), worked out once for the loops below.
    int writers = std::min(config.writerCount, (int)WriterStatus::kCount);
    describeMetric(text, "orvserver_writer_state", "gauge",
                   "1 for the state each writer is in, 0 for the others.");
    for (int i = 0; i < writers; i++) {
        int state = writerStatus[i].state.load();
        std::string writer = "writer=\"" + std::to_string(config.drives[i].number) + "\"";
        // Each writer gets a sample for every name in the table, with 1 only at its state. A
        // writer that is writing, state 4, has 1 at "writing" and 0 at the other seven; a state
        // outside the table gives 0 throughout.
        for (int k = 0; k < (int)std::size(kStateNames); k++)
            appendSample(text, "orvserver_writer_state",
                         writer + ",state=\"" + kStateNames[k] + "\"", state == k ? 1 : 0);
    }
    describeMetric(text, "orvserver_writer_percent_done", "gauge",
                   "Progress of the step each writer is in, in percent.");
    // A free or reserved writer reports 0, where statusJson() gives null, so each writer keeps an
    // unbroken series.
    for (int i = 0; i < writers; i++)
        appendSample(text, "orvserver_writer_percent_done",
                     "writer=\"" + std::to_string(config.drives[i].number) + "\"",
                     writerStatus[i].state.load() >= WriterStatus::kBlanking
                         ? writerStatus[i].percentDone.load()
                         : 0);
    describeMetric(text, "orvserver_writer_info", "gauge", "The writers and their device names.");
    // The value is a constant 1. The device name is a label here alone, and the other writer
    // metrics can be matched to it by their writer number.
    for (int i = 0; i < writers; i++)
        appendSample(text, "orvserver_writer_info",
                     "writer=\"" + std::to_string(config.drives[i].number) + "\",name=\"" +
                         labelValue(config.drives[i].name.view()) + "\"",
                     1);
    describeMetric(text, "orvserver_writer_queue_length", "gauge",
                   "Jobs in the line of each writer, the one holding it included.");
    // Lines are asked for by index i, while the label carries the drive's number. Without queues
    // the length is 0.
    for (int i = 0; i < writers; i++)
        appendSample(text, "orvserver_writer_queue_length",
                     "writer=\"" + std::to_string(config.drives[i].number) + "\"",
                     queues ? queues->lineLength(i) : 0);

    describeMetric(text, "orvserver_connections", "gauge", "Open client connections.");
    appendSample(text, "orvserver_connections", "", config.openConnections());
    describeMetric(text, "orvserver_connections_limit", "gauge",
                   "Client connections allowed at the same time.");
    appendSample(text, "orvserver_connections_limit", "",
                 Config::getActiveInt(keys::maxOpenConnections));
    describeMetric(text, "orvserver_sessions_open", "gauge", "Open sessions of the spool.");
    // Without a store the open sessions and the waiting clients are reported as 0, while the spool
    // figures below are left out altogether.
    appendSample(text, "orvserver_sessions_open", "", store ? store->openCount() : 0);
    describeMetric(text, "orvserver_sessions_limit", "gauge", "Sessions allowed open at once.");
    appendSample(text, "orvserver_sessions_limit", "", Config::getActiveInt(keys::maxOpenSessions));
    describeMetric(text, "orvserver_session_queue_length", "gauge",
                   "Clients waiting for a session slot.");
    appendSample(text, "orvserver_session_queue_length", "", store ? store->waitingForSlot() : 0);
    if (store) {
        describeMetric(text, "orvserver_spool_sessions", "gauge",
                       "Session directories in the spool.");
        appendSample(text, "orvserver_spool_sessions", "", store->sessionsTotal());
        describeMetric(text, "orvserver_spool_used_bytes", "gauge",
                       "Bytes the spool's sessions hold, counted in KiB.");
        // The store counts in KiB, so 10 KiB are written as 10240, and the value is a multiple of
        // 1024.
        appendSample(text, "orvserver_spool_used_bytes", "", store->sizeInKBytes() * 1024);
        describeMetric(text, "orvserver_spool_limit_bytes", "gauge", "Bytes the spool may hold.");
        appendSample(text, "orvserver_spool_limit_bytes", "", store->maxSizeInKBytes() * 1024);
    }
    return String(text.data(), (int)text.size());
}
