/*
 * Checks that a peer gets three attempts per 3600 seconds, using a clock the test moves by hand,
 * and that peers are counted apart.
 */
#include "accounts/PeerRateLimit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Clock.h"

TEST(PeerRateLimitTest, CountsPerPeerWithinTheWindow) {
    time_t now = 5000000;
    Clock::setNow([&] { return now; });
    PeerRateLimit limit(3, 3600);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(limit.allow(String("10.0.0.1"))) << i;
    EXPECT_FALSE(limit.allow(String("10.0.0.1")));
    EXPECT_TRUE(limit.allow(String("10.0.0.2")));
    // One second short of the window, the first three attempts still count; the next second, at
    // exactly 3600, frees them.
    now += 3599;
    EXPECT_FALSE(limit.allow(String("10.0.0.1")));
    now += 1;  // refused attempts did not count
    for (int i = 0; i < 3; i++) EXPECT_TRUE(limit.allow(String("10.0.0.1"))) << i;
    EXPECT_FALSE(limit.allow(String("10.0.0.1")));
    // A full table still takes new peers.
    for (size_t i = 0; i < PeerRateLimit::kMaxPeers + 5; i++)
        limit.allow(String(std::to_string(i).c_str()));
    EXPECT_TRUE(limit.allow(String("10.0.0.3")));
    Clock::setNow({});
}
