// The runtime decodes with libavcodec, so every decoded picture must equal
// FFmpeg's own decode of the stream byte for byte, in the same order, with
// none missing: an MD5 per frame over the cropped planes, against FFmpeg's
// framemd5. The decoder is driven alone through the SDK's C API; the colour
// conversion has tests of its own.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "child_process.h"
#include "cpu_hold.h"
#include "decode_params.h"
#include "mfx_session.h"
#include "stream_files.h"

namespace conformance {
namespace {

constexpr size_t kBitstreamBuffer = size_t{1} << 20;

std::vector<std::string> ReadFrameMd5(const std::string& name)
{
    std::ifstream in(StreamPath(name, ".framemd5"));
    std::vector<std::string> sums;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(' ') + 1));
    return sums;
}

std::string Hex(const uint8_t (&digest)[16])
{
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The planes as FFmpeg lays out a decoded frame: Y, then U and V (4:2:0;
// libavcodec gives a monochrome stream neutral chroma, as the runtime does),
// each row of the crop window only.
std::string PlanesMd5(const mfxFrameSurface1& surface)
{
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    const size_t pitch = data.Pitch;
    std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), av_free);
    av_md5_init(md5.get());
    for (size_t y = 0; y < info.CropH; ++y)
        av_md5_update(md5.get(), data.Y + (info.CropY + y) * pitch + info.CropX, info.CropW);
    const size_t width = (info.CropW + 1) / 2, height = (info.CropH + 1) / 2;
    std::vector<uint8_t> row(width);
    for (int plane = 0; plane < 2; ++plane)
        for (size_t y = 0; y < height; ++y)
        {
            const uint8_t* uv = data.UV + (info.CropY / 2 + y) * pitch + info.CropX / 2 * 2;
            for (size_t x = 0; x < width; ++x)
                row[x] = uv[2 * x + plane];
            av_md5_update(md5.get(), row.data(), row.size());
        }
    uint8_t digest[16];
    av_md5_final(md5.get(), digest);
    return Hex(digest);
}

struct Decoded
{
    std::vector<std::string> sums;
    bool sessionOpened = false;
    mfxStatus end = MFX_ERR_NONE;  // the first failure, MFX_ERR_NONE after a full drain
};

// Feeds `stream` through a 1 MiB application buffer, as the pass does, then
// drains; an MD5 of every delivered picture.
Decoded DecodePlanes(const std::vector<uint8_t>& stream)
{
    Decoded result;
    const testing_support::MfxSession opened;
    result.end = opened.InitStatus();
    if (result.end != MFX_ERR_NONE)
        return result;
    result.sessionOpened = true;
    const mfxSession session = opened.Get();

    std::vector<uint8_t> buffer(kBitstreamBuffer);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    size_t fed = 0;
    auto refill = [&] {
        std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        const size_t take = std::min(stream.size() - fed, size_t{bs.MaxLength - bs.DataLength});
        std::memcpy(bs.Data + bs.DataLength, stream.data() + fed, take);
        bs.DataLength += static_cast<mfxU32>(take);
        fed += take;
        return take > 0;
    };

    mfxVideoParam par = testing_support::AvcDecodeParams();
    mfxStatus status = MFX_ERR_MORE_DATA;
    while (status == MFX_ERR_MORE_DATA && refill())
        status = MFXVideoDECODE_DecodeHeader(session, &bs, &par);
    if (status == MFX_ERR_NONE)
        status = MFXVideoDECODE_Init(session, &par);
    if (status != MFX_ERR_NONE)
    {
        result.end = status;
        return result;
    }

    // The runtime writes each picture into the work surface it is given and
    // keeps none, so one surface is enough.
    const size_t pitch = (par.mfx.FrameInfo.Width + 31u) & ~size_t{31};
    const size_t rows = (par.mfx.FrameInfo.Height + 31u) & ~size_t{31};
    std::vector<uint8_t> pixels(pitch * rows * 3 / 2);
    mfxFrameSurface1 work{};
    work.Info = par.mfx.FrameInfo;
    work.Data.Y = pixels.data();
    work.Data.UV = pixels.data() + pitch * rows;
    work.Data.Pitch = static_cast<mfxU16>(pitch);

    bool draining = false;
    for (;;)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        status = MFXVideoDECODE_DecodeFrameAsync(session, draining ? nullptr : &bs, &work, &out, &sync);
        if (status == MFX_ERR_MORE_DATA && !draining)
        {
            draining = !refill();
            continue;
        }
        if (status == MFX_ERR_MORE_DATA)
        {
            status = MFX_ERR_NONE;
            break;
        }
        if (status < MFX_ERR_NONE || sync == nullptr)
            break;
        status = MFXVideoCORE_SyncOperation(session, sync, 60000);
        if (status != MFX_ERR_NONE)
            break;
        result.sums.push_back(PlanesMd5(*out));
    }
    result.end = status;
    MFXVideoDECODE_Close(session);
    return result;
}

std::vector<std::string> RepeatedSums(const std::vector<std::string>& sums, int times)
{
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), sums.begin(), sums.end());
    return out;
}

// Index of the first frame that differs, for a readable failure.
std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    const size_t common = std::min(got.size(), want.size());
    for (size_t i = 0; i < common; ++i)
        if (got[i] != want[i])
            return "frame " + std::to_string(i) + " differs";
    std::ostringstream text;
    text << got.size() << " frames decoded, FFmpeg decodes " << want.size();
    return text.str();
}

class DecodedPlanesTest : public ::testing::TestWithParam<const char*>
{
};

// Once, and twice back to back as the looping file source serves it: every
// pass over the file gives the same pictures, none lost at the seam or at
// the end.
TEST_P(DecodedPlanesTest, EveryFrameEqualsFfmpegsOwnDecode)
{
    const std::string name = GetParam();
    const std::vector<std::string> reference = ReadFrameMd5(name);
    ASSERT_FALSE(reference.empty()) << "no checksums for " << name;
    const std::vector<uint8_t> stream = LoadStream(name);
    for (int passes : {1, 2})
    {
        SCOPED_TRACE(std::to_string(passes) + " pass(es)");
        const Decoded decoded = DecodePlanes(Repeated(stream, passes));
        EXPECT_EQ(decoded.end, MFX_ERR_NONE);
        const std::vector<std::string> want = RepeatedSums(reference, passes);
        EXPECT_EQ(decoded.sums, want) << FirstDifference(decoded.sums, want);
    }
}

// "truncated" is left out: how libavcodec conceals its damaged last picture
// depends on its thread count, so FFmpeg's single-threaded decode of it is
// no bit-exact reference.
INSTANTIATE_TEST_SUITE_P(Streams, DecodedPlanesTest,
                         ::testing::Values("sample", "baseline", "main", "high", "slices", "repeated", "mbaff",
                                           "mono", "crop", "reorder", "cropwindow", "straysets"));

// Zero bytes between access units are legal padding of a byte stream; a long
// run of them must neither cost the picture before it nor be held in memory.
TEST(ZeroPadding, LosesNoPictureOnEitherSide)
{
    const std::vector<uint8_t> sample = LoadStream("sample");
    const std::vector<std::string> reference = ReadFrameMd5("sample");
    for (size_t padding : {size_t{4}, size_t{1} << 20, size_t{33} << 20})
    {
        SCOPED_TRACE(std::to_string(padding) + " zero bytes");
        std::vector<uint8_t> stream = sample;
        stream.insert(stream.end(), padding, 0);
        stream.insert(stream.end(), sample.begin(), sample.end());
        const Decoded decoded = DecodePlanes(stream);
        EXPECT_EQ(decoded.end, MFX_ERR_NONE);
        const std::vector<std::string> want = RepeatedSums(reference, 2);
        EXPECT_EQ(decoded.sums, want) << FirstDifference(decoded.sums, want);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// DecodePlanes in a child process limited to `limitMiB` of address space
// (the limit holds for the whole process). The child's threads share one
// malloc arena: the limit then follows what is used rather than how many
// 64 MiB arenas glibc happened to reserve for libavcodec's threads.
struct LimitedDecode
{
    bool ran = false;      // false: too little even to load the runtime or the test's buffers
    bool crashed = false;  // the child died without a word
    Decoded decoded;
};

LimitedDecode DecodeUnderLimit(const std::vector<uint8_t>& stream, size_t limitMiB)
{
    const testing_support::ForkedRun child = testing_support::RunForked([&]() -> std::string {
        // The runtime starts two decoding threads per CPU, each with its
        // stack and pictures: held to at most two CPUs, the child needs the
        // same address space on any machine.
        const testing_support::CpuHold twoCpus(2);
        const rlimit limit{limitMiB << 20, limitMiB << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        ::mallopt(M_ARENA_MAX, 1);
        // One line: whether it ran, the end status, then a checksum a line.
        try
        {
            const Decoded decoded = DecodePlanes(stream);
            if (!decoded.sessionOpened)
                return "0 0\n";
            std::string report = "1 " + std::to_string(decoded.end) + "\n";
            for (const std::string& sum : decoded.sums)
                report += sum + "\n";
            return report;
        }
        catch (const std::bad_alloc&)
        {
            return "0 0\n";  // the test's own buffers did not fit: this limit tells nothing
        }
    });
    LimitedDecode result;
    std::istringstream lines(child.report);
    int ran = 0, end = 0;
    if (!(child.completed && lines >> ran >> end))
    {
        result.crashed = true;
        return result;
    }
    result.ran = ran != 0;
    result.decoded.sessionOpened = result.ran;
    result.decoded.end = static_cast<mfxStatus>(end);
    for (std::string sum; lines >> sum;)
        result.decoded.sums.push_back(sum);
    return result;
}
#endif

// With too little address space for libavcodec and its pictures, decoding
// either delivers every picture or answers MFX_ERR_MEMORY_ALLOC: never fewer
// pictures as if the stream were damaged.
TEST(MemoryExhaustion, IsReportedNeverTakenForDamage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live under an address-space limit";
#else
    const std::vector<uint8_t> stream = LoadStream("large");
    const size_t frames = ReadFrameMd5("large").size();
    ASSERT_GT(frames, 0u);
    bool sawExhaustion = false;
    bool highestDecoded = false;
    for (size_t limitMiB = 200; limitMiB <= 1200; limitMiB += 100)
    {
        SCOPED_TRACE(std::to_string(limitMiB) + " MiB of address space");
        const LimitedDecode run = DecodeUnderLimit(stream, limitMiB);
        EXPECT_FALSE(run.crashed);
        if (!run.ran)
            continue;
        const Decoded& d = run.decoded;
        sawExhaustion = sawExhaustion || d.end == MFX_ERR_MEMORY_ALLOC;
        EXPECT_TRUE(d.end == MFX_ERR_MEMORY_ALLOC || (d.end == MFX_ERR_NONE && d.sums.size() == frames))
            << "status " << d.end << " after " << d.sums.size() << " of " << frames << " frames";
        highestDecoded = d.end == MFX_ERR_NONE;
    }
    EXPECT_TRUE(sawExhaustion) << "no limit was low enough to test anything";
    EXPECT_TRUE(highestDecoded) << "the highest limit should be enough";
#endif
}

// Input that never ends an access unit (bytes with no start code in them)
// is handed on in bounded pieces instead of gathering in the parser and
// reaching libavcodec whole, which copies a unit once per frame thread:
// 192 MiB of it decode in 1000 MiB of address space that way, and whole
// they run out of 1500. Every picture before and after it comes out, the
// ones after it exact.
TEST(UnendingUnit, IsHandedOnInBoundedPieces)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live under an address-space limit";
#else
    const std::vector<std::string> reference = ReadFrameMd5("sample");
    const std::vector<uint8_t> sample = LoadStream("sample");
    constexpr size_t kGarbageMiB = 192;
    constexpr size_t kLimitMiB = 1250;
    std::vector<uint8_t> stream;
    stream.reserve(2 * sample.size() + (kGarbageMiB << 20));
    stream = sample;
    std::mt19937 random(7);
    // Odd bytes only: never two zeros, so never a start code.
    for (size_t i = 0; i < (kGarbageMiB << 20); ++i)
        stream.push_back(static_cast<uint8_t>(random() | 1));
    stream.insert(stream.end(), sample.begin(), sample.end());

    const LimitedDecode run = DecodeUnderLimit(stream, kLimitMiB);
    ASSERT_TRUE(run.ran) << (run.crashed ? "the child crashed" : "the child did not run");
    EXPECT_EQ(run.decoded.end, MFX_ERR_NONE);
    const std::vector<std::string>& sums = run.decoded.sums;
    // The last picture before the garbage is decoded with it appended, and
    // may come out damaged or not at all; the rest are exact.
    ASSERT_GE(sums.size(), 2 * reference.size() - 1);
    const std::vector<std::string> before(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(reference.size() - 1));
    const std::vector<std::string> after(sums.end() - static_cast<std::ptrdiff_t>(reference.size()), sums.end());
    EXPECT_EQ(before, std::vector<std::string>(reference.begin(), reference.end() - 1));
    EXPECT_EQ(after, reference) << FirstDifference(after, reference);
#endif
}

// A new sequence announcing pictures far larger than the surfaces (a damaged
// or hostile stream) is refused before libavcodec allocates, decodes and
// conceals them: in a few hundred MiB of address space, which its first
// picture alone exceeds, every picture before it still comes out, in order
// and exact, then the decoder answers MFX_ERR_INCOMPATIBLE_VIDEO_PARAM.
TEST(OversizedSequence, IsRefusedBeforeItIsDecoded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live under an address-space limit";
#else
    const std::vector<std::string> reference = ReadFrameMd5("sample");
    const std::vector<uint8_t> sample = LoadStream("sample");
    constexpr size_t kLimitMiB = 300;
    // The limit is enough for the sample alone.
    const LimitedDecode alone = DecodeUnderLimit(sample, kLimitMiB);
    ASSERT_TRUE(alone.ran && alone.decoded.end == MFX_ERR_NONE) << "the sample needs more than the limit";

    std::vector<uint8_t> stream = sample;
    const std::vector<uint8_t> oversized = LoadStream("oversized");
    stream.insert(stream.end(), oversized.begin(), oversized.end());

    const LimitedDecode run = DecodeUnderLimit(stream, kLimitMiB);
    ASSERT_TRUE(run.ran) << (run.crashed ? "the child crashed" : "the child did not run");
    EXPECT_EQ(run.decoded.end, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(run.decoded.sums, reference) << FirstDifference(run.decoded.sums, reference);
#endif
}

}  // namespace
}  // namespace conformance
