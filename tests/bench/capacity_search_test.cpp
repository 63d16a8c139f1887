#include "bench/capacity_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SearchCase
{
    const char* name;
    uint32_t limit;
    uint32_t holdsUpTo;   // the trial holds for this many channels and fewer
    uint32_t breaksAt;    // a trial of this many breaks the run; 0 for none
    std::vector<uint32_t> tried;
    uint32_t held;
    bool everyCountHeld;
    bool broken;
};

TEST(CapacitySearch, DoublesThenHalvesTheGap)
{
    const SearchCase cases[] = {
        {"capacity between powers of two", 256, 9, 0, {1, 2, 4, 8, 16, 12, 10, 9}, 9, false, false},
        {"capacity a power of two", 256, 8, 0, {1, 2, 4, 8, 16, 12, 10, 9}, 8, false, false},
        {"not even one channel", 256, 0, 0, {1}, 0, false, false},
        {"one channel only", 256, 1, 0, {1, 2}, 1, false, false},
        {"every count up to the limit", 4, 100, 0, {1, 2, 4}, 4, true, false},
        {"limit not a power of two, all held", 5, 100, 0, {1, 2, 4, 5}, 5, true, false},
        {"limit not a power of two, last fails", 6, 5, 0, {1, 2, 4, 6, 5}, 5, false, false},
        {"limit of one", 1, 1, 0, {1}, 1, true, false},
        {"largest limit, all held", 256, 1000, 0, {1, 2, 4, 8, 16, 32, 64, 128, 256}, 256, true, false},
        {"broken while doubling", 256, 100, 4, {1, 2, 4}, 2, false, true},
        {"broken while halving", 256, 9, 12, {1, 2, 4, 8, 16, 12}, 8, false, true},
    };
    for (const SearchCase& c : cases)
    {
        std::vector<uint32_t> tried;
        const Capacity capacity = SearchCapacity(c.limit, [&](uint32_t count) {
            tried.push_back(count);
            if (count == c.breaksAt)
                return TrialOutcome::Broken;
            return count <= c.holdsUpTo ? TrialOutcome::Held : TrialOutcome::NotHeld;
        });
        EXPECT_EQ(tried, c.tried) << c.name;
        EXPECT_EQ(capacity.held, c.held) << c.name;
        EXPECT_EQ(capacity.everyCountHeld, c.everyCountHeld) << c.name;
        EXPECT_EQ(capacity.broken, c.broken) << c.name;
    }
}

// A machine whose speed swings may hold a count it failed before: the
// search still ends, between a count that held and one that did not.
TEST(CapacitySearch, EndsWhenTrialsContradictEachOther)
{
    std::vector<uint32_t> tried;
    const Capacity capacity = SearchCapacity(256, [&](uint32_t count) {
        tried.push_back(count);
        return count % 2 == 1 ? TrialOutcome::Held : TrialOutcome::NotHeld;
    });
    EXPECT_EQ(tried, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(capacity.held, 1u);
    EXPECT_LE(tried.size(), 20u);
}

}  // namespace
