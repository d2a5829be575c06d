#include "log/History.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/Clock.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "protocol/Server.h"

Mutex historyLock;

namespace {

Mutex connectsLock;  // guards the "connects" history file

}  // namespace

void Server::writeConnectsLine() {
    String path = joinPath(Config::getActiveValue("logDir"), "connects");
    time_t elapsed = Clock::now() - startTime;
    if (elapsed < 0) elapsed = 0;
    char duration[32];
    std::snprintf(duration, sizeof duration, "%02d:%02d:%02d", (int)(elapsed / 3600 % 24),
                  (int)(elapsed / 60 % 60), (int)(elapsed % 60));
    const char* user = isLoggedIn() ? account.cString() : kUnknown;
    Guard guard(connectsLock);
    FILE* file = std::fopen(path.cString(), "ae");
    if (!file) return;
    std::fprintf(file, "%s %-20s ", dateTimeText(startTime).cString(), user);
    std::fprintf(file, "%s %10u\n", duration, bytesReceived);
    std::fclose(file);
}

void Server::saveLineStr() {
    static std::atomic<int> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "lineStr/pid%04d.%03d", (int)getpid(), counter++);
    String path = joinPath(Config::getActiveValue("logDir"), name);
    makeParentDirectories(path.cString());
    FILE* file = std::fopen(path.cString(), "we");
    if (!file) {
        serverLog.log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    size_t written = std::fwrite(lineBuffer, 1, sizeof lineBuffer, file);
    if (std::fclose(file) != 0 || written != sizeof lineBuffer)
        serverLog.log(3, "saveLineStr(): n != sizeof lineStr");
}

// Placeholders until the job histories are written.
String Server::nextChildLogName() {
    return String();
}

void Server::addHistoryEntry(const String&, const String&) {}

void setHistoryListener(std::function<void(const HistoryEntry&)>) {}
