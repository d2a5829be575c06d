/*
 * Tells whether standard output can redraw a line, and reads a password without showing it.
 * readPassword prefers the environment variable; otherwise it opens a TerminalFile and keeps a
 * SilentInput on its descriptor just while the user types. The SilentInput must end before the
 * TerminalFile, as it restores the settings through that descriptor.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Failure.h"

namespace {

class TerminalFile {
  public:
    // /dev/tty is the controlling terminal, so a password can be typed even when standard input or
    // output is redirected.
    TerminalFile() : descriptor_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
    ~TerminalFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    TerminalFile(const TerminalFile&) = delete;
    TerminalFile& operator=(const TerminalFile&) = delete;
    int descriptor() const { return descriptor_; }
    void write(const std::string& text) const {
        if (::write(descriptor_, text.data(), text.size()) < 0) {
            // nothing to be done about a prompt that cannot be shown
        }
    }

  private:
    int descriptor_;
};

// Echo is off while it lives.
class SilentInput {
  public:
    explicit SilentInput(int descriptor) : descriptor_(descriptor) {
        active_ = tcgetattr(descriptor_, &saved_) == 0;
        if (!active_) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        // The newline of the Enter key is still shown, so that the next output starts on a fresh
        // line.
        quiet.c_lflag |= ECHONL;
        tcsetattr(descriptor_, TCSAFLUSH, &quiet);
    }
    ~SilentInput() {
        if (active_) tcsetattr(descriptor_, TCSAFLUSH, &saved_);
    }
    SilentInput(const SilentInput&) = delete;
    SilentInput& operator=(const SilentInput&) = delete;

  private:
    int descriptor_;
    bool active_;
    struct termios saved_;
};

}  // namespace

bool outputIsTerminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0);
}

std::string readPassword(const char* variable, const std::string& prompt) {
    // A variable that is set but empty counts as given: "" is returned without a prompt.
    if (const char* given = std::getenv(variable)) return given;
    TerminalFile terminal;
    if (terminal.descriptor() < 0)
        throw Failure(std::string("a password is needed: set ") + variable +
                          " or run orvclient on a terminal",
                      kUsage);
    terminal.write(prompt);
    std::string password;
    {
        SilentInput silent(terminal.descriptor());
        char c;
        for (;;) {
            ssize_t n = ::read(terminal.descriptor(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n' || c == '\r') break;
            password.push_back(c);
        }
    }
    return password;
}
