/*
 * Sorts the command line into a command, its further words, flags and options with a value, and
 * refuses any option the tables below do not list. The constructor does the whole parse, and the
 * other calls work on what it stored. Values stay text until number() checks one, and whether an
 * option suits the command is left to allowOnly(), since options may stand before the command.
 */
#include "Arguments.h"

#include <cctype>

#include "Failure.h"

namespace {

// An option belongs to one of these two tables, which decides whether the following word is used
// up as its value.
const std::set<std::string> kValueOptions = {
    "host",   "port",  "cacert", "user",    "medium", "speed",
    "copies", "volid", "writer", "protect", "boot",   "output", "receipt",
};
const std::set<std::string> kFlagOptions = {
    "ssl",    "insecure", "verbose",   "help",         "version",
    "verify", "joliet",   "rockridge", "no-rockridge", "multi",
};
// allowOnly() lets these pass with each command, so a command's own set need not name them.
const std::set<std::string> kGlobalOptions = {"host", "port",    "ssl",  "insecure", "cacert",
                                              "user", "verbose", "help", "version"};

}  // namespace

Arguments::Arguments(int argc, char** argv) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        // A lone "-" is shorter than two characters and so counts as a word, as does everything
        // after "--".
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            if (command_.empty())
                command_ = word;
            else
                words_.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name, value;
        bool hasValue = false;
        if (word == "-o") {
            name = "output";
        } else if (word.rfind("--", 0) == 0) {
            name = word.substr(2);
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name.erase(equals);
                hasValue = true;
            }
        } else if (word == "-v") {
            name = "verbose";
        } else if (word == "-h") {
            name = "help";
        } else {
            throw Failure("unknown option " + word + " (see orvclient --help)", kUsage);
        }
        if (kFlagOptions.count(name)) {
            if (hasValue) throw Failure("--" + name + " takes no value", kUsage);
            flags_.insert(name);
        } else if (kValueOptions.count(name)) {
            if (!hasValue) {
                if (i + 1 >= argc) throw Failure("--" + name + " needs a value", kUsage);
                // The next word is taken whatever it looks like: "--user --ssl" makes "--ssl" the
                // user.
                value = argv[++i];
            }
            // A repeated option keeps its last value.
            values_[name] = value;
        } else {
            throw Failure("unknown option " + word + " (see orvclient --help)", kUsage);
        }
    }
}

std::optional<std::string> Arguments::value(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<int> Arguments::number(const std::string& name) const {
    std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    // Six digits at most keep std::stoi from overflowing; "007" passes as 7, while "0" fails the
    // test below.
    bool digits = !text->empty() && text->size() <= 6;
    for (char c : *text) digits = digits && std::isdigit((unsigned char)c);
    if (!digits || std::stoi(*text) < 1)
        throw Failure("--" + name + " needs a whole number of at least 1, not \"" + *text + "\"",
                      kUsage);
    return std::stoi(*text);
}

void Arguments::allowOnly(const std::set<std::string>& allowed) const {
    auto check = [&](const std::string& name) {
        if (!kGlobalOptions.count(name) && !allowed.count(name))
            throw Failure(command_ + " does not take --" + name + " (see orvclient --help)",
                          kUsage);
    };
    for (const std::string& name : flags_) check(name);
    for (const auto& [name, value] : values_) check(name);
}
