/*
 * Runs DriveDetection against a scripted cdrecord and checks which drives reach the shared Config,
 * with which keys, numbers and speeds. Each test writes the script, loads configuration text,
 * calls detectDrives() and then reads the outcome from the drive table, the configuration items or
 * the calls the script recorded. The load has to precede the detection, because found drives are
 * merged with the settings already read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Installation.h"
#include "config/Config.h"
#include "config/DriveDetection.h"

namespace {

const std::string kKey = "device.ORVSIMVIRTUALCD-RW";

std::string keyOf(int drive) {
    return Config::instance().drives[drive].key.cString();
}

// The value in force, or -1 when there is no such item, so a -1 in a failed comparison points to a
// missing item.
int32_t activeInt(const std::string& key) {
    const ConfigItem* item = Config::instance().findConfigItem(key.c_str());
    return item ? static_cast<const Integer&>(item->activeValue()).intValue() : -1;
}

int32_t defaultInt(const std::string& key) {
    const ConfigItem* item = Config::instance().findConfigItem(key.c_str());
    return item ? static_cast<const Integer&>(item->defaultValue()).intValue() : -1;
}

size_t countOf(const std::vector<std::string>& calls, const std::string& suffix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        // The length check comes first because the subtraction below is unsigned and would wrap
        // for a call shorter than the suffix.
        return call.size() >= suffix.size() &&
               call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

}  // namespace

// Detection through the virtual writers' cdrecord (a stand-in) in simulation.
class DriveDetectionTest : public InstallationFixture {
  protected:
    void TearDown() override {
        // The IDE test points the singleton at its own tree; left there, later tests would look
        // for drives in it.
        Config::instance().procDir = "/proc";
        InstallationFixture::TearDown();
    }
    std::string cdrecord() const { return path("bin/cdrecord-dummy"); }
};

TEST_F(DriveDetectionTest, IdenticalDrivesAreNumberedAndZeroSortsLast) {
    // The numbers come from the "no" item of each drive key. Without one, the drives get 1 and 2.
    // With 0 for key -1, that drive moves behind key -2, which takes number 1. With 7 for key -1,
    // the other drive gets 8 rather than 1.
    struct Case {
        const char* lines;
        const char* firstKey;
        int32_t numbers[2];
    } cases[] = {
        {"", "-1", {1, 2}},
        {"device.ORVSIMVIRTUALCD-RW-1.no=0\n", "-2", {1, 0}},
        {"device.ORVSIMVIRTUALCD-RW-1.no=7\n", "-1", {7, 8}},
    };
    Config& config = Config::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        writeStandIn(cdrecord(), cdrecordAnswers(2));
        load(std::string("simulation on\n") + c.lines);
        DriveDetection(config).detectDrives();
        ASSERT_EQ(config.writerCount, 2);
        EXPECT_EQ(keyOf(0), kKey + c.firstKey);
        EXPECT_EQ(config.drives[0].number, c.numbers[0]);
        EXPECT_EQ(config.drives[1].number, c.numbers[1]);
        EXPECT_EQ(activeInt(keyOf(0) + ".no"), c.numbers[0]);
        for (int i = 0; i < 2; i++) {
            const Drive& drive = config.drives[i];
            EXPECT_STREQ(drive.name.cString(), "ORVSIM VIRTUAL CD-RW ");
            // Image files follow the position in the list, not the writer number: the drives
            // numbered 7 and 8 still use cdimage0.iso and cdimage1.iso.
            EXPECT_EQ(drive.image.cString(), path("spool/cdimage") + std::to_string(i) + ".iso");
            EXPECT_STREQ(drive.mediaText.cString(), drive.number > 0 ? "CD-R, CD-RW" : "-");
            const int32_t speeds[] = {32, 8, 4, 4, 0, 0, 0, 0, 0, 0};
            EXPECT_TRUE(std::equal(speeds, speeds + Drive::kSpeedTypes, drive.speeds)) << i;
        }
        // The 32 in the first speed slot does not count toward the maximum; the 8 in the second
        // does.
        EXPECT_EQ(config.maxSpeed, 8);
        EXPECT_TRUE(config.copyPossible);
    }
}

TEST_F(DriveDetectionTest, TwentyFirstDriveIsIgnored) {
    Config& config = Config::instance();
    writeStandIn(cdrecord(), cdrecordAnswers(21));
    load("simulation on\n");
    DriveDetection(config).detectDrives();
    EXPECT_EQ(config.writerCount, 20);
    EXPECT_EQ(keyOf(19), kKey + "-20");
    // The limit applies before probing: the bus lists 21 drives, yet only 20 are asked to identify
    // themselves.
    EXPECT_EQ(countOf(callsOf(cdrecord()), " -inq"), 20u);
    EXPECT_EQ(config.findItem((kKey + "-21.no").c_str()), -1);
}

TEST_F(DriveDetectionTest, DevicesListProbesOnlyItsDrives) {
    Config& config = Config::instance();
    writeStandIn(cdrecord(), cdrecordAnswers(3));
    load("simulation on\ndevices 0,2,0(/dev/two);\t0,0,0(/dev/zero-drive)\n");
    DriveDetection(config).detectDrives();
    ASSERT_EQ(config.writerCount, 2);
    EXPECT_STREQ(config.drives[0].deviceAddress.cString(), "0,2,0");
    EXPECT_STREQ(config.drives[0].rawDevice.cString(), "/dev/two");
    EXPECT_STREQ(config.drives[1].rawDevice.cString(), "/dev/zero-drive");
    std::vector<std::string> calls = callsOf(cdrecord());
    // Comparing the whole call list also proves that no -scanbus ran and that the unlisted 0,1,0
    // was left alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"dev=0,2,0 -inq", "dev=0,2,0 -prcap",
                                               "dev=0,0,0 -inq", "dev=0,0,0 -prcap"}));

    // A drive without its raw device cannot be used.
    load("simulation on\ndevices 0,1,0\n");
    EXPECT_EQ(messageOf([&] { DriveDetection(config).detectDrives(); }),
              "Cannot find writer 0,1,0");
}

TEST_F(DriveDetectionTest, CapabilitiesSetDefaultsAndKeepTheAdministratorsValues) {
    Config& config = Config::instance();
    writeStandIn(cdrecord(), cdrecordAnswers(1));
    load("simulation on\nDVDSupport off\n" + kKey + "-1.CD-R=4\n");
    DriveDetection(config).detectDrives();
    ASSERT_EQ(config.writerCount, 1);
    // Detection sets the default for CD-R to 8, but the 4 from the file stays active, which also
    // brings the maximum speed down to 4.
    EXPECT_EQ(config.drives[0].speeds[1], 4);
    EXPECT_EQ(defaultInt(kKey + "-1.CD-R"), 8);
    EXPECT_EQ(config.findItem((kKey + "-1.DVD").c_str()), -1);  // no DVD without DVDSupport
    EXPECT_EQ(config.maxSpeed, 4);

    config.save();
    std::string saved = readFile(etc("config"));
    EXPECT_NE(saved.find(kKey + "-1.CD-R=4\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find(kKey + "-1.no=1\n"), std::string::npos) << saved;
    // The "=" belongs to the search text, since "-1.CD" alone would also match the CD-R line that
    // must be there.
    EXPECT_EQ(saved.find(kKey + "-1.CD="), std::string::npos) << saved;
    EXPECT_EQ(saved.find(kKey + "-1.CD-RW"), std::string::npos) << saved;

    // Failing capabilities end the detection.
    std::vector<Answer> failing = cdrecordAnswers(1);
    // Index 4 is the -prcap answer in cdrecordAnswers(), so this line depends on the order of that
    // list.
    failing[4].status = 255;
    writeStandIn(cdrecord(), failing);
    try {
        DriveDetection(config).detectDrives();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.message.cString(), "\"cdrecord dev=0,0,0 -prcap\" failed");
        EXPECT_STREQ(e.helpPage.cString(), "/config/error/cdrecord_prcap.html");
    }
}

TEST_F(DriveDetectionTest, IdeDrivesAndMountedDrivesFromProc) {
    Config& config = Config::instance();
    for (const char* drive : {"hda", "hdc"})
        std::filesystem::create_directories(path("proc/ide/") + drive);
    writeFile("proc/ide/hdc/media", "cdrom\n");
    writeFile("proc/ide/hdc/driver", "ide-cdrom version 4.61\n");
    writeFile("proc/ide/hda/media", "disk\n");
    writeFile("proc/version", "Linux version 2.4.20 (gcc version 3.2)\n");
    writeFile("proc/mounts", "/dev/hdc /media/cdrom iso9660 ro 0 0\n");
    config.procDir = path("proc").c_str();
    // The bus scan reports no drive, so the one found below can only come from the proc tree. The
    // script still answers -inq for /dev/hdc because its pattern takes every device. hda is passed
    // over, its media being "disk".
    writeStandIn(cdrecord(), cdrecordAnswers(0));

    // In auto mode the IDE drive is probed; being mounted, it is not asked for its capabilities.
    load("simulation on\n");
    DriveDetection(config).detectDrives();
    ASSERT_EQ(config.writerCount, 1);
    EXPECT_STREQ(config.drives[0].deviceAddress.cString(), "/dev/hdc");
    EXPECT_EQ(config.drives[0].speeds[0], 32);
    EXPECT_EQ(config.drives[0].speeds[1], 0);
    EXPECT_FALSE(config.copyPossible);
    EXPECT_EQ(countOf(callsOf(cdrecord()), "-prcap"), 0u);

    // Without a drive, an IDE drive on its CD driver under a 2.4 kernel gives the boot hint.
    load("simulation on\ndevices\n");  // an empty list
    try {
        DriveDetection(config).detectDrives();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.message.cString(), "Cannot autodetect a writer.");
        EXPECT_STREQ(e.helpPage.cString(), "Add \"hdc=ide-scsi\" to your kernel boot parameters!");
    }
}
