#pragma once

#include "bench/error_line_watch.h"
#include "bench/options.h"
#include "bench/report.h"

// The bench's modes, one file each; each answers the exit code.

// One pipeline, as pellmark runs it; with --check-passes a reference pass
// comes first (mode_pipeline.cpp).
int RunOnePipeline(const Options& options, ErrorLineWatch& errorLines, Report& report);

// --channels N: N pipelines at once, each one's fps and the total
// (mode_channels.cpp).
int RunManyChannels(const Options& options, ErrorLineWatch& errorLines, Report& report);

// --realtime R: the most channels that all hold R fps (mode_realtime.cpp).
int FindRealtimeCapacity(const Options& options, ErrorLineWatch& errorLines, Report& report);
