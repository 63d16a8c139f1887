#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/report/report.h"
#include "bench/run/channel.h"
#include "bench/run/error_line_watch.h"

// The file decoded once, to its last picture: the digest of every picture
// in the order the decoder delivered them, and whether the decoder marked
// it as damaged.
struct ReferencePass
{
    std::vector<uint64_t> digests;
    std::vector<bool> damaged;
    double seconds = 0;
};

// Decodes the channel's file once and leaves its source rewound to the
// first byte. Answers false, saying why in `problem`, when the pass did not
// give a digest for every picture. A pass that waits longer than
// options.stall for a picture ends the run as stalled.
bool DecodeReferencePass(Channel& channel, const Options& options, ErrorLineWatch& errorLines, Report& report,
                         ReferencePass& reference, std::string& problem);
