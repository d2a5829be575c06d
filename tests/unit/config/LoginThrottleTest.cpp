/*
 * Checks how long LoginThrottle holds back login attempts, on a clock that the tests move by hand.
 * Failures are counted both in the Tries of a connection and for the peer, so a new connection
 * inherits the peer's delay. An attempt is a wait() followed by failed() or succeeded(), and time
 * passes only when a test adds the recorded wait to now.
 */
#include "config/LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Clock.h"

namespace {

// A throttle on a clock that moves only when the test says so; waits are
// recorded, not slept.
class LoginThrottleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Clock::setNow([this] { return now; });
        Clock::setSleep([this](long long millis) { sleeps.push_back(millis / 1000); });
    }
    void TearDown() override {
        // Both callbacks capture this, so they must be gone before the fixture is destroyed.
        Clock::setSleep({});
        Clock::setNow({});
    }
    // The seconds one attempt waits; it fails when failing is set.
    long long attempt(const char* peer, LoginThrottle::Tries& tries, bool failing = true) {
        sleeps.clear();
        throttle.wait(String(peer), tries);
        if (failing)
            throttle.failed(String(peer), tries, String("login"));
        else
            throttle.succeeded(tries);
        return sleeps.empty() ? 0 : sleeps.back();
    }

    time_t now = 1000000;
    std::vector<long long> sleeps;
    LoginThrottle throttle;
};

}  // namespace

TEST_F(LoginThrottleTest, DelayDoublesUpToTheCap) {
    // Three failures leave the delay at 1 second and each further one doubles it: 2 after four, 16
    // after seven. Eight would give 32 and is cut to 30.
    const int expected[] = {0, 0, 0, 1, 2, 4, 8, 16, 30, 30};
    for (int failures = 0; failures < 10; failures++)
        EXPECT_EQ(LoginThrottle::delaySeconds(failures), expected[failures]) << failures;
    EXPECT_EQ(LoginThrottle::delaySeconds(1000000), LoginThrottle::kMaxDelaySeconds);
}

TEST_F(LoginThrottleTest, OneConnectionWaitsAfterThreeFailures) {
    LoginThrottle::Tries tries;
    std::vector<long long> waited;
    for (int i = 0; i < 6; i++) {
        waited.push_back(attempt("10.0.0.1", tries));
        now += waited.back();
    }
    EXPECT_EQ(waited, (std::vector<long long>{0, 0, 0, 1, 2, 4}));
    // Another peer is not slowed.
    LoginThrottle::Tries other;
    EXPECT_EQ(attempt("10.0.0.2", other), 0);
}

TEST_F(LoginThrottleTest, NewConnectionsOfThePeerGainNothing) {
    for (int i = 0; i < 3; i++) {
        LoginThrottle::Tries fresh;
        attempt("10.0.0.1", fresh);
    }
    // Parallel attempts take turns: each waits a delay longer than the one before.
    LoginThrottle::Tries a, b, c;
    std::vector<long long> waited;
    // Time stands still and nothing fails in this loop, so the delay itself stays at 1 second; the
    // rest is queueing behind the earlier attempts.
    for (LoginThrottle::Tries* tries : {&a, &b, &c}) {
        sleeps.clear();
        throttle.wait(String("10.0.0.1"), *tries);
        waited.push_back(sleeps.empty() ? 0 : sleeps.back());
    }
    EXPECT_EQ(waited, (std::vector<long long>{1, 2, 3}));
}

TEST_F(LoginThrottleTest, SuccessKeepsThePeerCountAndTimeForgetsIt) {
    LoginThrottle::Tries tries;
    // Waits of 0, 0, 0 and 1 leave the peer at four failures. The fifth attempt succeeds and
    // clears only the connection's own count, so the fresh connection below still waits 2.
    for (int i = 0; i < 4; i++) now += attempt("10.0.0.1", tries);
    now += attempt("10.0.0.1", tries, false);
    EXPECT_EQ(tries.failures, 0);
    LoginThrottle::Tries fresh;
    EXPECT_EQ(attempt("10.0.0.1", fresh, false), 2);  // one known account lifts nothing
    now += LoginThrottle::kForgetSeconds + 1;
    EXPECT_EQ(attempt("10.0.0.1", fresh), 0);
}

TEST_F(LoginThrottleTest, ThePeerTableIsBounded) {
    for (size_t i = 0; i < LoginThrottle::kMaxPeers + 10; i++) {
        LoginThrottle::Tries tries;
        throttle.failed(String(std::to_string(i).c_str()), tries, String("login"));
    }
    // The newest peers are still known.
    std::string last = std::to_string(LoginThrottle::kMaxPeers + 9);
    LoginThrottle::Tries tries;
    // Two more failures make three with the one from the loop, which gives 1 second. Had the peer
    // been dropped from the table, the count would be two and the wait 0.
    for (int i = 0; i < 2; i++) throttle.failed(String(last.c_str()), tries, String("login"));
    LoginThrottle::Tries fresh;
    EXPECT_EQ(attempt(last.c_str(), fresh), 1);
}
