#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/String.h"
#include "process/Descriptor.h"
#include "process/LineReader.h"

// What became of a child. code() is the number the logs show: -1 unknown (not
// started), 0..255 the exit status, 256 waiting failed, 257 stopped, 1000 + n
// killed by signal n.
class ProcessResult {
  public:
    enum class Kind { unknown, exited, waitFailed, stopped, killed };
    // Exit statuses of a child that never reached the program.
    static constexpr int kCannotExecute = 128;
    static constexpr int kNoWorkingDirectory = 129;

    ProcessResult() = default;
    static ProcessResult exited(int status) { return {Kind::exited, status}; }
    static ProcessResult killedBy(int signal) { return {Kind::killed, signal}; }
    static ProcessResult waitFailed() { return {Kind::waitFailed, 0}; }
    static ProcessResult stopped() { return {Kind::stopped, 0}; }

    Kind kind() const { return kind_; }
    bool known() const { return kind_ != Kind::unknown; }
    bool succeeded() const { return exitedWith(0); }
    bool exitedWith(int status) const { return kind_ == Kind::exited && value_ == status; }
    // The signal that killed the child, 0 for any other end.
    int signal() const { return kind_ == Kind::killed ? value_ : 0; }
    int code() const;
    bool operator==(const ProcessResult&) const = default;

  private:
    ProcessResult(Kind kind, int value) : kind_(kind), value_(value) {}
    Kind kind_ = Kind::unknown;
    int value_ = 0;
};

// One outside program run as a child with pipes on its standard input, output
// and error. The program runs from an argument vector (never through a shell)
// and inherits no descriptor but its three standard ones. Owned by the thread
// that created it; destroying a started, unreaped Process kills and reaps the
// child.
class Process {
  public:
    static constexpr int kMaxArguments = 255;    // program included
    static constexpr int kArgumentLimit = 1023;  // characters of a formatted argument

    explicit Process(const char* program);
    explicit Process(const String& program);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // printf-formatted, cut to 1023 characters. Never pass outside text as the
    // format: the String form adds a text unchanged.
    void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void addArg(const String& text);
    // Each word between blanks and tabs becomes one argument, unchanged.
    void addArgs(const String& text);
    // Each as one argument, unchanged.
    void addArgs(const std::vector<String>& words);

    int argumentCount() const { return (int)arguments_.size(); }
    const char* argument(int index) const { return arguments_[index].c_str(); }
    const char* program() const { return arguments_[0].c_str(); }

    // The command line to the server log, level 4, one line per entry.
    void logCommand() const;
    // Output lines go to this file when the log level is above 9, otherwise
    // (or when the file cannot be created) to the server log at level 5.
    void setLogFile(const char* path);

    // workingDirectory may be null. With separateStderr the lines are read from
    // standard error and standard output is left to the caller.
    void start(const char* workingDirectory, bool separateStderr);
    // The next output line, or null at the end of output; throws Timeout
    // after timeoutSeconds of silence (0: no limit).
    virtual const char* nextLine(int timeoutSeconds);
    ProcessResult run();
    bool lineWaiting() const;
    // Waits for the child once; unknown when it was never started.
    ProcessResult getResult();
    void stop();
    // SIGTERM for a set-uid child; when it cannot be signalled, the file
    // "/tmp/ORVcancel-" + pid asks it to stop. Does not wait.
    void cancelHelper();

    // Before start: the child's standard input. The Process takes the descriptor
    // over and closes it after the fork (hand it a duplicate).
    void setStdinDescriptor(int descriptor);
    // Before start: a variable of this child's environment only (the
    // process-wide one is shared by every thread's children).
    void setEnvironment(const std::string& name, const std::string& value);
    int outputDescriptor() const { return output_.get(); }
    int errorDescriptor() const { return error_.get(); }
    int inputDescriptor() const { return input_.get(); }
    void closeInput() { input_.reset(); }
    ssize_t readOutput(void* buffer, size_t size);
    ssize_t writeInput(const void* buffer, size_t size);
    // Until standard output is readable or standard input writable.
    void waitIO();

    int pid() const { return pid_; }

  private:
    void addText(const char* text, size_t length);
    void copyToLog(const char* line, int length);

    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;  // "NAME=value" over the inherited ones
    pid_t pid_ = -1;
    ProcessResult result_;
    // Parent ends of the pipes, and the child's ends until the fork.
    Descriptor input_, childInput_;
    Descriptor output_, childOutput_;
    Descriptor error_, childError_;
    std::unique_ptr<LineReader> reader_;
    enum class LogTarget { none, serverLog, file } logTarget_ = LogTarget::none;
    Descriptor logFile_;
    bool outputNonBlocking_ = false;
    bool inputNonBlocking_ = false;
};
