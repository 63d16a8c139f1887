#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <mfxvideo++.h>

#include "io/queue_interface.h"

// The stream decoded straight through the media SDK API, without the
// pipeline's conversion: the same runtime, its NV12 pictures as it decodes
// them. The pipeline's own pass stays untouched; the bench reads what the
// runtime decodes here, before any conversion could hide a fault in it.

// What a stream's header says of it.
struct StreamFacts
{
    uint32_t width = 0;   // the crop rectangle's
    uint32_t height = 0;
    uint32_t rateN = 0;   // frame rate from the stream's timing information;
    uint32_t rateD = 0;   // both 0 when it has none
    double Rate() const { return rateN != 0 && rateD != 0 ? static_cast<double>(rateN) / rateD : 0.0; }
};

// Asked between reads of a stream's header: a stream without one is read to
// its end, and a long one takes long.
using StopAsked = std::function<bool()>;

// Reads the stream's first header, giving up once `stopAsked` answers true.
// Answers false with the reason in `problem`.
bool ProbeStream(const std::wstring& path, const StopAsked& stopAsked, StreamFacts& facts, std::string& problem);

// The frame rate in the stream's first header (0 without one), read from at
// most its first 4 MiB without locking the file or reading it as a source
// would, so that it can be asked while the stream is held for a run: for
// the progress line only.
double ProbeFrameRate(const std::wstring& path);

// Watched from another thread: how far the decode has come.
struct DirectProgress
{
    std::atomic<uint64_t> pictures{0};
    // Set to end the decode early (Ctrl+C, a stall).
    std::atomic<bool> stop{false};
};

// Receives each decoded picture, synchronised, in the order the decoder
// delivers them.
using Nv12Observer = std::function<void(const mfxFrameSurface1& surface)>;

// Decodes `source` to its end (a read that answers 0). Answers false with the
// reason in `problem`.
bool DecodeToNv12(queue_interface& source, const Nv12Observer& observer, DirectProgress& progress,
                  std::string& problem);
