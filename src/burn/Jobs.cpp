// The writing commands from the command to the final reply: burnSession
// (several copies on several writers at once), burnCopy and blank. Each
// reserves its writers through the writer queues, waits for a medium and runs
// the tool chain the medium and the session call for.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/DVDplusRW.h"
#include "burn/Receipt.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "drives/WriterStatus.h"
#include "log/History.h"
#include "log/Log.h"
#include "process/Process.h"
#include "queue/Reservation.h"
#include "queue/Worker.h"
#include "queue/WriterQueues.h"
#include "spool/Session.h"

namespace {

constexpr int32_t kKeysPerConnection = 100;  // queue keys: connection number * 100 + writer index
constexpr int32_t kMaxParallelWriters = BurnJob::kMaxWriters;  // one done flag each
constexpr int kMediumPollMillis = 5000;

Mutex copiesLock;  // guards copiesRemaining of every job

// A place in the writer queues and, once reserved, the writer it got: the
// place is left and the writer freed however the holder ends.
class QueuePlace {
  public:
    // Joins the queue of the writer the client chose (unless anyWriter), else
    // of every writer able to write the medium at the speed.
    QueuePlace(DVDplusRW& server, int32_t key, const String& medium, int32_t speed,
               bool anyWriter = false)
        : queues_(WriterQueues::current()), key_(key) {
        enter(server, [&] {
            if (!anyWriter && !server.options.writer.isEmpty())
                queues_->queueForWriter(key, server.options.writer);
            else
                queues_->queueForMedium(key, medium, speed);
        });
    }
    // Joins the queues of the given drives only.
    QueuePlace(DVDplusRW& server, int32_t key, const std::vector<int32_t>& drives)
        : queues_(WriterQueues::current()), key_(key) {
        enter(server, [&] {
            for (int32_t drive : drives)
                queues_->queueForWriter(key, WriterQueues::writerLabel(drive));
        });
    }
    ~QueuePlace() {
        if (writer_ >= 0) writerStatus[writer_].state = WriterStatus::kFree;
        queues_->remove(key_);
    }
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;

    int32_t writer() const { return writer_; }
    WriterStatus& entry() const { return writerStatus[writer_]; }

  private:
    template <class Join>
    void enter(DVDplusRW& server, Join join) {
        try {
            join();
            writer_ = reserveDevice(server, key_);
        } catch (...) {
            // No destructor runs for a place whose wait ended without a writer.
            queues_->remove(key_);
            throw;
        }
    }

    std::shared_ptr<WriterQueues> queues_;
    int32_t key_;
    int32_t writer_ = -1;
};

bool isDVDRequest(const String& medium) {
    return medium.equals("DVD-RW") || medium.equals("DVD+RW") || medium.equals("DVD-R") ||
           medium.equals("DVD+R");
}

// The drives a copy may write on: the writer chosen with setWriter, else
// every writer able to write the medium at the speed.
std::vector<int32_t> copyTargets(const DVDplusRW& server) {
    std::vector<int32_t> drives;
    for (int32_t i = 0; i < std::min(Config::instance().writerCount, Config::kMaxDrives); i++) {
        bool target =
            server.options.writer.isEmpty()
                ? WriterQueues::writerSupports(i, server.options.medium, server.options.speed)
                : WriterQueues::writerLabel(i).equals(server.options.writer);
        if (target) drives.push_back(i);
    }
    return drives;
}

// The drives that may read the master of a copy. With a single drive to write
// on, that one is left out: a job must never wait for the writer it holds as
// its reader.
std::vector<int32_t> copyReaders(const DVDplusRW& server) {
    std::vector<int32_t> targets = copyTargets(server);
    std::vector<int32_t> drives;
    for (int32_t i = 0; i < std::min(Config::instance().writerCount, Config::kMaxDrives); i++)
        if (WriterQueues::writerSupports(i, String("CD"), 1) &&
            !(targets.size() == 1 && targets[0] == i))
            drives.push_back(i);
    if (drives.empty() && targets.size() == 1)
        throw Exception(TMP.append("A copy needs a second drive: the writer \"")
                            .append(WriterQueues::writerLabel(targets[0]))
                            .append("\" cannot also read the master CD"));
    return drives;
}

void replaceAll(std::string& text, const std::string& marker, const std::string& value) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

// One copy less of the job; false when none was left.
bool takeCopy(BurnJob& job) {
    Guard guard(copiesLock);
    if (job.copiesRemaining <= 0) return false;
    job.copiesRemaining--;
    return true;
}

// The job's history letters, with "D" for a DVD medium.
String historyKind(const String& letters, bool dvd) {
    String kind(letters);
    if (dvd) kind.append('D');
    return kind;
}

// The success text of one copy: logged with one copy, numbered 101 with more.
void reportCopy(DVDplusRW& server, const String& command) {
    String text(command);
    text.append(" success");
    if (server.options.copies <= 1) {
        serverLog.log(3, text);
        return;
    }
    int32_t n;
    {
        Guard guard(historyLock);
        n = ++server.job.copiesDone;
    }
    server.numbered(101, TMP.append(text).append(" (copy ").append(n).append(")"), 3);
}

// The fast blank of a TOC to be rewritten; a medium that cannot be erased
// makes it fail, which does not matter.
void blankTOC(DVDplusRW& server, WriterStatus& entry) {
    if (!server.options.blankTOC) return;
    server.message("HINT", "blanking TOC");
    try {
        server.run_cdrecordBlank(String("fast"));
    } catch (const Exception&) {
        if (entry.medium.erasable) throw;
    }
}

}  // namespace

// ---- burnSession ---------------------------------------------------------------

void DVDplusRW::burnSession(const String&) {
    job.jobStartTime = Clock::now();
    job.copiesDone = 0;
    job.copiesRemaining = options.copies;
    job.jobTracks.clear();
    if (sessionTracks().empty()) throw Exception("empty session");
    if (isDirectory(job.jobTracks[0]))
        job.jobKind = "S";
    else if (job.jobTracks[0].endsWith(".wav"))
        job.jobKind = "A";
    else
        job.jobKind = "I";
    if (isDVDRequest(options.medium)) checkDVDSize();

    int32_t writers = WriterQueues::countWriters(options.medium, options.speed);
    writers = std::max(1, std::min({writers, options.copies, kMaxParallelWriters}));
    job.parallelWriters = writers;
    writersInUse = writers;
    Server::Worker::startAll(job, connectionNumber, writers,
                             [this](int32_t key) { burnOnWriter(key); });
    std::exception_ptr failure;
    try {
        burnOnWriter(connectionNumber * kKeysPerConnection);
    } catch (const Exception&) {
        failure = std::current_exception();
    }
    Server::Worker::awaitAll(job, writers);
    writersInUse = 0;
    if (failure) std::rethrow_exception(failure);
    ok("cdrecord success");
}

const std::vector<String>& DVDplusRW::sessionTracks() {
    if (!session) {
        job.jobTracks.clear();
        return job.jobTracks;
    }
    String directory(session->directory());
    directory.append('/');
    if (!job.jobTracks.empty() && job.jobTracks[0].startsWith(directory.cString()))
        return job.jobTracks;
    job.jobTracks.clear();
    for (std::optional<String> track = session->firstTrack(); track; track = session->nextTrack())
        job.jobTracks.push_back(*track);
    return job.jobTracks;
}

void DVDplusRW::burnOnWriter(int32_t key) {
    QueuePlace place(*this, key, options.medium, options.speed);
    WriterStatus& entry = place.entry();
    // An image started for this writer never outlives its part of the job.
    struct ImageRelease {
        std::unique_ptr<Process>& image;
        ~ImageRelease() { image.reset(); }
    } release{earlyImage[entry.index()]};
    entry.writeStartTime = Clock::now();
    entry.job = job.jobKind.equals("S")   ? WriterStatus::kDataJob
                : job.jobKind.equals("A") ? WriterStatus::kAudioJob
                                          : WriterStatus::kImageJob;
    std::exception_ptr failure;
    bool dataSession = job.jobKind.equals("S");
    try {
        while (takeCopy(job)) {
            String command("cdrecord");
            bool dvd = false;
            try {
                waitForMedium();
                if (entry.medium.mediumType.startsWith("DVD")) {
                    command = "growisofs";
                    dvd = true;
                    job.DVDMode = dataSession ? 1 : 2;
                    writeDVD();
                } else {
                    blankTOC(*this, entry);
                    if (dataSession) {
                        message("HINT", "making image");
                        run_mkisofs(true);
                        message("HINT", "image ready");
                    }
                    message("HINT", "cdrecord started");
                    run_cdrecord();
                }
                if (options.verify) verify();
                String receipt = reserveReceipt(*this);
                writeReceipt(*this, receipt,
                             addHistoryEntry(historyKind(job.jobKind, dvd), String("OK"), receipt));
                if (Config::getActiveBoolean(keys::ejectOnDone)) openTray();
                reportCopy(*this, command);
            } catch (const Exception& e) {
                try {
                    readTOC();
                } catch (const Exception&) {
                }
                addHistoryEntry(historyKind(job.jobKind, dvd), e.message);
                serverLog.log(2, e.message);
                throw;
            }
        }
    } catch (const Exception&) {
        failure = std::current_exception();
    }
    // What the job left in the writer goes out; a failure of that does not
    // hide the job's own.
    try {
        if (!noDisc(false) && Config::getActiveBoolean(keys::ejectOnDone)) openTray();
    } catch (const Exception& e) {
        if (!failure) throw;
        serverLog.log(2, e.message);
    }
    if (Config::instance().removeSessions && !Config::getActiveBoolean(keys::imageOnTheFly)) {
        const String& image = Config::instance().drives[place.writer()].image;
        if (!image.isEmpty() && ::truncate(image.cString(), 0) != 0)
            serverLog.log(2, TMP.append("cannot empty ").append(image));
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- waiting for a medium -----------------------------------------------------

void DVDplusRW::waitForMedium() {
    WriterStatus& entry = currentWriterStatus();
    if (Config::getActiveBoolean(keys::ejectOnReservation)) openTray();
    entry.resetMedium();
    int32_t minutes = Config::getActiveInt(keys::waitForCD);
    time_t deadline = Clock::now() + (time_t)minutes * 60;

    std::optional<std::string> text = readWholeFile(Config::instance().waitForCDFile.cString());
    if (text) {
        replaceAll(*text, "$reservedMinutes", std::to_string(minutes));
        replaceAll(*text, "$writerNo",
                   std::to_string(Config::instance().drives[entry.index()].number));
        const char* writerType = options.medium.startsWith("DVD") ? "DVD" : "CD-R(W)";
        replaceAll(*text, "$writerType", writerType);
        // The medium the client asked for, so that a DVD job names its DVD.
        replaceAll(*text, "$medium",
                   std::string(options.medium.isEmpty() ? writerType : options.medium.cString()));
        size_t start = 0;
        while (start < text->size()) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            message("INFO", String(text->c_str() + start, (int)(end - start)));
            start = end + 1;
        }
    } else {
        message("INFO", TMP.append("Please insert a ").append(options.medium).append("!"));
    }
    bool offline = options.burnOffline != 0;
    if (offline) {
        ok("burning offline");
        repliesOff = true;
    } else {
        message("HINT", "writer reserved");
    }
    serverLog.log(2, TMP.append("writer reserved - waiting for ")
                         .append(options.medium.isEmpty() ? String("medium") : options.medium));

    for (;;) {
        if (!noDisc(true) && isMediumOK()) break;
        if (offline) {
            Clock::sleepMillis(kMediumPollMillis);
        } else if (filterCancel(inputWithin(*this, kMediumPollMillis))) {
            job.cancelled = true;
        }
        if (job.cancelled || Clock::now() >= deadline) {
            closeTray();
            throw Exception(job.cancelled ? "reservation cancelled" : "reservation timeout");
        }
    }
    message("HINT", "CD detected");
}

// ---- blank ------------------------------------------------------------------------

void DVDplusRW::blank(const String& args) {
    QueuePlace place(*this, connectionNumber * kKeysPerConnection, options.medium, options.speed);
    WriterStatus& entry = place.entry();
    entry.job = WriterStatus::kBlankJob;
    String padded(args);
    padded.append(' ');
    const char* mode = "help";
    if (padded.indexOf(" all ") >= 0)
        mode = "all";
    else if (padded.indexOf(" fast ") >= 0)
        mode = "fast";
    else if (padded.indexOf(" session ") >= 0)
        mode = "session";
    job.cancelled = false;
    waitForMedium();
    readATIP();
    readTOC();
    message("HINT", "cdrecord started");
    run_cdrecordBlank(String(mode));
    entry.percentDone = 100;
    readTOC();
    if (Config::getActiveBoolean(keys::ejectOnDone)) openTray();
    serverLog.log(3, "cdrecord success");
    ok("cdrecord success");
}

// ---- burnCopy -----------------------------------------------------------------------

void DVDplusRW::burnCopy() {
    int32_t key = connectionNumber * kKeysPerConnection;
    // The reader waits under a negative id of its own: the plain negation
    // would give the first connection (number 0) the writer's id.
    // The writer chosen with setWriter is the copy's target, not its reader.
    std::vector<int32_t> readers = copyReaders(*this);
    std::optional<QueuePlace> readerPlace;
    if (readers.empty())  // no drive reads CDs: the queues say so
        readerPlace.emplace(*this, -key - 1, String("CD"), 1, true);
    else
        readerPlace.emplace(*this, -key - 1, readers);
    QueuePlace& reader = *readerPlace;
    reader.entry().job = WriterStatus::kCopyJob;
    job.sourceDrive = reader.writer();
    // The writer reserved next is then the thread's own entry.
    reader.entry().ownerThread = std::thread::id();
    ejectSource();

    QueuePlace writer(*this, key, options.medium, options.speed);
    WriterStatus& entry = writer.entry();
    entry.job = WriterStatus::kCopyJob;
    entry.writeStartTime = Clock::now();
    const Drive& source = Config::instance().drives[job.sourceDrive];
    message("INFO", TMP.append("Please insert the master CD into the drive No. ")
                        .append(source.number)
                        .append(" (")
                        .append(source.name)
                        .append(")!"));
    waitForMaster(Config::getActiveInt(keys::waitForCD) * 60);
    for (int32_t copy = 1; copy <= options.copies; copy++) {
        String command("cdrecord");
        bool dvd = false;
        try {
            job.cancelled = false;
            waitForMedium();
            serverLog.log(5, "Choosing command...");
            if (entry.medium.mediumType.startsWith("DVD")) {
                command = "growisofs";
                dvd = true;
                message("HINT", "cdrecord started");
                writerStatus[job.sourceDrive].state = WriterStatus::kReading;
                serverLog.log(5, TMP.append("Choosing command... ").append(command));
                job.DVDMode = 0;
                writeDVD();
                if (options.verify) verify();
            } else {
                blankTOC(*this, entry);
                message("HINT", "cdrecord started");
                writerStatus[job.sourceDrive].state = WriterStatus::kReading;
                if (Config::getActiveBoolean(keys::cdrdao)) {
                    command = "cdrdao";
                    run_cdrdaoCopy();
                    if (options.verify && entry.medium.firstTrackIsData) verify();
                } else {
                    run_cdrecordCopy();
                    if (options.verify) verify();
                }
            }
            addHistoryEntry(historyKind(String("C"), dvd), String("OK"));
            openTray();
        } catch (const Exception& e) {
            addHistoryEntry(historyKind(String("C"), dvd), e.message);
            serverLog.log(2, e.message);
            throw;
        }
        String text(command);
        text.append(" success");
        if (options.copies > 1) text.append(" (copy ").append(copy).append(")");
        serverLog.log(3, text);
    }
    ejectSource();
    ok("cdrecord success");
    writerStatus[job.sourceDrive].state = WriterStatus::kFree;
}
