// The reload steps that need the process runner, the tool checks and drive
// detection. Each is called from one place in Config::reload; until those
// exist these steps do nothing.
#include "config/Config.h"

// uname, rpm and the internal cdrecord and mkisofs with -version, for the log.
void Config::logSystemInfo() {}

// The tools of the configuration and the internal mkisofs in simulation.
void Config::checkTools() {}

// accounts, config and password must be readable and writable by the run-as user.
void Config::checkConfigFileAccess() {}

// mkisofs, the cdrecord version and options, the drives, raw device access and
// the versions of the audio decoders.
void Config::checkWritersAndVersions() {}
