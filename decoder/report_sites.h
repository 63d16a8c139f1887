#pragma once

// The location number of every place where the decode pass reports a
// failure. Each is printed in its error line, so the numbers are part of
// the console's text and never change.

#include <cstdint>

namespace report_site
{
// Opening the session.
constexpr int32_t kSessionInit = 420;
constexpr int32_t kSetFrameAllocator = 426;
constexpr int32_t kOpenSession = 551;
// Reading the header.
constexpr int32_t kBitstreamBuffer = 577;
constexpr int32_t kHeaderRefill = 589;
constexpr int32_t kDecodeHeader = 607;
// Configuration and pools.
constexpr int32_t kDecoderQueryIOSurf = 667;
constexpr int32_t kProcessingQueryIOSurf = 672;
constexpr int32_t kDecoderPool = 687;
constexpr int32_t kOutputPool = 709;
// Initialisation.
constexpr int32_t kDecoderInit = 729;
constexpr int32_t kProcessingInit = 733;
// Main loop of the frame pump.
constexpr int32_t kMainLoopNoDecoderSurface = 762;
constexpr int32_t kMainLoopNoOutputSurface = 775;
constexpr int32_t kMainLoopEnd = 826;
// Decoder drain.
constexpr int32_t kDecoderDrainNoDecoderSurface = 837;
constexpr int32_t kDecoderDrainNoOutputSurface = 849;
constexpr int32_t kDecoderDrainEnd = 900;
// Processing drain.
constexpr int32_t kProcessingDrainNoOutputSurface = 907;
constexpr int32_t kProcessingDrainSync = 913;
constexpr int32_t kProcessingDrainEnd = 921;
} // namespace report_site
