/*
 * Makes a connection wait its turn in a queue and then reserves a drive for it. reserveDevice
 * waits until its id is first in line, claims a writer, fills in that drive's status entry and has
 * the device prepared. The wait polls about once a second, which also lets the client's input and
 * status lines through. The id must already be queued by the caller. A separate routine rescans
 * the SCSI bus for the current writer.
 */
#include "queue/Reservation.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "base/Clock.h"
#include "base/ConnectionView.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/ToolWords.h"
#include "queue/WriterQueues.h"

namespace {

constexpr int kPollMillis = 1000;
constexpr int kRescanAttempts = 30;

bool cancelledWait() {
    serverLog.log(2, "Server::waitForService cancelled");
    return true;
}

}  // namespace

// Only the connection thread reads the input; any other thread of the job just
// lets the time pass, since input it cannot take would keep the socket
// readable and the wait spinning.
bool inputWithin(ConnectionView& connection, int millis) {
    if (!connection.isConnectionThread()) {
        Clock::sleepMillis(millis);
        return false;
    }
    struct pollfd wait = {connection.inputDescriptor(), POLLIN, 0};
    int ready;
    do {
        // A signal restarts the poll with the full time, so the wait can last longer than millis.
        // Other poll errors count as no input.
        ready = ::poll(&wait, 1, Clock::scaledMillis(millis));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Returns true when the client cancelled and false once the id's rank is at most maxRank, at once
// if it already is. The queue itself is not changed here.
bool waitForService(ConnectionView& connection, Queue& queue, int32_t maxRank, int32_t id) {
    serverLog.log(2, TMP.append("Server::waitForService ").append(maxRank));
    int32_t rank = queue.getRank(id);
    // One above the real rank, so that the first pass already reports the position; later passes
    // report only when it has dropped. With maxRank 0, an id moving from rank 3 to 2 sends "rank
    // 3", then "rank 2".
    int32_t previous = rank + 1;
    bool cancelled = false;
    while (rank > maxRank) {
        if (rank < previous) {
            serverLog.log(3, TMP.append("Server::waitForService until ")
                                 .append(maxRank + 1)
                                 .append(" now ")
                                 .append(rank + 1));
            connection.message("HINT", TMP.append("rank ").append(rank - maxRank));
        }
        if (connection.waitCancelled()) {
            Clock::sleepMillis(kPollMillis);
        } else {
            connection.sendWriterStatus();
            cancelled = connection.filterCancel(inputWithin(connection, kPollMillis));
        }
        previous = rank;
        rank = queue.getRank(id);
        if (rank <= maxRank) break;
        if (cancelled) return cancelledWait();
    }
    // Catches a cancel that arrived in the same pass in which the rank was reached; without this
    // test the caller would go on as if served.
    if (cancelled) return cancelledWait();
    serverLog.log(
        2, TMP.append("Server::waitForService ").append(rank).append(" <= ").append(maxRank));
    return false;
}

bool waitForService(ConnectionView& connection, Queue& queue, int32_t maxRank) {
    return waitForService(connection, queue, maxRank, connection.connectionId());
}

// Returns the drive table index of the reserved writer. A negative id stands for a reader, which
// here only changes the text of the exception.
int32_t reserveDevice(ConnectionView& connection, int32_t id) {
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    if (waitForService(connection, *queues, 0, id))
        throw Exception(
            TMP.append("waiting for ").append(id < 0 ? "reader" : "writer").append(" cancelled"));
    int32_t writer = queues->claimWriter(id);
    // The index is checked before it is used on the status and drive tables.
    if (writer < 0 || writer >= WriterStatus::kCount)
        throw Exception("Internal error: Has no writer");
    WriterStatus& entry = writerStatus[writer];
    if (entry.state.load() != WriterStatus::kFree)
        serverLog.log(
            1, TMP.append("FIXME: Server::reserveDevice ").append(id).append(" ").append(writer));
    entry.setOwner(connection);
    entry.ownerThread = std::this_thread::get_id();
    // The configured value is in minutes: 5 gives a deadline 300 seconds from now.
    entry.reservationDeadline = Clock::now() + (time_t)Config::getActiveInt(keys::waitForCD) * 60;
    // Set after the owner, thread and deadline, so that whoever sees kReserved finds them filled
    // in.
    entry.state = WriterStatus::kReserved;
    Config& config = Config::instance();
    config.prepareDevice(config.drives[writer].rawDevice);
    return writer;
}

void scsiRescan() {
    WriterStatus& entry = currentWriterStatus();
    int writer = entry.index();
    // Only a drive whose raw device name contains "scd0" is rescanned; for others the function
    // returns at once.
    if (Config::instance().drives[writer].rawDevice.indexOf("scd0") < 0) return;
    serverLog.log(3, "running RUDizirIvav -scsi...");
    for (int attempt = 0; attempt < kRescanAttempts; attempt++) {
        Process gate(Config::getActiveValue(keys::rootGatePath));
        RootGateWords::addSCSIRescan(gate);
        gate.logCommand();
        gate.run();
        Cdrecord probe(writer, nullptr);
        probe.addArg(String(CdrecordWords::inquiry));
        probe.addArg(String(CdrecordWords::scsiVerbose));
        probe.logCommand();
        probe.run();
        // Any probe result other than a missing device ends the loop. After 30 fruitless rounds
        // the function returns without an error, so the caller cannot tell the two apart.
        if (!probe.noSuchDevice()) break;
        Clock::sleepMillis(1000);
    }
    serverLog.log(3, "running RUDizirIvav -scsi... done");
}
