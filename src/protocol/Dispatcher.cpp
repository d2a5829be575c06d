// The command dispatcher: words, argument decoding, passwords kept out of the
// log, the anonymous-use rule, project recording and the command table.
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "accounts/Accounts.h"
#include "accounts/PeerRateLimit.h"
#include "base/ArgumentCoding.h"
#include "base/Exception.h"
#include "base/InputStream.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/SSLSocket.h"
#include "process/Mail.h"
#include "protocol/CommandTable.h"
#include "protocol/Numbers.h"
#include "protocol/Server.h"

namespace {

// Turns one input line into a command's effect and its answer. dispatchCommand splits and decodes
// the line, looks up its row, logs it, and applies the anonymous-use and project recording rules;
// runCommand then checks the arguments against the row and calls its handler. Refusals mostly
// travel as exceptions through dispatchCommand, which discards the announced upload bytes still
// unread before passing them on. The login, account, user and drive list methods send their own
// success answer, and login and setUser both set the connection's account.
bool startsWithIgnoreCase(const String& word, const char* prefix) {
    return strncasecmp(word.cString(), prefix, std::strlen(prefix)) == 0;
}

// Eight capital letters from the system's random source.
std::string newPassword() {
    std::string password;
    // A draw of 16 bytes is enough unless more than eight of them are 234 or above; then another
    // draw supplies the missing letters. Byte 27, for example, gives 27 % 26 = 1, a 'B'.
    while (password.size() < 8) {
        unsigned char bytes[16];
        if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes)
            throw Exception("no random numbers");
        for (unsigned char b : bytes) {
            // 234 = 9 * 26: the letters stay equally likely.
            if (b < 234 && password.size() < 8) password.push_back((char)('A' + b % 26));
        }
    }
    return password;
}

// newAccount refuses these names, comparing them exactly. User names become directories below the
// log directory, where "connects" and "lineStr" are already used for other things.
const char* const kReservedNames[] = {"CDinfos",  "archive",  "bin", "config",
                                      "connects", "lineStr",  "log", "projects",
                                      "root",     "sessions", "vlog"};

// One address local@domain that the mail program can only take as an
// address: no option, no pipe, no file, no second recipient, no control
// character.
bool isMailAddress(const String& address) {
    std::string_view text = address.view();
    size_t at = text.find('@');
    // The first '@' splits the address, so its position is also the length of the local part, 1 to
    // 64. A second '@' lands in the domain and fails the label check there.
    if (text.size() > 254 || at == 0 || at == std::string_view::npos || at > 64) return false;
    std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    // The mail program could read a leading '-' as an option.
    if (local[0] == '-' || local[0] == '.') return false;
    for (char c : local) {
        if (!std::isalnum((unsigned char)c) && !std::strchr("._+=-", c)) return false;
    }
    if (domain.empty()) return false;
    // The <= lets a trailing dot be seen: for "a.b." the last turn starts at 4, the size, finds an
    // empty label and refuses. Without that dot the last turn sets start to size + 1 and the loop
    // ends.
    for (size_t start = 0; start <= domain.size();) {
        size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!std::isalnum((unsigned char)c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

// Anonymous clients may ask for account mails: a few per peer and hour.
PeerRateLimit& accountMails() {
    // One object for the whole process, created on the first call, so the counts outlive a single
    // connection.
    static PeerRateLimit limit(5, 3600);
    return limit;
}

// True when the mail program ran and ended with status 0.
bool sendAccountMail(const String& address, const std::string& body) {
    // An Exception becomes false here, so newAccount handles a mail program that cannot run and
    // one that reports failure in the same way and removes the account.
    try {
        return sendMail(Config::getToolPath("mail"), String("Zendrite Account"), address, body,
                        nullptr)
            .succeeded();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("sendMail: ").append(e.message));
        return false;
    }
}

// The upload bytes announced by a line of that command.
int32_t uploadSize(const Server::Command* row, const Server::CommandLine& command) {
    if (!row || row->uploadArgument == 0) return 0;
    int arguments = command.argumentCount();
    int32_t size = 0;
    // A wrong argument count, an unreadable number or a size of zero or less announces no upload.
    // A row with uploadArgument needs a real maximum: with kAny, which is -1, no argument count
    // passes and the size stays 0.
    if (arguments >= row->minArguments && arguments <= row->maxArguments &&
        scanNumber(command.argument(row->uploadArgument), 10, size) && size > 0)
        return size;
    return 0;
}

}  // namespace

Accounts& Server::accounts() {
    return Accounts::shared();
}

void Server::requireLogin() const {
    if (!isLoggedIn()) throw Exception("Not logged in.");
}

void Server::requireSession() const {
    if (!session) throw Exception("no open session");
}

// The account is used as a directory name, and a slash, "." or ".." would lead out of the
// directory meant for it.
void Server::requireAccountPath() const {
    if (account.indexOf("/") >= 0 || account.equals(".") || account.equals(".."))
        throw Exception("invalid user name");
}

// Reads byte by byte and stops early at the end of input. A count of zero or less reads nothing.
void Server::skipInput(int64_t count) {
    while (count-- > 0 && input.read() >= 0) {
    }
}

int32_t Server::announcedUpload(const CommandLine& command) {
    return uploadSize(findCommand(command.command()), command);
}

// Splits at white space first and decodes each argument afterwards, so a blank produced by
// decoding cannot split an argument. The command word itself stays undecoded. Words beyond
// kMaxWords are dropped without an error.
Server::CommandLine Server::splitCommandLine(const char* line, int protocol, bool utf8) {
    CommandLine command;
    command.line = line;
    for (const char* p = line; *p && command.count < kMaxWords;) {
        while (*p && std::isspace((unsigned char)*p)) p++;
        if (!*p) break;
        const char* start = p;
        while (*p && !std::isspace((unsigned char)*p)) p++;
        std::string word(start, (size_t)(p - start));
        command.words[command.count] = command.count == 0
                                           ? String(word.data(), (int)word.size())
                                           : decodeArgument(word.c_str(), protocol, utf8);
        command.count++;
    }
    return command;
}

String Server::loggedCommand(const Command* row, const CommandLine& command, int& level) {
    const String& word = command.command();
    if (row && row->secretArgument > 0) {
        // With secretArgument 2, "login ann pw" is logged as "login ann xxxx". The text is built
        // from the words before the secret, never from the raw line, so words after the secret
        // stay out too. A missing argument leaves only its blank.
        String text(word);
        for (int n = 1; n < row->secretArgument; n++)
            text.append(' ').append(command.has(n) ? command.argument(n) : String());
        level = 2;
        return text.append(" xxxx");
    }
    // A misspelt upload line is logged as the uploads are.
    level = row ? row->logLevel : startsWithIgnoreCase(word, "putFile") ? 4 : 3;
    return String(TMP.append("command: <").append(command.line).append(">"));
}

void Server::dispatchCommand(const char* line) {
    openCommands++;
    CommandLine command =
        splitCommandLine(line, options.protocol, Config::instance().mkisofsWithUTF8);
    const Command* row = findCommand(command.command());

    // Announced upload bytes follow the line whatever the answer; a refused
    // upload must not leave them to be read as commands.
    unconsumedUpload_ = uploadSize(row, command);
    try {
        int level = 3;
        // Logged ahead of the checks below, so refused and unknown commands appear in the log as
        // well.
        String logged = loggedCommand(row, command, level);
        serverLog.log(level, logged);

        // A word without a row is refused here too, so a client that is not logged in gets this
        // message instead of "unknown command" when anonymous use is off.
        if (!isLoggedIn() && !Config::getActiveBoolean(keys::anonymousUse) && !(row && row->anonymous))
            throw Exception("Anonymous use is not permitted.");

        Command::Recording recording = row ? row->recording : Command::Recording::kEnds;
        // Recorded lines are written as received, undecoded, and their arguments are not checked
        // here. This must come before the test for a missing handler, since rows without one are
        // valid only while a project is recorded.
        if (projectFile && recording == Command::Recording::kRecorded) {
            std::fputs(line, projectFile.get());
            std::fputc('\n', projectFile.get());
            std::fflush(projectFile.get());
            ok(String());
            return;
        }
        // Unknown words and empty lines count as kEnds, so they also close the project before they
        // are refused.
        if (projectFile && recording == Command::Recording::kEnds) closeProjectFile();

        if (*line == 0) throw Exception("empty command");
        if (!row || !row->run) {
            saveLineStr();
            throw Exception("unknown command");
        }
        runCommand(*row, command);
    } catch (const Exception&) {
        // Serves refusals from the checks as well as exceptions from the handler. The exception is
        // passed on only after the input has been moved past the upload, so the next line read is
        // a command again.
        skipInput(unconsumedUpload_);
        unconsumedUpload_ = 0;
        throw;
    }
}

void Server::runCommand(const Command& row, const CommandLine& command) {
    Command::Numbers numbers{};
    int arguments = command.argumentCount();
    // kAny as the minimum switches off the maximum as well.
    bool fits = row.minArguments == Command::kAny ||
                (arguments >= row.minArguments && arguments <= row.maxArguments);
    // Letter n - 1 describes argument n. With "xdo" and the line "cmd a 12 17", numbers[2] becomes
    // 12 and numbers[3] becomes 15, octal 17. The loop ends at the shorter of words and letters,
    // so optional numbers that were not given stay 0.
    for (int n = 1; fits && n < command.count && row.numbers[n - 1]; n++) {
        char kind = row.numbers[n - 1];
        if (kind == 'd' || kind == 'o')
            fits = scanNumber(command.argument(n), kind == 'o' ? 8 : 10, numbers[n]);
    }
    // Called only when count and numbers fit, so an accepts function may rely on both.
    if (fits && row.accepts) fits = row.accepts(command, numbers);
    if (!fits) {
        switch (row.refusal) {
            case Command::Refusal::kError:
                throw Exception("error in command");
            case Command::Refusal::kNamed:
                throw Exception(TMP.append("in command ").append(command.command()));
            case Command::Refusal::kUsage:
                throw Exception(String(row.usage));
            case Command::Refusal::kReply:
                error(String(row.usage));
                return;
        }
    }

    // Counted before the login and session checks because the bytes of an upload refused there are
    // still read from the connection by dispatchCommand.
    if (row.uploadArgument > 0) bytesReceived += (uint32_t)numbers[row.uploadArgument];
    if (row.needs & Command::kLogin) requireLogin();
    if (row.needs & Command::kSession) requireSession();
    for (int n = 1; n < command.count; n++) {
        // A mask of 6 checks arguments 1 and 2. Arguments that were not given are not checked.
        if (row.checkedNames & (1u << n)) checkFileName(command.argument(n));
    }
    row.run(*this, command, numbers);
    // An exception from the handler bypasses this step, so a failed command gets no "OK" from
    // here.
    if (row.silent)
        dropOpenCommand();
    else if (row.reply)
        ok(String(row.reply));
}

bool Server::isEncrypted() const {
    // The pointer form of the cast gives null for another socket type, where the reference form
    // would throw.
    return dynamic_cast<const SSLSocket*>(&socket) != nullptr;
}

void Server::login(const CommandLine& command) {
    // Older clients get their answer, but such a login checks nothing and
    // grants nothing.
    if (options.protocol >= 3) {
        const String& user = command.argument(1);
        const String& password = command.argument(2);
        bool pam = Config::getActiveBoolean(keys::PAM);
        // System passwords never cross the network in the clear.
        if (pam && !isEncrypted()) throw Exception("Log in over an encrypted (ORVPS) connection.");
        LoginThrottle& throttle = LoginThrottle::shared();
        // Comes before any check, so earlier failures slow down a try whether or not its password
        // is right.
        throttle.wait(peerName, loginTries);
        try {
            // Inside the try block so that a malformed name counts as a failed login too.
            Accounts::requirePlainName(user);
            if (pam)
                accounts().pamAuthenticate(user, password);
            else
                accounts().checkPassword(user, password);
        } catch (const Exception&) {
            String what("login");
            // Only a plain name is passed on; other text sent as a user name is left out of the
            // failure report.
            if (Accounts::isPlainName(user)) what.append(' ').append(user);
            throttle.failed(peerName, loginTries, what);
            throw;
        }
        throttle.succeeded(loginTries);
        // Set only after the check succeeded; a failed login leaves the connection's previous
        // account and key as they were.
        account = user;
        loginKey = user;
    }
    ok("LOGIN completed");
}

// The account is added before the mail goes out and removed again if the peer's limit is reached
// or the mail fails, so no account stays behind whose password nobody received. The limit is asked
// only after addAccount returned; requests refused earlier do not use it up. Only the hash is
// stored, and the password itself leaves by mail.
void Server::newAccount(const String& user, const String& address) {
    if (Config::getActiveBoolean(keys::managedAccounts))
        throw Exception("Ask the admin for an account!");
    for (const char* reserved : kReservedNames) {
        if (user.equals(reserved)) throw Exception("reserved user name");
    }
    if (user.indexOf(".log") >= 0 || user.indexOf(".vlog") >= 0)
        throw Exception("reserved user name");
    for (const char* bad : {"-", ":", "/", "\\", ".."}) {
        if (user.indexOf(bad) >= 0) throw Exception("invalid user name");
    }
    if (user.equals(".")) throw Exception("invalid user name");
    Accounts::requirePlainName(user);
    if (!isMailAddress(address)) throw Exception("invalid eMail address");
    std::string password = newPassword();
    accounts().addAccount(user, Accounts::accountHash(password.c_str()), address);
    if (!accountMails().allow(peerName)) {
        accounts().removeAccount(user);
        throw Exception("Too many new accounts from your address; try again later.");
    }
    std::string body = "User: " + std::string(user.view()) + ", Password: " + password + "\n";
    bool sent = sendAccountMail(address, body);
    // Wiped before the result is tested, so this happens whether or not the mail was sent. An
    // ordinary memset could be optimised away because the password is not read again.
    explicit_bzero(password.data(), password.size());
    explicit_bzero(body.data(), body.size());
    if (!sent) {
        accounts().removeAccount(user);
        throw Exception(TMP.append("Sending an eMail to ").append(address).append(" failed."));
    }
    ok("added");
}

void Server::setUser(const CommandLine& command) {
    // "noID" holds the place of the first argument, so a name can follow while userID keeps its
    // value.
    if (command.has(1) && !command.argument(1).equalsIgnoreCase("noID"))
        userID = command.argument(1);
    if (command.has(2)) userName = command.argument(2);
    // Only an account that is still kUnknown gets a derived name; one set by a login or an earlier
    // call is kept. System "host", ID "7" and name "ann" give "host-7-ann", or "host-ann" while
    // the ID is unknown.
    if (account.equals(kUnknown)) {
        String derived(systemName);
        if (!userID.equals(kUnknown)) derived.append('-').append(userID);
        derived.append('-').append(userName);
        // Cut before the slash test, so the test sees exactly the text that becomes the account.
        if (derived.length() > kLineSize - 1) derived = derived.substring(0, kLineSize - 1);
        // The account names the project directory: it must stay one path component.
        if (derived.indexOf("/") >= 0) throw Exception("invalid user name");
        account = derived;
    }
    ok(String());
}

void Server::listWriters() {
    Config& config = Config::instance();
    // The second bound keeps the index below kMaxDrives even if writerCount is larger. With no
    // writers the client gets just the final OK.
    for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++) {
        const Drive& drive = config.drives[i];
        String label = String::valueOf(drive.number);
        label.append(' ').append(drive.name);
        // One HINT message per drive, its number and name cut to 27 characters.
        message("HINT", label.length() > 27 ? label.substring(0, 27) : label);
    }
    ok(String());
}
