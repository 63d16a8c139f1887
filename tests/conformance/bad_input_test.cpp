// Damaged input through the decode pass: the runtime may refuse it, but the
// pass never crashes or hangs, and a refusal is an error the console names.
// Seeds are fixed so a failure replays.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_contract.h"
#include "pass_runner.h"
#include "stream_files.h"

namespace conformance {
namespace {

namespace site = console_contract::site;

// Offset of the first slice NAL unit (types 1 and 5): what precedes it are
// the parameter sets and SEI.
size_t FirstSlice(const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = bytes[i + 3] & 0x1F;
            if (type == 1 || type == 5)
                return i;
        }
    }
    return bytes.size();
}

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

// Pictures whose first slice starts before `end` (a slice NAL unit, type 1
// or 5, whose first_mb_in_slice is 0: its first bit after the unit header is
// 1). The streams here code each picture as one slice.
size_t PicturesStartingBefore(const std::vector<uint8_t>& bytes, size_t end)
{
    size_t pictures = 0;
    for (size_t i = 0; i + 4 < std::min(end, bytes.size()); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = bytes[i + 3] & 0x1F;
            if ((type == 1 || type == 5) && (bytes[i + 4] & 0x80) != 0)
                ++pictures;
        }
    }
    return pictures;
}

// The file `copies` times in a row, as the looping file source serves it.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& file, int copies)
{
    std::vector<uint8_t> input;
    for (int i = 0; i < copies; ++i)
        input.insert(input.end(), file.begin(), file.end());
    return input;
}

// A file that stops anywhere after its first picture is a truncated last
// access unit at the looping seam: concealed or skipped, never an error, and
// every whole picture before the cut comes out in both copies.
TEST(BadInput, TruncatedAnywhereLoopsWithoutAnError)
{
    const std::vector<uint8_t> stream = LoadStream("high");
    const size_t firstSlice = FirstSlice(stream);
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
    const size_t firstSlice = FirstSlice(stream);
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
    const std::vector<uint8_t> header(stream.begin(), stream.begin() + static_cast<long>(FirstSlice(stream)));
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

// A second, larger sequence after a small one: its pictures do not fit the
// surfaces the application allocated from the first header.
TEST(BadInput, LargerSequenceMidStreamIsIncompatible)
{
    std::vector<uint8_t> file = LoadStream("baseline");
    const size_t small = LoadReference("baseline").frames;
    const std::vector<uint8_t> large = LoadStream("high");
    file.insert(file.end(), large.begin(), large.end());

    const PassResult result = DecodeOnce(file, PassOptions{}, [](const RgbFrame& frame) {
        EXPECT_EQ(frame.width, 176u);
        EXPECT_EQ(frame.height, 144u);
    });
    ExpectContained(result, "baseline then high");
    EXPECT_TRUE(result.EndedWith(site::kMainLoopEnd, "Incompatible video parameters")) << result.Describe();
    // Every picture of the first sequence, none of the second.
    EXPECT_EQ(result.frames, small);
}

} // namespace
} // namespace conformance
