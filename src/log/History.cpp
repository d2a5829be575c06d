#include "log/History.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "base/Clock.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "drives/WriterStatus.h"
#include "log/Log.h"
#include "process/Mail.h"
#include "protocol/Server.h"

Mutex historyLock;

namespace {

constexpr char kMailSubject[] = "CD-Writer-Error";

Mutex connectsLock;  // guards the "connects" history file
// Receives the finished jobs; guarded by historyLock.
std::function<void(const HistoryEntry&)> historyListener;

String printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
String printed(const char* format, ...) {
    va_list values;
    va_start(values, format);
    va_list again;
    va_copy(again, values);
    int length = std::vsnprintf(nullptr, 0, format, values);
    va_end(values);
    std::string text(length > 0 ? (size_t)length : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return String(text.data(), (int)text.size());
}

// Hours, minutes and seconds; a day or more wraps.
String durationText(time_t elapsed) {
    if (elapsed < 0) elapsed = 0;
    return printed("%02d:%02d:%02d", (int)(elapsed / 3600 % 24), (int)(elapsed / 60 % 60),
                   (int)(elapsed % 60));
}

// The readers split history lines at blanks and tabs: a word keeps none, nor a
// line end or any other control character (the user name and the project
// details are the client's text).
String historyWord(const String& text) {
    std::string word(text.view());
    for (char& c : word) {
        if ((unsigned char)c <= ' ' || c == 127) c = '_';
    }
    return String(word.data(), (int)word.size());
}

const char* loginName(const Server& server) {
    return server.isLoggedIn() ? server.account.cString() : Server::kUnknown;
}

// The user field of the history lines.
String historyUser(const Server& server) {
    return historyWord(String(loginName(server)));
}

// One line appended with one write; a file that cannot be opened is skipped.
void appendLine(const char* name, const String& line) {
    String path = joinPath(Config::getActiveValue(keys::logDir), name);
    int file = ::open(path.cString(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file < 0) return;
    (void)!::write(file, line.cString(), (size_t)line.length());
    ::close(file);
}

}  // namespace

void setHistoryListener(std::function<void(const HistoryEntry&)> listener) {
    Guard guard(historyLock);
    historyListener = std::move(listener);
}

void Server::writeConnectsLine() {
    String path = joinPath(Config::getActiveValue(keys::logDir), "connects");
    String duration = durationText(Clock::now() - startTime);
    String user = historyUser(*this);
    Guard guard(connectsLock);
    File file(std::fopen(path.cString(), "ae"));
    if (!file) return;
    std::fprintf(file.get(), "%s %-20s ", dateTimeText(startTime).cString(), user.cString());
    std::fprintf(file.get(), "%s %10u\n", duration.cString(), bytesReceived);
}

void Server::saveLineStr() {
    static std::atomic<int> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "lineStr/pid%04d.%03d", (int)getpid(), counter++);
    String path = joinPath(Config::getActiveValue(keys::logDir), name);
    makeParentDirectories(path.cString());
    File file(std::fopen(path.cString(), "we"));
    if (!file) {
        serverLog.log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    size_t written = std::fwrite(lineBuffer, 1, sizeof lineBuffer, file.get());
    if (!closeFile(file) || written != sizeof lineBuffer)
        serverLog.log(3, "saveLineStr(): n != sizeof lineStr");
}

String Server::nextChildLogName() {
    // Worker threads of a job run programs too.
    int32_t count = std::atomic_ref<int32_t>(childLogCount).fetch_add(1) + 1;
    String user(loginName(*this));
    // The name becomes a directory below logDir and must stay there.
    if (user.isEmpty() || user.equals(".") || user.equals("..") || user.indexOf("/") >= 0) {
        serverLog.log(2, TMP.append("Server::nextChildLogName(): invalid user name \"")
                             .append(user)
                             .append("\""));
        user = kUnknown;
    }
    struct tm local;
    localtime_r(&startTime, &local);
    String name = printed("%04d%02d%02d%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (int)count);
    String path =
        joinPath(joinPath(Config::getActiveValue(keys::logDir), user.cString()), name.cString());
    makeParentDirectories(path.cString());
    return path;
}

String Server::addHistoryEntry(const String& kind, const String& result) {
    String user = historyUser(*this);
    String written;
    {
        Guard guard(historyLock);
        time_t now = Clock::now();

        String line = printed("%s %-20s ", dateTimeText(now).cString(), user.cString());
        line.append(durationText(job.jobStartTime - sessionStartTime)).append(' ');
        WriterStatus& entry = currentWriterStatus();
        const MediumInfo& medium = entry.medium;
        line.append(durationText(now - entry.writeStartTime)).append(' ');
        long long bytes = 0;
        if (medium.blocksRemaining < medium.blocksCurrent)
            bytes = (long long)(medium.blocksCurrent - medium.blocksRemaining) *
                    (medium.sectorSize / 512) / 2 * 1024;
        line.append(bytes).append(' ').append(kind).append(' ').append(historyWord(result));
        const String* project[4] = {&options.projectFrom, &options.projectTo, &options.projectLabel,
                                    &options.projectContents};
        if (Config::getActiveBoolean(keys::askForProjectInfo)) {
            for (const String* field : project)
                line.append(' ').append(field->isEmpty() ? String("-") : historyWord(*field));
        }
        line.append('\n');
        appendLine("sessions", line);
        written = line.substring(0, line.length() - 1);

        String info = printed("%-4d %4d %4d %14s %2s %6d %6d %6d %2d", medium.manufacturerIndex, -1,
                              -1, "unknown", medium.erasable ? "RW" : "R", medium.blocksTotal,
                              medium.blocksCurrent, medium.blocksRemaining, medium.speed);
        info.append(' ').append(historyWord(result)).append('\n');
        appendLine("CDinfos", info);

        if (historyListener) {
            HistoryEntry finished;
            finished.when = now;
            finished.user = user;
            finished.user.append('@').append(peerName);
            finished.bytes = bytes;
            finished.result = result;
            for (int i = 0; i < 4; i++) finished.project[i] = *project[i];
            historyListener(finished);
        }
    }

    // Outside the lock: the other jobs' histories do not wait for the mail program.
    const std::optional<String>& address = Config::instance().eMailOnError;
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
        serverLog.log(1, TMP.append("Server::addHistoryEntry: mail ").append(e.message));
    }
    return written;
}
