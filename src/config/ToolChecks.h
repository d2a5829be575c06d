#pragma once

#include "base/String.h"

class Config;

// The checks of the installed tools that a reload makes; each throws its
// message with a help text or page.
class ToolChecks {
  public:
    explicit ToolChecks(Config& config) : config_(config) {}

    // kRunAsUser: the tool reads what clients name, so it must never run with
    // more rights than the run-as user's.
    enum ToolKind { kInternalCopy = 1, kRootRights = 2, kSetuidHelper = 4, kRunAsUser = 8 };
    void checkTool(const char* tool, int kinds);
    void checkSetuidRoot(const char* path);
    void checkRunAsTool(const char* tool, const char* path, bool refuseSetuidRoot);
    void checkCdrecordVersion();
    void checkCdrecordOptions();
    void checkGrowisofsVersion();
    void testMkisofs();
    void checkMpg123Version();
    void checkOgg123Version();
    void checkSoxVersion();
    // name's file at path readable and writable by the run-as user.
    void checkFileAccess(const char* name, const char* path);
    void checkRawDevices();

  private:
    void checkForResMgrPatch(const char* tool);

    Config& config_;
};
