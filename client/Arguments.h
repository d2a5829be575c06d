#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The command line: options (anywhere, "--name value" or "--name=value") and
// the remaining words, the first of which is the command.
class Arguments {
  public:
    // Throws Failure (kUsage) for an unknown option or a missing value.
    Arguments(int argc, char** argv);

    const std::string& command() const { return command_; }
    const std::vector<std::string>& words() const { return words_; }  // after the command
    bool flag(const std::string& name) const { return flags_.count(name) > 0; }
    std::optional<std::string> value(const std::string& name) const;
    // A positive whole number; throws Failure (kUsage) for anything else.
    std::optional<int> number(const std::string& name) const;
    // Throws Failure (kUsage) when an option outside the global ones and
    // allowed was given.
    void allowOnly(const std::set<std::string>& allowed) const;

  private:
    std::string command_;
    std::vector<std::string> words_;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
};
