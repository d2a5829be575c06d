/*
 * Checks what a reset of the option record restores and what it leaves alone, and how long a key
 * may be. The reset test moves the options away from their reset values through changeAll() and
 * then compares them after reset(), once for each of three protocol numbers, since some defaults
 * depend on the protocol.
 */
#include "protocol/Options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every option away from its reset value.
void changeAll(Options& o) {
    o.acceptKey = "k";
    o.bootImage = "boot.img";
    o.medium = "DVD+RW";
    o.volumeID = "vol";
    o.writeProtection = "wp";
    o.writer = "0 writer";
    o.projectFrom = o.projectTo = o.projectLabel = o.projectContents = "x";
    // The list holds pointers so that the loop writes into the record itself and not into copies.
    for (int32_t* flag : {&o.blankTOC, &o.burnOffline, &o.DAO, &o.DVDVideo, &o.format, &o.HFS,
                          &o.hideContents, &o.laserOff, &o.overburn, &o.rejectEmptyCD,
                          &o.rejectWithoutUserID, &o.verify, &o.waitForEmptyCD})
        *flag = 1;
    // These three start as 1 in a new record with protocol 1, so 0 is the changed value for them.
    o.closeCD = o.Joliet = o.RockRidge = 0;
    o.copies = 3;
    o.speed = 16;
    o.trackInformation = 1;
}

}  // namespace

TEST(OptionsTest, ResetKeepsProtocolAndTrackInformation) {
    for (int protocol : {1, 2, 6}) {
        Options o;
        EXPECT_EQ(o.protocol, 1);
        o.protocol = protocol;
        changeAll(o);
        o.reset();
        // Protocol 1 gets closeCD, Joliet and RockRidge switched on by a reset; for 2 and 6 the
        // expected value is 0.
        int old = protocol == 1 ? 1 : 0;
        EXPECT_EQ(o.protocol, protocol);
        // changeAll() set this to 1, and the reset must not touch it, just as it keeps the
        // protocol.
        EXPECT_EQ(o.trackInformation, 1);
        EXPECT_EQ(o.closeCD, old);
        EXPECT_EQ(o.Joliet, old);
        EXPECT_EQ(o.RockRidge, old);
        EXPECT_EQ(o.copies, 1);
        EXPECT_EQ(o.speed, 0);
        for (int32_t flag : {o.blankTOC, o.burnOffline, o.DAO, o.DVDVideo, o.format, o.HFS,
                             o.hideContents, o.laserOff, o.overburn, o.rejectEmptyCD,
                             o.rejectWithoutUserID, o.verify, o.waitForEmptyCD})
            EXPECT_EQ(flag, 0);
        for (const String* text :
             {&o.acceptKey, &o.bootImage, &o.medium, &o.volumeID, &o.writeProtection, &o.writer})
            EXPECT_TRUE(text->isEmpty());
        // The project texts go back to "-" and not to an empty string like the texts above.
        for (const String* text :
             {&o.projectFrom, &o.projectTo, &o.projectLabel, &o.projectContents})
            EXPECT_STREQ(text->cString(), "-");
    }
}

TEST(OptionsTest, KeysAreCutTo32Characters) {
    std::string forty(40, 'k');
    // Of 40 characters the first 32 remain; a shorter key comes back unchanged.
    EXPECT_EQ(std::string(Options::cutKey(forty.c_str()).cString()), forty.substr(0, 32));
    EXPECT_STREQ(Options::cutKey("short").cString(), "short");
}
