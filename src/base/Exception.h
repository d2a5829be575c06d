#pragma once

#include <exception>

#include "base/String.h"

// A failure with its message and, for configuration problems, the web path of
// a page that explains it. Thrown by value, caught by const reference.
class Exception : public std::exception {
public:
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message) : message(message) {}
    explicit Exception(String&& message) : message(std::move(message)) {}
    Exception(String&& message, String&& helpPage)
        : message(std::move(message)), helpPage(std::move(helpPage)) {}

    const char* what() const noexcept override { return message.cString(); }

    String message;
    String helpPage;
};

// Thrown by Tokenizer when no token is left; only its type matters.
class NoSuchElementException {};
