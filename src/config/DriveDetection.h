#pragma once

#include "base/String.h"

class Config;

// Drive detection: rebuilds the configuration's drive table from the `devices`
// list or by scanning, creating the device items of new drives.
class DriveDetection {
  public:
    explicit DriveDetection(Config& config) : config_(config) {}

    void detectDrives();
    // The vendor and identification texts of cdrecord's inquiry of a drive.
    String inquiry(const String& deviceAddress);

  private:
    void probeDrive(const String& deviceAddress, const String& rawDevice);
    int cdrecordScanbus();  // cdrecord's exit result
    static String rawDeviceFor(int index);

    Config& config_;
};
