#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/report/progress_line.h"
#include "bench/report/report.h"
#include "bench/run/channel.h"
#include "bench/run/error_line_watch.h"
#include "bench/run/run_outcome.h"
#include "bench/run/watchdog.h"

// Answers the stall to report, if any, given when the halt was asked for.
using HaltStallWatch = std::function<std::optional<StallFigures>(Clock::time_point haltedAt)>;

// Halts the workers, all asked at once, and waits for them while the stall
// watch goes on: a worker that does not answer the halt ends the run as
// stalled (EndStalledRun), and so does a Ctrl+C that did not end the run
// itself (or any second one) once the halt has waited a second, with a
// verdict that says so after the failures `earlier` (those that started the
// halt). Either way the workers that did not answer are left running, not
// joined.
void HaltWatched(const std::vector<H264DecoderThread*>& workers, Report& report, const HaltStallWatch& stalled,
                 const std::vector<std::string>& earlier = {});

// Which --realtime trial a run of channels is, for the line of a stall in it.
struct TrialNumber
{
    uint32_t channels = 0;
    uint32_t retry = 0;  // 0 for the count's first trial
};

// Starts every prepared channel and waits for the end of the run: every
// channel at its frame target or at the end of its one pass, the time limit
// (`seconds`, none when 0), Ctrl+C, or a worker that stopped by itself.
// Reports the passes of the first channel and the samples as they come,
// then halts every channel at once. `trial`: the --realtime trial this run
// is, or none.
RunOutcome RunChannels(Channels& channels, Wake& wake, const Options& options, double seconds,
                       ProgressLine& progress, ErrorLineWatch& errorLines, Report& report,
                       std::optional<TrialNumber> trial = std::nullopt);
