#pragma once

#include "base/String.h"

// Boxed truth value, the typed value of on/off configuration items.
class Boolean : public Object {
  public:
    explicit Boolean(bool value) : value_(value ? 1 : 0) {}
    bool instanceOf(const char* className) const override;
    String toString() const override { return String(value_ ? "true" : "false"); }
    bool booleanValue() const { return value_ != 0; }

  private:
    unsigned char value_;
};

// "1", "on", "true" and "0", "off", "false" in any letter case, with blanks and
// tabs around them; anything else throws "invalid boolean".
bool parseBoolean(const char* text);
