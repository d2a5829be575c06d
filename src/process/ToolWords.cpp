/*
 * Builds the argument lists of the outside programs on a Process the caller has created. Each
 * addArg call makes one argument, so the order of the calls is the order on the command line.
 * Fixed words and outside text take the String form, which adds them unchanged; the printf form
 * serves the numbers.
 */
#include "process/ToolWords.h"

#include "process/Process.h"

void CdrecordWords::addDevice(Process& process, const String& address) {
    process.addArg(TMP.append(devicePrefix).append(address));
}

void RootGateWords::addPAMCheck(Process& process) {
    process.addArg(String(pam));
}

void RootGateWords::addPrepareDevice(Process& process, const String& devicePath, int uid) {
    process.addArg(String(prepareDevice));
    process.addArg(devicePath);
    process.addArg("%d", uid);
}

void RootGateWords::addSCSIRescan(Process& process) {
    process.addArg(String(scsiRescan));
}

void RootGateWords::addSetScheduler(Process& process, int pid) {
    process.addArg(String(setScheduler));
    process.addArg("%d", pid);
    process.addArg(String(roundRobin));
    process.addArg(String(priority));
}

void VerifyWords::addReadISOHeader(Process& process, int sessionStart, const String& deviceFile) {
    process.addArg(String(readISOHeader));
    process.addArg("%d", sessionStart);
    process.addArg(deviceFile);
}

void VerifyWords::addVerification(Process& process, int readSpeed, const String& source,
                                  const String& deviceFile) {
    // A speed of 0 or below adds no argument; 8 gives "maxSpeed=8".
    if (readSpeed > 0) process.addArg("%s%d", maxSpeedPrefix, readSpeed);
    process.addArg(source);
    process.addArg(deviceFile);
}
