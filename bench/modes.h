#pragma once

#include "bench/error_line_watch.h"
#include "bench/frame_md5.h"
#include "bench/options.h"
#include "bench/report.h"

// The bench's modes, one file each; each answers the exit code.

// One pipeline, as pellmark runs it; with --check-passes a reference pass
// comes first, and with --reference (`list` not null) before everything the
// stream decoded straight to NV12 and checked against the list
// (mode_pipeline.cpp).
int RunOnePipeline(const Options& options, const FrameMd5List* list, ErrorLineWatch& errorLines, Report& report);

// --channels N: N pipelines at once, each one's fps and the total
// (mode_channels.cpp).
int RunManyChannels(const Options& options, ErrorLineWatch& errorLines, Report& report);

// The streams as one figure: their paths, a space between.
std::string StreamsText(const Options& options);

// The streams of a run of several channels as their headers describe them.
// Answers false when one cannot be read or Ctrl+C ended the reading, once
// the report says so, with the exit code in `exitCode`.
bool DescribeStreams(const Options& options, std::vector<StreamFiguresLine>& streams, Report& report, int& exitCode);

// --realtime [R]: the most channels that all hold R fps, or each its
// stream's own rate (mode_realtime.cpp).
int FindRealtimeCapacity(const Options& options, ErrorLineWatch& errorLines, Report& report);
