/*
 * Keeps a waiting line per configured drive and decides which drives can serve a request. A job
 * enters several lines through queueForMedium or queueForWriter, watches its smallest rank with
 * getRank, and calls claimWriter once it heads a line, which takes it out of the others.
 * Eligibility is read from the current Config on each call, while the number of lines is fixed at
 * construction. After a configuration reload, rebuild swaps in a new object and current hands out
 * shared references to it.
 */
#include "queue/WriterQueues.h"

#include <algorithm>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

namespace {

constexpr int kReadingTypes[] = {0, 3};  // "CD" and "DVD" in Drive::kSpeedTypeNames

int speedTypeIndex(const String& mediumType) {
    for (int i = 0; i < Drive::kSpeedTypes; i++)
        if (mediumType.equals(Drive::kSpeedTypeNames[i])) return i;
    return -1;
}

// The index decides between reading and writing: a speed at index 0 or 3 is a reading speed, one
// at another index makes the drive a writer.
bool isReadingType(int type) {
    return std::find(std::begin(kReadingTypes), std::end(kReadingTypes), type) !=
           std::end(kReadingTypes);
}

Mutex currentLock;  // guards currentQueues
std::shared_ptr<WriterQueues> currentQueues;

}  // namespace

WriterQueues::WriterQueues() {
    // The configured count is limited to the drive table's size, as line i stands for drives[i].
    int32_t count = std::clamp(Config::instance().writerCount, 0, Config::kMaxDrives);
    for (int32_t i = 0; i < count; i++) queues_.push_back(std::make_unique<Queue>());
    serverLog.log(5, TMP.append("numOfQueues = ").append(count));
}

int32_t WriterQueues::getRank(int32_t id) {
    Guard guard(listLock_);
    // Held across all lines, so that a claim or a join on another thread is seen either whole or
    // not at all.
    int32_t best = kNotQueued;
    for (size_t i = 0; i < queues_.size(); i++) {
        int32_t rank = queues_[i]->getRank(id);
        serverLog.tracef("WriterQueues", "getRank queue = %d rank = %d", (int)i, (int)rank);
        best = std::min(best, rank);
    }
    return best;
}

void WriterQueues::remove(int32_t id) {
    Guard guard(listLock_);
    for (auto& queue : queues_) queue->remove(id);
}

int32_t WriterQueues::lineLength(int writer) {
    Guard guard(listLock_);
    if (writer < 0 || writer >= (int)queues_.size()) return 0;
    return queues_[writer]->count();
}

int32_t WriterQueues::queueForMedium(int32_t id, const String& mediumType, int32_t speed) {
    const String medium = mediumType.isEmpty() ? String("CD-R") : mediumType;
    if (speed == 0) speed = 1;
    int32_t joined = 0;
    {
        Guard guard(listLock_);
        for (int32_t i = 0; i < numOfQueues(); i++) {
            if (!writerSupports(i, medium, speed)) continue;
            queues_[i]->add(id);
            joined++;
        }
    }
    // Thrown after the guard's scope has ended, and with no line joined there is nothing to undo.
    if (joined == 0)
        throw Exception(TMP.append("No ").append(speed).append("x ").append(medium).append(
            " writer available!"));
    return joined;
}

int32_t WriterQueues::queueForWriter(int32_t id, const String& label) {
    int32_t joined = 0;
    {
        Guard guard(listLock_);
        for (int32_t i = 0; i < numOfQueues(); i++) {
            if (!writerLabel(i).equals(label)) continue;
            queues_[i]->add(id);
            joined++;
        }
    }
    if (joined == 0)
        throw Exception(TMP.append("Writer \"").append(label).append("\" not available!"));
    return joined;
}

int32_t WriterQueues::claimWriter(int32_t id) {
    Guard guard(listLock_);
    int32_t claimed = -1;
    for (int32_t i = 0; i < numOfQueues() && claimed < 0; i++)
        if (queues_[i]->getRank(id) == 0) claimed = i;
    // Not at a head yet: the id keeps its place in every line.
    if (claimed < 0) return -1;
    for (int32_t i = 0; i < numOfQueues(); i++)
        if (i != claimed) queues_[i]->remove(id);
    return claimed;
}

bool WriterQueues::isReadOnly(const Drive& drive) {
    bool reads = false;
    for (int type = 0; type < Drive::kSpeedTypes; type++) {
        if (isReadingType(type))
            reads = reads || drive.speeds[type] > 0;
        else if (drive.speeds[type] != 0)
            return false;
    }
    // Still false for a drive whose speeds are all 0.
    return reads;
}

bool WriterQueues::writerSupports(int writer, const String& mediumType, int32_t speed) {
    Config& config = Config::instance();
    // The defaults are applied here again because countWriters passes its arguments on unchanged.
    const String medium = mediumType.isEmpty() ? String("CD-R") : mediumType;
    if (speed == 0) speed = 1;
    int type = speedTypeIndex(medium);
    if (type < 0 || writer < 0 || writer >= std::min(config.writerCount, Config::kMaxDrives))
        return false;
    const Drive& drive = config.drives[writer];
    // A drive that also writes serves a reading job only if the table has no read-only drive,
    // which keeps the writers free for burning.
    if (isReadingType(type) && !isReadOnly(drive)) {
        for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++)
            if (isReadOnly(config.drives[i])) return false;
    }
    // As speed is 1 by now when 0 was asked for, a drive with speed 0 for this medium fails.
    return drive.speeds[type] >= speed;
}

int32_t WriterQueues::countWriters(const String& mediumType, int32_t speed) {
    int32_t count = 0;
    for (int i = 0; i < std::min(Config::instance().writerCount, Config::kMaxDrives); i++)
        if (writerSupports(i, mediumType, speed)) count++;
    return count;
}

String WriterQueues::writerLabel(int writer) {
    const Drive& drive = Config::instance().drives[writer];
    // The cut counts the number and the blank too: drive 2 keeps 25 characters of its name.
    // queueForWriter compares with this shortened text.
    String label = TMP.append(drive.number).append(" ").append(drive.name);
    return label.length() > kLabelLength ? label.substring(0, kLabelLength) : label;
}

std::shared_ptr<WriterQueues> WriterQueues::current() {
    Guard guard(currentLock);
    if (!currentQueues) currentQueues = std::make_shared<WriterQueues>();
    return currentQueues;
}

void WriterQueues::rebuild() {
    if (Config::instance().getErrorLevel() >= 100) return;
    // Built before the lock is taken, so callers of current wait only for the swap.
    auto rebuilt = std::make_shared<WriterQueues>();
    Guard guard(currentLock);
    currentQueues = std::move(rebuilt);
}
