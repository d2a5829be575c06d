// Drive detection: the drive table and the device items of the drives.
#include "config/DriveDetection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/Paths.h"
#include "config/TextFile.h"
#include "config/ToolProbe.h"
#include "log/Log.h"
#include "process/ToolText.h"
#include "process/ToolWords.h"

namespace {

// Speed defaults of the capability items, by speed type.
constexpr int32_t kDefaultReadCD = 32;
constexpr int32_t kDefaultCDR = 8;
constexpr int32_t kDefaultCDRW = 4;
constexpr int32_t kDefaultReadDVD = 4;
constexpr int32_t kDefaultDVDWrite = 2;

// Indexes of Drive::speeds.
enum SpeedType {
    kReadCD,
    kCDR,
    kCDRW,
    kReadDVD,
    kDVDR,
    kDVDRW,
    kDVDPlusR,
    kDVDPlusRW,
    kDVDRAM,
    kDVDPlusRDL
};

// Writing types in the order of the media text, with their text.
constexpr std::pair<SpeedType, const char*> kWritingTypes[] = {
    {kCDR, "CD-R, "},       {kCDRW, "CD-RW, "},          {kDVDR, "DVD-R, "},
    {kDVDRW, "DVD-RW, "},   {kDVDPlusR, "DVD+R, "},      {kDVDPlusRW, "DVD+RW, "},
    {kDVDRAM, "DVD-RAM, "}, {kDVDPlusRDL, "DVD+R DL, "},
};

// At most 255 bytes of a small system file without its trailing line feed;
// empty when it cannot be read.
std::string readShort(const String& path) {
    int descriptor = ::open(path.cString(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return "";
    char text[255];
    ssize_t n;
    do {
        // Only an interrupted read is repeated. One successful read is enough, so a longer file is
        // simply cut at the buffer size.
        n = ::read(descriptor, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(descriptor);
    // Covers a read error and an empty file alike, and ensures that back() below has a character
    // to look at.
    if (n <= 0) return "";
    std::string result(text, (size_t)n);
    // Without this, "cdrom\n" from a media file would not equal the "cdrom" that detectDrives
    // compares it with.
    if (result.back() == '\n') result.pop_back();
    return result;
}

bool separatesDevices(char c) {
    return c == ' ' || c == ';' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The entries of a `devices` list: device address, and the raw device in parentheses.
std::vector<std::pair<String, String>> deviceList(const String& text) {
    // Commas do not separate, so a SCSI address stays whole: "/dev/hdc;0,1,0(/dev/sr0)" gives the
    // pairs ("/dev/hdc", "") and ("0,1,0", "/dev/sr0").
    std::vector<std::pair<String, String>> entries;
    const char* p = text.cString();
    while (*p) {
        while (*p && separatesDevices(*p)) p++;
        const char* start = p;
        while (*p && !separatesDevices(*p)) p++;
        // Reached when only separators were left at the end of the list.
        if (p == start) break;
        std::string entry(start, (size_t)(p - start));
        size_t open = entry.find('(');
        if (open == std::string::npos) {
            entries.emplace_back(String(entry.c_str()), String());
            continue;
        }
        size_t close = entry.find(')', open + 1);
        // A missing ")" is tolerated: the rest of the entry becomes the raw device, so
        // "0,1,0(/dev/sr0" still gives "/dev/sr0".
        if (close == std::string::npos) close = entry.size();
        entries.emplace_back(String(entry.substr(0, open).c_str()),
                             String(entry.substr(open + 1, close - open - 1).c_str()));
    }
    return entries;
}

// The text between the first and the last single quote, trailing blanks removed.
std::string quotedValue(const char* line) {
    const char* open = std::strchr(line, '\'');
    const char* close = std::strrchr(line, '\'');
    // A lone quote makes both pointers equal and gives an empty value. If the first search finds a
    // quote, so does the second, so close needs no null test of its own.
    if (!open || close <= open) return "";
    std::string value(open + 1, (size_t)(close - open - 1));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

int32_t sortNumber(const Drive& drive) {
    // Number 0, which probeDrive also stores when there is no integer "no" item, sorts behind
    // drives numbered below 999.
    return drive.number == 0 ? 999 : drive.number;
}

}  // namespace

String DriveDetection::rawDeviceFor(int index) {
    String scd = TMP.append("/dev/scd").append(index);
    // The scd name wins if it exists; the sr name is returned without a test, so the result may
    // name a device that is not there. The index is the drive's place in the scan, not a part of
    // its address.
    if (pathExists(scd)) return scd;
    return TMP.append("/dev/sr").append(index);
}

String DriveDetection::inquiry(const String& deviceAddress) {
    Process process(Config::getToolPath("cdrecord"));
    CdrecordWords::addDevice(process, deviceAddress);
    process.addArg(String(CdrecordWords::inquiry));
    String name;
    ProcessResult result = runProbe(process, "cdrecord", [&](const char* line) {
        if (!ToolText::startsWith(line, CdrecordWords::vendorInfo) &&
            !ToolText::startsWith(line, CdrecordWords::identification))
            return;
        // Each matching line adds its value and a blank, so 'VENDOR' and 'MODEL 12' give "VENDOR
        // MODEL 12 ". The blank at the end stays in the returned name.
        name.append(std::string_view(quotedValue(line))).append(" ");
    });
    // Checked after the output has been read, so a failed run throws and its partial name is
    // dropped.
    if (!result.succeeded())
        throw Exception(
            TMP.append("Error running cdrecord dev=").append(deviceAddress).append(" -inq"));
    return name;
}

void DriveDetection::probeDrive(const String& deviceAddress, const String& rawDevice) {
    // Further drives are passed over without an error once the table is full; this also keeps the
    // index writerCount used below within the table.
    if (config_.writerCount == Config::kMaxDrives) return;
    config_.prepareDevice(deviceAddress);
    String name = inquiry(deviceAddress);

    String base("device.");
    // The last blank is normally the one inquiry puts after the final value, so "VENDOR MODEL 12 "
    // gives the base "device.VENDORMODEL12".
    int lastBlank = name.lastIndexOf(" ");
    int end = lastBlank < 0 ? name.length() : lastBlank;
    for (int i = 0; i < end; i++) {
        unsigned char c = (unsigned char)name.charAt(i);
        // An "=" in the key would be confused with the one that itemLine puts between key and
        // value.
        if (c == ' ' || std::iscntrl(c) || c == '=') continue;
        base.append((char)c);
    }
    String key;
    // Drives of the same name get -1, -2 and so on in probing order. Only drives already in the
    // table count as taken, not configuration items, so a drive finds the items stored under its
    // key by an earlier run.
    for (int n = 1;; n++) {
        key = TMP.append(base).append("-").append(n);
        bool taken = false;
        for (int i = 0; i < config_.writerCount && !taken; i++)
            taken = config_.drives[i].key.equals(key);
        if (!taken) break;
    }

    String mountsFile = joinPath(config_.procDir, "mounts");
    std::optional<std::string> mounts = readWholeFile(mountsFile.cString());
    if (!mounts) throw Exception(TMP.append("Cannot open ").append(mountsFile));
    // The added blank keeps /dev/sr1 from matching an entry for /dev/sr10.
    bool mounted = mounts->find(std::string(rawDevice.view()) + " ") != std::string::npos;

    auto itemKey = [&](const char* type) { return TMP.append(key).append(".").append(type); };
    String numberKey = itemKey("no");
    // A key seen for the first time gets the next free writer number. It is set as the file value
    // and copied to the active one, because activeSpeed("no") below reads the active value, which
    // would otherwise still be the default 99.
    if (config_.findItem(numberKey.cString()) < 0) {
        ConfigItem& added =
            config_.item(config_.addItem(std::make_unique<ConfigItem>(numberKey.cString(), 99)));
        config_.highestWriterNumber++;
        added.setFileValueFromText(String::valueOf(config_.highestWriterNumber).cString());
        added.copyFileToActive();
    }
    // Created outside the mounted test, so a mounted drive has a reading speed too.
    String readCDKey = itemKey("CD");
    if (config_.findItem(readCDKey.cString()) < 0)
        config_.addItem(std::make_unique<ConfigItem>(readCDKey.cString(), kDefaultReadCD));

    // Stands for success when a mounted drive is not queried, so that the check after the block
    // lets it pass.
    ProcessResult result = ProcessResult::exited(0);
    if (!mounted) {
        // A capability the drive reports: its item, with the default for the type.
        bool found[Drive::kSpeedTypes] = {};
        auto capability = [&](SpeedType type, int32_t speed) {
            found[type] = true;
            String typeKey = itemKey(Drive::kSpeedTypeNames[type]);
            // For an existing item only the default changes, and the configured file and active
            // speeds are kept. A new item starts with the speed in all its slots, so it is active
            // at once.
            if (ConfigItem* existing = config_.findConfigItem(typeKey.cString()))
                existing->setDefaultValueFromText(String::valueOf(speed).cString());
            else
                config_.addItem(std::make_unique<ConfigItem>(typeKey.cString(), speed));
        };
        bool dvdSupport = Config::getActiveBoolean(keys::DVDSupport);
        Process process(Config::getToolPath("cdrecord"));
        CdrecordWords::addDevice(process, deviceAddress);
        process.addArg(String(CdrecordWords::capabilities));
        // The tests do not exclude each other: one line may report several capabilities, and a
        // repeated one merely sets the same default again.
        result = runProbe(process, "cdrecord", [&](const char* line) {
            if (std::strstr(line, CdrecordWords::writesCDR)) capability(kCDR, kDefaultCDR);
            if (std::strstr(line, CdrecordWords::writesCDRW)) capability(kCDRW, kDefaultCDRW);
            if (dvdSupport && std::strstr(line, CdrecordWords::readsDVD))
                capability(kReadDVD, kDefaultReadDVD);
            if (std::strstr(line, CdrecordWords::writesDVDR)) {
                capability(kDVDR, kDefaultDVDWrite);
                capability(kDVDRW, kDefaultDVDWrite);
            }
            if (std::strstr(line, CdrecordWords::dvdPlus)) {
                capability(kDVDPlusR, kDefaultDVDWrite);
                capability(kDVDPlusRW, kDefaultDVDWrite);
            }
            if (std::strstr(line, CdrecordWords::writesDVDRAM))
                capability(kDVDRAM, kDefaultDVDWrite);
        });
        // This type is taken from an existing configuration item, not from the output of cdrecord.
        if (config_.findItem(itemKey("DVD+R_DL").cString()) >= 0) found[kDVDPlusRDL] = true;
        String summary;
        // The found flags serve this log line only. The media text below is built from the active
        // speeds, so a type configured with speed 0 is logged here but not listed there.
        for (auto [type, text] : kWritingTypes)
            if (found[type]) summary.append(text);
        serverLog.log(3,
                      TMP.append("Config::probeDrive ").append(key).append(": ").append(summary));
    }
    // Throwing here leaves writerCount as it was, so the drive does not enter the table; items
    // added above stay in the configuration.
    if (!result.succeeded())
        throw Exception(
            TMP.append("\"cdrecord dev=").append(deviceAddress).append(" -prcap\" failed"),
            String("/config/error/cdrecord_prcap.html"));

    // A missing item and one that is not an integer both give 0, which the code below treats as a
    // type the drive does not have. The drive number is read in the same way.
    auto activeSpeed = [&](const char* type) {
        ConfigItem* speedItem = config_.findConfigItem(itemKey(type).cString());
        if (!speedItem || !speedItem->isInteger()) return 0;
        return static_cast<const Integer&>(speedItem->activeValue()).intValue();
    };
    Drive& drive = config_.drives[config_.writerCount];
    // Clears the row first, since mediaText is built by appending and must start empty.
    drive = Drive{};
    drive.deviceAddress = deviceAddress;
    drive.key = key;
    drive.rawDevice = rawDevice;
    drive.name = name;
    drive.number = activeSpeed("no");
    for (int type = 0; type < Drive::kSpeedTypes; type++)
        drive.speeds[type] = activeSpeed(Drive::kSpeedTypeNames[type]);
    for (auto [type, text] : kWritingTypes)
        if (drive.speeds[type] > 0) drive.mediaText.append(text);
    // Cuts the last comma and blank: "CD-R, CD-RW, " has 13 characters and keeps 11. A drive
    // without a positive number or without a writing speed shows "-".
    if (drive.number > 0 && drive.mediaText.length() > 1)
        drive.mediaText = drive.mediaText.substring(0, drive.mediaText.length() - 2);
    else
        drive.mediaText = "-";
    // Only the CD-R speed counts towards the maximum, which detectDrives starts at 1.
    config_.maxSpeed = std::max(config_.maxSpeed, drive.speeds[kCDR]);
    if (!mounted && drive.speeds[kReadCD] > 0) config_.copyPossible = true;
    // Counted last, when the row is complete, so the key search for the next drive includes this
    // one.
    config_.writerCount++;
}

int DriveDetection::cdrecordScanbus() {
    serverLog.log(5, "Config::cdrecordScanbus()");
    Process process(Config::getToolPath("cdrecord"));
    process.addArg(String(CdrecordWords::scanbus));
    std::vector<std::pair<String, String>> found;
    ProcessResult result = runProbe(process, "cdrecord", [&](const char* line) {
        // This test must come before the type tests, since a line that matches here may also name
        // a drive type.
        if (ToolText::startsWith(line, CdrecordWords::devnamePrefix) &&
            std::strstr(line + 1, CdrecordWords::ata))
            return;
        if (!std::strstr(line, CdrecordWords::typeCDROM) &&
            !std::strstr(line, CdrecordWords::typeWORM))
            return;
        serverLog.log(5, TMP.append("SCSI [").append(line).append("]"));
        const char* p = line;
        while (*p && (unsigned char)*p <= ' ') p++;
        const char* start = p;
        int commas = 0;
        for (; std::isdigit((unsigned char)*p) || *p == ','; p++)
            if (*p == ',') commas++;
        // An address has three numbers, as in "0,1,0", and so two commas. A line that starts with
        // other text stops the loop at once with no commas and is dropped.
        if (commas != 2) return;
        String deviceAddress(start, (int)(p - start));
        // The size before the insertion is the index, so the first accepted line gets scd0 or sr0
        // and the second scd1 or sr1.
        String rawDevice = rawDeviceFor((int)found.size());
        serverLog.log(
            3,
            TMP.append("SCSI [").append(deviceAddress).append("] [").append(rawDevice).append("]"));
        found.emplace_back(deviceAddress, rawDevice);
    });
    // Probed once the scan has ended, so that no two runs use the bus at once.
    for (const auto& [deviceAddress, rawDevice] : found) probeDrive(deviceAddress, rawDevice);
    // A failed scan is reported to the caller, not thrown, so drives listed before the failure
    // have still been probed.
    return result.code();
}

void DriveDetection::detectDrives() {
    // Everything probeDrive adds up is reset first, so a repeated detection starts from nothing
    // instead of extending the old table.
    config_.drives = {};
    config_.writerCount = 0;
    config_.maxSpeed = 1;
    config_.copyPossible = false;
    String devices(Config::getActiveValue(keys::devices));
    // "auto" anywhere in the setting turns on scanning, and the other entries of the list are then
    // not read.
    bool automatic = devices.indexOf("auto") >= 0;

    String bootHints;
    // Runs for a fixed list as well, because the boot hints are needed for the error text; drives
    // are probed here only in automatic mode.
    for (char letter = 'a'; letter <= 'z'; letter++) {
        String drive = TMP.append("hd").append(letter);
        String directory = joinPath(joinPath(config_.procDir, "ide"), drive.cString());
        std::string media = readShort(joinPath(directory, "media"));
        // readShort gives an empty text for a letter without a drive, so that is skipped here too.
        if (media != "cdrom") continue;
        std::string driver = readShort(joinPath(directory, "driver"));
        serverLog.log(3, TMP.append("IDE: ")
                             .append(drive)
                             .append(" ")
                             .append(std::string_view(media))
                             .append(" ")
                             .append(std::string_view(driver)));
        // A prefix test, so text after "ide-cd" does not matter. Two such drives give the hints
        // "hdc=ide-scsi hdd=ide-scsi".
        if (driver.rfind("ide-cd", 0) == 0) {
            if (!bootHints.isEmpty()) bootHints.append(" ");
            bootHints.append(drive).append("=ide-scsi");
        }
        if (automatic) {
            String device = TMP.append("/dev/").append(drive);
            // An IDE drive is addressed by its device file, so one path serves as both address and
            // raw device.
            probeDrive(device, device);
        }
    }

    bool scanFailed = false;
    if (automatic) {
        scanFailed = cdrecordScanbus() != 0;
    } else {
        for (const auto& [deviceAddress, rawDevice] : deviceList(devices))
            probeDrive(deviceAddress, rawDevice);
    }

    // Stable, so drives with equal numbers stay in probing order. It must run before the loop that
    // names the image files, because those names contain the final index.
    std::stable_sort(config_.drives.begin(), config_.drives.begin() + config_.writerCount,
                     [](const Drive& a, const Drive& b) { return sortNumber(a) < sortNumber(b); });
    serverLog.log(2, TMP.append("writers = ").append(config_.writerCount));

    std::string version = readShort(joinPath(config_.procDir, "version"));
    serverLog.log(2, TMP.append("/proc/version: ").append(std::string_view(version)));

    if (config_.writerCount == 0) {
        String help;
        // The boot parameter is suggested only for a 2.4 kernel with drives on the IDE driver. The
        // leading blank makes "version 2.4.20" match but not "12.4.1".
        if (!bootHints.isEmpty() && version.find(" 2.4.") != std::string::npos)
            help =
                TMP.append("Add \"").append(bootHints).append("\" to your kernel boot parameters!");
        else
            help =
                "Install a CD- or DVD-writer or try the <a "
                "href=\"/config/general.html\">simulation "
                "mode</h3></a>!";
        // A failed scan becomes an error only when no writer was found at all; with an IDE drive
        // in the table, detection goes on.
        throw Exception(String(scanFailed ? "Error running \"cdrecord -scanbus\""
                                          : "Cannot autodetect a writer."),
                        help);
    }
    const String& spoolDir = Config::getActiveValue(keys::spoolDir);
    for (int i = 0; i < config_.writerCount; i++) {
        Drive& drive = config_.drives[i];
        // An entry of the devices list without a raw device in parentheses ends the detection
        // here.
        if (drive.rawDevice.isEmpty())
            throw Exception(TMP.append("Cannot find writer ").append(drive.deviceAddress));
        // After sorting, cdimage0.iso belongs to the drive with the lowest sort number.
        drive.image = joinPath(spoolDir, TMP.append("cdimage").append(i).append(".iso").cString());
        serverLog.log(2, TMP.append("writer = [")
                             .append(drive.deviceAddress)
                             .append("], writerRawDevice = [")
                             .append(drive.rawDevice)
                             .append("]"));
    }
}
