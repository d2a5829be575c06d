// The environment of the process tests, and the roles in which the test program
// serves as a child program: started with --orv-child-role ROLE, it plays that
// role and exits before the tests run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "config/Config.h"

namespace {

std::vector<std::string> commandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t begin = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] != 0) continue;
        words.push_back(all.substr(begin, i - begin));
        begin = i + 1;
    }
    return words;
}

// Prints the number of every open descriptor but the one reading the list.
int listDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 2;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == dirfd(dir)) continue;
        std::printf("%s\n", entry->d_name);
    }
    closedir(dir);
    return 0;
}

struct ChildRole {
    ChildRole() {
        std::vector<std::string> words = commandLine();
        if (words.size() < 3 || words[1] != kChildRoleOption) return;
        int status = 2;
        if (words[2] == "descriptors") status = listDescriptors();
        std::fflush(stdout);
        _exit(status);
    }
} role;

}  // namespace

namespace {
TempDir& environmentDir() {
    static TempDir dir;
    return dir;
}
}  // namespace

const std::string& ProcessEnvironment::logDir() {
    static const std::string dir = environmentDir() / "log";
    return dir;
}

void ProcessEnvironment::SetUp() {
    mkdir(logDir().c_str(), 0700);
    setenv("LOGDIR", logDir().c_str(), 1);
    setenv("CONFIGDIR", (environmentDir() / "etc").c_str(), 1);
    Config& config = Config::instance();
    config.passwdFile = (environmentDir() / "passwd").c_str();
    config.groupFile = (environmentDir() / "group").c_str();
    config.build();
}

namespace {
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new ProcessEnvironment);
}  // namespace
