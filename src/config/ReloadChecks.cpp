// The reload steps carried out by the tool checks and drive detection.
#include <initializer_list>

#include "config/AdminPassword.h"
#include "config/Config.h"
#include "config/DriveDetection.h"
#include "config/Paths.h"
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
    if (getActiveBoolean(keys::cdrdao)) checkTool("cdrdao", kInternalCopy | kRootRights);
    checkTool("cdrecord", kInternalCopy | kRootRights);
    if (getActiveBoolean(keys::DVDSupport)) {
        checkTool("dvd+rw-format", kRootRights);
        checkTool("dvd+rw-mediainfo", 0);
        checkTool("growisofs", kRootRights);
        checkGrowisofsVersion();
    }
    checkTool("mkisofs", kInternalCopy | kRunAsUser);
    if (getActiveBoolean(keys::simulation))
        requireReadableTool("mkisofs", getActiveValue(keys::mkisofsInternalPath));
    if (getActiveBoolean(keys::audioCDSupport)) {
        if (getActiveBoolean(keys::MP3decoding)) checkTool("mpg123", 0);
        if (getActiveBoolean(keys::oggDecoding)) checkTool("ogg123", 0);
        checkTool("sox", 0);
    }
    checkTool("rootGate", kSetuidHelper);
    if (getActiveInt(keys::verify) > 0) checkTool("verify", kRootRights | kSetuidHelper);
}

// accounts, config and password must be readable and writable by the run-as user.
void Config::checkConfigFileAccess() {
    checkFileAccess("accounts", accountsFile.cString());
    checkFileAccess("config", configFile.cString());
    String password = AdminPassword(*this).file();
    if (pathExists(password)) checkFileAccess("password", password.cString());
}

// mkisofs, the cdrecord version and options, the drives, raw device access and
// the versions of the audio decoders.
void Config::checkWritersAndVersions() {
    testMkisofs();
    checkCdrecordVersion();
    checkCdrecordOptions();
    DriveDetection(*this).detectDrives();
    checkRawDevices();
    if (getActiveBoolean(keys::audioCDSupport)) {
        if (getActiveBoolean(keys::MP3decoding)) checkMpg123Version();
        if (getActiveBoolean(keys::oggDecoding)) checkOgg123Version();
        checkSoxVersion();
    }
}
