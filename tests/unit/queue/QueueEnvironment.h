#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "support/TempDir.h"
#include "unit/process/ProcessTestSupport.h"

// The configuration the queue tests run with: items at their defaults, every
// directory in one temporary tree.
class QueueEnvironment : public testing::Environment {
  public:
    void SetUp() override;
    static const TempDir& dir();
};

// One drive of a test's table: number, name and the ten speeds in the order of
// Drive::kSpeedTypeNames (CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW,
// DVD-RAM, DVD+R_DL).
struct TestDrive {
    int32_t number;
    const char* name;
    std::array<int32_t, Drive::kSpeedTypes> speeds;
    const char* rawDevice = "/dev/null";
};

inline constexpr std::array<int32_t, Drive::kSpeedTypes> kCDReader = {32, 0, 0, 0, 0,
                                                                      0,  0, 0, 0, 0};
inline constexpr std::array<int32_t, Drive::kSpeedTypes> kCDWriter = {32, 8, 4, 0, 0,
                                                                      0,  0, 0, 0, 0};
inline constexpr std::array<int32_t, Drive::kSpeedTypes> kDVDWriter = {32, 16, 8, 4, 2,
                                                                       2,  2,  2, 2, 0};

// Puts the drives into the configuration's drive table for the life of the
// object, and the table that was there back afterwards.
class DriveTable {
  public:
    explicit DriveTable(const std::vector<TestDrive>& drives) {
        Config& config = Config::instance();
        savedDrives_ = config.drives;
        savedCount_ = config.writerCount;
        config.drives = {};
        config.writerCount = (int32_t)drives.size();
        for (size_t i = 0; i < drives.size(); i++) {
            Drive& drive = config.drives[i];
            drive.number = drives[i].number;
            drive.name = drives[i].name;
            drive.rawDevice = drives[i].rawDevice;
            drive.deviceAddress = drives[i].rawDevice;
            for (int t = 0; t < Drive::kSpeedTypes; t++) drive.speeds[t] = drives[i].speeds[t];
        }
    }
    ~DriveTable() {
        Config& config = Config::instance();
        config.drives = savedDrives_;
        config.writerCount = savedCount_;
    }
    DriveTable(const DriveTable&) = delete;
    DriveTable& operator=(const DriveTable&) = delete;

  private:
    std::array<Drive, Config::kMaxDrives> savedDrives_;
    int32_t savedCount_;
};

// A client connection on one end of a socket pair, its ServerPro built by the
// calling thread (which thereby is the connection thread); the test is the
// client on the other end.
class ClientConnection {
  public:
    ClientConnection();
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The next line the server sent, without its line feed; fails the test and
    // returns "" when none comes within ten seconds or the server closed.
    std::string nextLine();
    void send(const std::string& text);

    Server& server() { return *server_; }

  private:
    int client_ = -1;
    std::string buffered_;
    std::unique_ptr<Socket> socket_;
    std::unique_ptr<Server> server_;
};

// Frees every writer status entry.
void freeWriterStatus();
