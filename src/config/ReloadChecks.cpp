// The reload steps carried out by the tool checks and drive detection.
#include <initializer_list>

#include "config/AdminPassword.h"
#include "config/Config.h"
#include "config/DriveDetection.h"
#include "config/Paths.h"
#include "config/ToolChecks.h"
#include "config/ToolProbe.h"

// uname, rpm and the internal cdrecord and mkisofs with -version, for the log.
void Config::logSystemInfo() {
    auto probe = [](const String& program, std::initializer_list<const char*> arguments) {
        Process process(program);
        for (const char* argument : arguments) process.addArg(String(argument));
        runProbe(process, program.cString());
    };
    probe(String("/bin/uname"), {"-a"});
    probe(String("/bin/rpm"), {"-q", "Zendrite"});
    probe(getActiveValue(keys::cdrecordInternalPath), {"-version"});
    probe(getActiveValue(keys::mkisofsInternalPath), {"-version"});
}

// The tools of the configuration and the internal mkisofs in simulation.
void Config::checkTools() {
    ToolChecks tools(*this);
    if (getActiveBoolean(keys::cdrdao))
        tools.checkTool("cdrdao", ToolChecks::kInternalCopy | ToolChecks::kRootRights);
    tools.checkTool("cdrecord", ToolChecks::kInternalCopy | ToolChecks::kRootRights);
    if (getActiveBoolean(keys::DVDSupport)) {
        tools.checkTool("dvd+rw-format", ToolChecks::kRootRights);
        tools.checkTool("dvd+rw-mediainfo", 0);
        tools.checkTool("growisofs", ToolChecks::kRootRights);
        tools.checkGrowisofsVersion();
    }
    tools.checkTool("mkisofs", ToolChecks::kInternalCopy | ToolChecks::kRunAsUser);
    if (getActiveBoolean(keys::simulation))
        requireReadableTool("mkisofs", getActiveValue(keys::mkisofsInternalPath));
    if (getActiveBoolean(keys::audioCDSupport)) {
        if (getActiveBoolean(keys::MP3decoding)) tools.checkTool("mpg123", 0);
        if (getActiveBoolean(keys::oggDecoding)) tools.checkTool("ogg123", 0);
        tools.checkTool("sox", 0);
    }
    tools.checkTool("rootGate", ToolChecks::kSetuidHelper);
    if (getActiveInt(keys::verify) > 0)
        tools.checkTool("verify", ToolChecks::kRootRights | ToolChecks::kSetuidHelper);
}

// accounts, config and password must be readable and writable by the run-as user.
void Config::checkConfigFileAccess() {
    ToolChecks tools(*this);
    tools.checkFileAccess("accounts", accountsFile.cString());
    tools.checkFileAccess("config", configFile.cString());
    String password = AdminPassword(*this).file();
    if (pathExists(password)) tools.checkFileAccess("password", password.cString());
}

// mkisofs, the cdrecord version and options, the drives, raw device access and
// the versions of the audio decoders.
void Config::checkWritersAndVersions() {
    ToolChecks tools(*this);
    tools.testMkisofs();
    tools.checkCdrecordVersion();
    tools.checkCdrecordOptions();
    DriveDetection(*this).detectDrives();
    tools.checkRawDevices();
    if (getActiveBoolean(keys::audioCDSupport)) {
        if (getActiveBoolean(keys::MP3decoding)) tools.checkMpg123Version();
        if (getActiveBoolean(keys::oggDecoding)) tools.checkOgg123Version();
        tools.checkSoxVersion();
    }
}
