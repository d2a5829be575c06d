#include "process/Mail.h"

#include <poll.h>

#include <cerrno>

#include "base/Clock.h"
#include "base/Exception.h"

namespace {

constexpr int kMailSeconds = 120;  // per output line, and for taking its input

// All of body into the child's standard input, which is then closed; a child
// that takes nothing for kMailSeconds gets what it took so far.
void feedInput(Process& process, std::string_view body) {
    const char* next = body.data();
    size_t left = body.size();
    while (left > 0) {
        ssize_t n = process.writeInput(next, left);
        if (n > 0) {
            next += n;
            left -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd wait = {process.inputDescriptor(), POLLOUT, 0};
            if (::poll(&wait, 1, Clock::scaledMillis(kMailSeconds * 1000LL)) <= 0) break;
        } else {
            break;
        }
    }
    process.closeInput();
}

}  // namespace

ProcessResult sendMail(const char* program, const String& subject, const String& address,
                       std::string_view body, const char* logFile) {
    if (address.isEmpty() || address.charAt(0) == '-') throw Exception("invalid eMail address");
    Process mail(program);
    mail.addArg(String("-s"));
    mail.addArg(subject);
    mail.addArg(address);
    if (logFile) mail.setLogFile(logFile);
    mail.logCommand();
    mail.start(nullptr, false);
    feedInput(mail, body);
    while (mail.nextLine(kMailSeconds)) {
    }
    return mail.getResult();
}
