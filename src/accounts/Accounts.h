#pragma once

#include <string>

#include "base/Lock.h"
#include "base/String.h"

// The accounts file: one line per account, ID ":" hash ":" extra, the hash
// being the account hash of the password (never the password). Every operation
// reads the file anew and holds the one mutex for its whole run; a rewrite
// goes to a new file beside the old one, renamed over it, so that a failure
// never leaves a truncated accounts file.
//
// Field hygiene: every ":" and every character below 32 in a hash or extra
// field becomes "_" before it is written. An ID that would need it is refused:
// "alice:x" must not reach the account "alice_x".
//
// Hashes are modern crypt values ("$y$..."), each with its own salt. Entries of
// the traditional form (11 characters of DES crypt with the installation's
// salt, or 13 with their own) still verify, and are rewritten in the modern
// form at their next successful check.
class Accounts {
  public:
    static constexpr int kOldHashLength = 11;
    // A longer name would be cut in the session names of the spool.
    static constexpr int kMaxNameLength = 63;
    static constexpr int kMaxPasswordLength = 1023;  // what one command line can carry
    static constexpr int kMaxLine = 1023;            // longer lines are no accounts
    static constexpr int kPamTimeoutSeconds = 30;

    // The configuration's accounts file, as the configuration names it now.
    Accounts();
    explicit Accounts(const String& path);
    // The accounts object of the process, for every layer that checks logins.
    static Accounts& shared();
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Copies the account's hash and extra field, cut to size - 1 characters, or
    // empty texts when there is no such account. Throws "Cannot open <path>."
    // and, for size below 20, "Accounts::getByID: size = <size>.".
    void getByID(const String& id, char* hash, char* extra, int size);
    // Throws "ID already in use." or "Cannot write to the accounts file.".
    void addAccount(const String& id, const String& hash, const String& extra);
    // Stores the hash of a new password, keeping the extra field; an unknown ID
    // changes nothing.
    void changePassword(const String& id, const String& password);
    // Returns when the password matches the account's hash; throws "Invalid
    // password." or "Unknown user.". An old DES entry that matches is
    // rewritten with a modern hash.
    void checkPassword(const String& id, const String& password);
    void removeAccount(const String& id);
    // Replaces every line of the ID by text (a whole line with its line feed, or
    // empty). Throws "Cannot open " + path or "Cannot write " + path.
    void replaceLine(const String& id, const String& text);

    // Asks the system's PAM through the root gate program ("-pam": user and
    // password on its input, a line containing "authenticated" and status 0 on
    // success). Throws "Could not authenticate with PAM", or "timeout" when the
    // helper stays silent for 30 seconds.
    void pamAuthenticate(const String& user, const String& password);

    // A modern crypt hash of the password with a fresh random salt.
    static String accountHash(const char* password);
    // True when the stored hash (either form) is the password's.
    static bool hashMatches(const char* password, const std::string& stored);
    static bool isOldHash(const std::string& stored);
    // The salt of the old DES entries of this installation.
    static const char* salt();

    // A name that the file's field hygiene and the spool's session names keep
    // as it is: 1 to 63 characters, none of them ":", "-", "/" or a control
    // character.
    static bool isPlainName(const String& id);
    // Throws "invalid user name" unless isPlainName.
    static void requirePlainName(const String& id);

    String path() const;

  private:
    struct Entry;
    bool find(const String& id, Entry& entry);
    void replaceLineLocked(const String& id, const String& text);
    void storeHashLocked(const String& id, const String& hash, const std::string& extra);

    String path_;  // empty: the configuration's
    Mutex lock_;   // serialises every use of the accounts file in this process
};
