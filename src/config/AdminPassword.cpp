// The administrator password file. It holds a SHA-512 crypt hash; a file
// written by hand with a plain password keeps working. A generated password is
// shown once, in password.initial, until the administrator sets their own.
#include "config/AdminPassword.h"

#include <crypt.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"

namespace {

// Text up to the first character below code 32, as the password file is read.
std::string firstLine(const char* text) {
    std::string line;
    for (const char* p = text ? text : ""; (unsigned char)*p >= 32; p++) line += *p;
    return line;
}

void randomBytes(unsigned char* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = ::getrandom(bytes, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception("Cannot read the system's random source");
        bytes += n;
        count -= (size_t)n;
    }
}

// crypt of word with setting (a salt, or a whole hash); empty on failure.
std::string cryptText(const std::string& word, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(word.c_str(), setting, data.get(), (int)sizeof(crypt_data));
    if (!hash || hash[0] == '*') return {};
    return hash;
}

std::string newSalt() {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the system's secure source.
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, (int)sizeof salt))
        throw Exception("Cannot make a password salt");
    return salt;
}

// A complete "$id$salt$hash" that crypt reproduces from itself; anything else is
// a plain password.
bool isCryptHash(const std::string& text) {
    if (text.size() < 4 || text[0] != '$') return false;
    std::string again = cryptText("", text.c_str());
    size_t cut = text.rfind('$');
    return again.size() == text.size() && again.compare(0, cut, text, 0, cut) == 0;
}

// Compares all bytes whatever the first difference, so that the time taken tells nothing.
bool sameInConstantTime(const std::string& a, const std::string& b) {
    size_t length = a.size() > b.size() ? a.size() : b.size();
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; i++) {
        unsigned char x = i < a.size() ? (unsigned char)a[i] : 0;
        unsigned char y = i < b.size() ? (unsigned char)b[i] : 0;
        difference |= (unsigned char)(x ^ y);
    }
    return difference == 0;
}

// The installation's initial password, when the installation names one.
bool isInitialPassword(const String& text) {
#ifdef ORV_INITIAL_PASSWORD
    return text.equals(ORV_INITIAL_PASSWORD);
#else
    (void)text;
    return false;
#endif
}

}  // namespace

String AdminPassword::file() const {
    return joinPath(config_.configDir, "password");
}

String AdminPassword::initialFile() const {
    return joinPath(config_.configDir, "password.initial");
}

std::optional<String> AdminPassword::read() const {
    std::optional<std::string> text = readWholeFile(file().cString());
    if (!text) return std::nullopt;
    std::string line = firstLine(text->c_str());
    return String(line.data(), (int)line.size());
}

namespace {

void storeHash(const String& path, const char* text, uid_t owner, gid_t group) {
    std::string hash = cryptText(firstLine(text), newSalt().c_str());
    if (hash.empty() || !replaceFile(path.cString(), hash + "\n", 0600, owner, group))
        throw Exception(TMP.append("Cannot write password to ").append(path));
}

}  // namespace

void AdminPassword::write(const char* text) {
    storeHash(file(), text, config_.uid, config_.gid);
    ::unlink(initialFile().cString());
}

bool AdminPassword::matches(const char* typed) const {
    std::optional<String> stored = read();
    if (!stored) return false;
    std::string storedText(stored->cString(), (size_t)stored->length());
    std::string expected =
        isCryptHash(storedText) ? storedText : cryptText(storedText, newSalt().c_str());
    if (expected.empty()) return false;
    std::string actual = cryptText(typed ? typed : "", expected.c_str());
    return !actual.empty() && sameInConstantTime(actual, expected);
}

void AdminPassword::settle() {
    std::optional<String> stored = read();
    if (stored && !isInitialPassword(*stored)) return;

    // 8 characters from "0" to "z"; bytes of 225 and above are drawn again so
    // that each of the 75 characters is equally likely.
    std::string fresh;
    while (fresh.size() < 8) {
        unsigned char byte;
        randomBytes(&byte, 1);
        if (byte < 225) fresh += (char)('0' + byte % 75);
    }
    fresh += '\n';

    // Shown first, so that a failure never leaves a hash nobody knows the password of.
    String shown = initialFile();
    if (!replaceFile(shown.cString(), fresh, 0600, config_.uid, config_.gid))
        throw Exception(TMP.append("Cannot write password to ").append(shown));
    storeHash(file(), fresh.c_str(), config_.uid, config_.gid);
}
