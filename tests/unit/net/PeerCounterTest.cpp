/*
 * Checks that PeerCounter grants places up to one limit per peer and another over all peers, and
 * that a place returns to the count when it is released, overwritten or destroyed.
 */
#include "net/PeerCounter.h"

#include <gtest/gtest.h>

#include <utility>

TEST(PeerCounterTest, PlacesPerPeerAndInAll) {
    PeerCounter counter;
    PeerCounter::Place a1 = counter.take("192.0.2.1", 2, 3);
    PeerCounter::Place a2 = counter.take("192.0.2.1", 2, 3);
    EXPECT_TRUE(a1.taken() && a2.taken());
    EXPECT_FALSE(counter.take("192.0.2.1", 2, 3).taken());  // the peer's limit
    PeerCounter::Place b1 = counter.take("192.0.2.2", 2, 3);
    EXPECT_TRUE(b1.taken());
    EXPECT_FALSE(counter.take("192.0.2.3", 2, 3).taken());  // the limit of all
    EXPECT_EQ(counter.count("192.0.2.1"), 2);
    EXPECT_EQ(counter.count("192.0.2.3"), 0);
    EXPECT_EQ(counter.total(), 3);

    // Moving hands the place on without giving it back, so the peer's count stays at 2.
    PeerCounter::Place moved = std::move(a1);
    EXPECT_FALSE(a1.taken());
    EXPECT_EQ(counter.count("192.0.2.1"), 2);
    moved.release();
    EXPECT_EQ(counter.count("192.0.2.1"), 1);
    // Assigning over a2 gives its place back.
    a2 = PeerCounter::Place();
    EXPECT_EQ(counter.count("192.0.2.1"), 0);
    EXPECT_TRUE(counter.take("192.0.2.3", 2, 3).taken());
    EXPECT_TRUE(counter.take("192.0.2.1", 0).taken());  // 0: no limit
    EXPECT_EQ(counter.total(), 1);                      // both given back again
}
