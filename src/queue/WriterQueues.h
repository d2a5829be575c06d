#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/Lock.h"
#include "base/String.h"
#include "queue/Queue.h"

struct Drive;

// One waiting line per writer, in the order of the drive table. A job joins
// the line of every writer that can serve it and is served by the first one
// whose head it reaches (claimWriter). The inherited add fills the base line,
// which the writer lines do not use.
class WriterQueues : public Queue {
  public:
    static constexpr int kLabelLength = 27;

    // One line per writer of the configuration's drive table.
    WriterQueues();

    // The smallest rank of the id over the writer lines (kNotQueued in none).
    int32_t getRank(int32_t id) override;
    // Takes the id out of every writer line.
    void remove(int32_t id) override;

    // Joins the line of every writer that supports the medium at the speed;
    // returns the number of lines joined. Throws "No <speed>x <medium> writer
    // available!" when there is none.
    int32_t queueForMedium(int32_t id, const String& mediumType, int32_t speed);
    // Joins the line of every writer whose label is exactly the given text;
    // throws "Writer \"<label>\" not available!" when none matches.
    int32_t queueForWriter(int32_t id, const String& label);
    // The first writer at whose head the id stands, the id then leaving every
    // other writer line; -1 when it heads none.
    int32_t claimWriter(int32_t id);

    int32_t numOfQueues() const { return (int32_t)queues_.size(); }
    // Ids in the line of one writer, the one holding it included; 0 for a
    // writer without a line.
    int32_t lineLength(int writer);

    // Writer eligibility by the drive table: an empty medium means "CD-R",
    // speed 0 counts as 1, reading jobs go to read-only drives when there are any.
    static bool writerSupports(int writer, const String& mediumType, int32_t speed);
    // The writers of the drive table that writerSupports.
    static int32_t countWriters(const String& mediumType, int32_t speed);
    // Reads CDs or DVDs and writes nothing.
    static bool isReadOnly(const Drive& drive);
    // Writer number, a blank and the device name, cut to 27 characters.
    static String writerLabel(int writer);

    // The process-wide object. A waiter keeps its reference for the whole wait,
    // so a rebuild never pulls the object from under it.
    static std::shared_ptr<WriterQueues> current();
    // A new object for the drive table after a reload; kept as it was while
    // the configuration error level is 100 or more.
    static void rebuild();

  private:
    Mutex listLock_;  // guards the writer-line operations as a whole; taken before a line's lock
    std::vector<std::unique_ptr<Queue>> queues_;
};
