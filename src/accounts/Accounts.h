#pragma once

#include "base/Lock.h"
#include "base/String.h"

// The accounts file: one line per account, ID ":" hash ":" extra, the hash
// being the account hash of the password (never the password). Every operation
// reads the file anew and holds the one mutex for its whole run; a rewrite
// goes to a new file beside the old one, renamed over it, so that a failure
// never leaves a truncated accounts file.
//
// Field hygiene: every ":" and every character below 32 in an ID, hash or
// extra field becomes "_" before it is written or looked up.
class Accounts {
  public:
    static constexpr int kHashLength = 11;
    static constexpr int kMaxLine = 1023;  // longer lines are no accounts
    static constexpr int kPamTimeoutSeconds = 30;

    // The configuration's accounts file.
    Accounts();
    explicit Accounts(const String& path);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Copies the account's hash and extra field, cut to size - 1 characters, or
    // empty texts when there is no such account. Throws "Cannot open <path>."
    // and, for size below 20, "Accounts::getByID: size = <size>.".
    void getByID(const String& id, char* hash, char* extra, int size);
    // Throws "ID already in use." or "Cannot write to the accounts file.".
    void addAccount(const String& id, const String& hash, const String& extra);
    // Stores a new hash, keeping the extra field; an unknown ID changes nothing.
    void changePassword(const String& id, const String& hash);
    // Returns when the stored hash equals hash; throws "Invalid password." or "Unknown user.".
    void checkPassword(const String& id, const String& hash);
    void removeAccount(const String& id);
    // Replaces every line of the ID by text (a whole line with its line feed, or
    // empty). Throws "Cannot open " + path or "Cannot write " + path.
    void replaceLine(const String& id, const String& text);

    // Asks the system's PAM through the root gate program ("-pam": user and
    // password on its input, a line containing "authenticated" and status 0 on
    // success). Throws "Could not authenticate with PAM", or "timeout" when the
    // helper stays silent for 30 seconds.
    void pamAuthenticate(const String& user, const String& password);

    // Traditional DES crypt of the password with the installation's salt,
    // without the two salt characters: 11 characters.
    static String accountHash(const char* password);
    static const char* salt();

    const String& path() const { return path_; }

  private:
    struct Entry;
    bool find(const String& id, Entry& entry);
    void replaceLineLocked(const String& id, const String& text);

    String path_;
    Mutex lock_;  // serialises every use of the accounts file in this process
};
