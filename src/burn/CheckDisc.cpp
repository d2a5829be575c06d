// checkDisc: an old disc read back file by file through its file system by the
// verify program and compared with the receipt of the job that wrote it.
#include <cstdio>
#include <memory>

#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/ToolWords.h"
#include "protocol/ReceiptCommands.h"
#include "burn/DVDplusRW.h"
#include "queue/Reservation.h"
#include "queue/WriterQueues.h"
#include "spool/Receipts.h"

namespace {

constexpr int32_t kKeysPerConnection = 100;  // queue keys: connection number * 100 + writer index

// The writer held for the check: freed and the queue left however it ends.
struct CheckPlace {
    // Held for the whole check, so that the key is removed from the same queues it was entered in.
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    int32_t key;
    // Null until a writer is reserved; a check that ends while still queueing has no writer to
    // free.
    WriterStatus* entry = nullptr;
    explicit CheckPlace(int32_t key) : key(key) {}
    ~CheckPlace() {
        if (entry) entry->state = WriterStatus::kFree;
        queues->remove(key);
    }
};

}  // namespace

void DVDplusRW::checkDisc(const String& receiptId) {
    // Refused before a writer is taken: only a receipt this connection may read.
    readableReceipt(*this, receiptId, nullptr);
    String receipt = receipts::pathOf(receiptId);
    job.jobStartTime = Clock::now();
    // Built before queueing, so that its destructor takes the key out even when queueing or
    // reserving throws.
    CheckPlace place(connectionNumber * kKeysPerConnection);
    place.queues->queueForMedium(place.key, options.medium, 1);
    place.entry = &writerStatus[reserveDevice(*this, place.key)];
    WriterStatus& entry = *place.entry;
    entry.writeStartTime = Clock::now();
    String summary;
    bool passed = false;
    try {
        job.cancelled = false;
        waitForMedium();
        entry.percentDone = 0;
        entry.state = WriterStatus::kVerifying;
        message("HINT", "verifying");
        Process checker(Config::getToolPath("verify"));
        checker.addArg(VerifyWords::checkReceipt);
        checker.addArg(receipt);
        checker.addArg(Config::instance().drives[entry.index()].rawDevice);
        checker.setLogFile(nextChildLogName().cString());
        checker.logCommand();
        checker.start(nullptr, false);
        int64_t totalMB = 0;
        bool cancelled = false;
        while (const char* line = checker.nextLine(0)) {
            if (!*line) continue;
            String text(line);
            message("ORVverify", text);
            int megabytes, errors;
            // The words must come after the start of the line, because the number read by sscanf
            // stands in front of them.
            if (text.indexOf(VerifyWords::megabytesTotal) > 0 &&
                std::sscanf(line, "%d", &megabytes) == 1) {
                // At least 1, so that a total of 0 still counts as known and can be divided by.
                totalMB = megabytes > 0 ? megabytes : 1;
            } else if (std::sscanf(line, VerifyWords::progressLine, &megabytes, &errors) == 2) {
                // Progress before the total is known shows as 0; afterwards 30 of 120 MB gives 25.
                int percent = totalMB > 0 ? (int)(megabytes * 100 / totalMB) : 0;
                message("HINT", "percentDone %d", percent);
                entry.percentDone = percent;
            } else if (text.startsWith(VerifyWords::checkSummary) ||
                       text.startsWith(VerifyWords::errorPrefix)) {
                // The last such line wins, so an error printed after a summary replaces it.
                summary = text;
            }
            // The helper is told to cancel just once. Reading then goes on until its output ends,
            // and only after that is the result fetched.
            if (!cancelled && !linePending && isCommandCancelled()) {
                checker.cancelHelper();
                cancelled = true;
            }
        }
        // A cancelled check never passes, even if the program still ended with success.
        passed = checker.getResult().succeeded() && !cancelled;
        if (cancelled) summary = "check cancelled";
        if (summary.isEmpty()) summary = "check failed";
        entry.percentDone = 100;
    } catch (const Exception& e) {
        // Reached when waiting for the medium or running the program throws. A disc that fails the
        // check is thrown below, outside this try, so each outcome enters the history once.
        addHistoryEntry(String("V"), e.message);
        throw;
    }
    addHistoryEntry(String("V"), passed ? String("OK") : summary);
    // The tray opens after a failed check too, while the writer is still held by place.
    if (Config::getActiveBoolean(keys::ejectOnDone)) openTray();
    serverLog.log(3, summary);
    if (!passed) throw Exception(summary);
    ok(summary);
}
