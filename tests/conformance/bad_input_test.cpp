// Damaged input through the decode pass: the runtime may refuse it, but the
// pass never crashes or hangs, and a refusal is an error the console names.
// Seeds are fixed so a failure replays.

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "console_contract.h"
#include "nal_units.h"
#include "pass_runner.h"
#include "picture_compare.h"
#include "stream_files.h"

namespace conformance {
namespace {

namespace site = console_contract::site;

using testing_support::FindSlice;
using testing_support::PicturesStartingBefore;

// What every damaged input must still give: the pass ends by itself, with
// at most one error line, whose status is one the console has a text for
// (a warning or an undocumented code prints "Unknown error!").
void ExpectContained(const PassResult& result, const std::string& what)
{
    EXPECT_FALSE(result.hung) << what << ": " << result.Describe();
    EXPECT_TRUE(result.exceptions.empty()) << what << ": " << result.Describe();
    EXPECT_TRUE(result.numbersInOrder) << what << ": " << result.Describe();
    EXPECT_LE(result.ErrorLocations().size(), 1u) << what << ": " << result.Describe();
    EXPECT_EQ(result.console.find("Unknown error!"), std::string::npos) << what << ": " << result.Describe();
}

// A file that stops anywhere after its first picture is a truncated last
// access unit at the looping seam: concealed or skipped, never an error, and
// every whole picture before the cut comes out in both copies.
TEST(BadInput, TruncatedAnywhereLoopsWithoutAnError)
{
    const std::vector<uint8_t> stream = LoadStream("high");
    const size_t firstSlice = FindSlice(stream);
    ASSERT_LT(firstSlice, stream.size());
    std::mt19937 random(2024);
    // Past the first intra picture (well into the stream), up to one byte short.
    std::uniform_int_distribution<size_t> cut(stream.size() / 3, stream.size() - 1);
    for (int i = 0; i < 8; ++i) {
        const size_t length = cut(random);
        const std::vector<uint8_t> file(stream.begin(), stream.begin() + static_cast<long>(length));
        const PassResult result = DecodeOnce(Repeated(file, 2), PassOptions{}, nullptr);
        const std::string what = "cut at " + std::to_string(length);
        ExpectContained(result, what);
        EXPECT_TRUE(result.Completed()) << what << ": " << result.Describe();
        // The picture the cut runs through (if any) is the last to start:
        // the ones before it are whole.
        const size_t started = PicturesStartingBefore(file, file.size());
        ASSERT_GT(started, 1u) << what;
        EXPECT_GE(result.frames, 2 * (started - 1)) << what << ": " << result.Describe();
        EXPECT_LE(result.frames, 2 * started) << what << ": " << result.Describe();
    }
}

// Each entropy coder and picture structure has its own parsing paths.
class FlippedBitsTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(FlippedBitsTest, InSlicesAndParameterSets)
{
    const std::string name = GetParam();
    const std::vector<uint8_t> stream = LoadStream(name);
    const size_t firstSlice = FindSlice(stream);
    std::mt19937 random(77);
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> file = stream;
        // Every fourth case also hits the parameter sets and SEI; the others
        // leave the header intact so the damage reaches the slice decoder.
        const size_t from = i % 4 == 0 ? 0 : firstSlice + 8;
        std::uniform_int_distribution<size_t> where(from, file.size() - 1);
        const int flips = 1 + i % 16;
        for (int f = 0; f < flips; ++f)
            file[where(random)] ^= static_cast<uint8_t>(1u << (random() % 8));
        const PassResult result = DecodeOnce(Repeated(file, 2), PassOptions{}, nullptr);
        const std::string what = name + " case " + std::to_string(i);
        ExpectContained(result, what);
        // With the parameter sets intact each flip spoils at most the
        // picture it lands in (an emulated start code may cut it in two,
        // neither decodable): the rest are concealed, not dropped.
        if (from != 0) {
            const size_t pictures = 2 * PicturesStartingBefore(stream, stream.size());
            EXPECT_GE(result.frames + 2 * static_cast<size_t>(flips), pictures) << what << ": " << result.Describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FlippedBitsTest,
                         ::testing::Values("baseline", "main", "slices", "mbaff", "mono", "crop"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST(BadInput, RandomBytesNeverYieldAHeader)
{
    std::mt19937 random(31337);
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> file(256 * 1024);
        for (uint8_t& b : file)
            b = static_cast<uint8_t>(random());
        const PassResult result = DecodeOnce(file, PassOptions{}, nullptr);
        ExpectContained(result, "seed case " + std::to_string(i));
        EXPECT_EQ(result.frames, 0u);
    }
}

// Valid parameter sets followed by random slice data, with start codes
// sprinkled in so the bytes are cut into many NAL units of every type.
TEST(BadInput, ValidHeaderThenRandomUnits)
{
    const std::vector<uint8_t> stream = LoadStream("high");
    const std::vector<uint8_t> header(stream.begin(), stream.begin() + static_cast<long>(FindSlice(stream)));
    std::mt19937 random(4242);
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> file = header;
        for (int unit = 0; unit < 200; ++unit) {
            file.insert(file.end(), {0, 0, 1});
            const size_t length = 1 + random() % 600;
            for (size_t b = 0; b < length; ++b)
                file.push_back(static_cast<uint8_t>(random()));
        }
        const PassResult result = DecodeOnce(Repeated(file, 2), PassOptions{}, nullptr);
        ExpectContained(result, "case " + std::to_string(i));
    }
}

// A new sequence mid-stream, through the whole pass. A larger one does not
// fit the surfaces the pass allocated from the first header: every picture
// before it comes out, then the pass ends on the incompatible parameters. A
// smaller one fits: every picture of both sequences comes out, each at its
// own size and crop. Each delivered picture is checked byte for byte against
// FFmpeg's own decode of the same pictures, converted by libyuv's BT.601
// conversion (which the runtime's conversion equals byte for byte: its own
// tests hold it to that), so a picture converted with the previous
// sequence's window or size, or from the wrong surface, differs.
struct SequenceChange
{
    const char* name;
    std::vector<const char*> streams;  // concatenated into the input
    const char* decoded;               // FFmpeg's decode of what must come out: NAME.yuv, NAME.sizes
    bool completes;                    // or ends on the incompatible parameters
};

using testing_support::operator<<;

class SequenceChangeTest : public ::testing::TestWithParam<SequenceChange>
{
};

TEST_P(SequenceChangeTest, DeliversEveryPictureThatFitsExactly)
{
    const SequenceChange& c = GetParam();
    std::vector<uint8_t> input;
    for (const char* name : c.streams) {
        const std::vector<uint8_t> part = LoadStream(name);
        input.insert(input.end(), part.begin(), part.end());
    }
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    const std::vector<std::vector<uint8_t>> want = DecodedPictures(c.decoded, sizes);
    ASSERT_FALSE(want.empty()) << "no decoded pictures of " << c.decoded;

    size_t wrongSize = 0, differing = 0;
    const PassResult result = DecodeOnce(input, PassOptions{}, [&](const RgbFrame& frame) {
        if (frame.index >= want.size())
            return;  // counted below
        const auto [width, height] = sizes[frame.index];
        if (frame.width != width || frame.height != height) {
            if (++wrongSize <= 3)
                ADD_FAILURE() << "picture " << frame.index << " is " << frame.width << "x" << frame.height
                              << ", FFmpeg's " << width << "x" << height;
            return;
        }
        const testing_support::BgraPicture reference = testing_support::Packed(want[frame.index].data(), frame);
        const int pixel = testing_support::MaxDifference(frame, reference);
        const size_t opaque = testing_support::NonOpaquePixels(frame);
        if ((pixel != 0 || opaque != 0) && ++differing <= 3)
            ADD_FAILURE() << "picture " << frame.index << " (" << width << "x" << height << ") differs by up to "
                          << pixel << " from FFmpeg's; " << opaque << " pixels not opaque";
    });
    ExpectContained(result, c.name);
    if (c.completes)
        EXPECT_TRUE(result.Completed()) << result.Describe();
    else
        EXPECT_TRUE(result.EndedWith(site::kMainLoopEnd, "Incompatible video parameters")) << result.Describe();
    EXPECT_EQ(result.frames, want.size()) << result.Describe();
    EXPECT_EQ(wrongSize, 0u);
    EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    MidStream, SequenceChangeTest,
    ::testing::Values(
        // 176x144 Baseline, then 320x240 High.
        SequenceChange{"Larger", {"baseline", "high"}, "baseline", false},
        // 352x288 Main with B-frames, then 176x144 High: pictures of the
        // first are still held for reordering when the second begins.
        SequenceChange{"Smaller", {"shrinks"}, "shrinks", true}),
    [](const ::testing::TestParamInfo<SequenceChange>& info) { return std::string(info.param.name); });

} // namespace
} // namespace conformance
