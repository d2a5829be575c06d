#include "accounts/Accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/Exception.h"
#include "config/Config.h"
#include "config/TextFile.h"
#include "log/Log.h"

// The installation's salt: the same for the server and the password tools, and
// hashes made with one salt are valid only with it.
#ifndef ORV_ACCOUNT_SALT
#define ORV_ACCOUNT_SALT "Ov"
#endif

namespace {

constexpr bool isSaltCharacter(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}
static_assert(sizeof(ORV_ACCOUNT_SALT) == 3 && isSaltCharacter(ORV_ACCOUNT_SALT[0]) &&
                  isSaltCharacter(ORV_ACCOUNT_SALT[1]),
              "ORV_ACCOUNT_SALT must be two characters of the crypt alphabet");

// No field may end a line, add one, or hold a separator.
std::string clean(const String& field) {
    std::string text(field.view());
    for (char& c : text) {
        if (c == ':' || (unsigned char)c < 32) c = '_';
    }
    return text;
}

void copyCut(const std::string& text, char* buffer, int size) {
    size_t length = std::min(text.size(), (size_t)size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
}

}  // namespace

struct Accounts::Entry {
    std::string hash;
    std::string extra;
};

Accounts::Accounts() : Accounts(Config::instance().accountsFile) {}

Accounts::Accounts(const String& path) : path_(path) {}

bool Accounts::find(const String& id, Entry& entry) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path_.cString(), "re"),
                                                       std::fclose);
    if (!file) throw Exception("Cannot open %s.", path_.cString());
    std::string wanted = clean(id);
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool found = false;
    while (!found && (length = getline(&line, &capacity, file.get())) >= 0) {
        std::string_view text(line, (size_t)length);
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        // A longer line is no account; its tail must not be read as one.
        if (text.size() > (size_t)kMaxLine) continue;
        size_t first = text.find(':');
        if (first == 0 || first == std::string_view::npos) continue;
        size_t second = text.find(':', first + 1);
        if (second == std::string_view::npos || second == first + 1) continue;
        if (text.substr(0, first) != wanted) continue;
        entry.hash = text.substr(first + 1, second - first - 1);
        entry.extra = text.substr(second + 1);
        found = true;
    }
    std::free(line);
    return found;
}

void Accounts::getByID(const String& id, char* hash, char* extra, int size) {
    if (size < 20) throw Exception("Accounts::getByID: size = %d.", size);
    Guard guard(lock_);
    Entry entry;
    find(id, entry);
    copyCut(entry.hash, hash, size);
    copyCut(entry.extra, extra, size);
}

void Accounts::addAccount(const String& id, const String& hash, const String& extra) {
    Guard guard(lock_);
    Entry entry;
    if (find(id, entry)) throw Exception("ID already in use.");
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path_.cString(), "a+e"),
                                                       std::fclose);
    if (!file) throw Exception("Cannot write to the accounts file.");
    // A last line without its line feed (a hand edit) would swallow the new account.
    bool needsLineEnd = std::fseek(file.get(), -1, SEEK_END) == 0 && std::fgetc(file.get()) != '\n';
    std::fseek(file.get(), 0, SEEK_END);
    int written = std::fprintf(file.get(), "%s%s:%s:%s\n", needsLineEnd ? "\n" : "",
                               clean(id).c_str(), clean(hash).c_str(), clean(extra).c_str());
    if (std::fclose(file.release()) != 0 || written < 0)
        throw Exception("Cannot write to the accounts file.");
}

void Accounts::changePassword(const String& id, const String& hash) {
    Guard guard(lock_);
    Entry entry;
    find(id, entry);
    std::string line = clean(id) + ":" + clean(hash) + ":" + entry.extra + "\n";
    replaceLineLocked(id, String(line.data(), (int)line.size()));
}

void Accounts::checkPassword(const String& id, const String& hash) {
    Guard guard(lock_);
    Entry entry;
    if (!find(id, entry)) throw Exception("Unknown user.");
    if (entry.hash != clean(hash)) throw Exception("Invalid password.");
}

void Accounts::removeAccount(const String& id) {
    Guard guard(lock_);
    replaceLineLocked(id, String());
}

void Accounts::replaceLine(const String& id, const String& text) {
    Guard guard(lock_);
    replaceLineLocked(id, text);
}

void Accounts::replaceLineLocked(const String& id, const String& text) {
    std::optional<std::string> content = readWholeFile(path_.cString());
    if (!content) throw Exception(TMP.append("Cannot open ").append(path_));
    std::string key = clean(id) + ":";
    std::string result;
    result.reserve(content->size() + (size_t)text.length());
    for (size_t start = 0; start < content->size();) {
        size_t end = content->find('\n', start);
        end = end == std::string::npos ? content->size() : end + 1;
        if (content->compare(start, key.size(), key) == 0) {
            result.append(text.view());
        } else {
            result.append(*content, start, end - start);
        }
        start = end;
    }
    struct stat status;
    if (stat(path_.cString(), &status) != 0 ||
        !replaceFile(path_.cString(), result, status.st_mode & 07777, status.st_uid,
                     status.st_gid)) {
        throw Exception(TMP.append("Cannot write ").append(path_));
    }
}

String Accounts::accountHash(const char* password) {
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password, ORV_ACCOUNT_SALT, data.get(), (int)sizeof(crypt_data));
    if (!hashed || std::strlen(hashed) != 2 + kHashLength)
        throw Exception("Accounts::accountHash: crypt failed");
    return String(hashed + 2);
}

const char* Accounts::salt() {
    return ORV_ACCOUNT_SALT;
}

namespace {

// The root gate run for one PAM check: an argument vector, never a shell, and
// only the three standard descriptors reach it. Killed and reaped when it is
// given up early.
class GateRun {
  public:
    static constexpr int kMaxLine = 4096;

    GateRun(const char* program, const char* argument) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) throw Exception("outPipe failed");
        input_ = toChild[1];
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            throw Exception("inPipe failed");
        }
        output_ = fromChild[0];
        const char* arguments[] = {program, argument, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            dup2(fromChild[1], 2);
            if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
                for (int descriptor = 3; descriptor < 1024; descriptor++) ::close(descriptor);
            }
            execvp(program, const_cast<char* const*>(arguments));
            _exit(128);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (pid_ < 0) throw Exception("fork failed");
        fcntl(input_, F_SETFL, O_NONBLOCK);
    }

    ~GateRun() {
        closeInput();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0 && result_ < 0) {
            kill(pid_, SIGKILL);
            result();
        }
    }
    GateRun(const GateRun&) = delete;
    GateRun& operator=(const GateRun&) = delete;

    // Writes what the pipe takes; false when the wait for it fails.
    bool send(const std::string& text, size_t& sent) {
        struct pollfd wait = {input_, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&wait, 1, -1);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return false;
        ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
        if (n > 0)
            sent += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            sent = text.size();  // the helper stopped reading
        if (sent == text.size()) closeInput();
        return true;
    }

    // The next output line; false at the end of output. Throws "timeout" after
    // timeoutSeconds of silence.
    bool nextLine(std::string& line, int timeoutSeconds) {
        for (;;) {
            size_t end = buffered_.find('\n');
            if (end != std::string::npos || buffered_.size() >= (size_t)kMaxLine ||
                (ended_ && !buffered_.empty())) {
                if (end == std::string::npos) end = std::min(buffered_.size(), (size_t)kMaxLine);
                line.assign(buffered_, 0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffered_.erase(0, std::min(end + 1, buffered_.size()));
                return true;
            }
            if (ended_) return false;
            struct pollfd wait = {output_, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&wait, 1, Clock::scaledMillis(timeoutSeconds * 1000LL));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) throw Exception("timeout");
            char block[kMaxLine];
            ssize_t n;
            do {
                n = ::read(output_, block, sizeof block);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                ended_ = true;
            else
                buffered_.append(block, (size_t)n);
        }
    }

    // The exit status, or -1 when the helper did not exit normally.
    int result() {
        if (result_ >= 0 || pid_ <= 0) return result_;
        int status = 0;
        pid_t done;
        do {
            done = waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        result_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 256;
        return result_;
    }

    bool inputOpen() const { return input_ >= 0; }

  private:
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    pid_t pid_ = -1;
    int result_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool ended_ = false;
};

bool holdsLineBreak(const String& text) {
    for (char c : text.view()) {
        if (c == '\n' || c == '\r' || c == 0) return true;
    }
    return false;
}

}  // namespace

void Accounts::pamAuthenticate(const String& user, const String& password) {
    serverLog.trace("PAM4ORVserver", TMP.append("<").append(user).append(">"));
    // One line each: a line break would hand the helper another user or password.
    if (holdsLineBreak(user) || holdsLineBreak(password))
        throw Exception("Could not authenticate with PAM");
    const String& program = Config::getActiveValue("rootGatePath");
    serverLog.log(4, TMP.append("Process: \"").append(program).append("\""));
    serverLog.log(4, "       1: \"-pam\"");
    GateRun gate(program.cString(), "-pam");
    std::string text = std::string(user.view()) + "\n" + std::string(password.view()) + "\n";
    size_t sent = 0;
    bool authenticated = false;
    std::string line;
    for (;;) {
        if (gate.inputOpen() && !gate.send(text, sent)) break;
        if (!gate.nextLine(line, kPamTimeoutSeconds)) break;
        serverLog.log(3, String(line.data(), (int)line.size()));
        if (line.find("authenticated") != std::string::npos) authenticated = true;
    }
    if (gate.result() != 0 || !authenticated) throw Exception("Could not authenticate with PAM");
}
