#pragma once

// Runs the decode pass that ships (H264DecoderThread over a file source,
// through the system dispatcher into the CPU runtime) once over a test's
// bytes: the input is read a single time, so the pass drains both stages
// and ends by itself. Frames reach the test through the worker's frame
// observer, failures through the worker's own error lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <mfxstructures.h>

#include "stream_files.h"

namespace conformance {

struct PassOptions
{
    size_t readSize = 0;                      // most bytes one refill appends; 0: what the pass asks for
    std::chrono::seconds limit{90};           // a pass still running then is halted and counted as hung
};

struct PassResult
{
    std::string console;     // the worker's wide output: start line, error lines
    std::string exceptions;  // what the worker's exception barrier wrote
    uint32_t frames = 0;     // frames handed to the observer
    bool numbersInOrder = true;  // the observer saw 1, 2, 3, ...
    bool hung = false;

    // Started, drained both stages and ended without an error line.
    bool Completed() const;
    // Ended by itself with exactly this error line after the start line.
    bool EndedWith(int32_t location, const std::string& text) const;
    // The location numbers of the console's error lines.
    std::vector<int32_t> ErrorLocations() const;
    std::string Describe() const;
};

using FrameSink = std::function<void(const RgbFrame&)>;

// The picture an observer was handed as frame `number`: its crop rectangle
// from its lowest channel pointer.
RgbFrame FrameOf(uint32_t number, const mfxFrameSurface1& surface);

// Decodes `input` once and hands every RGB4 frame to `sink`, which may be
// empty. The frame's index is its number in the pass less one.
PassResult DecodeOnce(const std::vector<uint8_t>& input, const PassOptions& options, const FrameSink& sink);

} // namespace conformance
