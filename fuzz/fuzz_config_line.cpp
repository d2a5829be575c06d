// The configuration file's line grammar and setValue: the input is read as a
// configuration file (the main one, or the root file with the run-as user and
// group lines) into a configuration of defaults, which is then made active.
#include "FuzzSupport.h"
#include "base/Exception.h"
#include "config/Config.h"

namespace {
std::string configPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUpInstallation();
    configPath = fuzz::scratchDirectory() + "/etc/fuzzed";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::writeFile(configPath, fuzz::bytesOf(data + 1, size - 1));
    Config& config = Config::instance();
    config.build();
    config.readingMainFile = (data[0] & 1) == 0;
    config.readFile(configPath.c_str());
    for (int i = 0; i < config.itemCount(); i++) config.item(i).copyFileToActive();
    try {
        config.refreshCopies();
    } catch (const Exception&) {
    }
    for (int i = 0; i < config.itemCount(); i++) (void)config.itemLine(i);
    return 0;
}
