#pragma once

#include <optional>

#include "base/String.h"

class Config;

// The administrator password file of the configuration directory: a SHA-512
// crypt hash, or a plain password written by hand.
class AdminPassword {
  public:
    explicit AdminPassword(const Config& config) : config_(config) {}

    String file() const;
    String initialFile() const;
    // Empty when the file cannot be opened.
    std::optional<String> read() const;
    void write(const char* text);
    bool matches(const char* typed) const;
    // Without a password of the administrator's own, a generated one, shown in
    // password.initial until it is replaced.
    void settle();

  private:
    const Config& config_;
};
