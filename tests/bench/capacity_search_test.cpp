#include "bench/run/capacity_search.h"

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
    // Trials of this many are not judged (other processes' load), the
    // first `spoiledTries` times; 0 for none.
    uint32_t spoiledAt = 0;
    uint32_t spoiledTries = 0;
    uint32_t notJudgedAt = 0;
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
        // A spoiled trial is tried again and then judged as any other.
        {"spoiled once, then held", 256, 9, 0, {1, 2, 4, 4, 8, 16, 12, 10, 9}, 9, false, false, 4, 1},
        {"spoiled once, then not held", 256, 9, 0, {1, 2, 4, 8, 16, 16, 12, 10, 9}, 9, false, false, 16, 1},
        {"spoiled up to the last retry", 256, 9, 0, {1, 2, 4, 8, 8, 8, 8, 16, 12, 10, 9}, 9, false, false, 8,
         kNotJudgedRetries},
        // Spoiled every time: the search ends there, its count a lower bound.
        {"spoiled while doubling", 256, 9, 0, {1, 2, 4, 4, 4, 4}, 2, false, false, 4, 100, 4},
        {"spoiled while halving", 256, 9, 0, {1, 2, 4, 8, 16, 12, 12, 12, 12}, 8, false, false, 12, 100, 12},
        {"spoiled at the limit", 4, 100, 0, {1, 2, 4, 4, 4, 4}, 2, false, false, 4, 100, 4},
    };
    for (const SearchCase& c : cases)
    {
        std::vector<uint32_t> tried;
        uint32_t spoiled = 0;
        const Capacity capacity = SearchCapacity(c.limit, [&](uint32_t count, uint32_t retry) {
            tried.push_back(count);
            if (count == c.breaksAt)
                return TrialOutcome::Broken;
            if (count == c.spoiledAt && spoiled < c.spoiledTries)
            {
                EXPECT_EQ(retry, spoiled) << c.name;
                ++spoiled;
                return TrialOutcome::NotJudged;
            }
            return count <= c.holdsUpTo ? TrialOutcome::Held : TrialOutcome::NotHeld;
        });
        EXPECT_EQ(tried, c.tried) << c.name;
        EXPECT_EQ(capacity.held, c.held) << c.name;
        EXPECT_EQ(capacity.everyCountHeld, c.everyCountHeld) << c.name;
        EXPECT_EQ(capacity.broken, c.broken) << c.name;
        EXPECT_EQ(capacity.notJudgedAt, c.notJudgedAt) << c.name;
    }
}

// A machine whose speed swings may hold a count it failed before: the
// search still ends, between a count that held and one that did not.
TEST(CapacitySearch, EndsWhenTrialsContradictEachOther)
{
    std::vector<uint32_t> tried;
    const Capacity capacity = SearchCapacity(256, [&](uint32_t count, uint32_t) {
        tried.push_back(count);
        return count % 2 == 1 ? TrialOutcome::Held : TrialOutcome::NotHeld;
    });
    EXPECT_EQ(tried, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(capacity.held, 1u);
    EXPECT_LE(tried.size(), 20u);
}

// Other processes' load accounts for a failed trial only when it could
// have: the machine was not quiet, the bench got no more than the others
// left it, and their CPUs would have covered what it fell short by.
TEST(CapacitySearch, LoadAccountsForAFailureOnlyWhenItCould)
{
    struct LoadCase
    {
        const char* name;
        TrialLoad load;
        bool accounts;
    };
    const LoadCase cases[] = {
        {"others took most of a saturated machine", {2, 0.4, 1.6, 100, 90}, true},
        {"a late start under load, every picture shown", {2, 0.1, 1.9, 30, 30}, true},
        {"starved of every picture", {2, 0, 2, 30, 0}, true},
        {"a quiet machine the bench saturated itself", {2, 1.95, 0.05, 100, 60}, false},
        {"others just below a tenth of the machine", {2, 1.85, 0.19, 100, 99}, false},
        {"others at a tenth of the machine", {2, 1.8, 0.2, 100, 99}, true},
        {"CPUs to spare", {2, 0.5, 1.0, 100, 90}, false},
        {"more than the whole machine asked", {2, 1.0, 1.0, 1000, 200}, false},
        {"the whole machine just covers it", {2, 1.0, 1.0, 100, 50}, true},
        {"the whole machine just short", {2, 1.0, 1.0, 100, 49}, false},
        {"a pipeline that showed nothing with CPU to use", {2, 0.5, 1.5, 30, 0}, false},
    };
    for (const LoadCase& c : cases)
        EXPECT_EQ(LoadAccountsForFailure(c.load), c.accounts) << c.name;
}

}  // namespace
