#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "log/Log.h"
#include "process/Process.h"
#include "support/TempDir.h"

// Results print as the number the logs show.
inline void PrintTo(const ProcessResult& result, std::ostream* out) {
    *out << result.code();
}

// An executable shell script in the directory.
inline std::string writeScript(const TempDir& dir, const std::string& name,
                               const std::string& body) {
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    std::string path = dir / name;
    chmod(path.c_str(), 0755);
    return path;
}

// The configuration the process tests run with: items at their defaults, the
// log directory in a temporary directory.
class ProcessEnvironment : public testing::Environment {
  public:
    void SetUp() override;
    static const std::string& logDir();
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server log on standard output at a chosen level, captured; the level
// and output are restored at the end.
class LogCapture {
  public:
    explicit LogCapture(int level) : previousLevel_(serverLog.configuredLevel()) {
        serverLog.setConfiguredLevel(level);
        serverLog.open(true);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
        restore();
    }
    // The texts of the logged lines, without time, thread and level.
    std::vector<std::string> texts() {
        taken_ = true;
        std::string out = testing::internal::GetCapturedStdout();
        restore();
        std::vector<std::string> lines;
        std::istringstream in(out);
        static const std::regex form("^\\d{6} T\\d{5} L\\d+ (.*)$");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_match(line, match, form)) lines.push_back(match[1]);
        }
        return lines;
    }

  private:
    void restore() {
        if (restored_) return;
        restored_ = true;
        serverLog.close();
        serverLog.setConfiguredLevel(previousLevel_);
    }
    int previousLevel_;
    bool restored_ = false;
    bool taken_ = false;
};

// The test program itself, run as a child in one of the roles of ChildRoles.cpp.
inline const char* selfProgram() {
    return "/proc/self/exe";
}
inline constexpr char kChildRoleOption[] = "--orv-child-role";

// /bin/sh -c script, with further arguments as $0, $1, ...
inline void shellCommand(Process& process, const std::string& script) {
    process.addArg(String("-c"));
    process.addArg(String(script.c_str()));
}

// Every line until the end of output.
inline std::vector<std::string> allLines(Process& process, int timeoutSeconds = 0) {
    std::vector<std::string> lines;
    while (const char* line = process.nextLine(timeoutSeconds)) lines.emplace_back(line);
    return lines;
}

// The message of the Exception the action throws; empty when it throws none.
inline std::string exceptionText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message.cString();
    }
    return "";
}
