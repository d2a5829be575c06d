#include "daemon/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "accounts/Accounts.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Product.h"
#include "base/Thread.h"
#include "burn/ServerPro.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "daemon/ORVserver.h"
#include "log/Log.h"
#include "net/SSLSocket.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "queue/WriterQueues.h"
#include "spool/Store.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace {
constexpr const char* kProgramName = Product::kName;
constexpr const char* kEdition = Product::kEdition;
constexpr const char* kVersion = Product::kVersion;

// The signal handlers only write their line and, where the main thread has to
// act, a byte into this pipe, which the accept loop watches.
int wakeReadEnd = -1;
int wakeWriteEnd = -1;
Thread* mainThread = nullptr;

void wake(char what) {
    ssize_t ignored = ::write(wakeWriteEnd, &what, 1);
    (void)ignored;
}

void sigAbrtHandler(int) {
    serverLog.logFromSignal(1, "sigAbrtHandler: preparing for termination");
    _exit(0);
}

void sigBusHandler(int) {
    serverLog.logFromSignal(1, "sigBusHandler: preparing for termination");
    _exit(0);
}

void sigSegvHandler(int) {
    serverLog.logFromSignal(1, "sigSegvHandler: preparing for termination");
    _exit(0);
}

void sigHupHandler(int) {
    serverLog.logFromSignal(1, "sigHupHandler: reopening the log file");
    wake('H');
}

void sigPipeHandler(int) {
    serverLog.logFromSignal(5, "sigPipeHandler: broken pipe");
}

// The signal may reach any thread (the kernel picks another when the main one
// has a signal pending); the main thread ends the daemon either way, after
// saving the open sessions.
void sigTermHandler(int) {
    if (Thread::currentThread() == mainThread)
        serverLog.logFromSignal(1, "sigTermHandler: preparing for termination");
    else
        serverLog.logFromSignal(1, "sigTermHandler: not main thread");
    wake('T');
}

void installHandlers() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Exception("pipe() failed");
    wakeReadEnd = fds[0];
    wakeWriteEnd = fds[1];
    mainThread = Thread::currentThread();
    struct {
        int signal;
        void (*handler)(int);
    } table[] = {{SIGABRT, sigAbrtHandler}, {SIGBUS, sigBusHandler},   {SIGSEGV, sigSegvHandler},
                 {SIGHUP, sigHupHandler},   {SIGPIPE, sigPipeHandler}, {SIGTERM, sigTermHandler}};
    for (const auto& entry : table) {
        struct sigaction action = {};
        action.sa_handler = entry.handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;  // the handler's own signal stays blocked while it runs
        sigaction(entry.signal, &action, nullptr);
    }
}

bool endsWith(const char* text, const char* tail) {
    size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// What start-up refused to do with root rights; logged once the log is open.
std::vector<String> startUpNotes;

void noteUntouched(const String& path, const char* why) {
    startUpNotes.push_back(
        TMP.append("ORVserver: ").append(path).append(why).append(", left untouched"));
}

// Whether a file opened without following a link may be written or given away with root
// rights: a regular file without other hard links. Otherwise notes why not.
bool isOwnRegularFile(int descriptor, const String& path) {
    struct stat st;
    const char* why = nullptr;
    if (::fstat(descriptor, &st) != 0)
        why = " cannot be examined";
    else if (S_ISLNK(st.st_mode))
        why = " is a symbolic link";
    else if (!S_ISREG(st.st_mode))
        why = " is not a regular file";
    else if (st.st_nlink != 1)
        why = " has other hard links";
    if (why) noteUntouched(path, why);
    return why == nullptr;
}

void writePidFile() {
    const char* name = std::getenv("pidFile");
    String path(name ? name : "/var/run/ORVserver.pid");
    int descriptor =
        ::open(path.cString(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        if (errno == ELOOP) noteUntouched(path, " is a symbolic link");
        return;
    }
    if (isOwnRegularFile(descriptor, path) && ::ftruncate(descriptor, 0) == 0) {
        char text[24];
        int length = std::snprintf(text, sizeof text, "%d\n", (int)getpid());
        ssize_t ignored = ::write(descriptor, text, (size_t)length);
        (void)ignored;
    }
    ::close(descriptor);
}

// The log directory belongs to the run-as user, who could plant links there: only the
// files themselves are given away, never what a link names. Its path comes from a file
// that user may write, so a directory of anyone else's (say /etc) is not the log
// directory's: nothing in it is given away.
void giveLogFilesToRunAsUser(const Config& config) {
    String logDir(Config::getActiveValue(keys::logDir));
    int directory = ::open(logDir.cString(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    struct stat st;
    if (::fstat(directory, &st) != 0 || (int32_t)st.st_uid != config.uid) {
        startUpNotes.push_back(TMP.append("ORVserver: the log files in ")
                                   .append(logDir)
                                   .append(" are left untouched: the directory does not "
                                           "belong to the run-as user"));
        ::close(directory);
        return;
    }
    for (const char* name : {"connects", "log"}) {
        String path(logDir);
        path.append("/").append(name);
        // A missing file is made later by its writer, already as the run-as user.
        int descriptor = ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        if (isOwnRegularFile(descriptor, path))
            ::fchownat(descriptor, "", config.uid, config.gid, AT_EMPTY_PATH);
        ::close(descriptor);
    }
    ::close(directory);
}

// Without a certificate of the administrator's, the generated one is kept in the
// configuration directory, readable by root only where the installation makes root its
// owner: its key is read now, before the rights go.
void prepareSSL(const Config& config) {
    if (!Config::getActiveBoolean(keys::SSL) || pathExists(joinPath(config.configDir, "ssl.pem")))
        return;
    try {
        startUpNotes.push_back(
            SSLSocket::prepareServerContext(joinPath(config.configDir, "ssl-generated.pem")));
    } catch (const Exception& e) {
        startUpNotes.push_back(e.message);
    }
}

void dropPrivileges(const Config& config) {
    if (config.setuid) {
        if (geteuid() == 0) {
            // Root's supplementary groups stay behind; the run-as user's own
            // ones come along (cdrom gives the writing tools the drives).
            gid_t group = (gid_t)config.gid;
            if (initgroups(config.userName.cString(), group) != 0 && setgroups(1, &group) != 0)
                serverLog.log(1, "setgroups() failed");
        }
        if (setgid((gid_t)config.gid) != 0)
            serverLog.log(1, TMP.append("setgid(").append(config.gid).append(") failed"));
        if (setuid((uid_t)config.uid) != 0)
            serverLog.log(1, TMP.append("setuid(").append(config.uid).append(") failed"));
    }
    umask(077);
    unsetenv("HOME");
    unsetenv("SUDO_COMMAND");
}

void logStartLines() {
    time_t now = Clock::now();
    struct tm local;
    localtime_r(&now, &local);
    char when[64];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    serverLog.log(1, TMP.append("*** ")
                         .append(kProgramName)
                         .append(kEdition)
                         .append(' ')
                         .append(kVersion)
                         .append(", ")
                         .append(when));
    serverLog.log(1, TMP.append("uid = ")
                         .append((long)getuid())
                         .append(", euid = ")
                         .append((long)geteuid())
                         .append(", gid = ")
                         .append((long)getgid())
                         .append(", egid = ")
                         .append((long)getegid()));
}

// The main thread's work once serving: accept connections, hand each to its own
// thread, and carry out what the signal handlers asked for.
[[noreturn]] void acceptLoop(ServerSocket& listener) {
    for (int n = 1;;) {
        serverLog.log(5, "waiting for request...");
        struct pollfd waits[2] = {{listener.getDescriptor(), POLLIN, 0}, {wakeReadEnd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents & POLLIN) {
            char what;
            while (::read(wakeReadEnd, &what, 1) == 1) {
                if (what == 'T') {
                    if (std::shared_ptr<Store> store = Store::current()) store->saveOpenSessions();
                    // Connection threads may still run: no static object may be
                    // destroyed under them, so the process ends without exit handlers.
                    std::fflush(nullptr);
                    std::_Exit(0);
                }
                if (what == 'H') serverLog.reopen();
            }
        }
        if (!(waits[0].revents & POLLIN)) continue;
        std::unique_ptr<Socket> socket;
        try {
            socket = listener.accept();
        } catch (const Exception& e) {
            // Out of descriptors, or the peer gave up: keep serving the others.
            serverLog.log(1, e.message);
            Clock::sleepMillis(100);
            continue;
        }
        serverLog.log(4, TMP.append("Connection ").append(n).append(" accepted"));
        n++;
        auto* thread = new ORVserver(std::move(socket));
        if (!thread->start()) {
            serverLog.log(1, "cannot start a connection thread");
            delete thread;  // closes the connection
        }
    }
}

// The objects made for each configuration: after the first reload and after
// every later one.
void rebuildSharedObjects() {
    WriterQueues::rebuild();
    Store::rebuild();
}

int runServer(const ServerOptions& options) {
    Config& config = Config::instance();
    config.load(options.configFile);
    if (!options.foreground) {
        pid_t child = fork();
        if (child > 0) _exit(0);
        Thread::afterFork((int)getpid());
    }
    writePidFile();
    giveLogFilesToRunAsUser(config);
    ServerSocket listener(Config::getActiveInt(keys::portNo) & 0xffff);
    prepareSSL(config);
    dropPrivileges(config);
    serverLog.open(options.toStandardOutput);
    logStartLines();
    for (const String& note : startUpNotes) serverLog.log(1, note);
    startUpNotes.clear();
    config.reload();
    rebuildSharedObjects();
    auto status = std::make_shared<Status>();
    StatusPages::install(status);
    status->start();
    config.setReloadListener(rebuildSharedObjects);
    HTTPServer::setClientHandler([](Socket& socket) {
        ServerPro server(socket);
        server.run();
    });
    installHandlers();
    acceptLoop(listener);
}
}  // namespace

ServerOptions parseServerOptions(int argc, char** argv) {
    ServerOptions options;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--config=", 9) == 0)
            options.configFile = arg + 9;
        else if (std::strcmp(arg, "--fg") == 0)
            options.foreground = true;
        else if (std::strcmp(arg, "--stdout") == 0)
            options.toStandardOutput = true;
        else
            options.usage = true;
    }
    return options;
}

void printUsage(const char* programName) {
    std::printf("%s%s %s\n", kProgramName, kEdition, kVersion);
    std::printf("Usage: %s [options]\n", programName);
    std::printf("\t--config=FILE\tthe configuration file to use\n");
    std::printf("\t--fg\t\tdo not go to the background\n");
    std::printf("\t--stdout\twrite the log to stdout\n");
    std::printf("\n");
}

int passwordTool(bool add, int argc, char** argv) {
    if (argc < 2) {
        std::printf("Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    const char* id = argv[1];
    std::printf(add ? "Enter password for %s: " : "Enter new password for %s: ", id);
    std::fflush(stdout);
    struct termios saved;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Long passwords count whole; a longer line is refused, never cut.
    char password[Accounts::kMaxPasswordLength + 2];
    bool got = std::fgets(password, sizeof password, stdin) != nullptr;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::printf("\n");
    }
    if (!got) {
        std::printf("no password given\n");
        return 1;
    }
    size_t length = std::strlen(password);
    bool whole = length > 0 && password[length - 1] == '\n';
    if (whole) password[length - 1] = 0;
    int status = 0;
    try {
        if (!whole && !std::feof(stdin)) throw Exception("password too long");
        Accounts::requirePlainName(id);
        Config::instance().build();
        Accounts accounts;
        if (add)
            accounts.addAccount(id, Accounts::accountHash(password), "");
        else
            accounts.changePassword(id, password);
    } catch (const Exception& e) {
        std::printf("%s\n", e.message.cString());
        status = 1;
    }
    explicit_bzero(password, sizeof password);
    return status;
}

int orvMain(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : kProgramName;
    if (endsWith(name, "VARoruzar")) return passwordTool(false, argc, argv);
    if (endsWith(name, "ZIZuvovere")) return passwordTool(true, argc, argv);
    ServerOptions options = parseServerOptions(argc, argv);
    if (options.usage) {
        printUsage(name);
        return 0;
    }
    try {
        return runServer(options);
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("Exception: ").append(e.message));
        std::fprintf(stderr, "%s: %s\n", kProgramName, e.message.cString());
        return 1;
    }
}
