#pragma once

#include <optional>
#include <string>
#include <thread>

#include "process/Descriptor.h"

class Sha256;

// Carries an image from mkisofs's standard output to the writing program's
// standard input, taking its SHA-256 on the way (one pass, no copy on disk).
// The relay stops when the image ends, when the writing program stops taking
// it, or when its owner goes.
class ImageRelay {
  public:
    // from: mkisofs's output, which stays its owner's.
    explicit ImageRelay(int from);
    ~ImageRelay();
    ImageRelay(const ImageRelay&) = delete;
    ImageRelay& operator=(const ImageRelay&) = delete;

    // The end the writing program reads; handed over once (setStdinDescriptor).
    int takeInput() { return input_.release(); }
    // Waits for the image's end: its digest, or none when not all of it passed.
    std::optional<std::string> finish();

  private:
    void run();

    int from_;
    Descriptor input_;   // read end, for the child
    Descriptor output_;  // write end, the relay's
    Descriptor wake_[2];  // a byte in it stops the relay
    std::thread thread_;
    std::optional<std::string> digest_;
};
