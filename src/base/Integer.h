#pragma once

#include <cstdint>

#include "base/String.h"

// Boxed int32, the typed value of integer configuration items.
class Integer : public Object {
  public:
    explicit Integer(int32_t value) : value_(value) {}
    bool instanceOf(const char* className) const override;
    String toString() const override { return String::valueOf(value_); }
    int32_t intValue() const { return value_; }

  private:
    int32_t value_;
};

// Decimal text to int32. Leading blanks are skipped, a "-" negates, "on" and
// "off" read as 1 and 0; anything else throws "invalid integer <text>".
int32_t parseInt(const char* text);
