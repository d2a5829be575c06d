#pragma once

#include <string_view>

#include "base/String.h"
#include "process/Process.h"

// Hands one mail to the host's mail program: the subject and the address are
// arguments of their own (never read by a shell), the body goes to its
// standard input, which is then closed. An address that would read as an
// option is refused. With a logFile the program's output is copied there
// (Process::setLogFile). Throws when the program cannot be started or stays
// silent for 120 seconds; otherwise returns how it ended.
ProcessResult sendMail(const char* program, const String& subject, const String& address,
                       std::string_view body, const char* logFile);
