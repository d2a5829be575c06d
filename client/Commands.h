#pragma once

class Arguments;

// Runs the command of the command line; the exit status. Throws Failure.
int runCommand(const Arguments& arguments);

// The usage text of orvclient --help.
const char* usageText();
