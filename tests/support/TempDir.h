/*
 * Gives each instance its own mkdtemp path under /tmp; the names passed in are appended to that
 * path.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A directory made for one test and removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/orv-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the test program.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(*this / name, std::ios::binary) << content;
    }
    // A missing file reads as empty text.
    std::string read(const std::string& name) const {
        std::ifstream in(*this / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string path_;
};
