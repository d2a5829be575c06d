/*
 * Starts an external program with its standard streams redirected, feeds and reads it, and reports
 * how it ended. Arguments, environment, log target and input are collected first; start then
 * prepares everything and forks, and the child half redirects its streams and executes the
 * program. After that, output is taken as lines through nextLine or as raw bytes through
 * readOutput, with writeInput and waitIO beside it. getResult waits for the child and keeps the
 * result; once that is known, no signal is sent, since the pid may belong to another process by
 * then.
 */
#include "process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Files.h"
#include "log/Log.h"
#include "process/ProcessSettings.h"
#include "process/ToolWords.h"

extern char** environ;

namespace {

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// that the child's redirection cannot clobber one end with another and no
// other thread's child inherits them.
bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // If descriptor 0 is free, pipe2 may return 0 and 5; the 0 is then duplicated to a free number
    // from 3 up and closed. A failed duplicate is -1 and makes the whole call fail.
    for (int& end : ends) {
        if (end > 2) continue;
        int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
        ::close(end);
        end = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] >= 0) ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
        return false;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return true;
}

// Everything the child needs, prepared before the fork: between fork and exec
// only async-signal-safe calls are made.
struct ChildPlan {
    // Borrowed pointers: start keeps what they point to alive and unchanged until the fork has
    // copied it.
    char* const* argv;
    char* const* envp;
    std::vector<const char*> candidates;  // paths to execute, in search order
    const char* workingDirectory;
    const char* tracePrefix;  // logDir + "/childs/", or null without child tracing
    int input, output, error;
    int descriptorLimit;
    pid_t parent;
};

// The last mark tells how far the child got: 3 without 4 points to a failed chdir, 5 to no
// candidate that could be executed.
void mark(int trace, const char* text) {
    if (trace >= 0) (void)!::write(trace, text, std::strlen(text));
}

// Closes first..last (last -1: every higher descriptor).
void closeFrom(int first, int last, int limit) {
    if (last >= 0 && first > last) return;
    if (::close_range((unsigned)first, last < 0 ? ~0U : (unsigned)last, 0) == 0) return;
    for (int fd = first; (last < 0 || fd <= last) && fd < limit; fd++) ::close(fd);
}

// Runs between fork and exec, so the path is built by hand on the stack: pid 407 is collected as
// 7, 0, 4 and appended backwards.
int openChildTrace(const char* prefix) {
    char path[1200];
    size_t length = std::strlen(prefix);
    if (length + 16 > sizeof path) return -1;
    std::memcpy(path, prefix, length);
    char digits[16];
    int count = 0;
    for (unsigned pid = (unsigned)::getpid(); pid > 0 || count == 0; pid /= 10)
        digits[count++] = (char)('0' + pid % 10);
    while (count > 0) path[length++] = digits[--count];
    path[length] = 0;
    // Creates the parent directories by cutting the path at each slash in turn; mkdir on an
    // existing one simply fails, and the open below decides.
    for (size_t i = 1; i < length; i++) {
        if (path[i] != '/') continue;
        path[i] = 0;
        ::mkdir(path, 0700);
        path[i] = '/';
    }
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The child's half of start; it never returns. The trace file is moved above 2 first, since the
// redirection would overwrite it there. The dup2 copies carry no close-on-exec flag and survive
// execve, unlike the pipe ends they come from.
[[noreturn]] void runChild(const ChildPlan& plan) {
    int trace = plan.tracePrefix ? openChildTrace(plan.tracePrefix) : -1;
    if (trace >= 0 && trace <= 2) {
        int moved = ::fcntl(trace, F_DUPFD_CLOEXEC, 3);
        ::close(trace);
        trace = moved;
    }
    mark(trace, "1\n");

    // The daemon's threads may block signals; the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A signal ignored by the daemon would stay ignored across execve, so SIGPIPE gets its default
    // action back.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    // A tool must not go on writing after the daemon has ended (SIGTERM, a
    // crash): it gets SIGTERM then, also when the daemon ended before this.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Checked after prctl: a parent that ended between fork and prctl sends no signal, but the
    // parent pid has changed by then.
    if (::getppid() != plan.parent) ::_exit(ProcessResult::kCannotExecute);

    ::dup2(plan.input, 0);
    ::dup2(plan.output, 1);
    ::dup2(plan.error, 2);
    mark(trace, "2\n");

    // No descriptor of the server (listening socket, connections, other pipes)
    // reaches the program; the trace file closes on exec.
    if (trace > 3) closeFrom(3, trace - 1, plan.descriptorLimit);
    closeFrom(trace >= 3 ? trace + 1 : 3, -1, plan.descriptorLimit);
    mark(trace, "3\n");

    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0)
        ::_exit(ProcessResult::kNoWorkingDirectory);
    mark(trace, "4\n");

    // execve returns only on failure; the next candidate is then tried, whatever the error was.
    for (const char* path : plan.candidates) ::execve(path, plan.argv, plan.envp);
    mark(trace, "5\n");
    if (trace >= 0) ::close(trace);
    ::_exit(ProcessResult::kCannotExecute);
}

// The PATH search of the shell, done before the fork.
std::vector<std::string> searchPaths(const std::string& program) {
    // A name with a slash is used as it is. PATH "/usr/bin::/opt" with sox gives /usr/bin/sox,
    // ./sox and /opt/sox, the empty entry standing for the current directory.
    std::vector<std::string> paths;
    if (program.find('/') != std::string::npos || program.empty()) {
        paths.push_back(program);
        return paths;
    }
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/bin:/usr/bin";
    size_t begin = 0;
    for (;;) {
        size_t colon = list.find(':', begin);
        std::string dir =
            list.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
        paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    return paths;
}

// The flag belongs to this end of the pipe, so the child's end keeps blocking.
bool setNonBlocking(int descriptor) {
    int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Process::Process(const char* program) {
    arguments_.emplace_back(program ? program : "");
}

Process::Process(const String& program) {
    arguments_.emplace_back(program.view());
}

Process::~Process() {
    try {
        // A child still unfinished, for instance when an exception discards the object, is killed
        // and then waited for, so that it leaves no zombie.
        if (pid_ > 0 && !result_.known()) {
            ::kill(pid_, SIGKILL);
            getResult();
        }
        serverLog.tracef("Process", "~Process() %s %d result = %d", program(), (int)pid_,
                         result_.code());
    } catch (...) {
        // a destructor cannot report; the child is reaped either way
    }
}

void Process::addText(const char* text, size_t length) {
    if ((int)arguments_.size() >= kMaxArguments) throw Exception("Process::addArg: to many args");
    arguments_.emplace_back(text, length);
}

void Process::addArg(const char* format, ...) {
    char text[kArgumentLimit + 1];
    va_list values;
    va_start(values, format);
    int length = std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (length < 0) length = 0;
    // vsnprintf returns the length the full text would need, even when it was cut to fit the
    // buffer.
    if (length > kArgumentLimit) length = kArgumentLimit;
    addText(text, length);
}

void Process::addArg(const String& text) {
    addText(text.cString(), text.length());
}

// Splits at spaces and tabs; a run of them gives no empty argument. Quotes have no meaning: -t "a
// b" yields three arguments.
void Process::addArgs(const String& text) {
    const char* p = text.cString();
    const char* end = p + text.length();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t')) p++;
        const char* word = p;
        while (p < end && *p != ' ' && *p != '\t') p++;
        if (p > word) addText(word, p - word);
    }
}

void Process::addArgs(const std::vector<String>& words) {
    for (const String& word : words) addArg(word);
}

void Process::logCommand() const {
    serverLog.log(4, TMP.append("Process: \"").append(arguments_[0]).append("\""));
    for (size_t i = 1; i < arguments_.size(); i++) {
        serverLog.log(4, TMP.append(i < 10 ? "       " : "      ")
                             .append((int)i)
                             .append(": \"")
                             .append(arguments_[i])
                             .append("\""));
    }
}

void Process::setLogFile(const char* path) {
    logFile_.reset();
    logTarget_ = LogTarget::serverLog;
    // A null path, a log level up to 9 or a file that cannot be opened leaves the output going to
    // the server log.
    if (!path || serverLog.configuredLevel() <= 9) return;
    makeParentDirectories(path);
    logFile_.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (logFile_.isOpen()) logTarget_ = LogTarget::file;
}

void Process::setStdinDescriptor(int descriptor) {
    // Takes ownership; start closes the descriptor after the fork. With input_ empty there is no
    // pipe for writeInput.
    input_.reset();
    childInput_.reset(descriptor);
}

void Process::setEnvironment(const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    environment_.erase(std::remove_if(environment_.begin(), environment_.end(),
                                      [&](const std::string& entry) {
                                          return entry.compare(0, prefix.size(), prefix) == 0;
                                      }),
                       environment_.end());
    environment_.push_back(prefix + value);
}

void Process::start(const char* workingDirectory, bool separateStderr) {
    if (pid_ >= 0) throw Exception("Process::start: already started");
    if (!childInput_.isOpen()) {
        if (!makePipe(childInput_, input_)) throw Exception("outPipe failed");
    } else if (childInput_.get() <= 2) {
        // dup2 of 0 onto itself would keep a close-on-exec flag, and the program would then lose
        // its input.
        int moved = ::fcntl(childInput_.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) throw Exception("outPipe failed");
        childInput_.reset(moved);
    }
    if (!makePipe(output_, childOutput_)) throw Exception("inPipe failed");
    // A roomy pipe lets a fast child run ahead of the reader (where allowed; else the default).
    ::fcntl(output_.get(), F_SETPIPE_SZ, 1 << 20);
    if (separateStderr && !makePipe(error_, childError_)) throw Exception("errPipe failed");

    std::shared_ptr<const ProcessSettings> settings = ProcessSettings::current();
    bool childTracing = settings->childTracing;
    // Keeps the trace path within openChildTrace's buffer: 1023 + 8 for "/childs/" + 16 is 1047 of
    // 1200 bytes.
    std::string logDir(settings->logDir.view().substr(0, 1023));

    std::vector<char*> argv;
    for (std::string& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> paths = searchPaths(arguments_[0]);
    // The inherited environment with this child's own variables in place.
    std::vector<char*> envp;
    if (!environment_.empty()) {
        for (char** entry = environ; *entry; entry++) {
            const char* equals = std::strchr(*entry, '=');
            // The length includes the '=', so LANG=de is compared on its first 5 bytes and dropped
            // when environment_ has an entry beginning with LANG=, but not for LANGUAGE=.
            size_t length = equals ? (size_t)(equals - *entry) + 1 : std::strlen(*entry);
            bool replaced = std::any_of(environment_.begin(), environment_.end(),
                                        [&](const std::string& own) {
                                            return own.compare(0, length, *entry, length) == 0;
                                        });
            if (!replaced) envp.push_back(*entry);
        }
        for (std::string& own : environment_) envp.push_back(own.data());
        envp.push_back(nullptr);
    }
    std::string tracePrefix = logDir + "/childs/";
    struct rlimit limit {};
    int descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                              ? (int)limit.rlim_cur
                              : 65536;

    ChildPlan plan{argv.data(),
                   envp.empty() ? environ : envp.data(),
                   {},
                   workingDirectory,
                   childTracing ? tracePrefix.c_str() : nullptr,
                   childInput_.get(),
                   childOutput_.get(),
                   separateStderr ? childError_.get() : childOutput_.get(),
                   descriptorLimit,
                   ::getpid()};
    for (const std::string& path : paths) plan.candidates.push_back(path.c_str());

    pid_t child = ::fork();
    if (child < 0) throw Exception("fork failed");
    if (child == 0) runChild(plan);

    pid_ = child;
    serverLog.tracef("Process", "start() %s %d", program(), (int)pid_);
    // The parent's copies must go: while it held a write end itself, reading the output would
    // never reach the end.
    childInput_.reset();
    childOutput_.reset();
    childError_.reset();
    // Lines come from standard error when it is separate, which leaves output_ to readOutput for
    // raw data.
    reader_ = std::make_unique<LineReader>(separateStderr ? error_.get() : output_.get());
}

const char* Process::nextLine(int timeoutSeconds) {
    if (!reader_) return nullptr;
    const char* line = reader_->readLine(timeoutSeconds);
    if (line) copyToLog(line, reader_->lineLength());
    return line;
}

void Process::copyToLog(const char* line, int length) {
    if (logTarget_ == LogTarget::file) {
        iovec pieces[2] = {{const_cast<char*>(line), (size_t)length}, {const_cast<char*>("\n"), 1}};
        (void)!::writev(logFile_.get(), pieces, 2);
    } else if (logTarget_ == LogTarget::serverLog) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "S%05d ", (int)pid_);
        serverLog.log(5, TMP.append(prefix).append(line));
    }
}

ProcessResult Process::run() {
    start(nullptr, false);
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    while (nextLine(0)) {
    }
    return getResult();
}

bool Process::lineWaiting() const {
    return reader_ && reader_->lineWaiting();
}

int ProcessResult::code() const {
    // Exit codes keep 0 to 255 and the other known outcomes lie above: a child killed by SIGKILL,
    // signal 9, gives 1009.
    switch (kind_) {
        case Kind::unknown:
            return -1;
        case Kind::exited:
            return value_;
        case Kind::waitFailed:
            return 256;
        case Kind::stopped:
            return 257;
        case Kind::killed:
            return 1000 + value_;
    }
    return -1;
}

ProcessResult Process::getResult() {
    serverLog.tracef("Process", "getResult() %d %d", (int)pid_, result_.code());
    // Later calls return the kept result, because an ended child can be waited for only once.
    if (pid_ <= 0 || result_.known()) return result_;
    reader_.reset();
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        result_ = ProcessResult::waitFailed();
    else if (WIFEXITED(status))
        result_ = ProcessResult::exited(WEXITSTATUS(status));
    else if (WIFSTOPPED(status))
        result_ = ProcessResult::stopped();
    else if (WIFSIGNALED(status))
        result_ = ProcessResult::killedBy(WTERMSIG(status));
    else
        result_ = ProcessResult::waitFailed();
    return result_;
}

void Process::stop() {
    // SIGTERM lets the tool end in its own way; getResult then waits until it has.
    if (pid_ > 0 && !result_.known()) {
        ::kill(pid_, SIGTERM);
        getResult();
    }
}

// Only asks the helper to end and does not wait for it. When the signal cannot be sent, a file
// named after its pid is left instead.
void Process::cancelHelper() {
    if (pid_ <= 0 || result_.known()) return;
    serverLog.log(5, TMP.append("kill ").append((int)pid_));
    int sent = ::kill(pid_, SIGTERM);
    int error = errno;
    serverLog.log(5, TMP.append("kill ").append((int)pid_).append(" = ").append(sent));
    if (sent == 0) return;
    char text[256];
    serverLog.log(5, TMP.append("kill ").append(error).append(" ").append(
                         strerror_r(error, text, sizeof text)));
    // Never follow a link someone else may have planted in /tmp.
    char path[64];
    std::snprintf(path, sizeof path, "%s%d", VerifyWords::cancelFilePrefix, (int)pid_);
    int file = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
}

ssize_t Process::readOutput(void* buffer, size_t size) {
    // Set on first use, so a child read only by lines keeps blocking reads. An empty pipe then
    // gives -1 with EAGAIN, the end of the output 0.
    if (!outputNonBlocking_) outputNonBlocking_ = setNonBlocking(output_.get());
    return ::read(output_.get(), buffer, size);
}

ssize_t Process::writeInput(const void* buffer, size_t size) {
    if (!inputNonBlocking_) inputNonBlocking_ = setNonBlocking(input_.get());
    return ::write(input_.get(), buffer, size);
}

void Process::waitIO() {
    pollfd wanted[2] = {{output_.get(), POLLIN, 0}, {input_.get(), POLLOUT, 0}};
    // poll ignores a descriptor of -1, so one closed end does no harm; with both closed it would
    // wait for ever.
    if (!output_.isOpen() && !input_.isOpen()) return;
    while (::poll(wanted, 2, -1) < 0 && errno == EINTR) {
    }
}
