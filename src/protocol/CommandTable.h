#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "protocol/Server.h"

// A row of the command table: the checks a command's line passes before it
// runs, in this order (argument count and numbers, login and session, names),
// how the line is logged and recorded, what it does and how it is answered.
// What is special about a command belongs in a column here.
struct Server::Command {
    // The arguments read as numbers, by argument 1..5; 0 for the others.
    using Numbers = std::array<int32_t, kMaxWords>;
    using Handler = void (*)(Server&, const CommandLine&, const Numbers&);
    static constexpr int8_t kAny = -1;

    // What a line with unfitting arguments gets.
    enum class Refusal : uint8_t {
        kError,  // "error in command"
        kNamed,  // "in command " + the command word
        kUsage,  // the usage text
        kReply,  // "ERR " + the usage text as a plain reply, no exception
    };
    // While a project is being recorded.
    enum class Recording : uint8_t {
        kEnds,       // closes the project file, then runs
        kRecorded,   // written to the project file instead of running
        kContinues,  // runs, recording goes on
    };
    enum Needs : uint8_t { kNothing = 0, kLogin = 1, kSession = 2 };

    const char* name;  // compared ignoring case
    int8_t minArguments = kAny;
    int8_t maxArguments = kAny;
    // One letter per argument from 1: 'd' decimal, 'o' octal, any other text.
    const char* numbers = "";
    // A further check of the arguments; false refuses them as the count does.
    bool (*accepts)(const CommandLine&, const Numbers&) = nullptr;
    // The argument giving the size of the data that follows the line: it is
    // passed over when the command fails, and counted as received.
    int8_t uploadArgument = 0;
    uint8_t needs = kNothing;
    uint8_t checkedNames = 0;  // bit n: argument n must pass checkFileName
    Refusal refusal = Refusal::kError;
    const char* usage = nullptr;
    // The password argument: the log shows the word, the arguments before it
    // and " xxxx", at level 2.
    int8_t secretArgument = 0;
    int8_t logLevel = 3;     // of "command: <line>"
    bool anonymous = false;  // allowed when anonymous use is off
    Recording recording = Recording::kEnds;
    Handler run = nullptr;        // none: a word only a project records
    const char* reply = nullptr;  // "OK " + this after run; none: run answers
    // No reply at all ("cancel", the accept answers outside a job): the line
    // pays back its open command.
    bool silent = false;
};
