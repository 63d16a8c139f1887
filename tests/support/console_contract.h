#pragma once

// What Pellmark prints and how it exits, written out as users and scripts
// rely on it (README.md and the decode pass's table of report sites). The
// values are literals on purpose: the tests compare the program's output
// with them, so a location renumbered, a text reworded or an exit code
// changed in the product fails them instead of moving the expectation along.

#include <cstdint>
#include <string>

namespace console_contract
{

// The location printed in each error line, by the place in the decode pass
// that reports it.
namespace site
{
constexpr int32_t kSessionInit = 420;
constexpr int32_t kSetFrameAllocator = 426;
constexpr int32_t kOpenSession = 551;
constexpr int32_t kBitstreamBuffer = 577;
constexpr int32_t kHeaderRefill = 589;
constexpr int32_t kDecodeHeader = 607;
constexpr int32_t kDecoderQueryIOSurf = 667;
constexpr int32_t kProcessingQueryIOSurf = 672;
constexpr int32_t kDecoderPool = 687;
constexpr int32_t kOutputPool = 709;
constexpr int32_t kDecoderInit = 729;
constexpr int32_t kProcessingInit = 733;
constexpr int32_t kMainLoopNoDecoderSurface = 762;
constexpr int32_t kMainLoopNoOutputSurface = 775;
constexpr int32_t kMainLoopEnd = 826;
constexpr int32_t kDecoderDrainNoDecoderSurface = 837;
constexpr int32_t kDecoderDrainNoOutputSurface = 849;
constexpr int32_t kDecoderDrainEnd = 900;
constexpr int32_t kProcessingDrainNoOutputSurface = 907;
constexpr int32_t kProcessingDrainSync = 913;
constexpr int32_t kProcessingDrainEnd = 921;
}  // namespace site

// The texts of the statuses the README's scenarios print.
constexpr const char* kOperationAborted = "Operation aborted";
constexpr const char* kMoreInputExpected = "More input data expected";
constexpr const char* kUnsupported = "Unsupported feature/library load error";

// Whole lines, line end included.
constexpr const char* kQuitHint = "Ctrl+C to quit ...\n";
constexpr const char* kStartLine = " Decoder is running 1.0\n";
constexpr const char* kHalting = "Decoder halting\n";
constexpr const char* kHalted = "Decoder halted\n";
constexpr const char* kBadOpen = "FileSource: bad open\n";
constexpr const char* kUsage = "usage: Pellmark path\\to\\raw\\H264\\bitstream\n";

// Every way pellmark ends on its own or after Ctrl+C, failures included.
constexpr int kExitCode = 0;

// What every error line starts with, its location number following.
constexpr const char* kErrorLinePrefix = "Error: decoder/h264decoder.cpp(";

// "Error: decoder/h264decoder.cpp(<location>) <text>\n"
inline std::string ErrorLine(int32_t location, const std::string& text)
{
    return kErrorLinePrefix + std::to_string(location) + ") " + text + "\n";
}

// What a halt of a decoding worker prints: the halting line, the worker's
// line for the aborted operation at `location`, the halted line.
inline std::string HaltLines(int32_t location)
{
    return kHalting + ErrorLine(location, kOperationAborted) + kHalted;
}

}  // namespace console_contract
