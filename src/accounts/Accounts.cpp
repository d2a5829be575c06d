/*
 * Keeps login accounts in a text file and checks passwords against it, or asks PAM through a
 * helper process. Lookups go through find, which scans the file from the top; changes go through
 * replaceLineLocked, which rewrites the whole file, except that addAccount appends. The public
 * methods that touch the file take lock_ first; find and the Locked helpers expect it to be held
 * and do not take it themselves. Hashing needs no lock, so checkPassword and changePassword do it
 * outside.
 */
#include "accounts/Accounts.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Files.h"
#include "config/Config.h"
#include "config/TextFile.h"
#include "log/Log.h"
#include "process/Process.h"

// The one salt of the installation's old 11-character DES entries, which are
// valid only with it.
#ifndef ORV_ACCOUNT_SALT
#define ORV_ACCOUNT_SALT "Ov"
#endif

namespace {

constexpr bool isSaltCharacter(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}
// The size is 3 because sizeof counts the literal's terminating zero after the two salt
// characters.
static_assert(sizeof(ORV_ACCOUNT_SALT) == 3 && isSaltCharacter(ORV_ACCOUNT_SALT[0]) &&
                  isSaltCharacter(ORV_ACCOUNT_SALT[1]),
              "ORV_ACCOUNT_SALT must be two characters of the crypt alphabet");

// No field may end a line, add one, or hold a separator.
std::string clean(std::string_view field) {
    std::string text(field);
    for (char& c : text) {
        // The cast matters where char is signed: bytes of a UTF-8 letter would be negative there,
        // hence below 32, and be replaced too.
        if (c == ':' || (unsigned char)c < 32) c = '_';
    }
    return text;
}

// Needs size of at least 1, since size - 1 is computed unsigned. With size 20, at most 19
// characters are copied and the zero follows them.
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

Accounts::Accounts() = default;

String Accounts::path() const {
    return path_.isEmpty() ? Config::instance().accountsFile : path_;
}

Accounts::Accounts(const String& path) : path_(path) {}

Accounts& Accounts::shared() {
    // The mutex belongs to the object, so callers exclude each other only by using the same
    // instance.
    static Accounts instance;
    return instance;
}

// Fills entry from the first line of the ID and leaves it untouched when there is none. Callers
// hold lock_. The file is opened before the name is checked, so an unreadable file throws even for
// a name that could not match.
bool Accounts::find(const String& id, Entry& entry) {
    String path = this->path();
    File file(std::fopen(path.cString(), "re"));
    if (!file) throw Exception("Cannot open %s.", path.cString());
    if (!isPlainName(id)) return false;
    std::string_view wanted = id.view();
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool found = false;
    // Testing found first stops the loop before another line is read, so the first of duplicate
    // lines counts. getline reuses and enlarges one buffer, which is freed after the loop.
    while (!found && (length = getline(&line, &capacity, file.get())) >= 0) {
        std::string_view text(line, (size_t)length);
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        // A longer line is no account; its tail must not be read as one.
        if (text.size() > (size_t)kMaxLine) continue;
        // For "bob:h:x" first is 3 and second is 5, giving hash "h" and extra "x". A line with an
        // empty ID or an empty hash, such as "bob::x", is skipped. Further colons stay part of
        // extra.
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
    // The result is not needed: without a match entry keeps its empty strings, and those are
    // copied.
    find(id, entry);
    copyCut(entry.hash, hash, size);
    copyCut(entry.extra, extra, size);
}

void Accounts::addAccount(const String& id, const String& hash, const String& extra) {
    requirePlainName(id);
    Guard guard(lock_);
    Entry entry;
    // The lookup and the append share one lock, so two threads cannot both find the ID free and
    // add it twice. A missing file throws here, before the append mode could create it.
    if (find(id, entry)) throw Exception("ID already in use.");
    File file(std::fopen(path().cString(), "a+e"));
    if (!file) throw Exception("Cannot write to the accounts file.");
    // A last line without its line feed (a hand edit) would swallow the new account.
    bool needsLineEnd = std::fseek(file.get(), -1, SEEK_END) == 0 && std::fgetc(file.get()) != '\n';
    // C requires a seek between reading from and writing to the same update stream.
    std::fseek(file.get(), 0, SEEK_END);
    int written = std::fprintf(file.get(), "%s%s:%s:%s\n", needsLineEnd ? "\n" : "", id.cString(),
                               clean(hash.view()).c_str(), clean(extra.view()).c_str());
    // Buffered text may reach the disk only on closing, so a full disk can show up here although
    // fprintf succeeded. The close comes first in the condition to run in either case.
    if (!closeFile(file) || written < 0) throw Exception("Cannot write to the accounts file.");
}

void Accounts::changePassword(const String& id, const String& password) {
    // Hashed before taking the lock, so that other account operations do not wait for it.
    String hash = accountHash(password.cString());
    Guard guard(lock_);
    Entry entry;
    find(id, entry);
    storeHashLocked(id, hash, entry.extra);
}

void Accounts::checkPassword(const String& id, const String& password) {
    Entry entry;
    {
        Guard guard(lock_);
        if (!find(id, entry)) throw Exception("Unknown user.");
    }
    // Hashing is slow on purpose: other logins need not wait for it.
    if (!hashMatches(password.cString(), entry.hash)) throw Exception("Invalid password.");
    if (!isOldHash(entry.hash)) return;
    try {
        String fresh = accountHash(password.cString());
        Guard guard(lock_);
        Entry current;
        // The lock was free during hashing, so the entry is read again: if the password was
        // changed or the account removed meanwhile, the upgrade must not bring the old password
        // back. The extra field also comes from this second reading.
        if (find(id, current) && current.hash == entry.hash)
            storeHashLocked(id, fresh, current.extra);
    } catch (const Exception& e) {
        // The password was right; the old entry stays until the next login.
        serverLog.log(1, TMP.append("checkPassword: ").append(e.message));
    }
}

void Accounts::removeAccount(const String& id) {
    Guard guard(lock_);
    replaceLineLocked(id, String());
}

void Accounts::storeHashLocked(const String& id, const String& hash, const std::string& extra) {
    // The extra field is written back as find read it; cleaning it would turn colons already
    // inside it into "_".
    std::string line = std::string(id.view()) + ":" + clean(hash.view()) + ":" + extra + "\n";
    replaceLineLocked(id, String(line.data(), (int)line.size()));
}

void Accounts::replaceLine(const String& id, const String& text) {
    Guard guard(lock_);
    replaceLineLocked(id, text);
}

// Copies the file into a new text, putting text in place of each line of the ID; an empty text
// deletes them, and an ID without a line leaves the content as it was. The caller holds lock_, so
// no other change through this object falls between reading and replacing.
void Accounts::replaceLineLocked(const String& id, const String& text) {
    String path = this->path();
    std::optional<std::string> content = readWholeFile(path.cString());
    if (!content) throw Exception(TMP.append("Cannot open ").append(path));
    // No line of a plain name can hold another name's key.
    if (!isPlainName(id)) return;
    // The colon belongs to the key: "bob:" matches the line of bob but not that of bobby.
    std::string key = std::string(id.view()) + ":";
    std::string result;
    result.reserve(content->size() + (size_t)text.length());
    for (size_t start = 0; start < content->size();) {
        size_t end = content->find('\n', start);
        // The end lies after the line feed, so copied lines keep theirs; a last line without one
        // ends with the file.
        end = end == std::string::npos ? content->size() : end + 1;
        if (content->compare(start, key.size(), key) == 0) {
            result.append(text.view());
        } else {
            result.append(*content, start, end - start);
        }
        start = end;
    }
    // The new file takes over the permission bits, owner and group of the old one, so programs
    // that could read it still can.
    struct stat status;
    if (stat(path.cString(), &status) != 0 ||
        !replaceFile(path.cString(), result, status.st_mode & 07777, status.st_uid,
                     status.st_gid)) {
        throw Exception(TMP.append("Cannot write ").append(path));
    }
}

namespace {

// crypt of the password with setting (a salt or a whole hash); empty on failure.
std::string cryptText(const char* password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(password, setting, data.get(), (int)sizeof(crypt_data));
    // crypt_rn reports failure by a null pointer, libxcrypt in other modes by a text starting with
    // "*"; both become the empty string.
    if (!hashed || hashed[0] == '*') return {};
    return hashed;
}

bool sameText(const std::string& a, std::string_view b) {
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of a hash matched. It needs equal lengths, hence the size test before it.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isCryptAlphabet(std::string_view text) {
    for (char c : text) {
        if (!isSaltCharacter(c)) return false;
    }
    return true;
}

}  // namespace

String Accounts::accountHash(const char* password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt draws the salt from the system's secure source.
    std::string hashed;
    // yescrypt is tried first, then SHA-512 crypt for a crypt library that lacks it. The count of
    // 0 asks for the method's default cost.
    for (const char* prefix : {"$y$", "$6$"}) {
        if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, (int)sizeof setting)) {
            hashed = cryptText(password, setting);
            if (!hashed.empty()) break;
        }
    }
    if (hashed.empty()) throw Exception("Accounts::accountHash: crypt failed");
    return String(hashed.data(), (int)hashed.size());
}

bool Accounts::isOldHash(const std::string& stored) {
    return (stored.size() == kOldHashLength || stored.size() == kOldHashLength + 2) &&
           isCryptAlphabet(stored);
}

bool Accounts::hashMatches(const char* password, const std::string& stored) {
    // The 11-character form lacks its salt: crypt returns 13 characters, the two of the salt and
    // then the 11 to compare.
    if (stored.size() == kOldHashLength && isCryptAlphabet(stored)) {
        std::string hashed = cryptText(password, ORV_ACCOUNT_SALT);
        return hashed.size() == 2 + stored.size() &&
               sameText(stored, std::string_view(hashed).substr(2));
    }
    if (!isOldHash(stored) && (stored.empty() || stored[0] != '$')) return false;
    // The stored hash serves as its own setting, since crypt takes method, cost and salt from its
    // beginning. Any other text, the empty one included, was refused above and matches no
    // password.
    std::string hashed = cryptText(password, stored.c_str());
    return !hashed.empty() && sameText(stored, hashed);
}

bool Accounts::isPlainName(const String& id) {
    if (id.isEmpty() || id.length() > kMaxNameLength) return false;
    for (char c : id.view()) {
        if (c == ':' || c == '-' || c == '/' || (unsigned char)c < 32 || c == 127) return false;
    }
    return true;
}

void Accounts::requirePlainName(const String& id) {
    if (!isPlainName(id)) throw Exception("invalid user name");
}

const char* Accounts::salt() {
    return ORV_ACCOUNT_SALT;
}

namespace {

// False when the wait fails.
bool waitWritable(int descriptor) {
    struct pollfd wait = {descriptor, POLLOUT, 0};
    int ready;
    // A signal only restarts the wait. An error or hang-up on the pipe also counts as ready; the
    // write that follows then reports it.
    do {
        ready = ::poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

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
    Process gate(Config::getActiveValue(keys::rootGatePath));
    gate.addArg("-pam");
    gate.logCommand();
    gate.start(nullptr, false);
    std::string text = std::string(user.view()) + "\n" + std::string(password.view()) + "\n";
    size_t sent = 0;
    bool authenticated = false;
    // A pipe may take only part of the text, so sent marks where the next write goes on.
    while (sent < text.size() && waitWritable(gate.inputDescriptor())) {
        ssize_t n = gate.writeInput(text.data() + sent, text.size() - sent);
        if (n > 0)
            sent += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;  // the helper stopped reading
    }
    // Wipes this copy of the password; unlike a plain memset, the call is not optimised away.
    explicit_bzero(text.data(), text.size());
    // Closing the input gives the helper its end of file before its answer is awaited.
    gate.closeInput();
    while (const char* line = gate.nextLine(kPamTimeoutSeconds)) {
        serverLog.log(3, line);
        if (std::strstr(line, "authenticated")) authenticated = true;
    }
    if (!gate.getResult().succeeded() || !authenticated)
        throw Exception("Could not authenticate with PAM");
}
