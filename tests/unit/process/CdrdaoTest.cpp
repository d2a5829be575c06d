/*
 * Checks how Cdrdao turns output lines into progress figures and the kind of the first track. One
 * test hands lines straight to interpretLine, the other lets a shell child print them and reads
 * them through nextLine.
 */
#include "process/Cdrdao.h"

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"

TEST(CdrdaoTest, ProgressAndFirstTrackKind) {
    struct Case {
        const char* line;
        bool progress;
        int written, total, buffer;
        int firstTrackIsData;
    };
    // One parser and one medium take the rows in order, so a row also expects what earlier rows
    // left behind: the Copying line is no progress, yet 10, 600 and 95 stay.
    const Case cases[] = {
        {"2 DATA 300", false, 0, 0, 100, 0},
        {"1 AUDIO 300", false, 0, 0, 100, 0},
        {"1 DATA 300", false, 0, 0, 100, 1},
        {"Wrote 10 of 600 MB (Buffer 95%).", true, 10, 600, 95, 1},
        {"Copying data track 1 (MODE1): start 00:00:00, length 60:00:00", false, 10, 600, 95, 1},
        {"Wrote 20 of 600 MB.", true, 20, 600, 100, 1},
        {"Wrote 30 of 600 MB (Buffers 100%  99%).", true, 30, 600, 100, 1},
    };
    MediumInfo medium;
    Cdrdao cdrdao("/bin/true", &medium);
    for (const Case& c : cases) {
        cdrdao.interpretLine(c.line);
        EXPECT_EQ(cdrdao.progressLine, c.progress) << c.line;
        EXPECT_EQ(cdrdao.writtenMB, c.written) << c.line;
        EXPECT_EQ(cdrdao.totalMB, c.total) << c.line;
        EXPECT_EQ(cdrdao.bufferPercent, c.buffer) << c.line;
        EXPECT_EQ(medium.firstTrackIsData, c.firstTrackIsData) << c.line;
    }

    Cdrdao withoutMedium("/bin/true", nullptr);
    withoutMedium.interpretLine("1 DATA 300");
    withoutMedium.interpretLine("Wrote 5 of 6 MB (Buffer 50%");
    EXPECT_EQ(withoutMedium.writtenMB, 5);
}

TEST(CdrdaoTest, ReadsItsChildsLines) {
    Cdrdao cdrdao("/bin/sh", nullptr);
    shellCommand(cdrdao,
                 "printf 'Wrote 1 of 2 MB (Buffer 90%%)\\rWrote 2 of 2 MB (Buffer 80%%)\\n'");
    cdrdao.start(nullptr, false);
    EXPECT_STREQ(cdrdao.nextLine(5), "Wrote 1 of 2 MB (Buffer 90%)");
    // nextLine has interpreted the line it returns but not the one after it, so 90 is seen before
    // 80. The carriage return ends a line just as the newline does.
    EXPECT_EQ(cdrdao.bufferPercent, 90);
    EXPECT_STREQ(cdrdao.nextLine(5), "Wrote 2 of 2 MB (Buffer 80%)");
    EXPECT_EQ(cdrdao.writtenMB, 2);
    EXPECT_EQ(cdrdao.nextLine(5), nullptr);
    EXPECT_EQ(cdrdao.getResult().code(), 0);
}
