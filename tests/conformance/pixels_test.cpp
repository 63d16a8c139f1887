// Every RGB4 frame the decode pass delivers, over the input twice in a row
// (the seam the looping file source makes), against FFmpeg's own decode with
// the colour conversion pinned.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pass_runner.h"
#include "stream_files.h"

namespace conformance {
namespace {

struct PixelCase
{
    const char* label;
    const char* stream;
    // Lowest PSNR (dB over B, G, R) accepted for any single frame. The decode
    // itself is bit exact (both sides are libavcodec); what is left is the
    // conversion: libyuv in the runtime works with 6-bit fixed-point BT.601
    // coefficients, swscale with more precise ones and its own rounding, so
    // single values differ by a level or two (measured: 47.3 dB worst on
    // every colour stream, 51.1 dB on monochrome). The faults this must catch
    // sit far below: BT.709 in place of BT.601 measures 26 dB on the sample,
    // full range in place of limited 26 dB, a frame early or late 18-20 dB.
    double minPsnr;
    size_t garbagePrefix = 0;               // bytes of junk before the stream, in every pass
    size_t readSize = 0;                    // most bytes appended per refill; 0: as many as fit
    // Bound for the file's last frame where that picture is damaged, 0 when
    // it is not: concealment is libavcodec's own choice, not the standard's.
    double damagedLastFrameMinPsnr = 0;
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.label; }

// Per pixel and per patch, as the mean over a frame hides a small region
// gone wrong (a 16x16 square 17 levels off keeps a 352x288 frame above
// 42 dB). Measured on every stream: at most 4 levels in one byte, 2.3 on
// average over an 8x8 square; the bounds leave twice that, and a square
// 17 levels off is three times over them.
constexpr int kMaxPixelDifference = 8;
constexpr uint32_t kBlock = 8;
constexpr double kMaxBlockDifference = 5.0;

class PixelTest : public ::testing::TestWithParam<PixelCase>
{
};

// The file twice in a row: what the looping file source serves.
constexpr uint32_t kPasses = 2;

TEST_P(PixelTest, EveryFrameOfTwoPassesMatchesFFmpeg)
{
    const PixelCase& c = GetParam();
    const Reference ref = LoadReference(c.stream);
    ASSERT_GT(ref.frames, 0u);

    std::vector<uint8_t> file = LoadStream(c.stream);
    if (c.garbagePrefix) {
        std::vector<uint8_t> junk = Garbage(c.garbagePrefix, 1234);
        file.insert(file.begin(), junk.begin(), junk.end());
    }
    std::vector<uint8_t> input;
    for (uint32_t pass = 0; pass < kPasses; ++pass)
        input.insert(input.end(), file.begin(), file.end());

    PassOptions options;
    options.readSize = c.readSize;

    double worst = 99.0;
    size_t worstFrame = 0;
    int worstPixel = 0;
    double worstBlock = 0;
    size_t outOfBounds = 0;
    size_t badSize = 0;
    size_t badAlpha = 0;
    size_t belowBound = 0;
    const PassResult result = DecodeOnce(input, options, [&](const RgbFrame& frame) {
        if (frame.width != ref.width || frame.height != ref.height) {
            ++badSize;
            return;
        }
        badAlpha += NonOpaquePixels(frame) != 0;
        if (frame.index >= ref.frames * kPasses)
            return; // counted below
        const size_t fileFrame = frame.index % ref.frames;
        const double psnr = Psnr(frame, ref.Frame(fileFrame));
        const bool damaged = c.damagedLastFrameMinPsnr > 0 && fileFrame == ref.frames - 1;
        const double bound = damaged ? c.damagedLastFrameMinPsnr : c.minPsnr;
        if (psnr < worst) {
            worst = psnr;
            worstFrame = frame.index;
        }
        if (psnr < bound && ++belowBound <= 5) {
            ADD_FAILURE() << c.label << ": frame " << frame.index << " (file frame " << fileFrame
                          << ") PSNR " << psnr << " dB < " << bound;
        }
        if (damaged)
            return; // concealment: the PSNR bound alone
        const int pixel = MaxDifference(frame, ref.Frame(fileFrame));
        const double block = WorstBlockDifference(frame, ref.Frame(fileFrame), kBlock);
        worstPixel = std::max(worstPixel, pixel);
        worstBlock = std::max(worstBlock, block);
        if ((pixel > kMaxPixelDifference || block > kMaxBlockDifference) && ++outOfBounds <= 5) {
            ADD_FAILURE() << c.label << ": frame " << frame.index << " (file frame " << fileFrame
                          << ") differs from FFmpeg's by up to " << pixel << " in one byte, " << block
                          << " on average over a " << kBlock << "x" << kBlock << " square";
        }
    });

    std::printf("%s: %u frames, worst PSNR %.2f dB at frame %zu, worst byte %d, worst square %.2f\n", c.label,
                result.frames, worst, worstFrame, worstPixel, worstBlock);
    RecordProperty("worst_psnr_db", std::to_string(worst));

    EXPECT_TRUE(result.Completed()) << result.Describe();
    EXPECT_TRUE(result.numbersInOrder) << result.Describe();
    EXPECT_EQ(result.frames, ref.frames * kPasses)
        << "FFmpeg decodes " << ref.frames << " frames per pass; " << result.Describe();
    EXPECT_EQ(badSize, 0u) << "frames not of the cropped size " << ref.width << "x" << ref.height;
    EXPECT_EQ(badAlpha, 0u) << "frames with an alpha byte other than 255";
    EXPECT_EQ(belowBound, 0u);
    EXPECT_EQ(outOfBounds, 0u);
}

// 42 dB keeps 5 dB under the worst frame measured on any colour stream (the
// rounding difference above) and stays 16 dB clear of the faults.
constexpr double kColour = 42.0;
// Neutral chroma leaves only luma rounding: 51.1 dB measured.
constexpr double kGrey = 47.0;
// A concealed picture: clear of the 20 dB a frame early or late measures.
constexpr double kConcealed = 28.0;

const PixelCase kCases[] = {
    // The committed 352x288 High-profile sample.
    {"sample", "sample", kColour},
    {"baseline_cavlc", "baseline", kColour},
    {"main_cabac_bframes", "main", kColour},
    {"high_refs_weighted", "high", kColour},
    {"four_slices", "slices", kColour},
    {"mbaff_interlaced", "mbaff", kColour},
    {"monochrome", "mono", kGrey},
    // 202x124 shown out of 208x128, cropped on all four sides.
    {"crop_all_sides", "crop", kColour},
    // 300x168 shown at 26,60 of 352x288: the window far from every edge.
    {"crop_window_inside", "cropwindow", kColour},
    // The last access unit is cut in half; the next pass's parameter sets
    // follow it at the seam, FFmpeg conceals it at the end of its file.
    // How libavcodec conceals it depends on its thread count: FFmpeg's own
    // output for that frame measures 31.9 dB between 4 or 5 threads and any
    // other count, against 20 dB between neighbouring frames.
    {"truncated_last_unit", "truncated", kColour, 0, 0, kConcealed},
    // 1 MiB - 2 bytes of junk before every pass: the header's start code
    // spans the pass's first two refills of its 1 MiB buffer, and junk sits
    // at the looping seam.
    {"garbage_before_header", "main", kColour, (size_t{1} << 20) - 2},
    // Delimiters and the same parameter sets before every picture.
    {"repeated_headers", "repeated", kColour},
    // One byte per refill: every unit, header and start code arrives split.
    {"one_byte_refills", "baseline", kColour, 0, 1},
    // Refills of a prime size: units arrive split at arbitrary bytes.
    {"odd_refills", "high", kColour, 0, 997},
};

INSTANTIATE_TEST_SUITE_P(Streams, PixelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PixelCase>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
} // namespace conformance
