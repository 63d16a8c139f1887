// The runtime decodes with libavcodec, so every decoded picture must equal
// FFmpeg's own decode of the stream byte for byte, in the same order, with
// none missing: an MD5 per frame over the cropped planes, against FFmpeg's
// framemd5. The decoder is driven alone through the SDK's C API; the colour
// conversion has tests of its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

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
    mfxVersion version{{0, 1}};
    mfxSession session = nullptr;
    result.end = MFXInit(MFX_IMPL_AUTO_ANY, &version, &session);
    if (result.end != MFX_ERR_NONE)
        return result;
    result.sessionOpened = true;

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

    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxStatus status = MFX_ERR_MORE_DATA;
    while (status == MFX_ERR_MORE_DATA && refill())
        status = MFXVideoDECODE_DecodeHeader(session, &bs, &par);
    if (status == MFX_ERR_NONE)
        status = MFXVideoDECODE_Init(session, &par);
    if (status != MFX_ERR_NONE)
    {
        result.end = status;
        MFXClose(session);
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
    MFXClose(session);
    return result;
}

std::vector<uint8_t> Repeated(const std::vector<uint8_t>& bytes, int times)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::string> Repeated(const std::vector<std::string>& sums, int times)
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
        const std::vector<std::string> want = Repeated(reference, passes);
        EXPECT_EQ(decoded.sums, want) << FirstDifference(decoded.sums, want);
    }
}

// "truncated" is left out: how libavcodec conceals its damaged last picture
// depends on its thread count, so FFmpeg's single-threaded decode of it is
// no bit-exact reference.
INSTANTIATE_TEST_SUITE_P(Streams, DecodedPlanesTest,
                         ::testing::Values("sample", "baseline", "main", "high", "slices", "repeated", "mbaff",
                                           "mono", "crop", "reorder"));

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
        const std::vector<std::string> want = Repeated(reference, 2);
        EXPECT_EQ(decoded.sums, want) << FirstDifference(decoded.sums, want);
    }
}

// With too little address space for libavcodec and its pictures, decoding
// either delivers every picture or answers MFX_ERR_MEMORY_ALLOC: never fewer
// pictures as if the stream were damaged. Each limit runs in a child, since
// the limit holds for the whole process.
TEST(MemoryExhaustion, IsReportedNeverTakenForDamage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot live under an address-space limit";
#else
    const std::vector<uint8_t> stream = LoadStream("large");
    const size_t frames = ReadFrameMd5("large").size();
    ASSERT_GT(frames, 0u);
    constexpr int kNotRun = 1;
    struct Outcome
    {
        size_t limitMiB;
        int end;
        size_t frames;
    };
    std::vector<Outcome> outcomes;
    for (size_t limitMiB = 200; limitMiB <= 1200; limitMiB += 100)
    {
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(channel[0]);
            const rlimit limit{limitMiB << 20, limitMiB << 20};
            ::setrlimit(RLIMIT_AS, &limit);
            int report[2] = {kNotRun, 0};
            try
            {
                const Decoded decoded = DecodePlanes(stream);
                if (decoded.sessionOpened)
                    report[0] = decoded.end, report[1] = static_cast<int>(decoded.sums.size());
            }
            catch (const std::bad_alloc&)
            {
                // the test's own buffers did not fit: this limit tells nothing
            }
            const ssize_t written = ::write(channel[1], report, sizeof report);
            ::_exit(written == sizeof report ? 0 : 1);
        }
        ::close(channel[1]);
        int report[2] = {1, -1};
        const ssize_t got = ::read(channel[0], report, sizeof report);
        ::close(channel[0]);
        int wait = 0;
        ::waitpid(child, &wait, 0);
        if (got != sizeof report)
            report[0] = 1;  // the child died without a word: a crash counts against it
        outcomes.push_back({limitMiB, report[0], static_cast<size_t>(report[1])});
    }
    bool sawExhaustion = false;
    for (const Outcome& o : outcomes)
    {
        if (o.end == kNotRun)
            continue;  // too little even to load the runtime
        SCOPED_TRACE(std::to_string(o.limitMiB) + " MiB of address space");
        sawExhaustion = sawExhaustion || o.end == MFX_ERR_MEMORY_ALLOC;
        EXPECT_TRUE(o.end == MFX_ERR_MEMORY_ALLOC || (o.end == MFX_ERR_NONE && o.frames == frames))
            << "status " << o.end << " after " << o.frames << " of " << frames << " frames";
    }
    EXPECT_TRUE(sawExhaustion) << "no limit was low enough to test anything";
    EXPECT_EQ(outcomes.back().end, MFX_ERR_NONE) << "the highest limit should be enough";
#endif
}

}  // namespace
}  // namespace conformance
