#pragma once

#include "bench/channel.h"
#include "bench/error_line_watch.h"
#include "bench/options.h"
#include "bench/progress_line.h"
#include "bench/report.h"
#include "bench/run_outcome.h"

// Starts every prepared channel and waits for the end of the run: every
// channel at its frame target or at the end of its one pass, the time limit
// (`seconds`, none when 0), Ctrl+C, or a worker that stopped by itself.
// Reports the passes of the first channel and the samples as they come,
// then halts every channel at once.
RunOutcome RunChannels(Channels& channels, Wake& wake, const Options& options, double seconds,
                       ProgressLine& progress, ErrorLineWatch& errorLines, Report& report);
