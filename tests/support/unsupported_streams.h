#pragma once

// Streams whose pictures 8-bit NV12 surfaces cannot carry, committed in
// tests/data/unsupported/NAME.h264 (64x48, five pictures each, made with
// FFmpeg's libx264) and copied among the conformance streams: every level
// (runtime, decode pass, console) refuses the same bytes.

namespace testing_support {

constexpr const char* kUnsupportedStreams[] = {"high10", "high422", "high444"};

}  // namespace testing_support
