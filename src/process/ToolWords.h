#pragma once

// The words exchanged with the outside programs: the argument forms the server
// passes and the output phrases it looks for. The burning code, the parsers and
// the virtual writers all take them from here.

#include "base/String.h"

class Process;

// cdrecord. Every run about one drive passes dev= + the drive's address first.
namespace CdrecordWords {
inline constexpr char devicePrefix[] = "dev=";
inline constexpr char scanbus[] = "-scanbus";
inline constexpr char inquiry[] = "-inq";
inline constexpr char scsiVerbose[] = "-V";
inline constexpr char capabilities[] = "-prcap";
inline constexpr char version[] = "-version";
inline constexpr char help[] = "-help";
inline constexpr char toc[] = "-toc";
inline constexpr char atip[] = "-atip";
inline constexpr char msinfo[] = "-msinfo";
inline constexpr char eject[] = "-eject";
inline constexpr char load[] = "-load";
inline constexpr char blankPrefix[] = "blank=";
inline constexpr char verbose[] = "-v";
inline constexpr char isosize[] = "-isosize";

// -scanbus
inline constexpr char devnamePrefix[] = "devname: ";
inline constexpr char ata[] = "ATA";
inline constexpr char typeCDROM[] = "CD-ROM";
inline constexpr char typeWORM[] = "WORM";
// -inq: the value stands between single quotes
inline constexpr char vendorInfo[] = "Vendor_info";
inline constexpr char identification[] = "Identifikation";
// -prcap
inline constexpr char writesCDR[] = "Does write CD-R ";
inline constexpr char writesCDRW[] = "Does write CD-RW";
inline constexpr char readsDVD[] = "Does read DVD";
inline constexpr char writesDVDR[] = "Does write DVD-R ";
inline constexpr char dvdPlus[] = "DVD+";
inline constexpr char writesDVDRAM[] = "Does write DVD-RAM ";
// -version: the first two words of this line are the version text
inline constexpr char copyright[] = "Copyright";
inline constexpr char dvd[] = "DVD";
// -help
inline constexpr char gracetimeOption[] = "gracetime=#";
inline constexpr char taoOption[] = "-tao";
// -toc
inline constexpr char trackPrefix[] = "track:";
inline constexpr char driverFlags[] = "Driver flags";
inline constexpr char burnfree[] = "BURNFREE";
// -msinfo: last session start, next writable address
inline constexpr char msinfoForm[] = "%d,%d";

// Lines read by the Cdrecord parser; the conversions follow scanf.
inline constexpr char blocksLine[] = "Blocks total: %d Blocks current: %d Blocks remaining: %d";
inline constexpr char noWritableAddress[] = "Cannot read first writable address";
inline constexpr char noSessionOffset[] = "Cannot read session offset";
inline constexpr char noTOCHeader[] = "Cannot read TOC header";
inline constexpr char noTOCPMA[] = "Cannot read TOC/PMA";
inline constexpr char cdbLine[] = "CDB: %x";
inline constexpr char commandFinished[] = "cmd finished";
inline constexpr char sectorSizeLine[] = "Current Secsize: %d";
inline constexpr char fixating[] = "Fixating...";
inline constexpr char erasable[] = "Is erasable";
inline constexpr char notErasable[] = "Is not erasable";
inline constexpr char lastChance[] = "Last chance to quit";
inline constexpr char manufacturerLine[] = "Manuf. index: %d";
inline constexpr char mayNotFit[] = "may not fit on current disk";
inline constexpr char modeSenseLine[] = "Mode Sense Data %x %x %x";
inline constexpr char noSuchDevice[] = "No such device";
inline constexpr char reloadDisk[] = "Re-load disk and hit <CR>";
inline constexpr char senseCodeLine[] = "Sense Code: %x Qual %x";
inline constexpr char senseKeyLine[] = "Sense Key: %x";
inline constexpr char startLine[] = "Starting to write CD/DVD at speed %d";
inline constexpr char multiSession[] = "multi session";
inline constexpr char singleSession[] = "single session";
inline constexpr char audioTrackLine[] = "Track %d: audio %d";
inline constexpr char dataTrackLine[] = "Track %d: data %d";
inline constexpr char progressLine[] = "Track %d: %d of %d MB written (fifo %d";
inline constexpr char highSpeedMedium[] = "Trying to use high speed medium on low speed writer.";

// "dev=" + address as the next argument.
void addDevice(Process& process, const String& address);
}  // namespace CdrecordWords

namespace CdrdaoWords {
inline constexpr char firstTrackLine[] = "%d DATA %d";
inline constexpr char progressLine[] = "Wrote %d of %d MB (Buffer %d";
}  // namespace CdrdaoWords

// RUDizirIvav, the set-uid root helper.
namespace RootGateWords {
inline constexpr char pam[] = "-pam";  // standard input: user name, password, one per line
inline constexpr char authenticated[] = "authenticated";
inline constexpr int pamAnswerSeconds = 30;
inline constexpr char prepareDevice[] = "prepareDevice";
inline constexpr char scsiRescan[] = "-scsi";
inline constexpr char setScheduler[] = "setScheduler";
inline constexpr char roundRobin[] = "RR";
inline constexpr char priority[] = "97";

void addPAMCheck(Process& process);
void addPrepareDevice(Process& process, const String& devicePath, int uid);
void addSCSIRescan(Process& process);
void addSetScheduler(Process& process, int pid);
}  // namespace RootGateWords

// ORVverify, the verification program.
namespace VerifyWords {
inline constexpr char readISOHeader[] = "-readISOHeader";
inline constexpr char preparerPrefix[] = "preparer ID = ";
inline constexpr char maxSpeedPrefix[] = "maxSpeed=";
inline constexpr char megabytesTotal[] = " MB total";
inline constexpr char progressLine[] = "%d MB, %d";
inline constexpr char errorPrefix[] = "error:";
inline constexpr char noMediumFound[] = "No medium found";
// + a receipt and the device file: each file the receipt names read and hashed
inline constexpr char checkReceipt[] = "-checkReceipt";
// the last line of such a check: "check OK: ..." or "check failed: ..."
inline constexpr char checkSummary[] = "check ";
// + the program's process id: the program stops when this file appears
inline constexpr char cancelFilePrefix[] = "/tmp/ORVcancel-";

void addReadISOHeader(Process& process, int sessionStart, const String& deviceFile);
// readSpeed is passed only when above 0.
void addVerification(Process& process, int readSpeed, const String& source,
                     const String& deviceFile);
}  // namespace VerifyWords
