// Copying a CD with cdrdao's copy mode, from a reader drive to the writer.
#include <cstring>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Cdrdao.h"
#include "process/ToolText.h"

namespace {

constexpr char kWriterNumber[] = "${ID}";
// cdrdao starts the lines of its failures with this.
constexpr char kErrorPrefix[] = "ERROR: ";

// The text with its first "${ID}" replaced by the writer number.
String withWriterNumber(const String& text, int number) {
    // With number 3, "a${ID}b" becomes "a3b". A text without the placeholder comes back unchanged,
    // and a second placeholder stays as it is.
    int at = text.indexOf(kWriterNumber);
    if (at < 0) return text;
    String replaced = text.substring(0, at);
    replaced.append(number).append(text.substring(at + (int)std::strlen(kWriterNumber)));
    return replaced;
}

}  // namespace

// Returns only when cdrdao succeeded and throws otherwise. While the tool runs, its output is read
// line by line, passed to the client and turned into the progress of both drives.
void DVDplusRW::run_cdrdaoCopy() {
    WriterStatus& entry = currentWriterStatus();
    int32_t writer = entry.index();
    int32_t source = sourceDriveIndex();
    WriterStatus& sourceEntry = writerStatus[source];
    Config& config = Config::instance();
    entry.writeStartTime = Clock::now();
    entry.bufferPercent = 100;
    entry.percentDone = 0;
    entry.state = WriterStatus::kWriting;
    serverLog.log(4, "Server::run_cdrdaoCopy");

    Cdrdao cdrdao(&entry.medium);
    cdrdao.addArg(String("copy"));
    cdrdao.addArg(String("-n"));
    // Drive indexes count from 0 but the configured arguments expect a number from 1, so the
    // writer at index 0 is given as 1.
    cdrdao.addArgs(withWriterNumber(Config::getActiveValue(keys::cdrdaoArgs), writer + 1));
    // Either the job's option or the configuration is enough to keep the laser off.
    if (options.laserOff || !config.laser) cdrdao.addArg(String("--simulate"));
    cdrdao.addArg(String("--speed"));
    cdrdao.addArg("%d",
                  options.speed > 0 ? options.speed : Config::getActiveInt(keys::defaultSpeed));
    cdrdao.addArg(String("-v"));
    cdrdao.addArg(String("2"));
    cdrdao.addArg(String("--source-device"));
    cdrdao.addArg(config.drives[source].deviceAddress);
    cdrdao.addArg(String("--device"));
    cdrdao.addArg(config.drives[writer].deviceAddress);
    startWriterTool(cdrdao);

    String failure;  // the first error cdrdao reported
    while (const char* line = cdrdao.nextLine(0)) {
        message("CDRECORD", String(line));
        // The first error is kept without its prefix: "ERROR: no disc" leaves "no disc". Later
        // ones still reach the client through the message above but don't replace it.
        if (failure.isEmpty() && ToolText::startsWith(line, kErrorPrefix))
            failure = String(line + std::strlen(kErrorPrefix));
        if (!cdrdao.progressLine) continue;
        message("HINT", "Track 01: %d of %d", cdrdao.writtenMB, cdrdao.totalMB);
        // A total of 0 counts as done, which also avoids dividing by zero. Otherwise 50 of 200 MB
        // gives 25.
        entry.percentDone = cdrdao.totalMB == 0 ? 100 : cdrdao.writtenMB * 100 / cdrdao.totalMB;
        entry.bufferPercent = cdrdao.bufferPercent;
        // The reader shows the same percentage as the writer, since one run of cdrdao keeps both
        // busy.
        sourceEntry.percentDone = entry.percentDone.load();
    }
    // A failed copy must not pass for a written disc.
    ProcessResult result = cdrdao.getResult();
    if (result.succeeded()) return;
    serverLog.log(3, TMP.append("Server::run_cdrdaoCopy result = ").append(result.code()));
    // Without an error line from cdrdao there is no reason to pass on; the result code is in the
    // log only.
    if (failure.isEmpty()) throw Exception("cdrdao failed");
    throw Exception(TMP.append("cdrdao failed: ").append(failure));
}
