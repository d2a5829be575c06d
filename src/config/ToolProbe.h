#pragma once

#include <functional>

#include "process/Process.h"

// Runs a probe of an outside program to its end: the command line and the
// output go to the server log, every output line is handed to take, and a
// program silent for 120 seconds is stopped with tool + " timeout".
// Returns the exit result.
ProcessResult runProbe(Process& process, const char* tool,
                       const std::function<void(const char* line)>& take);

// The same, for a run whose output is only logged.
ProcessResult runProbe(Process& process, const char* tool);

// Throws "Cannot read the required tool " + path, with the tool's error page,
// unless path opens for reading.
void requireReadableTool(const char* tool, const String& path);
