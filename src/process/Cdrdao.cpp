/*
 * Reads cdrdao's output line by line and keeps the latest write progress and the kind of the first
 * track up to date, so both are current whenever nextLine returns.
 */
#include "process/Cdrdao.h"

#include <cstdio>

#include "process/ProcessSettings.h"
#include "process/ToolWords.h"

Cdrdao::Cdrdao(MediumInfo* medium)
    : Cdrdao(ProcessSettings::current()->cdrdaoPath.cString(), medium) {}

Cdrdao::Cdrdao(const char* program, MediumInfo* medium) : Process(program), medium_(medium) {}

const char* Cdrdao::nextLine(int timeoutSeconds) {
    const char* line = Process::nextLine(timeoutSeconds);
    if (line) interpretLine(line);
    return line;
}

void Cdrdao::interpretLine(const char* line) {
    // Cleared first, so it is true only directly after a progress line; the figures keep their
    // last values.
    progressLine = false;
    int first = 0, second = 0, buffer = 0;
    if (std::sscanf(line, CdrdaoWords::firstTrackLine, &first, &second) == 2) {
        if (first == 1 && medium_) medium_->firstTrackIsData = 1;
        return;
    }
    int values = std::sscanf(line, CdrdaoWords::progressLine, &first, &second, &buffer);
    if (values >= 2) {
        writtenMB = first;
        totalMB = second;
        bufferPercent = values >= 3 ? buffer : 100;
        progressLine = true;
    }
}
