#include <gtest/gtest.h>

#include "BurnFixture.h"

namespace {

class JobsTest : public BurnTest {};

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

}  // namespace
