#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/Lock.h"
#include "base/String.h"
#include "log/History.h"
#include "web/StatusPages.h"

// The status module of the process: the history of the last 100 finished
// jobs, the totals of successful jobs (since start-up and over the whole
// "sessions" history file), the five tables of "/status.html", the same
// figures as "/status.json", the counters of "/metrics" and the About page.
// Job threads add entries while page threads read them.
//
//     auto status = std::make_shared<Status>();
//     StatusPages::install(status);
//     status->start();
class Status : public StatusPages, public std::enable_shared_from_this<Status> {
  public:
    static constexpr int kHistorySize = 100;
    static constexpr int kLineLimit = 4095;  // characters of a history file line

    Status();

    // Reads logDir/sessions back into the history and the totals of earlier
    // runs, then takes every job that finishes from now on, and starts the
    // status server when statusPortNo is set. The object must be owned by a
    // shared_ptr.
    void start();

    // One finished job. The row is built at once, with showUsers and
    // askForProjectInfo as they are now; texts of the client are shown as
    // text, never as markup.
    // receipt: the id of the disc's receipt, linked beside the result; empty without one.
    void addHistory(const String& date, const String& time, const String& user, int64_t sizeKiB,
                    const String& result, const String (&project)[4],
                    const String& receipt = String());
    // A job as the history files hand it over.
    void addHistory(const HistoryEntry& entry);

    String connectsTable() override;
    String sessionsTable() override;
    String statisticsTable() override;
    String storeTable() override;
    String writersTable() override;
    String aboutPage() override;
    String statusJson() override;
    String metricsText() override;

  private:
    // One finished job as the page shows it, with what it showed when it was added.
    struct HistoryRecord {
        String row;  // the cells of the table row
        int32_t number = 0;
        String date, time, user, result;
        bool userShown = false;
        bool projectShown = false;
        int64_t sizeKiB = 0;
        String project[4];
    };

    void readHistoryFile();
    void addRecord(HistoryRecord record);
    std::string historyJson();

    Mutex lock_;  // guards the history ring and the counters below
    std::array<HistoryRecord, kHistorySize> history_;  // entry k in slot (k + overflow) % size
    int32_t historyCount_ = 0;
    int32_t historyOverflow_ = 0;
    int32_t entriesAdded_ = 0;
    int64_t okJobsNow_ = 0;
    int64_t mbWrittenNow_ = 0;
    int64_t okJobsBefore_ = 0;
    int64_t mbWrittenBefore_ = 0;
    // Since start-up, for "/metrics": jobs by their label set, and bytes written.
    std::map<std::string, int64_t> jobsFinished_;
    int64_t bytesWritten_ = 0;
};
