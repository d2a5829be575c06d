#pragma once

#include "drives/MediumInfo.h"
#include "process/Process.h"

// cdrdao run as a child: write progress and the kind of the first track are
// taken from its lines while they are read.
class Cdrdao : public Process {
  public:
    // The configured cdrdao; medium may be null.
    explicit Cdrdao(MediumInfo* medium);
    // The same with another program in cdrdao's place.
    Cdrdao(const char* program, MediumInfo* medium);

    const char* nextLine(int timeoutSeconds) override;
    void interpretLine(const char* line);

    // Read by the caller after each line.
    bool progressLine = false;
    int bufferPercent = 100;
    int writtenMB = 0;
    int totalMB = 0;

  private:
    MediumInfo* medium_;
};
