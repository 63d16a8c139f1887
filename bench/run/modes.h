#pragma once

#include "bench/check/frame_md5.h"
#include "bench/options.h"
#include "bench/report/report.h"
#include "bench/run/error_line_watch.h"

// The bench's modes, one file each; each answers the exit code.

// One pipeline, as pellmark runs it; with --check-passes a reference pass
// comes first, and with --reference (`list` not null) before everything the
// stream decoded straight to NV12 and checked against the list
// (mode_pipeline.cpp).
int RunOnePipeline(const Options& options, const FrameMd5List* list, ErrorLineWatch& errorLines, Report& report);

// --channels N: N pipelines at once, each one's fps and the total
// (mode_channels.cpp).
int RunManyChannels(const Options& options, ErrorLineWatch& errorLines, Report& report);

// The streams as one figure: their names as the user gave them, a space
// between.
std::string StreamsText(const Options& options);

// Why the streams' headers could not be read.
struct StreamsUnread
{
    bool ctrlC = false;  // Ctrl+C ended the reading
    std::string text;    // the failure line
};

// The streams of a run of several channels as their headers describe them;
// false when one cannot be read or Ctrl+C ended the reading.
bool ReadStreamHeaders(const Options& options, std::vector<StreamFiguresLine>& streams, StreamsUnread& unread);

// Reports streams that could not be read; answers the exit code.
int ReportUnread(const StreamsUnread& unread, Report& report);

// ReadStreamHeaders, its failure reported, with the exit code in `exitCode`.
bool DescribeStreams(const Options& options, std::vector<StreamFiguresLine>& streams, Report& report, int& exitCode);

// Why --realtime cannot judge channels at these streams' rates (a stream
// without a rate, a trial too short for the slowest), or an empty text:
// a bad command line, refused before the report is opened.
std::string RefuseRealtimeRates(const Options& options, const std::vector<StreamFiguresLine>& streams);

// --realtime [R]: the most channels that all hold R fps, or each its
// stream's own rate (mode_realtime.cpp).
// `streams`: their headers, read before the report was opened, or why they
// could not be read.
int FindRealtimeCapacity(const Options& options, const std::vector<StreamFiguresLine>& streams,
                         const StreamsUnread& unread, ErrorLineWatch& errorLines, Report& report);
