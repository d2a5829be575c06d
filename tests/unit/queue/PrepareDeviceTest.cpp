/*
 * Checks how Config::prepareDevice() passes a device on to the root gate program. A small script
 * stands in for the gate and records its arguments, while the log lines are captured. Each case
 * says whether the script should have run and which line should have been logged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QueueEnvironment.h"
#include "config/Config.h"

namespace {

// One row of the table below; its name becomes part of the test name.
struct PrepareCase {
    const char* name;
    bool simulation;
    const char* device;  // below the test directory; "" for one that does not exist
    const char* suffix;  // appended to the path handed over
    int mode;
    bool gateRuns;
    const char* logged;  // a line logged with the device path after it, or null
};

// The gate runs in both cases with an existing device outside simulation. They differ in the mode:
// with 0666 nothing about the device is logged, with 0600 the change of owner is.
const PrepareCase kCases[] = {
    {"SimulationTouchesNothing", true, "dev", "", 0600, false, nullptr},
    {"MissingDeviceIsOnlyLogged", false, "", "", 0, false, "FIXME: "},
    {"TrailingSlashesRemoved", false, "dev", "//", 0666, true, nullptr},
    {"ForeignDeviceIsHandedToTheGate", false, "dev", "", 0600, true, "Owner of "},
};

class PrepareDeviceTest : public testing::TestWithParam<PrepareCase> {
  protected:
    void SetUp() override {
        Config& config = Config::instance();
        // The configuration is shared by the whole test program, so the user id is saved here and
        // restored in TearDown().
        savedUid_ = config.uid;
        config.uid = 4321;  // not the owner of the test's files
        // The script writes its arguments one per line to a file named like itself with ".args"
        // added.
        gate_ = writeScript(dir_, "gate", "printf '%s\\n' \"$@\" > \"$0.args\"");
        config.setValue(keys::rootGatePath, gate_.c_str());
    }
    void TearDown() override {
        Config& config = Config::instance();
        config.uid = savedUid_;
        config.setValue(keys::simulation, "off");
        config.setValue(keys::rootGatePath, Config::getDefaultValue(keys::rootGatePath).cString());
    }

    TempDir dir_;
    std::string gate_;
    int32_t savedUid_ = 0;
};

TEST_P(PrepareDeviceTest, HandsTheDeviceToTheRootGate) {
    const PrepareCase& c = GetParam();
    Config::instance().setValue(keys::simulation, c.simulation ? "on" : "off");
    // No file called "absent" is created, which makes it the missing device.
    std::string device = dir_ / (*c.device ? c.device : "absent");
    if (*c.device) {
        dir_.write(c.device, "");
        // Setting the mode explicitly keeps the umask from changing it.
        chmod(device.c_str(), c.mode);
    }
    std::vector<std::string> lines;
    {
        // The capture lives only in this block and covers just the call under test.
        LogCapture capture(5);
        Config::instance().prepareDevice((device + c.suffix).c_str());
        lines = capture.texts();
    }
    // The path is expected without the suffix, so "dev//" has to arrive as "dev". The user id
    // follows as the last argument.
    std::string expectedArgs = "prepareDevice\n" + device + "\n4321\n";
    // If the gate didn't run there is no such file, and the text read is empty.
    EXPECT_EQ(readFile(gate_ + ".args"), c.gateRuns ? expectedArgs : "");
    if (c.logged) {
        std::string line =
            c.logged + device + (c.logged[0] == 'F' ? " does not exist" : " changed");
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    } else {
        // Other log lines are allowed as long as they don't mention the device.
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(device + " "), std::string::npos) << line;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and they have to be
// unique.
INSTANTIATE_TEST_SUITE_P(PrepareDeviceTest, PrepareDeviceTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
