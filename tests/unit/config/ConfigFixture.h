/*
 * Gives each configuration test a fresh directory tree and points the directory variables of the
 * environment, plus the account file paths of the shared Config instance, into it before the test
 * body runs. SetUp does not call build(), so a test first adds its own files or variables and then
 * builds. The two free helpers turn a call into text, either its result or the message it threw,
 * so that successes and failures can stand in one table of cases.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "support/TempDir.h"

// What ask returns, or the message of the Exception it throws.
inline std::string resultOf(const std::function<std::string()>& ask) {
    try {
        return ask();
    } catch (const Exception& e) {
        // The std::string result copies the text before e is destroyed.
        return e.message.cString();
    }
}

// The message of the Exception action throws.
inline std::string messageOf(const std::function<void()>& action) {
    // The marker comes back only if action finishes, so a missing exception shows up as a
    // mismatch.
    return resultOf([&] {
        action();
        return std::string("(no exception)");
    });
}

// A configuration in a private temporary tree: configuration directory, log,
// spool and projects directories, an empty BINDIR and TOOLSDIR, and passwd and
// group files of its own.
class ConfigFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root = temporary.path();
        // With an empty root, the paths below would be /etc, /log and so on in the real file
        // system.
        ASSERT_FALSE(root.empty());
        for (const char* d : {"etc", "log", "spool", "projects", "export", "bin", "tools", "http"})
            std::filesystem::create_directory(root + "/" + d);
        setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
        setenv("LOGDIR", (root + "/log").c_str(), 1);
        setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
        setenv("PROJECTSDIR", (root + "/projects").c_str(), 1);
        setenv("EXPORTDIR", (root + "/export").c_str(), 1);
        setenv("HTTPDIR", (root + "/http").c_str(), 1);
        setenv("BINDIR", (root + "/bin").c_str(), 1);
        setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
        // This variable would override CONFIGDIR.
        unsetenv("ORVserverConfig");
        writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n");
        writeFile("group", "root:x:0:\nnogroup:x:65534:\ncdrom:x:24:someone\n");
        Config& config = Config::instance();
        config.passwdFile = (root + "/passwd").c_str();
        config.groupFile = (root + "/group").c_str();
    }

    void TearDown() override {
        for (const char* v : {"CONFIGDIR", "LOGDIR", "SPOOLDIR", "PROJECTSDIR", "EXPORTDIR",
                              "HTTPDIR", "BINDIR", "TOOLSDIR", "ORVserverConfig"})
            unsetenv(v);
    }

  public:
    std::string path(const std::string& relative) const { return root + "/" + relative; }
    std::string etc(const std::string& name) const { return root + "/etc/" + name; }

    void writeFile(const std::string& relative, const std::string& text) const {
        temporary.write(relative, text);
    }

    // A file that cannot be opened reads as empty text.
    static std::string readFile(const std::string& fullPath) {
        std::ifstream in(fullPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The mask drops the file type: st_mode 0100640 gives 0640. A failed stat gives -1.
    static int modeOf(const std::string& fullPath) {
        struct stat status;
        if (stat(fullPath.c_str(), &status) != 0) return -1;
        return (int)(status.st_mode & 07777);
    }

    TempDir temporary;
    std::string root;
};
