#pragma once

#include <cstdint>
#include <functional>

// How one trial of a channel count went.
enum class TrialOutcome
{
    Held,
    NotHeld,
    // Not held, but other processes took enough of the CPUs to account for
    // it: neither held nor not. The search tries that count again.
    NotJudged,
    Broken,  // the run itself failed: no count can be judged any more
};

// How often a count whose trial was not judged is tried again before the
// search gives up on it.
constexpr uint32_t kNotJudgedRetries = 3;

struct Capacity
{
    uint32_t held = 0;            // the most channels known to hold the rate
    bool everyCountHeld = false;  // up to the limit, without a failed trial
    bool broken = false;          // a trial broke and ended the search
    // The count whose trials were all not judged, which ended the search;
    // 0 when every trial was judged.
    uint32_t notJudgedAt = 0;
};

// The most channels, up to `limit`, for which `trial` answers Held: counts
// 1, 2, 4, … until a trial fails, then halving the gap between the most
// that held and the fewest that did not. Assumes that a count that holds
// means every smaller one does. A trial not judged is run again, `retry`
// counting the times (0 the first), up to kNotJudgedRetries; a count still
// not judged then ends the search, `held` a lower bound.
Capacity SearchCapacity(uint32_t limit, const std::function<TrialOutcome(uint32_t count, uint32_t retry)>& trial);

// What a trial had of the machine and what it showed, to tell whether
// other processes' load accounts for a trial that did not hold.
struct TrialLoad
{
    double machineCpus = 0;  // every CPU of the machine, as /proc/stat counts them
    double ownCpus = 0;      // the bench's CPUs' worth over the trial (cores busy)
    double otherCpus = 0;    // other processes' CPUs' worth over the trial
    double picturesDue = 0;  // pictures the channels' schedules asked for by the end
    double picturesShown = 0;  // of them, those the channels delivered
};

// Others take at least this share of the machine before their load can
// account for a failure: below it the machine counts as quiet, and a trial
// that failed on it failed.
constexpr double kLeastOtherShare = 0.1;
// The bench and the others together busy this share of the machine or more:
// the bench could not have had more CPU time than it got.
constexpr double kSaturatedShare = 0.9;

// Whether other processes' load could account for a trial that did not
// hold: the machine was not quiet, it was saturated, and the CPUs the others
// took would have covered the bench's shortfall. The bench's decode work is
// proportional to the pictures, so it needed ownCpus * due / shown CPUs;
// with the others' CPUs too it would have had ownCpus + otherCpus. A trial
// that asked more than the whole machine gives, or failed with CPUs to spare,
// failed whatever the load.
bool LoadAccountsForFailure(const TrialLoad& load);
