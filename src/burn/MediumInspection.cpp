// Probes of the medium in the reserved writer, the medium check before a
// write, and the tray.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Product.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/ToolText.h"
#include "process/ToolWords.h"
#include "queue/Reservation.h"

namespace {

// Caps the retries in noDisc, which all draw on this one count. A drive that keeps becoming ready
// is given up after 20 * 2000 ms = 40 s plus the time of the probes themselves.
constexpr int kProbes = 20;
constexpr int kMasterPollMillis = 5000;
constexpr long long kEmptyTrayMillis = 1000;
constexpr long long kBecomingReadyMillis = 2000;
constexpr int kReplyLevel = 3;
constexpr char kNoDiscTrace[] = "Server::noDisc()";
// Both numbers must convert for the line to count: "track: 2 lba: 11702" yields 11702, while a
// line whose track is not a number leaves the session start as it was.
constexpr char kTrackLine[] = "track: %d lba: %d";
constexpr char kUserIDPrefix[] = "Key: ";
// Appended to "Cannot open tray"; below the documentation site like every
// help page that is not part of the web tree.
constexpr char kTrayHelpPage[] = "/Calyxen/doc/tray.html";

using ToolText::startsWith;

void addWords(Process& process, std::initializer_list<const char*> words) {
    for (const char* word : words) process.addArg(String(word));
}

// cdrecord on the drive at index with the words after dev=, run to the end.
ProcessResult runCdrecord(int index, MediumInfo* medium, std::initializer_list<const char*> words) {
    Cdrecord cdrecord(index, medium);
    addWords(cdrecord, words);
    cdrecord.logCommand();
    return cdrecord.run();
}

// The requested medium type against the detected one; a mismatch is answered
// and the medium ejected. CD media are all detected as "CD-R", so a request
// for "CD-RW" is compared as "CD-R". The option itself stays as the client set
// it: the writers of one job read it at the same time.
bool mediumTypeAccepted(DVDplusRW& server, WriterStatus& entry) {
    const String& detected = entry.medium.mediumType;
    String requested = server.options.medium;
    // With "CD-RW" requested and "CD-R" detected the comparison becomes equal and the medium is
    // accepted; "DVD-R" requested against "CD-R" stays a mismatch.
    if (detected.equals("CD-R") && requested.equals("CD-RW")) requested = "CD-R";
    // An empty request means the client named no medium, so whatever was detected passes.
    if (requested.isEmpty() || requested.equals(detected)) return true;
    // Two replies share the number 901: first the bare detected type, then the sentence for a
    // person to read.
    server.numbered(901, detected, kReplyLevel);
    server.numbered(
        901, TMP.append(requested).append(" expected, ").append(detected).append(" found -> eject"),
        kReplyLevel);
    server.openTray();
    return false;
}

// An empty medium was required and this one is not.
bool notEmptyEjected(DVDplusRW& server) {
    // The result is false in every case, so callers return it directly as their verdict on the
    // medium.
    serverLog.log(5, "not empty");
    server.numbered(900, String("not empty -> eject"), kReplyLevel);
    server.openTray();
    return false;
}

// The text between the first ": " and the first ", " when that comes after it.
std::optional<String> userIDOf(const String& preparer) {
    int colon = preparer.indexOf(": ");
    int comma = preparer.indexOf(", ");
    // A missing ", " gives a negative index and is caught by the same test. For "Key: 42, x" colon
    // is 3 and comma is 7, so characters 5 and 6, "42", are returned.
    if (colon < 0 || comma <= colon) return std::nullopt;
    return preparer.substring(colon + 2, comma);
}

}  // namespace

// Answers false only when a probe succeeds and reports the unit ready; every other way out means
// no usable disc. waitForMedium polls it with openIfEmpty set, so that an empty closed drive opens
// for the client, while burnOnWriter passes false because it only asks whether something is left
// to eject.
bool DVDplusRW::noDisc(bool openIfEmpty) {
    namespace W = CdrecordWords;
    int index = currentWriterStatus().index();
    for (int attempt = 0; attempt < kProbes; attempt++) {
        Cdrecord probe(index, nullptr);
        addWords(probe, {W::inquiry, W::scsiVerbose});
        probe.logCommand();
        ProcessResult result = probe.run();
        // The drive did not answer under its address, so the bus is scanned again and the probe
        // repeated. This uses up an attempt, and an openTray that fails ends the whole check with
        // its exception.
        if (probe.noSuchDevice()) {
            scsiRescan();
            openTray();
            continue;
        }
        serverLog.tracef(kNoDiscTrace, "1 %d", result.code());
        if (result.succeeded() && probe.unitReady()) return false;
        serverLog.trace(kNoDiscTrace, "2");
        if (probe.mediumAbsent() && probe.trayClosed()) {
            // A first report of an empty closed tray is not believed yet: the drive gets one
            // second and a second probe before its tray is opened.
            if (attempt == 0) {
                serverLog.trace(kNoDiscTrace, "5");
                Clock::sleepMillis(kEmptyTrayMillis);
                continue;
            }
            if (openIfEmpty) openTray();
        }
        serverLog.trace(kNoDiscTrace, "3");
        // A disc that is still spinning up is neither absent nor ready, so answering now would
        // report a loaded drive as empty.
        if (probe.becomingReady()) {
            serverLog.trace(kNoDiscTrace, "4");
            Clock::sleepMillis(kBecomingReadyMillis);
            continue;
        }
        return true;
    }
    return true;
}

// Passes the writer's own medium record to the tool, unlike the tray commands, which pass none.
// The result of the run is not looked at.
void DVDplusRW::readATIP() {
    WriterStatus& entry = currentWriterStatus();
    runCdrecord(entry.index(), &entry.medium, {CdrecordWords::atip});
}

void DVDplusRW::readTOC() {
    namespace W = CdrecordWords;
    serverLog.log(5, "ServerPro::readTOC() start");
    WriterStatus& entry = currentWriterStatus();
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.setLogFile(nextChildLogName().cString());
    addWords(cdrecord, {W::toc});
    cdrecord.logCommand();
    // Cleared before the run, so that a disc without a readable track line cannot keep the session
    // start of the disc before it; -1 then stands for none found.
    entry.medium.lastSessionStart = -1;
    cdrecord.start(nullptr, false);
    bool tracks = false;
    while (const char* line = cdrecord.nextLine(0)) {
        if (startsWith(line, W::trackPrefix)) {
            tracks = true;
            int track = 0, lba = 0;
            // Each track line overwrites the value, so the last one wins: tracks at 0 and 11702
            // leave 11702.
            if (std::sscanf(line, kTrackLine, &track, &lba) == 2)
                entry.medium.lastSessionStart = lba;
        } else if (startsWith(line, W::driverFlags)) {
            entry.burnfreeCapable = std::strstr(line + 1, W::burnfree) != nullptr;
        }
    }
    cdrecord.getResult();
    // Seeing no track line makes a CD blank. For a DVD the field is left untouched here, so this
    // result must not be relied on for one.
    if (!entry.medium.mediumType.startsWith("DVD")) entry.medium.blank = tracks ? 0 : 1;
    serverLog.log(5, TMP.append("ServerPro::readTOC() isBlank = ").append(tracks ? 0 : 1));
}

void DVDplusRW::msinfo() {
    WriterStatus& entry = currentWriterStatus();
    Cdrecord cdrecord(entry.index(), &entry.medium);
    cdrecord.setLogFile(nextChildLogName().cString());
    addWords(cdrecord, {CdrecordWords::msinfo});
    cdrecord.logCommand();
    cdrecord.start(nullptr, false);
    bool found = false;
    int sessionStart = 0, nextWritable = 0;
    while (const char* line = cdrecord.nextLine(0)) {
        int start = 0, next = 0;
        // Only the first line of the expected form counts; the loop still reads on to the end of
        // the output before the result is fetched.
        if (!found && std::sscanf(line, CdrecordWords::msinfoForm, &start, &next) == 2) {
            found = true;
            sessionStart = start;
            nextWritable = next;
        }
    }
    cdrecord.getResult();
    // Both values are stored before the check below, so they remain in the medium record even when
    // the exception is thrown. Without a matching line both are 0, which passes the check and is
    // reported as "msinfo 0 0".
    entry.medium.lastSessionStart = sessionStart;
    entry.medium.nextWritableAddress = nextWritable;
    if (nextWritable < sessionStart) throw Exception("invalid session offset");
    // in kilobytes: two per sector
    message("HINT", "msinfo %d %d", sessionStart * 2, nextWritable * 2);
}

void DVDplusRW::readISOHeader() {
    serverLog.log(5, "Server::readISOHeader() start");
    WriterStatus& entry = currentWriterStatus();
    // A preparer ID read from an earlier medium says nothing about this one.
    entry.medium.preparerID = String();
    Process verify(Config::getToolPath("verify"));
    // The header is looked up from lastSessionStart, so readTOC must have run on this same medium
    // first, as ServerPro::isMediumOK does.
    VerifyWords::addReadISOHeader(verify, entry.medium.lastSessionStart,
                                  Config::instance().drives[entry.index()].rawDevice);
    verify.setLogFile(nextChildLogName().cString());
    verify.logCommand();
    verify.start(nullptr, false);
    const size_t prefixLength = std::strlen(VerifyWords::preparerPrefix);
    while (const char* line = verify.nextLine(0)) {
        // If several lines carry the prefix, the last one is kept; with none the ID stays empty.
        if (startsWith(line, VerifyWords::preparerPrefix))
            entry.medium.preparerID = String(line + prefixLength);
    }
    verify.getResult();
    serverLog.log(5, "Server::readISOHeader() end");
}

// Without write protection: the requested type and the wait for an empty medium.
bool DVDplusRW::isMediumOK() {
    WriterStatus& entry = currentWriterStatus();
    // A false result does not end the job: the tray has been opened, and waitForMedium goes on
    // polling until another disc is accepted, the client cancels or the time is up.
    if (!mediumTypeAccepted(*this, entry)) return false;
    serverLog.log(5, "Server::isMediumOK()");
    if (!options.waitForEmptyCD) return true;
    // A failed read is only logged. The blank field then keeps its earlier value, and anything
    // other than 1 counts as not empty, so a disc that is not known to be blank is ejected.
    try {
        readTOC();
    } catch (const Exception& e) {
        serverLog.log(5, TMP.append("Server::isMediumOK() ").append(e.message));
    }
    if (currentWriterStatus().medium.blank != 1) return notEmptyEjected(*this);
    return true;
}

void DVDplusRW::openTray() {
    namespace W = CdrecordWords;
    int index = currentWriterStatus().index();
    // The probe merely saves an eject command when the tray is already open. If it fails, that is
    // logged and the eject is tried regardless.
    try {
        Cdrecord probe(index, nullptr);
        addWords(probe, {W::inquiry, W::scsiVerbose});
        probe.logCommand();
        probe.run();
        if (probe.trayOpen()) return;
    } catch (const Exception& e) {
        serverLog.log(5, TMP.append("Server::openTray() ").append(e.message));
    }
    if (!runCdrecord(index, nullptr, {W::eject}).succeeded())
        throw Exception(TMP.append("Cannot open tray ")
                            .append(Product::kDocumentationSite)
                            .append(kTrayHelpPage));
}

void DVDplusRW::closeTray() {
    // The outcome is ignored: waitForMedium closes the tray just before it throws its own cancel
    // or timeout message.
    runCdrecord(currentWriterStatus().index(), nullptr, {CdrecordWords::load});
}

// Goes by job.sourceDrive rather than the thread's reserved writer, so burnCopy has to set that
// field before the first call.
void DVDplusRW::ejectSource() {
    runCdrecord(job.sourceDrive, nullptr, {CdrecordWords::eject});
}

void DVDplusRW::waitForMaster(int32_t seconds) {
    namespace W = CdrecordWords;
    time_t deadline = Clock::now() + seconds;
    bool offline = options.burnOffline != 0;
    // A cancel left over from earlier would otherwise end the wait after the first unsuccessful
    // probe.
    job.cancelled = false;
    for (;;) {
        Cdrecord probe(job.sourceDrive, nullptr);
        addWords(probe, {W::inquiry, W::scsiVerbose});
        probe.logCommand();
        // The probe comes before the deadline test, so a master already in the drive is accepted
        // even with a wait of 0 seconds.
        if (probe.run().succeeded() && probe.unitReady()) break;
        // An offline job does not read the client's input while it waits, so here only the
        // deadline can end it without a disc.
        if (offline)
            Clock::sleepMillis(kMasterPollMillis);
        else if (filterCancel(inputWithin(*this, kMasterPollMillis)))
            job.cancelled = true;
        if (job.cancelled) throw Exception("reservation cancelled");
        if (Clock::now() >= deadline)
            throw Exception(
                TMP.append("no master disc was inserted within ").append(seconds).append(" s"));
    }
    // Copying a blank disc would only fail later, in the words of the tool.
    Cdrecord toc(job.sourceDrive, nullptr);
    toc.setLogFile(nextChildLogName().cString());
    addWords(toc, {W::toc});
    toc.logCommand();
    toc.start(nullptr, false);
    bool tracks = false;
    // Reads to the end of the output even after a track was found, so that getResult follows a
    // finished listing.
    while (const char* line = toc.nextLine(0))
        if (startsWith(line, W::trackPrefix)) tracks = true;
    toc.getResult();
    if (!tracks) throw Exception("the master disc is blank");
}

bool ServerPro::isMediumOK() {
    if (Config::getActiveBoolean(keys::DVDSupport)) run_DVDplusRW_mediainfo();
    // Without write protection the base check decides alone, and no user ID is read.
    if (!Config::getActiveBoolean(keys::writeProtection)) return DVDplusRW::isMediumOK();
    WriterStatus& entry = currentWriterStatus();
    if (!mediumTypeAccepted(*this, entry)) return false;
    serverLog.log(5, "ServerPro::isMediumOK()");
    message("HINT", "Medium detected. Reading TOC...");
    // Unlike in the base check, a failure here is not caught: it leaves waitForMedium and ends the
    // copy with an error. The blank test and the header read below both depend on this call.
    readTOC();
    MediumInfo& medium = currentWriterStatus().medium;
    if (medium.blank == 1) {
        serverLog.log(5, "medium is blank");
        if (!options.rejectEmptyCD) return true;
        numbered(902, String("medium is blank -> eject"), kReplyLevel);
        openTray();
        return false;
    }
    // Placed before the user ID check, so a client waiting for an empty medium gets 900 even for a
    // disc that carries the right ID.
    if (options.waitForEmptyCD) return notEmptyEjected(*this);

    message("HINT", "Medium not empty. Reading user ID...");
    serverLog.log(5, "Medium not empty. Reading user ID...");
    readISOHeader();
    const String& preparer = medium.preparerID;
    if (!preparer.startsWith(kUserIDPrefix)) {
        serverLog.log(5, "medium has no user ID");
        // A written disc without the ID prefix is accepted unless the client asked for such discs
        // to be refused.
        if (!options.rejectWithoutUserID) return true;
        numbered(904, String("no user ID -> eject"), kReplyLevel);
        openTray();
        return false;
    }
    std::optional<String> found = userIDOf(preparer);
    if (found) numbered(903, *found, kReplyLevel);
    // Text that has the prefix but no proper end sends no 903 and is compared as an empty ID.
    String id = found.value_or(String());
    serverLog.log(5, TMP.append("medium has user ID \"").append(id).append("\""));
    // For "Key: 42, x" the client gets 903 with "42"; an acceptKey of "42" accepts the disc, while
    // "43" leads to 905 and an eject.
    if (id.equals(options.acceptKey)) return true;
    serverLog.log(5, TMP.append("user ID \"")
                         .append(id)
                         .append("\" != \"")
                         .append(options.acceptKey)
                         .append("\""));
    numbered(905, TMP.append("invalid user ID \"").append(id).append("\" -> eject"), kReplyLevel);
    openTray();
    return false;
}

void ServerPro::readTOC() {
    DVDplusRW::readTOC();
}
