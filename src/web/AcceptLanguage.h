#pragma once

#include <ctime>

#include "base/String.h"

// The languages of an "Accept-Language" header, best first, and the choice the
// page translation makes from them.
class AcceptLanguage {
  public:
    static constexpr int kMaxEntries = 20;

    struct Entry {
        char language[2];  // lower case
        char country[2];   // upper case, or two blanks
        int quality;       // 0..100
    };

    // Adds one language range such as "de-de" or "en;q=0.8"; ranges that are
    // not two letters (optionally "-" or "_" and two more) are ignored.
    void add(const String& token);

    int count() const { return count_; }
    const Entry& entry(int index) const { return entries_[index]; }

    // Chosen for page translation; empty until chosen.
    String language;
    String country;
    // Modification time of the page file last read for this request; 0 when it
    // could not be examined.
    time_t readTime = 0;

  private:
    Entry entries_[kMaxEntries] = {};
    int count_ = 0;
};
