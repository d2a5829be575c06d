#pragma once

#include <concepts>
#include <exception>
#include <type_traits>

#include "base/String.h"

// A failure with its message and, for configuration problems, the web path of
// a page that explains it. Thrown by value, caught by const reference.
class Exception : public std::exception {
  public:
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message) : message(message) {}
    explicit Exception(String&& message) : message(std::move(message)) {}
    // Only real Strings here, so that Exception("%s", text) stays a format.
    template <typename M, typename H>
    requires std::same_as<std::remove_cvref_t<M>, String> &&
        std::same_as<std::remove_cvref_t<H>, String>
        Exception(M&& message, H&& helpPage)
        : message(std::forward<M>(message)), helpPage(std::forward<H>(helpPage)) {}

    const char* what() const noexcept override { return message.cString(); }

    String message;
    String helpPage;
};

// A wait for a child or a peer that ran out. Callers catch it by type; the
// message "timeout" is for people.
class Timeout : public Exception {
  public:
    Timeout() : Exception(String("timeout")) {}
};

// The peer ended the connection: readers take it as the end of input.
class ConnectionClosed : public Exception {
  public:
    explicit ConnectionClosed(String message) : Exception(std::move(message)) {}
};

// Thrown by Tokenizer when no token is left; only its type matters.
class NoSuchElementException {};
