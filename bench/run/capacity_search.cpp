/*
 * Finds the largest channel count that holds by doubling the count until a trial fails, then
 * bisecting between the most that held and the fewest that did not. Both phases go through judge,
 * which updates the shared capacity and failed bound, and ended stops the search after a broken or
 * unjudged trial.
 */
#include "bench/run/capacity_search.h"

#include <algorithm>

Capacity SearchCapacity(uint32_t limit, const std::function<TrialOutcome(uint32_t count, uint32_t retry)>& trial)
{
    Capacity capacity;
    // The fewest channels known not to hold the rate; sizes in 64 bits, so
    // that one past the largest limit still counts.
    uint64_t failed = uint64_t{limit} + 1;
    auto ended = [&] { return capacity.broken || capacity.notJudgedAt != 0; };
    auto judge = [&](uint32_t count) {
        TrialOutcome outcome = trial(count, 0);
        for (uint32_t retry = 1; outcome == TrialOutcome::NotJudged && retry <= kNotJudgedRetries; ++retry)
            outcome = trial(count, retry);
        capacity.broken = outcome == TrialOutcome::Broken;
        if (outcome == TrialOutcome::NotJudged)
            capacity.notJudgedAt = count;
        else if (outcome == TrialOutcome::Held)
            capacity.held = count;
        else
            failed = count;
        return outcome == TrialOutcome::Held;
    };
    // With limit 10 the counts are 1, 2, 4, 8, 10: min clamps the last step to the limit.
    for (uint64_t count = 1; count <= limit; count = std::min<uint64_t>(uint64_t{limit}, count * 2))
    {
        // A NotJudged or Broken trial also returns false, ending the doubling; ended then skips
        // the bisection.
        if (!judge(static_cast<uint32_t>(count)) || count == limit)
            break;
    }
    // Held 4 and failed 8 try 6; if 6 holds, 7 next; the search stops when the gap is 1.
    while (!ended() && failed - capacity.held > 1)
        judge(static_cast<uint32_t>(capacity.held + (failed - capacity.held) / 2));
    // failed stays above limit only when no trial failed.
    capacity.everyCountHeld = !ended() && failed > limit;
    return capacity;
}

bool LoadAccountsForFailure(const TrialLoad& load)
{
    const bool quiet = load.otherCpus < kLeastOtherShare * load.machineCpus;
    const bool saturated = load.ownCpus + load.otherCpus >= kSaturatedShare * load.machineCpus;
    // Cross-multiplied, so no division by picturesShown, which may be 0. On 8 CPUs with own 6,
    // other 1.5, due 100 and shown 90: 600 ≤ 675, not quiet, 7.5 ≥ 7.2 saturated, so true.
    const bool othersCoverShortfall =
        load.ownCpus * load.picturesDue <= (load.ownCpus + load.otherCpus) * load.picturesShown;
    return !quiet && saturated && othersCoverShortfall;
}
