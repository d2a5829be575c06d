// The history lines of a finished job ("sessions", "CDinfos"), its entry in
// the status history and the error mail.
#include <fcntl.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Exception.h"
#include "burn/DVDplusRW.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/History.h"
#include "log/Log.h"
#include "process/Mail.h"

namespace {

constexpr char kMailSubject[] = "CD-Writer-Error";

// One line appended with one write; a file that cannot be opened is skipped.
void appendLine(const char* name, const String& line) {
    String path = joinPath(Config::getActiveValue(keys::logDir), name);
    // Append mode puts each write at the current end of the file, so earlier lines are never
    // overwritten.
    int file = ::open(path.cString(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) return;
    (void)!::write(file, line.cString(), (size_t)line.length());
    ::close(file);
}

}  // namespace

String DVDplusRW::addHistoryEntry(const String& kind, const String& result,
                                  const String& receipt) {
    String user = historyWord(String(loginName()));
    String written;
    {
        Guard guard(historyLock);
        // Taken once under the lock, so the line's time, the write duration and the status entry
        // agree.
        time_t now = Clock::now();

        String line = formatText("%s %-20s ", dateTimeText(now).cString(), user.cString());
        // Two durations follow the user: session start to job start, then write start to now.
        line.append(durationText(job.jobStartTime - sessionStartTime)).append(' ');
        WriterStatus& entry = currentWriterStatus();
        const MediumInfo& medium = entry.medium;
        line.append(durationText(now - entry.writeStartTime)).append(' ');
        // Stays 0 unless blocks were used up. The division by 512 comes first and drops any
        // remainder: 1000 blocks of 2048 bytes give 1000 * 4 / 2 * 1024 = 2048000, and 2352-byte
        // sectors also count as 2048.
        long long bytes = 0;
        if (medium.blocksRemaining < medium.blocksCurrent)
            bytes = (long long)(medium.blocksCurrent - medium.blocksRemaining) *
                    (medium.sectorSize / 512) / 2 * 1024;
        line.append(bytes).append(' ').append(kind).append(' ').append(historyWord(result));
        const String* project[4] = {&options.projectFrom, &options.projectTo, &options.projectLabel,
                                    &options.projectContents};
        if (Config::getActiveBoolean(keys::askForProjectInfo)) {
            // An empty field becomes "-", so the line has four project columns whenever the
            // setting is on, and none when it is off.
            for (const String* field : project)
                line.append(' ').append(field->isEmpty() ? String("-") : historyWord(*field));
        }
        line.append('\n');
        appendLine("sessions", line);
        // The caller gets the text just written, minus the line end.
        written = line.substring(0, line.length() - 1);

        // The two -1 columns and "unknown" are constants that hold their places in the line; the
        // other values come from the writer's medium.
        String info = formatText("%-4d %4d %4d %14s %2s %6d %6d %6d %2d", medium.manufacturerIndex, -1,
                              -1, "unknown", medium.erasable ? "RW" : "R", medium.blocksTotal,
                              medium.blocksCurrent, medium.blocksRemaining, medium.speed);
        info.append(' ').append(historyWord(result)).append('\n');
        appendLine("CDinfos", info);

        // Still under the history lock, so entries are handed off in the same order as their lines
        // reach the files. The result goes over as given, not through historyWord.
        if (hasHistoryListener()) {
            HistoryEntry finished;
            finished.when = now;
            finished.user = user;
            finished.user.append('@').append(peerName);
            finished.kind = kind;
            finished.bytes = bytes;
            finished.result = result;
            for (int i = 0; i < 4; i++) finished.project[i] = *project[i];
            finished.receipt = receipt;
            handOffFinishedJob(finished);
        }
    }

    // Outside the lock: the other jobs' histories do not wait for the mail program.
    const std::optional<String>& address = Config::instance().eMailOnError;
    // Any result other than "OK", in whatever case, causes a mail, provided an address is set.
    if (result.equalsIgnoreCase("OK") || !address || address->isEmpty()) return written;
    String text = dateTimeText(startTime);
    text.append(' ').append(user).append(' ').append(kind).append(' ').append(result).append('\n');
    // The mail goes out on the job's behalf: its failure is only logged.
    try {
        ProcessResult status = sendMail(Config::getToolPath("mail"), String(kMailSubject), *address,
                                        text.view(), nextChildLogName().cString());
        if (!status.succeeded())
            serverLog.log(1, TMP.append("result of mail = ").append(status.code()));
    } catch (const Exception& e) {
        // The history is already written by now, so an Exception from mailing must not keep the
        // caller from getting its line.
        serverLog.log(1, TMP.append("Server::addHistoryEntry: mail ").append(e.message));
    }
    return written;
}
