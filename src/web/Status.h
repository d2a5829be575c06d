#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/Lock.h"
#include "base/String.h"
#include "log/History.h"
#include "web/StatusPages.h"

// The status module of the process: the history of the last 100 finished
// jobs, the totals of successful jobs (since start-up and over the whole
// "sessions" history file), the five tables of "/status.html" and the About
// page. Job threads add entries while page threads read them.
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

  private:
    void readHistoryFile();

    Mutex lock_;                                // guards the history ring and the counters below
    std::array<String, kHistorySize> history_;  // row bodies; entry k in slot (k + overflow) % size
    int32_t historyCount_ = 0;
    int32_t historyOverflow_ = 0;
    int32_t entriesAdded_ = 0;
    int64_t okJobsNow_ = 0;
    int64_t mbWrittenNow_ = 0;
    int64_t okJobsBefore_ = 0;
    int64_t mbWrittenBefore_ = 0;
};
