/*
 * Splits a line from the server into a Reply and compares words with its text. Reply::parse first
 * takes off a writer prefix, then looks for OK or ERR, and reads whatever is left as a number or a
 * tag; startsWith works on the text that parse leaves.
 */
#include "Reply.h"

#include <cctype>
#include <cstring>

namespace {

bool allDigits(const std::string& text, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; i++)
        if (!std::isdigit((unsigned char)text[i])) return false;
    return true;
}

}  // namespace

Reply Reply::parse(const std::string& line) {
    Reply reply;
    reply.line = line;
    std::string rest = line;
    size_t blank = rest.find(' ');
    // "W2 OK done" gives writer 2 and goes on with "OK done"; "WARN x" keeps its W, as "ARN" is
    // not all digits.
    if (rest.size() > 1 && rest[0] == 'W' && blank != std::string::npos &&
        allDigits(rest, 1, blank)) {
        reply.writer = std::stoi(rest.substr(1, blank - 1));
        rest.erase(0, blank + 1);
    }
    if (rest.rfind("OK ", 0) == 0 || rest == "OK") {
        reply.kind = ok;
        reply.text = rest.size() > 3 ? rest.substr(3) : "";
        return reply;
    }
    if (rest.rfind("ERR ", 0) == 0 || rest == "ERR") {
        reply.kind = error;
        reply.text = rest.size() > 4 ? rest.substr(4) : "";
        return reply;
    }
    blank = rest.find(' ');
    std::string word = rest.substr(0, blank);
    reply.text = blank == std::string::npos ? "" : rest.substr(blank + 1);
    // Four digits at most keep std::stoi in range: "101 x" gets the code 101, "20240 x" the tag
    // "20240".
    if (allDigits(word, 0, word.size()) && word.size() <= 4) {
        reply.kind = numbered;
        reply.code = std::stoi(word);
    } else {
        reply.kind = tagged;
        reply.tag = word;
    }
    return reply;
}

bool Reply::startsWith(const char* word, std::string* rest) const {
    size_t length = std::strlen(word);
    if (text.compare(0, length, word) != 0) return false;
    if (text.size() == length) {
        if (rest) rest->clear();
        return true;
    }
    if (text[length] != ' ') return false;
    if (rest) *rest = text.substr(length + 1);
    return true;
}
