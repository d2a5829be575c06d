#pragma once

class String;

// Root of the value classes: a run-time class test and a text form.
class Object {
  public:
    // True when className is exactly this object's class name or "Object".
    virtual bool instanceOf(const char* className) const = 0;
    virtual String toString() const = 0;

  protected:
    virtual ~Object() = default;
};
