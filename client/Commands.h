#pragma once

#include <optional>
#include <string>

class Arguments;

// Runs the command of the command line; the exit status. Throws Failure.
int runCommand(const Arguments& arguments);

// The usage text of orvclient --help.
std::string usageText();
// The usage of one command and the options it takes; nullopt for no command.
std::optional<std::string> commandHelp(const std::string& command);

// --version: orvclient's and, from its greeting, the server's.
int showVersion(const Arguments& arguments);
