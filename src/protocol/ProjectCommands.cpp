// Saved projects: command lines recorded per account below projectsDir.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "protocol/Server.h"

namespace {

// Saving and loading both come through here, so an overlong name leads both to the same shortened
// path. The cut to 1023 comes first, so that a slash left at the new end is removed as well.
String projectPath(const String& account, const String& name) {
    String path(Config::getActiveValue(keys::projectsDir));
    path.append('/').append(account).append('/').append(name);
    return withoutTrailingSlashes(path.length() > 1023 ? path.substring(0, 1023) : path);
}

}  // namespace

namespace {

// The client is told the project's name, the log its path: the client learns
// nothing of the server's paths.
Exception cannotOpenProject(const String& path, const String& name) {
    // Taken before anything else, because building the text and logging may change errno.
    int error = errno;
    serverLog.log(3, TMP.append("Cannot open ").append(path).append(": ").append(std::strerror(error)));
    return Exception(TMP.append("Cannot open the project ").append(name));
}

}  // namespace

void Server::listProjects() {
    // Runs before account is used as a directory name in the path.
    requireAccountPath();
    String directory = joinPath(Config::getActiveValue(keys::projectsDir), account.cString());
    Directory opened(opendir(directory.cString()));
    if (!opened) {
        // The client learns nothing of the server's paths.
        int error = errno;
        serverLog.log(3, TMP.append("Cannot open the directory ")
                             .append(directory)
                             .append(": ")
                             .append(std::strerror(error)));
        throw Exception("no projects");
    }
    while (struct dirent* entry = readdir(opened.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        String name(entry->d_name);
        // The three counts start at 0 and are handed to sessionInfo to fill in.
        int32_t files = 0, tracks = 0, kib = 0;
        sessionInfo(name, files, tracks, kib);
        struct stat status;
        // Seconds since 1970; 0 when the entry cannot be examined, for instance because it
        // vanished after readdir.
        long long modified = stat(joinPath(directory, entry->d_name).cString(), &status) == 0
                                 ? (long long)status.st_mtime
                                 : 0;
        message("HINT", TMP.append(encodeName(entry->d_name))
                            .append(' ')
                            .append(files)
                            .append(' ')
                            .append(tracks)
                            .append(' ')
                            .append(kib)
                            .append(' ')
                            .append(modified));
    }
    ok(String());
}

// Starts a new recording. The previous one is closed first, so it has ended even if the new file
// cannot be opened. Mode "w" empties an existing project of the same name, and "e" keeps the
// descriptor out of programs started later.
void Server::saveProject(const String& name) {
    closeProjectFile();
    requireAccountPath();
    String path = projectPath(account, name);
    makeParentDirectories(path.cString());
    File file(std::fopen(path.cString(), "we"));
    if (!file) throw cannotOpenProject(path, name);
    // Set only after a successful open. While it is set, processCommand does not close the
    // connection for being idle.
    projectFile = std::move(file);
    serverLog.log(3, TMP.append("project ").append(path).append(" started"));
    ok(String());
}

// Sends the recorded lines back as HINT lines and runs none of them. A recording in progress is
// closed first, since it may be the very project asked for.
void Server::loadProject(const String& name) {
    closeProjectFile();
    requireAccountPath();
    String path = projectPath(account, name);
    File file(std::fopen(path.cString(), "re"));
    if (!file) throw cannotOpenProject(path, name);
    char line[kLineSize];
    // A line longer than the buffer arrives in pieces, one HINT line for each.
    while (std::fgets(line, sizeof line, file.get())) {
        line[std::strcspn(line, "\n")] = 0;
        message("HINT", String(line));
    }
    ok(String());
}
