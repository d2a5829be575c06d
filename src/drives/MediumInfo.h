#pragma once

#include "base/String.h"

// What is known about the medium in one writer. Embedded in the writer's status
// entry; the tool parsers and the medium probes fill it, and the values last
// from one job to the next until a probe overwrites them. Sizes in 2048-byte
// sectors (blocks) unless said otherwise.
struct MediumInfo {
    int blank = -1;  // 1 blank, 0 not blank, -1 unknown
    int blocksTotal = 0;
    int blocksCurrent = 0;
    int blocksRemaining = 0;
    int sectorSize = 2048;
    int totalExtents = 0;  // image size
    int singleSession = 0;
    int erasable = 0;
    int extentsWritten = 0;  // KB
    int firstTrackIsData = 0;
    int lastSessionStart = -1;
    int nextWritableAddress = -1;
    int manufacturerIndex = -2;
    String mediumType{"CD-R"};
    String preparerID;
    int speed = 1;
    String commandText;
};
