#pragma once

#include <string>

// One line from the server: "OK " / "ERR " + text (final), a tag + " " + text
// ("HINT", "INFO", "MKISOFS", ...), or a code + " " + text (101, 199, 701, ...).
// In a job on several writers every line starts with "W" + writer number + " ".
struct Reply {
    enum Kind { ok, error, tagged, numbered };

    static Reply parse(const std::string& line);

    bool isFinal() const { return kind == ok || kind == error; }
    bool is(const char* wantedTag) const { return kind == tagged && tag == wantedTag; }
    // The text after the word when the text starts with word + " " (or is the word).
    bool startsWith(const char* word, std::string* rest = nullptr) const;

    Kind kind = tagged;
    int writer = 0;  // 1 and up in jobs on several writers; 0 otherwise
    std::string tag;
    int code = 0;
    std::string text;
    std::string line;  // as received
};
