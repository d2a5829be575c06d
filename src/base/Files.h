#pragma once

// Creates every directory along path (mode 0700), not the last component.
// Errors such as "already exists" are ignored.
void makeParentDirectories(const char* path);
