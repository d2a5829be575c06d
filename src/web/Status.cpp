#include "web/Status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Product.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "spool/Receipts.h"
#include "spool/Store.h"
#include "web/ReceiptPage.h"
#include "web/StatusServer.h"
#include "web/Template.h"

namespace {

constexpr const char* kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* kCellEnd = "</td>";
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

template <typename T>
void appendCell(String& row, const T& text) {
    row.append(kCellStart).append(text).append(kCellEnd);
}

// "hh:mm:ss"; hours wrap after a day.
String clockText(time_t seconds) {
    char text[16];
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
        if (*at == 0) return words;
        const char* end = at;
        while (*end && *end != ' ' && *end != '\t') end++;
        words.emplace_back(at, (int)(end - at));
        at = end;
    }
}

bool parseBytes(const String& word, int64_t& bytes) {
    if (word.isEmpty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(word.cString(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    bytes = value;
    return true;
}

// Cell text for a figure of the spool store; "?" without a store.
template <typename Figure>
String storeFigure(const Store* store, Figure figure) {
    return store ? String::valueOf((long long)figure(*store)) : String("?");
}

void appendToolLink(String& rows, const char* home, const char* name, const String& version) {
    if (version.isEmpty()) return;
    rows.append("<tr>").append(kCellStart);
    rows.append("<a href=\"").append(home).append("\">").append(name).append("</a> ");
    rows.append(version).append(kCellEnd).append("</tr>\n");
}

}  // namespace

Status::Status() {
    serverLog.log(4, "Status::Status()");
}

void Status::start() {
    readHistoryFile();
    std::weak_ptr<Status> self = weak_from_this();
    setHistoryListener([self](const HistoryEntry& entry) {
        if (std::shared_ptr<Status> status = self.lock()) status->addHistory(entry);
    });
    int port = Config::instance().statusPortNo;
    if (port != 0) {
        auto server = std::make_unique<StatusServer>(port);
        if (server->start())
            server.release();  // the thread deletes its record when it ends
        else
            serverLog.log(1, "cannot start the status server thread");
    }
}

void Status::readHistoryFile() {
    String path = joinPath(Config::getActiveValue(keys::logDir), "sessions");
    File file(std::fopen(path.cString(), "re"));
    if (file) {
        char line[kLineLimit + 1];
        while (std::fgets(line, sizeof line, file.get())) {
            line[std::strcspn(line, "\r\n")] = 0;
            std::vector<String> words = wordsOf(line);
            words.resize(std::max<size_t>(words.size(), 12));
            int64_t bytes = 0;
            if (!parseBytes(words[5], bytes)) continue;
            String project[4];
            for (int i = 0; i < 4; i++) project[i] = words[8 + i].replace('_', ' ');
            addHistory(words[0], words[1], words[2], bytes / 1024, words[7].replace('_', ' '),
                       project);
        }
    }
    Guard guard(lock_);
    okJobsBefore_ = okJobsNow_;
    mbWrittenBefore_ = mbWrittenNow_;
    okJobsNow_ = 0;
    mbWrittenNow_ = 0;
}

void Status::addHistory(const HistoryEntry& entry) {
    // "YYYYMMDD HH:MM:SS": the date and time words of the "sessions" line.
    String when = dateTimeText(entry.when);
    int blank = when.indexOf(" ");
    // A detail the client left empty is written "-" to the file as well.
    String project[4];
    for (int i = 0; i < 4; i++)
        project[i] = entry.project[i].isEmpty() ? String("-") : entry.project[i];
    addHistory(when.substring(0, blank), when.substring(blank + 1), entry.user, entry.bytes / 1024,
               entry.result, project, entry.receipt);
}

void Status::addHistory(const String& date, const String& time, const String& user, int64_t sizeKiB,
                        const String& result, const String (&project)[4], const String& receipt) {
    bool showUsers = Config::getActiveBoolean(keys::showUsers);
    bool projectInfo = Config::getActiveBoolean(keys::askForProjectInfo);
    String size = sizeKiB <= 1024 ? TMP.append((long long)sizeKiB).append(" KB")
                                  : TMP.append((long long)(sizeKiB / 1024)).append(" MB");
    Guard guard(lock_);
    if (result.indexOf("OK") >= 0) {
        okJobsNow_++;
        mbWrittenNow_ += sizeKiB / 1024;
    }
    int32_t n = ++entriesAdded_;
    String row;
    appendCell(row, n);
    appendCell(row, Template::escapeHtml(date));
    appendCell(row, Template::escapeHtml(time));
    row.append("<td align=\"center\" bgcolor=").append(kColour).append('>');
    row.append(showUsers ? Template::escapeHtml(user) : String("<i18n>anonymous</i18n>"));
    row.append(kCellEnd);
    row.append("<td align=\"right\" bgcolor=").append(kColour).append(" nowrap=\"nowrap\">");
    row.append(size).append(kCellEnd);
    String shown = Template::escapeHtml(result);
    // The receipt opens with the administrator's password.
    if (receipts::isId(receipt))
        shown.append(" <a href=\"").append(receiptPagePath(receipt)).append("\"><i18n>receipt</i18n></a>");
    appendCell(row, shown);
    if (projectInfo)
        for (const String& detail : project) appendCell(row, Template::escapeHtml(detail));

    if (historyCount_ < kHistorySize) {
        history_[(historyCount_ + historyOverflow_) % kHistorySize] = std::move(row);
        historyCount_++;
    } else {
        history_[historyOverflow_ % kHistorySize] = std::move(row);
        historyOverflow_++;
    }
}

String Status::connectsTable() {
    Config& config = Config::instance();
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
    for (const char* name : {"No", "Date", "Time", "User", "Size", "Result"})
        table.append("<th><i18n>").append(name).append("</i18n></th>");
    if (projectInfo)
        for (const char* name : {"Initiator", "Addressee", "Project", "Contents"})
            table.append("<th><i18n>").append(name).append("</i18n></th>");
    table.append("\n</tr>\n");
    Guard guard(lock_);
    int32_t rows = std::min(length, historyCount_);
    for (int32_t k = historyCount_ - 1; k >= historyCount_ - rows; k--)
        table.append("<tr>")
            .append(history_[(k + historyOverflow_) % kHistorySize])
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
    appendCell(table, (long long)(mbWrittenNow_ / 1024));
    appendCell(table, (long long)((mbWrittenBefore_ + mbWrittenNow_) / 1024));
    table.append("</tr>\n");
    return table;
}

String Status::storeTable() {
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
    for (int i = 0; i < config.writerCount && i < WriterStatus::kCount; i++) {
        const Drive& drive = config.drives[i];
        WriterStatus& entry = writerStatus[i];
        table.append("<tr>");
        appendCell(table, drive.number);
        appendCell(table, drive.name);
        appendCell(table, drive.mediaText);
        table.append(kCellStart);
        int state = entry.state.load();
        if (state == WriterStatus::kFree) {
            table.append("<i18n>free</i18n>").append(kCellEnd).append(kCellStart).append("&nbsp;");
        } else if (state == WriterStatus::kReserved) {
            table.append("<i18n>reserved</i18n>");
            WriterStatus::OwnerName owner = entry.ownerName();
            if (showUsers && entry.owner.load())
                table.append(" <i18n>by</i18n> ")
                    .append(Template::escapeHtml(owner.account))
                    .append('@')
                    .append(owner.peer);
            time_t left = entry.reservationDeadline.load() - Clock::now();
            table.append(kCellEnd).append(kCellStart).append(clockText(left > 0 ? left : 0));
        } else {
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
    const char* cdrecordHome =
        config.cdrecordVersion.indexOf("dummy") >= 0 ? Product::kProjectHome : kCdrecordHome;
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
