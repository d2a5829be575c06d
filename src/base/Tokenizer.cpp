#include "base/Tokenizer.h"

#include "base/Exception.h"

Tokenizer::Tokenizer(const char* text, const char* delimiters)
    : source_(text ? text : ""), work_(source_), delimiters_(delimiters ? delimiters : "") {}

const char* Tokenizer::nextToken(const char* delimiters) {
    if (delimiters && *delimiters) delimiters_ = delimiters;
    // The working copy holds a NUL where an earlier token ended; look at the source.
    position_ = source_.find_first_not_of(delimiters_, position_);
    if (position_ == std::string::npos) {
        position_ = source_.size();
        throw NoSuchElementException();
    }
    size_t start = position_;
    size_t end = source_.find_first_of(delimiters_, start);
    if (end == std::string::npos) end = source_.size();
    work_[end] = '\0';  // std::string keeps a writable NUL at size()
    position_ = end;
    return work_.data() + start;
}
