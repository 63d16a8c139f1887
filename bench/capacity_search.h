#pragma once

#include <cstdint>
#include <functional>

// How one trial of a channel count went.
enum class TrialOutcome
{
    Held,
    NotHeld,
    Broken,  // the run itself failed: no count can be judged any more
};

struct Capacity
{
    uint32_t held = 0;            // the most channels known to hold the rate
    bool everyCountHeld = false;  // up to the limit, without a failed trial
    bool broken = false;          // a trial broke and ended the search
};

// The most channels, up to `limit`, for which `trial` answers Held: counts
// 1, 2, 4, … until a trial fails, then halving the gap between the most
// that held and the fewest that did not. Assumes that a count that holds
// means every smaller one does.
Capacity SearchCapacity(uint32_t limit, const std::function<TrialOutcome(uint32_t count)>& trial);
