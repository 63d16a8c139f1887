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
    // Lowest PSNR accepted for any single frame (kColourPsnr, kGreyPsnr).
    double minPsnr;
    size_t garbagePrefix = 0;               // bytes of junk before the stream, in every pass
    size_t readSize = 0;                    // most bytes appended per refill; 0: as many as fit
    // Bound for the file's last frame where that picture is damaged, 0 when
    // it is not: concealment is libavcodec's own choice, not the standard's.
    double damagedLastFrameMinPsnr = 0;
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.label; }

class PixelTest : public ::testing::TestWithParam<PixelCase>
{
};

// The file twice in a row: what the looping file source serves.
constexpr int kPasses = 2;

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
    const std::vector<uint8_t> input = Repeated(file, kPasses);

    PassOptions options;
    options.readSize = c.readSize;

    FrameTally tally;
    size_t reported = 0;
    const PassResult result = DecodeOnce(input, options, [&](const RgbFrame& frame) {
        if (frame.index >= ref.frames * kPasses)
            return; // counted below
        const size_t fileFrame = frame.index % ref.frames;
        const bool damaged = c.damagedLastFrameMinPsnr > 0 && fileFrame == ref.frames - 1;
        const std::string fault =
            tally.Add(frame, ref, fileFrame, damaged ? c.damagedLastFrameMinPsnr : c.minPsnr, damaged);
        if (!fault.empty() && ++reported <= 5)
            ADD_FAILURE() << c.label << ": " << fault;
    });

    std::printf("%s: %s\n", c.label, tally.Summary().c_str());
    RecordProperty("worst_psnr_db", std::to_string(tally.worstPsnr));

    EXPECT_TRUE(result.Completed()) << result.Describe();
    EXPECT_TRUE(result.numbersInOrder) << result.Describe();
    EXPECT_EQ(result.frames, ref.frames * kPasses)
        << "FFmpeg decodes " << ref.frames << " frames per pass; " << result.Describe();
    EXPECT_EQ(tally.badSize, 0u) << "frames not of the cropped size " << ref.width << "x" << ref.height;
    EXPECT_EQ(tally.badAlpha, 0u) << "frames with an alpha byte other than 255";
    EXPECT_EQ(tally.outOfBounds, 0u) << "frames beyond the conversion's bounds";
}

constexpr double kColour = kColourPsnr;
constexpr double kGrey = kGreyPsnr;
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
    {"garbage_before_header_baseline", "baseline", kColour, (size_t{1} << 20) - 2},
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
