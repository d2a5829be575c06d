#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "base/String.h"

class Session;

// Receipts of written discs: one file per copy in logDir/receipts, named by
// the job's date, time and connection number, never overwritten. A receipt is
// a file "sha256sum -c" reads: comment lines ("# ") with the job's history
// line, owner, volume ID and image digest, then one line per file of the disc.
namespace receipts {

constexpr const char* kDirectory = "receipts";
constexpr const char* kSuffix = ".sha256";
constexpr const char* kAccountLine = "# account: ";
constexpr const char* kImageLine = "# image SHA-256: ";
constexpr const char* kVolumeLine = "# volume ID: ";
constexpr const char* kHistoryLine = "# job: ";

// The receipt directory below logDir.
String directory();
// An id the server could have made (digits and "-"), never a path.
bool isId(const String& id);
String pathOf(const String& id);
// A new, empty receipt named after stem (a suffix keeps two of one second
// apart); returns its id. Throws when it cannot be made.
String reserve(const String& stem);
// The text of a receipt just reserved; one that holds text already is left
// alone. Throws when it cannot be written.
void fill(const String& id, const std::string& text);
std::optional<std::string> read(const String& id);
// The account a receipt belongs to; none for an anonymous job.
std::optional<std::string> accountOf(const std::string& text);
// A comment value on one line: control characters become "_".
std::string oneLine(std::string_view text);

// One line per file of the disc, read from below root (the data track): the
// session's digests where they still fit the file, else the file read once.
// Files of defaults (the files added to every image) follow those of root.
std::vector<std::string> fileLines(const Session& session, const String& root,
                                   const String& defaults);

}  // namespace receipts

// The receipts a connection made, which it may fetch without a login.
class ReceiptsMade {
  public:
    void add(const String& id);
    bool contains(const String& id) const;

  private:
    mutable Mutex lock_;  // guards ids_ (a job's writers add, the connection reads)
    std::vector<String> ids_;
};
