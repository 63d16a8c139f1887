#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/channel.h"
#include "bench/error_line_watch.h"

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
// give a digest for every picture.
bool DecodeReferencePass(Channel& channel, ErrorLineWatch& errorLines, ReferencePass& reference,
                         std::string& problem);
