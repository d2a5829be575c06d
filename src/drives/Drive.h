#pragma once

#include <cstdint>

#include "base/String.h"

// One CD/DVD drive found by drive detection, in writer-number order.
struct Drive {
    // Speed types, in the order of the speeds array.
    static constexpr int kSpeedTypes = 10;
    static constexpr const char* kSpeedTypeNames[kSpeedTypes] = {
        "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};

    String deviceAddress;  // what follows "dev=" for cdrecord
    String key;            // "device." + name + "-" + n
    String rawDevice;      // device file for direct access and the mount test
    String image;          // spoolDir/cdimageN.iso
    String name;           // inquiry text
    String mediaText;      // writable media for the writers table
    int32_t number = 0;
    int32_t speeds[kSpeedTypes] = {};  // 0 = not possible
};
