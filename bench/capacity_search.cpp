#include "bench/capacity_search.h"

#include <algorithm>

Capacity SearchCapacity(uint32_t limit, const std::function<TrialOutcome(uint32_t count)>& trial)
{
    Capacity capacity;
    // The fewest channels known not to hold the rate; sizes in 64 bits, so
    // that one past the largest limit still counts.
    uint64_t failed = uint64_t{limit} + 1;
    auto judge = [&](uint32_t count) {
        const TrialOutcome outcome = trial(count);
        capacity.broken = outcome == TrialOutcome::Broken;
        if (outcome == TrialOutcome::Held)
            capacity.held = count;
        else
            failed = count;
        return outcome == TrialOutcome::Held;
    };
    for (uint64_t count = 1; count <= limit; count = std::min<uint64_t>(uint64_t{limit}, count * 2))
    {
        if (!judge(static_cast<uint32_t>(count)) || count == limit)
            break;
    }
    while (!capacity.broken && failed - capacity.held > 1)
        judge(static_cast<uint32_t>(capacity.held + (failed - capacity.held) / 2));
    capacity.everyCountHeld = failed > limit;
    return capacity;
}
