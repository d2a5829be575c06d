/*
 * Replays short scripts of adds and removes on a fresh Queue and compares the ranks of the listed
 * ids, then fills a line to its capacity to check the refusal of one more id.
 */
#include "queue/Queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/Exception.h"

namespace {

struct Step {
    char operation;  // 'a' add, 'r' remove
    int32_t id;
};

struct RankCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int32_t, int32_t>> ranks;  // id, expected rank
};

// In the last row 5, 6, 5 loses its first 5 and becomes 6, 5: id 6 moves up to rank 0, and id 5
// now answers with 1, the place of its second entry, not with kNotQueued.
const RankCase kRankCases[] = {
    {"ArrivalOrder", {{'a', 7}, {'a', -7}, {'a', 700}}, {{7, 0}, {-7, 1}, {700, 2}}},
    {"AbsentIdIsNeverServed", {{'a', 7}}, {{8, Queue::kNotQueued}}},
    {"RemoveClosesTheGap",
     {{'a', 1}, {'a', 2}, {'a', 3}, {'r', 1}},
     {{1, Queue::kNotQueued}, {2, 0}, {3, 1}}},
    {"RemoveAbsentChangesNothing", {{'a', 1}, {'a', 2}, {'r', 9}}, {{1, 0}, {2, 1}}},
    {"DuplicateRanksByFirstOccurrence", {{'a', 5}, {'a', 6}, {'a', 5}}, {{5, 0}, {6, 1}}},
    {"RemoveTakesOnlyTheFirstOccurrence",
     {{'a', 5}, {'a', 6}, {'a', 5}, {'r', 5}},
     {{6, 0}, {5, 1}}},
};

class QueueRankTest : public testing::TestWithParam<RankCase> {};

TEST_P(QueueRankTest, Ranks) {
    Queue queue;
    for (const Step& step : GetParam().steps) {
        if (step.operation == 'a')
            queue.add(step.id);
        else
            queue.remove(step.id);
    }
    for (auto [id, rank] : GetParam().ranks) EXPECT_EQ(queue.getRank(id), rank) << "id " << id;
}

INSTANTIATE_TEST_SUITE_P(QueueTest, QueueRankTest, testing::ValuesIn(kRankCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(QueueTest, TheThousandAndFirstAddIsRefusedAndChangesNothing) {
    Queue queue;
    for (int32_t id = 0; id < Queue::kCapacity; id++) queue.add(id);
    try {
        queue.add(5000);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.message.cString(), "too many users at the same time");
    }
    EXPECT_EQ(queue.count(), 1000);
    EXPECT_EQ(queue.getRank(5000), Queue::kNotQueued);
    EXPECT_EQ(queue.getRank(999), 999);
    // With the head gone, ids 1 to 999 move up to ranks 0 to 998, so the id refused before now
    // gets the last place, 999.
    queue.remove(0);
    queue.add(5000);  // room again
    EXPECT_EQ(queue.getRank(5000), 999);
}
