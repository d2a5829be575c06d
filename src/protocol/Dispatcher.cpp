// The command dispatcher: words, argument decoding, passwords kept out of the
// log, the anonymous-use rule, project recording and the command table.
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "accounts/Accounts.h"
#include "accounts/PeerRateLimit.h"
#include "base/Exception.h"
#include "base/InputStream.h"
#include "config/Config.h"
#include "config/Paths.h"
#include "log/Log.h"
#include "net/SSLSocket.h"
#include "process/Mail.h"
#include "protocol/Numbers.h"
#include "protocol/Server.h"

namespace {

using Handler = void (*)(Server&, const Server::CommandLine&);

struct CommandEntry {
    const char* name;
    int minArguments;  // -1: any number
    int maxArguments;
    Handler run;
};

constexpr int kAny = -1;

[[noreturn]] void commandError() {
    throw Exception("error in command");
}

int32_t number(const String& word, int base) {
    int32_t value = 0;
    if (!scanNumber(word, base, value)) commandError();
    return value;
}

int32_t decimal(const String& word) {
    return number(word, 10);
}

int32_t octal(const String& word) {
    return number(word, 8);
}

bool isOneOf(const String& word, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (word.equalsIgnoreCase(name)) return true;
    }
    return false;
}

bool startsWithIgnoreCase(const String& word, const char* prefix) {
    return strncasecmp(word.cString(), prefix, std::strlen(prefix)) == 0;
}

// Eight capital letters from the system's random source.
std::string newPassword() {
    std::string password;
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

const char* const kReservedNames[] = {"CDinfos",  "archive",  "bin", "config",
                                      "connects", "lineStr",  "log", "projects",
                                      "root",     "sessions", "vlog"};

// One address local@domain that the mail program can only take as an
// address: no option, no pipe, no file, no second recipient, no control
// character.
bool isMailAddress(const String& address) {
    std::string_view text = address.view();
    size_t at = text.find('@');
    if (text.size() > 254 || at == 0 || at == std::string_view::npos || at > 64) return false;
    std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (local[0] == '-' || local[0] == '.') return false;
    for (char c : local) {
        if (!std::isalnum((unsigned char)c) && !std::strchr("._+=-", c)) return false;
    }
    if (domain.empty()) return false;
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
    static PeerRateLimit limit(5, 3600);
    return limit;
}

// True when the mail program ran and ended with status 0.
bool sendAccountMail(const String& address, const std::string& body) {
    try {
        return sendMail(Config::getToolPath("mail"), String("Zendrite Account"), address, body,
                        nullptr)
            .succeeded();
    } catch (const Exception& e) {
        serverLog.log(1, TMP.append("sendMail: ").append(e.message));
        return false;
    }
}

}  // namespace

Accounts& Server::accounts() {
    static Accounts instance;
    return instance;
}

void Server::requireLogin() const {
    if (!isLoggedIn()) throw Exception("Not logged in.");
}

void Server::requireSession() const {
    if (!session) throw Exception("no open session");
}

void Server::requireAccountPath() const {
    if (account.indexOf("/") >= 0 || account.equals(".") || account.equals(".."))
        throw Exception("invalid user name");
}

void Server::skipInput(int64_t count) {
    while (count-- > 0 && input.read() >= 0) {
    }
}

int32_t Server::announcedUpload(const CommandLine& command) {
    const String& word = command.command();
    int sizeArgument = word.equalsIgnoreCase("putFile") && command.count == 5           ? 2
                       : word.equalsIgnoreCase("putFileContinue") && command.count == 2 ? 1
                       : word.equalsIgnoreCase("putTrack") && command.count == 3        ? 2
                                                                                        : 0;
    int32_t size = 0;
    if (sizeArgument > 0 && scanNumber(command.argument(sizeArgument), 10, size) && size > 0)
        return size;
    return 0;
}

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

void Server::dispatchCommand(const char* line) {
    static const CommandEntry kCommands[] = {
        {"blank", kAny, kAny, [](Server& s, const CommandLine& c) { s.blank(String(c.line)); }},
        {"burnCopy", kAny, kAny,
         [](Server& s, const CommandLine&) {
             if (!Config::getActiveBoolean(keys::copySupport) || !Config::instance().copyPossible)
                 throw Exception("not supported");
             s.burnCopy();
         }},
        {"burnSession", kAny, kAny,
         [](Server& s, const CommandLine& c) {
             s.requireSession();
             String whole(c.line);
             if (whole.indexOf("multi") >= 0) s.options.closeCD = 0;
             if (whole.indexOf("offline") >= 0) s.options.burnOffline = 1;
             if (c.argumentCount() == 1 &&
                 c.argument(1).equalsIgnoreCase("--reserveWriterOffline")) {
                 s.ok("reserving and burning offline");
                 s.repliesOff = true;
                 s.options.burnOffline = 1;
             }
             s.burnSession(whole);
             s.closeSession();
         }},
        {"cancel", kAny, kAny, [](Server& s, const CommandLine&) { s.dropOpenCommand(); }},
        {"changePassword", 1, 1,
         [](Server& s, const CommandLine& c) {
             s.requireLogin();
             // Stored with a fresh salt; the password itself goes nowhere else.
             accounts().changePassword(s.account, c.argument(1));
             s.ok(String());
         }},
        {"client", kAny, kAny, [](Server& s, const CommandLine&) { s.ok(String()); }},
        {"closeSession", kAny, kAny,
         [](Server& s, const CommandLine&) {
             s.closeSession();
             s.ok(String());
         }},
        {"createImage", kAny, kAny,
         [](Server& s, const CommandLine&) {
             s.requireSession();
             s.createISOImage();
             s.closeSession();
         }},
        {"getSessionInfo", 1, 1,
         [](Server& s, const CommandLine& c) {
             int32_t files = 0, tracks = 0, kib = 0;
             s.sessionInfo(c.argument(1), files, tracks, kib);
             s.message("HINT", "files %d", (int)files);
             s.message("HINT", "tracks %d", (int)tracks);
             s.ok(String());
         }},
        {"linkFile", 2, 3, [](Server& s, const CommandLine& c) { s.linkFile(c); }},
        {"linkTrack", 2, 2,
         [](Server& s, const CommandLine& c) {
             s.requireSession();
             checkFileName(c.argument(1));
             String path = joinPath(Config::getActiveValue(keys::exportDir), c.argument(1).cString());
             if (!pathExists(path))
                 throw Exception(TMP.append("Track ")
                                     .append(c.argument(1))
                                     .append(" does not exist on the server"));
             s.linkTrack(path, c.argument(2));
             s.ok("track linked");
         }},
        {"list", 1, 1,
         [](Server& s, const CommandLine& c) {
             checkFileName(c.argument(1));
             s.list(c.argument(1));
         }},
        {"listProjects", 0, 0, [](Server& s, const CommandLine&) { s.listProjects(); }},
        {"listSessions", kAny, kAny, [](Server& s, const CommandLine&) { s.listSessions(); }},
        {"listWriters", kAny, kAny, [](Server& s, const CommandLine&) { s.listWriters(); }},
        {"loadProject", 1, 1,
         [](Server& s, const CommandLine& c) {
             s.requireLogin();
             checkFileName(c.argument(1));
             s.loadProject(c.argument(1));
         }},
        {"login", 2, 2, [](Server& s, const CommandLine& c) { s.login(c); }},
        {"mkdir", 3, 3,
         [](Server& s, const CommandLine& c) {
             int32_t mode = octal(c.argument(2)), time = decimal(c.argument(3));
             s.requireSession();
             checkFileName(c.argument(1));
             s.makeDirectory(c.argument(1), mode, time);
             s.ok("directory created");
         }},
        {"newAccount", 2, 2,
         [](Server& s, const CommandLine& c) { s.newAccount(c.argument(1), c.argument(2)); }},
        {"newSession", 0, 1,
         [](Server& s, const CommandLine& c) {
             s.openSession(c.has(1) ? c.argument(1) : String(), true);
         }},
        {"noop", kAny, kAny, [](Server& s, const CommandLine&) { s.ok(String()); }},
        {"openSession", 0, 1,
         [](Server& s, const CommandLine& c) {
             s.openSession(c.has(1) ? c.argument(1) : String(), false);
         }},
        {"putDummy", 5, 5,
         [](Server& s, const CommandLine& c) {
             int32_t size = decimal(c.argument(2)), mode = octal(c.argument(3));
             int32_t time = decimal(c.argument(4));
             const String& text = c.argument(5);
             if ((int64_t)size < (int64_t)text.length() + 20 || text.length() > 1024)
                 commandError();
             s.requireSession();
             checkFileName(c.argument(1));
             String header("///... ");
             header.append(size).append(' ').append(encodeName(text.cString())).append(" *");
             s.putDummy(header, c.argument(1), size, mode, time);
             s.ok("dummy created");
         }},
        {"putFile", 4, 4,
         [](Server& s, const CommandLine& c) {
             int32_t size = decimal(c.argument(2)), mode = octal(c.argument(3));
             int32_t time = decimal(c.argument(4));
             s.bytesReceived += (uint32_t)size;
             s.requireSession();
             checkFileName(c.argument(1));
             s.unconsumedUpload_ = 0;
             s.putFile(c.argument(1), size, mode, time);
             s.ok("file stored");
         }},
        {"putFileContinue", 1, 1,
         [](Server& s, const CommandLine& c) {
             int32_t size = decimal(c.argument(1));
             s.bytesReceived += (uint32_t)size;
             s.requireSession();
             s.unconsumedUpload_ = 0;
             s.putFileContinue(s.input, size);
         }},
        {"putFileEnd", 2, 2,
         [](Server& s, const CommandLine& c) {
             int32_t mode = octal(c.argument(1)), time = decimal(c.argument(2));
             s.requireSession();
             s.putFileEnd(mode, time);
             s.ok("file closed");
         }},
        {"putFileStart", 1, 2,
         [](Server& s, const CommandLine& c) {
             s.requireSession();
             checkFileName(c.argument(1));
             s.putFileStart(c.argument(1), c.has(2) ? c.argument(2) : String());
             s.ok("file created");
         }},
        {"putTrack", 2, 2,
         [](Server& s, const CommandLine& c) {
             int32_t size = decimal(c.argument(2));
             s.bytesReceived += (uint32_t)size;
             s.requireSession();
             const String& kind = c.argument(1);
             if (isOneOf(kind, {"wav", "mp3", "ogg"})) {
                 if (!Config::getActiveBoolean(keys::audioCDSupport))
                     throw Exception("no audio CD support");
                 if (kind.equalsIgnoreCase("mp3") && !Config::getActiveBoolean(keys::MP3decoding))
                     throw Exception("no MP3 decoding");
                 if (kind.equalsIgnoreCase("ogg") && !Config::getActiveBoolean(keys::oggDecoding))
                     throw Exception("no ogg decoding");
             }
             s.unconsumedUpload_ = 0;
             s.putTrack(kind, size);
             s.ok("file stored");
         }},
        {"quit", kAny, kAny,
         [](Server& s, const CommandLine&) {
             serverLog.log(3, "connection terminated by client");
             s.quit = true;
             s.ok(String());
         }},
        {"readImage", kAny, kAny,
         [](Server& s, const CommandLine&) {
             if (!Config::getActiveBoolean(keys::importImageSupport)) commandError();
             s.requireSession();
             s.readImage();
             s.closeSession();
         }},
        {"remove", 1, 1,
         [](Server& s, const CommandLine& c) {
             s.requireSession();
             checkFileName(c.argument(1));
             s.removeFile(c.argument(1));
             s.ok("file removed");
         }},
        {"saveProject", 1, 1,
         [](Server& s, const CommandLine& c) {
             s.requireLogin();
             checkFileName(c.argument(1));
             s.saveProject(c.argument(1));
         }},
        {"stat", 1, 1,
         [](Server& s, const CommandLine& c) {
             checkFileName(c.argument(1));
             s.statPath(c.argument(1));
         }},
        {"system", kAny, kAny,
         [](Server& s, const CommandLine& c) {
             if (c.has(1)) s.systemName = c.argument(1);
             if (c.has(2)) s.systemVersion = c.argument(2);
             s.ok(String());
         }},
        {"user", kAny, kAny, [](Server& s, const CommandLine& c) { s.setUser(c); }},
        {"vm", kAny, kAny, [](Server& s, const CommandLine&) { s.ok(String()); }},
    };

    openCommands++;
    CommandLine command =
        splitCommandLine(line, options.protocol, Config::instance().mkisofsWithUTF8);
    const String& word = command.command();

    // Announced upload bytes follow the line whatever the answer; a refused
    // upload must not leave them to be read as commands.
    unconsumedUpload_ = announcedUpload(command);
    try {
        bool isLogin = word.equalsIgnoreCase("login");
        if (isLogin || word.equalsIgnoreCase("changePassword")) {
            String text(word);
            if (isLogin) text.append(' ').append(command.has(1) ? command.argument(1) : String());
            serverLog.log(2, text.append(" xxxx"));
        } else {
            int level =
                startsWithIgnoreCase(word, "putFile") || word.equalsIgnoreCase("mkdir") ? 4 : 3;
            serverLog.log(level, TMP.append("command: <").append(line).append(">"));
        }

        if (!isLoggedIn() && !Config::getActiveBoolean(keys::anonymousUse) &&
            !isOneOf(word,
                     {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"})) {
            throw Exception("Anonymous use is not permitted.");
        }

        if (projectFile) {
            if (isOneOf(word, {"add", "boot", "medium", "mkdir", "mv", "rm", "type"})) {
                std::fputs(line, projectFile.get());
                std::fputc('\n', projectFile.get());
                std::fflush(projectFile.get());
                ok(String());
                return;
            }
            if (!word.equalsIgnoreCase("list")) closeProjectFile();
        }

        if (*line == 0) throw Exception("empty command");
        if (dispatchOption(command)) return;
        for (const CommandEntry& entry : kCommands) {
            if (!word.equalsIgnoreCase(entry.name)) continue;
            int arguments = command.argumentCount();
            if (entry.minArguments != kAny &&
                (arguments < entry.minArguments || arguments > entry.maxArguments)) {
                if (word.equalsIgnoreCase("getSessionInfo"))
                    throw Exception(TMP.append("in command ").append(word));
                commandError();
            }
            entry.run(*this, command);
            return;
        }
        saveLineStr();
        throw Exception("unknown command");
    } catch (const Exception&) {
        skipInput(unconsumedUpload_);
        unconsumedUpload_ = 0;
        throw;
    }
}

bool Server::isEncrypted() const {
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
        throttle.wait(peerName, loginTries);
        try {
            Accounts::requirePlainName(user);
            if (pam)
                accounts().pamAuthenticate(user, password);
            else
                accounts().checkPassword(user, password);
        } catch (const Exception&) {
            String what("login");
            if (Accounts::isPlainName(user)) what.append(' ').append(user);
            throttle.failed(peerName, loginTries, what);
            throw;
        }
        throttle.succeeded(loginTries);
        account = user;
        loginKey = user;
    }
    ok("LOGIN completed");
}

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
    explicit_bzero(password.data(), password.size());
    explicit_bzero(body.data(), body.size());
    if (!sent) {
        accounts().removeAccount(user);
        throw Exception(TMP.append("Sending an eMail to ").append(address).append(" failed."));
    }
    ok("added");
}

void Server::setUser(const CommandLine& command) {
    if (command.has(1) && !command.argument(1).equalsIgnoreCase("noID"))
        userID = command.argument(1);
    if (command.has(2)) userName = command.argument(2);
    if (account.equals(kUnknown)) {
        String derived(systemName);
        if (!userID.equals(kUnknown)) derived.append('-').append(userID);
        derived.append('-').append(userName);
        if (derived.length() > kLineSize - 1) derived = derived.substring(0, kLineSize - 1);
        // The account names the project directory: it must stay one path component.
        if (derived.indexOf("/") >= 0) throw Exception("invalid user name");
        account = derived;
    }
    ok(String());
}

void Server::listWriters() {
    Config& config = Config::instance();
    for (int i = 0; i < config.writerCount && i < Config::kMaxDrives; i++) {
        const Drive& drive = config.drives[i];
        String label = String::valueOf(drive.number);
        label.append(' ').append(drive.name);
        message("HINT", label.length() > 27 ? label.substring(0, 27) : label);
    }
    ok(String());
}
