#pragma once

#include <string>

// True when standard output is a terminal that can redraw a line.
bool outputIsTerminal();

// A password: from the environment variable when it is set, else typed on the
// terminal without echo. Throws Failure when there is neither.
std::string readPassword(const char* variable, const std::string& prompt);
