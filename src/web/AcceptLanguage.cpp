/*
 * Parses one language token such as "de-AT;q=0.8" and inserts it into a list kept sorted by
 * falling quality. Tokens that do not start with two letters, have a non-letter in the country or
 * arrive when the list is full are dropped silently.
 */
#include "web/AcceptLanguage.h"

#include <cctype>

#include "log/Log.h"

namespace {
bool isLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
}  // namespace

void AcceptLanguage::add(const String& token) {
    std::string_view text = token.view();
    // Positions past the end yield 0, so the look-ahead below needs no bounds checks.
    auto at = [text](size_t i) -> int { return i < text.size() ? (unsigned char)text[i] : 0; };
    if (count_ == kMaxEntries || text.size() < 2) return;
    if (!isLetter(at(0)) || !isLetter(at(1))) return;
    Entry entry;
    entry.language[0] = (char)std::tolower(at(0));
    entry.language[1] = (char)std::tolower(at(1));
    int parameters = 2;
    if (text.size() > 4 && (at(2) == '-' || at(2) == '_')) {
        if (!isLetter(at(3)) || !isLetter(at(4))) return;
        entry.country[0] = (char)std::toupper(at(3));
        entry.country[1] = (char)std::toupper(at(4));
        parameters = 5;
    } else {
        entry.country[0] = entry.country[1] = ' ';
    }
    // Only the first two decimals of q count: q=0.85 is 85; q=1 and q=0 keep 100.
    entry.quality = 100;
    size_t p = parameters;
    if (at(p) == ';' && at(p + 1) == 'q' && at(p + 2) == '=') {
        p += 3;
        while (at(p) == '0') p++;
        if (at(p) == '.' && isDigit(at(p + 1))) {
            entry.quality = 10 * (at(p + 1) - '0');
            if (isDigit(at(p + 2))) entry.quality += at(p + 2) - '0';
        }
    }
    // The test is >=, so equal qualities keep the order in which they were added: after 100 and
    // 80, another 80 goes last.
    int position = 0;
    while (position < count_ && entries_[position].quality >= entry.quality) position++;
    // Shifting from the back keeps entries from being overwritten before they are moved.
    for (int i = count_; i > position; i--) entries_[i] = entries_[i - 1];
    entries_[position] = entry;
    count_++;
    serverLog.tracef("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
                     entry.country[0], entry.country[1], entry.quality);
}
