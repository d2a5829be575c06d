/*
 * Runs a child process to its end, feeding its output line by line to a callback, and turns a
 * timeout into an Exception that names the tool; a separate helper tests that a file opens for
 * reading.
 */
#include "config/ToolProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Exception.h"

namespace {
// Applies to each wait for a line, so a long run that keeps printing is not cut off.
constexpr int kLineTimeoutSeconds = 120;
}  // namespace

ProcessResult runProbe(Process& process, const char* tool,
             const std::function<void(const char* line)>& take) {
    process.logCommand();
    process.setLogFile(nullptr);
    process.start(nullptr, false);
    try {
        while (const char* line = process.nextLine(kLineTimeoutSeconds)) take(line);
    } catch (const Timeout&) {
        process.stop();
        throw Exception(TMP.append(tool).append(" timeout"));
    }
    return process.getResult();
}

ProcessResult runProbe(Process& process, const char* tool) {
    return runProbe(process, tool, [](const char*) {});
}

void requireReadableTool(const char* tool, const String& path) {
    int descriptor = ::open(path.cString(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return;
    }
    throw Exception(TMP.append("Cannot read the required tool ").append(path),
                    TMP.append("/config/error/").append(tool).append(".html"));
}
