/*
 * Holds the fixed texts and SCSI values that the virtual tools report, grouped by the real tool
 * that prints them. Sense and Command are plain records of numbers and string literals, so the
 * entries are compile-time constants with nothing to initialise or free. Some texts are complete
 * lines, while others are printf formats whose placeholders the caller must fill in the right
 * number, type and order. The constants have internal linkage, so several sources can include them
 * without clashing at link time.
 */
#pragma once

// The texts the virtual writers print, worded as the real tools print them. The server's
// parsers look for several of them literally; keep them exact.
namespace sim::phrase {

// SCSI sense data as the drive reports it.
struct Sense {
    // The key is the broad class of the error, and code with qualifier narrows it down. The
    // entries with key 0x2 all say Not Ready; code 0x3A with qualifier 0x01 or 0x02 tells an empty
    // closed tray from an open one, and code 0x04 means that waiting may help.
    int key;
    const char* keyText;
    int code;
    int qualifier;
    const char* text;
};

constexpr Sense kMediumAbsentTrayClosed = {0x2, "Not Ready", 0x3A, 0x01,
                                           "medium not present - tray closed"};
constexpr Sense kMediumAbsentTrayOpen = {0x2, "Not Ready", 0x3A, 0x02,
                                         "medium not present - tray open"};
constexpr Sense kBecomingReady = {0x2, "Not Ready", 0x04, 0x01,
                                  "logical unit is in process of becoming ready"};
constexpr Sense kPowerCalibration = {0x3, "Medium Error", 0x73, 0x03,
                                     "power calibration area error"};
constexpr Sense kWriteError = {0x3, "Medium Error", 0x0C, 0x00, "write error"};
constexpr Sense kTargetFailure = {0x4, "Hardware Error", 0x44, 0x00, "internal target failure"};
constexpr Sense kInvalidField = {0x5, "Illegal Request", 0x24, 0x00, "invalid field in cdb"};
constexpr Sense kIllegalMode = {0x5, "Illegal Request", 0x64, 0x00, "illegal mode for this track"};
constexpr Sense kOutOfRange = {0x5, "Illegal Request", 0x21, 0x00,
                               "logical block address out of range"};

// SCSI commands: opcode, the name cdrecord gives it, the CDB bytes.
struct Command {
    // The first byte of cdb repeats opcode and must change with it. The top three bits of a SCSI
    // opcode fix the length: 0x12 is in group 0 and has 6 bytes, 0x2A in group 1 has 10, and 0xA1
    // in group 5 has 12.
    int opcode;
    const char* name;
    const char* cdb;
};

constexpr Command kTestUnitReady = {0x00, "test unit ready", "00 00 00 00 00 00"};
constexpr Command kInquiry = {0x12, "inquiry", "12 00 00 00 24 00"};
// The cdb is a constant text, so its address bytes stay zero whatever sector a tool has reached.
// Bytes 7 and 8 are the transfer length, here 0x1F or 31 blocks.
constexpr Command kWrite = {0x2A, "write_g1", "2A 00 00 00 00 00 00 00 1F 00"};
constexpr Command kSendOPC = {0x54, "send opc", "54 01 00 00 00 00 00 00 00 00"};
constexpr Command kBlank = {0xA1, "blank unit", "A1 01 00 00 00 00 00 00 00 00 00 00"};
constexpr Command kReadTOC = {0x43, "read toc", "43 00 00 00 00 00 01 00 04 00"};

// cdrecord
constexpr const char* kCdrecordVersion =
    "Cdrecord-dummy 1.0 (virtual writer) Copyright (C) the ORVserver developers";
constexpr const char* kDriverFlags = "Driver flags   : MMC-3 SWABAUDIO BURNFREE";
constexpr const char* kSupportedModes =
    "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R";
constexpr const char* kCannotOpenDriver = "Cannot open SCSI driver!";
constexpr const char* kNoSuchDevice = "No such device or address.";
constexpr const char* kCannotSendCmd = "Cannot send SCSI cmd via ioctl";
constexpr const char* kNoDisk = "No disk / Wrong disk!";
constexpr const char* kDeviceBusy = "Device or resource busy.";
constexpr const char* kCannotReadTOCHeader = "Cannot read TOC header";
constexpr const char* kCannotReadTOCPMA = "Cannot read TOC/PMA";
constexpr const char* kCannotReadSessionOffset = "Cannot read session offset";
constexpr const char* kCannotReadFirstWritable = "Cannot read first writable address";
constexpr const char* kMayNotFit = "WARNING: Data may not fit on current disk.";
// Takes the kind of write as a string and then the seconds as an int, padded to four columns.
constexpr const char* kLastChance = "Last chance to quit, starting %s write in %4d seconds.";
// The spelling of the last word belongs to the text; correcting it would break a literal match.
constexpr const char* kWriteFailed = "A write error occured.";
constexpr const char* kReadTheError = "Please properly read the error message above.";
constexpr const char* kCannotBlank = "Cannot blank disk, aborting.";
constexpr const char* kOPCFailed = "OPC failed.";
constexpr const char* kNoDVDSupport = "Found DVD media but DVD-R/DVD-RW support code is missing.";
constexpr const char* kInputBufferError = "Input buffer error, aborting.";

// growisofs, dvd+rw-format, dvd+rw-mediainfo
constexpr const char* kGrowisofsVersion = "growisofs 7.1 (virtual writer)";
// Takes two strings, the path and then the reason. The quotes and parentheses around the path are
// part of the text.
constexpr const char* kUnableToOpen = ":-( unable to open64(\"%s\",O_RDONLY): %s";
// Takes the device as a string and then an unsigned int, which is printed as upper-case hex
// without a leading 0x.
constexpr const char* kNotRecordableDVD = ":-( %s: media is not recognized as recordable DVD: %X";
constexpr const char* kUseZ =
    ":-( %s: no previous session found, you most likely want to use -Z option";
constexpr const char* kNotBlank = ":-( %s: media is not blank, -Z is not possible on it";
constexpr const char* kNotAppendable = ":-( %s: media is not appendable";
// The device name goes into this text, whereas the next one has no placeholder and takes no
// argument.
constexpr const char* kNoMedia = ":-( %s: no media mounted, exiting...";
constexpr const char* kNonDVD = ":-( non-DVD media mounted, exiting...";
constexpr const char* kNotRewritable = ":-( mounted media doesn't appear to be DVD+-RW or DVD-RAM";
constexpr const char* kAlreadyFormatted =
    ":-( media is already formatted, use -force to format it anew";
constexpr const char* kWriteFailedEIO = ":-( write failed: Input/output error";
constexpr const char* kNoSpace = ":-( %s: no space left on the medium, aborting...";

// cdrdao
constexpr const char* kCdrdaoVersion = "Cdrdao version 1.2.4 (virtual writer)";
constexpr const char* kCdrdaoWriteFailed = "ERROR: Write data failed.";
constexpr const char* kCdrdaoNotEmpty = "ERROR: Medium in recorder is not empty.";

// ORVverify (see helpers/verify): the disc reader of a virtual writer reports a missing
// medium with the system's text for ENOMEDIUM.
constexpr const char* kNoMedium = "No medium found";

}  // namespace sim::phrase
