#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "BurnFixture.h"
#include "queue/WriterQueues.h"

namespace {

class JobsTest : public BurnTest {
  protected:
    // A finished disc holding master.txt in a writer.
    void writeMaster(int writer) {
        std::string tree = dir / "master";
        std::filesystem::create_directories(tree);
        simtest::writeFile(tree + "/master.txt", "the master\n");
        std::string image = dir / "master.iso";
        ASSERT_EQ(simtest::run({"genisoimage", "-quiet", "-R", "-o", image, tree}).status, 0);
        std::string address = Config::instance().drives[writer - 1].deviceAddress.cString();
        ASSERT_EQ(
            simtest::run({simtest::bin("cdrecord-dummy"), "dev=" + address, "-data", image}).status,
            0);
    }

    // Runs burnCopy as the command loop does while playing the person at the
    // drives: the master goes back in when asked for. A job still waiting
    // after a minute is cancelled, so that a hang ends as a failure.
    std::string burnCopy() {
        clientSends("burnCopy\n");
        std::string final;
        std::thread person([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            bool cancelled = false;
            std::string buffer;
            for (;;) {
                if (std::chrono::steady_clock::now() > deadline) {
                    if (cancelled) return;
                    send("cancel\n");
                    cancelled = true;
                    deadline += std::chrono::minutes(1);
                }
                struct pollfd wait = {client, POLLIN, 0};
                if (::poll(&wait, 1, 100) <= 0) continue;
                char block[4096];
                ssize_t n = ::read(client, block, sizeof block);
                if (n <= 0) return;
                buffer.append(block, (size_t)n);
                for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                    std::string line = buffer.substr(0, end);
                    buffer.erase(0, end + 1);
                    int drive;
                    if (std::sscanf(line.c_str(),
                                    "INFO Please insert the master CD into the drive "
                                    "No. %d",
                                    &drive) == 1)
                        orvsim({"close", std::to_string(drive)});
                    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
                        final = line;
                        return;
                    }
                }
            }
        });
        server->processCommand();
        person.join();
        return final;
    }
};

TEST_F(JobsTest, VirtualWritersMakeTheDriveTable) {
    addWriters(2);
    Config& config = Config::instance();
    EXPECT_GT(config.drives[0].speeds[1], 0);  // writes CD-R
    reserve(1);
    EXPECT_EQ(&currentWriterStatus(), &writerStatus[1]);
    openSession();
    put("a/b.txt", "content");
    EXPECT_TRUE(std::filesystem::exists(sessionDir() + "/track001/a/b.txt"));
}

// The writer chosen with setWriter is written on, whatever its place in the
// drive table; the master is read in another drive.
TEST_F(JobsTest, CopyReadsApartFromTheChosenWriter) {
    set("ejectOnReservation", "off");
    addWriters(2);
    WriterQueues::rebuild();
    for (int w : {1, 2}) orvsim({"autoload", std::to_string(w), "off"});
    writeMaster(2);
    server->options.writer = WriterQueues::writerLabel(0);
    EXPECT_EQ(burnCopy(), "OK cdrecord success");
    EXPECT_EQ(simtest::run({"isoinfo", "-R", "-i", disc(1), "-x", "/master.txt"}).output,
              "the master\n");
}

// With one drive to write on and no other to read, a copy is refused at once,
// with the writer chosen or not.
class OneDriveCopyTest : public JobsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneDriveCopyTest, IsRefused) {
    addWriters(1);
    WriterQueues::rebuild();
    std::string label = WriterQueues::writerLabel(0).cString();
    if (GetParam()) server->options.writer = String(label.c_str());
    EXPECT_EQ(burnCopy(), "ERR A copy needs a second drive: the writer \"" + label +
                              "\" cannot also read the master CD");
    EXPECT_EQ(WriterQueues::current()->getRank(server->connectionNumber * 100), 1000);
    EXPECT_EQ(writerStatus[0].state, WriterStatus::kFree);
}

INSTANTIATE_TEST_SUITE_P(JobsTest, OneDriveCopyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chosen" : "AnyWriter"; });

}  // namespace
