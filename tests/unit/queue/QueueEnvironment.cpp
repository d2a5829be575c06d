#include "QueueEnvironment.h"

#include <stdlib.h>
#include <sys/stat.h>

const TempDir& QueueEnvironment::dir() {
    static TempDir directory;
    return directory;
}

void QueueEnvironment::SetUp() {
    for (const char* name : {"etc", "log", "spool", "bin", "tools"})
        mkdir((dir() / name).c_str(), 0700);
    setenv("CONFIGDIR", (dir() / "etc").c_str(), 1);
    setenv("LOGDIR", (dir() / "log").c_str(), 1);
    setenv("SPOOLDIR", (dir() / "spool").c_str(), 1);
    setenv("BINDIR", (dir() / "bin").c_str(), 1);
    setenv("TOOLSDIR", (dir() / "tools").c_str(), 1);
    dir().write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
    dir().write("group", "root:x:0:\n");
    Config& config = Config::instance();
    config.passwdFile = (dir() / "passwd").c_str();
    config.groupFile = (dir() / "group").c_str();
    config.build();
}

namespace {
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QueueEnvironment);
}  // namespace
