#pragma once

#include <string>

// Splits a text at delimiter characters. Tokens point into the Tokenizer's own
// working copy and stay valid while it lives.
class Tokenizer {
  public:
    Tokenizer(const char* text, const char* delimiters);

    // A non-empty argument replaces the delimiter set. Throws
    // NoSuchElementException when only delimiters are left.
    const char* nextToken(const char* delimiters = "");

  private:
    std::string source_;
    std::string work_;
    std::string delimiters_;
    size_t position_ = 0;
};
