#pragma once

#include "base/String.h"

// The two text codings of the client protocol (arguments from the client,
// names to the client) and the check of a client-given path.

// Protocols 1 to 3: backslash escapes; 4 and later: "%XX" and "%uXXXX".
String decodeArgument(const char* word, int protocol, bool utf8);
// Every character but 33..126 (and "%") as "%XX" or "%uXXXX".
String encodeName(const char* text);
// Throws "file name contains /../" for a ".." path component.
void checkFileName(const String& name);
