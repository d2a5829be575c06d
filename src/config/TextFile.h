#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The whole contents of a file; empty when it cannot be opened.
std::optional<std::string> readWholeFile(const char* path);

// Writes text into a new file beside path and renames it over path, so that a
// reader sees the old file or the new one, never a part. The new file gets the
// mode and, where the process may give it away, the owner and group. False when
// any step fails; path is then unchanged.
bool replaceFile(const char* path, const std::string& text, mode_t mode, uid_t owner, gid_t group);
