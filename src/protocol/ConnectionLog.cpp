// The connection's own log lines: its "connects" line, saved input lines and
// the names of its program logs.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/Clock.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/History.h"
#include "log/Log.h"
#include "protocol/Server.h"

namespace {

// Writes the connection's records below the configured log directory: a summary line in a history
// file shared by connections, raw dumps of the input buffer, and path names for program logs. The
// history line and the program log directory both use the name from loginName, which falls back to
// kUnknown.
Mutex connectsLock;  // guards the "connects" history file

}  // namespace

const char* Server::loginName() const {
    return isLoggedIn() ? account.cString() : kUnknown;
}

void Server::writeConnectsLine() {
    String path = joinPath(Config::getActiveValue(keys::logDir), "connects");
    String duration = durationText(Clock::now() - startTime);
    String user = historyWord(String(loginName()));
    // Held across opening and both writes, so lines of two connections cannot mix. The file is
    // declared after the guard and thus closed first, which flushes its text under the lock.
    Guard guard(connectsLock);
    File file(std::fopen(path.cString(), "ae"));
    if (!file) return;
    std::fprintf(file.get(), "%s %-20s ", dateTimeText(startTime).cString(), user.cString());
    std::fprintf(file.get(), "%s %10u\n", duration.cString(), bytesReceived);
}

void Server::saveLineStr() {
    // Shared by all threads of the process; the pid separates processes. The first dump of process
    // 812 is "lineStr/pid0812.000".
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
    // Dumps the whole buffer, including whatever lies behind the end of the line. The file is
    // closed even after a short write, and a failed close counts as failure because buffered data
    // may reach the disk only then.
    size_t written = std::fwrite(lineBuffer, 1, sizeof lineBuffer, file.get());
    if (!closeFile(file) || written != sizeof lineBuffer)
        serverLog.log(3, "saveLineStr(): n != sizeof lineStr");
}

String Server::nextChildLogName() {
    // Worker threads of a job run programs too.
    int32_t count = std::atomic_ref<int32_t>(childLogCount).fetch_add(1) + 1;
    String user(loginName());
    // The name becomes a directory below logDir and must stay there.
    if (user.isEmpty() || user.equals(".") || user.equals("..") || user.indexOf("/") >= 0) {
        serverLog.log(2, TMP.append("Server::nextChildLogName(): invalid user name \"")
                             .append(user)
                             .append("\""));
        user = kUnknown;
    }
    struct tm local;
    localtime_r(&startTime, &local);
    String name = formatText("%04d%02d%02d%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (int)count);
    String path =
        joinPath(joinPath(Config::getActiveValue(keys::logDir), user.cString()), name.cString());
    // Creates the user's directory but not the log file itself.
    makeParentDirectories(path.cString());
    return path;
}
