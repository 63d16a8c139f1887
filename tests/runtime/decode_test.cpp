// The decoder's API contract through the dispatcher: frame counts, input at
// any byte boundary, drains, surface ownership and sequence changes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "case_name.h"
#include "child_process.h"
#include "cpu_hold.h"
#include "decode_params.h"
#include "nal_units.h"
#include "runtime_fixture.h"
#include "unsupported_streams.h"

namespace runtime_test {
namespace {

// Encodes a short test stream with FFmpeg; empty when it cannot.
std::vector<uint8_t> EncodeStream(const std::string& name, const std::string& size, const std::string& pixelFormat)
{
    const std::string path = testing_support::TestScratchDir() + "/" + name + ".h264";
    const testing_support::ProgramRun ffmpeg = testing_support::RunProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25",
                   "-frames:v", "6", "-c:v", "libx264", "-pix_fmt", pixelFormat, path});
    if (!ffmpeg.Succeeded())
    {
        ADD_FAILURE() << "ffmpeg could not make " << name << ": " << ffmpeg.output;
        return {};
    }
    return testing_support::ReadBytes(path);
}

class Decode : public SessionTest
{
protected:
    std::vector<uint8_t> Sample() { return ReadSampleCopy(); }
};

TEST_F(Decode, SampleGivesTheFramesFfprobeCounts)
{
    std::string copy;
    const std::vector<uint8_t> stream = ReadSampleCopy(&copy);
    const int expected = ProbeFrameCount(copy);
    ASSERT_GT(expected, 0) << "ffprobe could not count the sample's frames";

    const DecodeRun run = DecodeStream(session, stream, 1 << 20, 1 << 20);
    EXPECT_EQ(run.frames, expected);
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(run.endStatus, MFX_ERR_MORE_DATA);

    mfxDecodeStat stat{};
    ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
    EXPECT_EQ(stat.NumFrame, static_cast<mfxU32>(expected));
}

// Small refills and an application buffer smaller than the sample's intra
// pictures: the runtime takes the bytes into its own buffer.
struct Feeding
{
    size_t chunk;
    size_t buffer;
};

class DecodeFeeding : public Decode, public ::testing::WithParamInterface<Feeding>
{
};

TEST_P(DecodeFeeding, EveryFrameArrivesWhateverTheByteBoundaries)
{
    const DecodeRun run = DecodeStream(session, Sample(), GetParam().chunk, GetParam().buffer);
    EXPECT_EQ(run.frames, 75);
    EXPECT_TRUE(run.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Runtime, DecodeFeeding,
                         ::testing::Values(Feeding{1, 16}, Feeding{7, 64}, Feeding{1000, 4096}, Feeding{4093, 4096}));

TEST_F(Decode, LoopedStreamRepeatsItsParameterSetsWithoutAnyWarning)
{
    std::vector<uint8_t> stream = Sample();
    const std::vector<uint8_t> once = stream;
    stream.insert(stream.end(), once.begin(), once.end());
    stream.insert(stream.end(), once.begin(), once.end());
    const DecodeRun run = DecodeStream(session, stream, 1 << 20, 1 << 20);
    EXPECT_EQ(run.frames, 3 * 75);
    EXPECT_TRUE(run.failures.empty());
}

TEST_F(Decode, TruncatedLastUnitAndSeamGarbageAreNotErrors)
{
    const std::vector<uint8_t> once = Sample();
    std::vector<uint8_t> stream(once.begin(), once.end() - 1500);
    for (int i = 0; i < 700; ++i)
        stream.push_back(static_cast<uint8_t>(i * 37 + 11));
    stream.insert(stream.end(), once.begin(), once.end());
    const DecodeRun run = DecodeStream(session, stream, 65536, 1 << 20);
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(run.endStatus, MFX_ERR_MORE_DATA);
    EXPECT_GE(run.frames, 75 + 70);
}

TEST_F(Decode, OutputsAreWrittenOnEveryCallAndTheDrainEndsWithMoreData)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    mfxFrameSurface1 stale{};
    const auto staleSync = reinterpret_cast<mfxSyncPoint>(0x1234);

    // A first call on a few bytes has no frame to give and must say so.
    mfxBitstream bs = BitstreamOver(stream, 100);
    mfxFrameSurface1* out = &stale;
    mfxSyncPoint sync = staleSync;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync), MFX_ERR_MORE_DATA);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sync, nullptr);

    bs.DataLength = static_cast<mfxU32>(stream.size()) - bs.DataOffset;
    int frames = 0;
    mfxStatus status = MFX_ERR_NONE;
    while ((status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync)) == MFX_ERR_NONE)
    {
        ASSERT_EQ(out, &work.surface);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 60000), MFX_ERR_NONE);
        ++frames;
    }
    ASSERT_EQ(status, MFX_ERR_MORE_DATA);
    while ((status = MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync)) == MFX_ERR_NONE)
        ++frames;
    EXPECT_EQ(status, MFX_ERR_MORE_DATA);
    EXPECT_EQ(frames, 75);

    // Once drained, it stays drained and keeps clearing the outputs.
    for (int i = 0; i < 3; ++i)
    {
        out = &stale;
        sync = staleSync;
        EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync), MFX_ERR_MORE_DATA);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(sync, nullptr);
    }
    EXPECT_TRUE(work.GuardsIntact());
}

// New input while a drain is still giving pictures starts a new stream: the
// pictures the old one had decoded ahead are dropped, not delivered first.
TEST_F(Decode, NewInputMidDrainStartsAFreshStream)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    while (MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync) == MFX_ERR_NONE)
    {
    }
    ASSERT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync), MFX_ERR_NONE);

    bs = BitstreamOver(stream, stream.size());
    int frames = 0;
    uint64_t firstTimeStamp = 0;
    bs.TimeStamp = 1000;
    for (mfxBitstream* input : {&bs, static_cast<mfxBitstream*>(nullptr)})
        while (MFXVideoDECODE_DecodeFrameAsync(session, input, &work.surface, &out, &sync) == MFX_ERR_NONE)
            if (++frames == 1)
                firstTimeStamp = work.surface.Data.TimeStamp;
    EXPECT_EQ(frames, 75);
    EXPECT_EQ(firstTimeStamp, 1000u);
}

TEST_F(Decode, ResetMidStreamStartsAFreshStreamAndKeepsTheDescription)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    mfxBitstream bs = BitstreamOver(stream, stream.size() / 2);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    while (MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync) == MFX_ERR_NONE)
    {
    }

    mfxVideoParam larger = par;
    larger.mfx.FrameInfo.Width = static_cast<mfxU16>(par.mfx.FrameInfo.Width + 16);
    EXPECT_EQ(MFXVideoDECODE_Reset(session, &larger), MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
    ASSERT_EQ(MFXVideoDECODE_Reset(session, &par), MFX_ERR_NONE);

    mfxVideoParam current{};
    ASSERT_EQ(MFXVideoDECODE_GetVideoParam(session, &current), MFX_ERR_NONE);
    EXPECT_EQ(current.mfx.FrameInfo.Width, par.mfx.FrameInfo.Width);
    EXPECT_EQ(current.mfx.FrameInfo.CropH, par.mfx.FrameInfo.CropH);
    EXPECT_EQ(current.mfx.CodecProfile, par.mfx.CodecProfile);

    // Nothing of the first half survives: the whole stream gives all frames.
    bs = BitstreamOver(stream, stream.size());
    int frames = 0;
    for (mfxBitstream* input : {&bs, static_cast<mfxBitstream*>(nullptr)})
        while (MFXVideoDECODE_DecodeFrameAsync(session, input, &work.surface, &out, &sync) == MFX_ERR_NONE)
            ++frames;
    EXPECT_EQ(frames, 75);
}

TEST_F(Decode, LockedSurfaceIsNotUsedAndNoSurfaceStaysLocked)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface held(par.mfx.FrameInfo);
    Nv12Surface spare(par.mfx.FrameInfo);
    held.surface.Data.Locked = 1;
    std::memset(held.Y(), 0x3C, held.Pitch() * held.Rows() * 3 / 2);

    mfxBitstream bs = BitstreamOver(stream, stream.size());
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &held.surface, &out, &sync), MFX_ERR_MORE_SURFACE);
    EXPECT_EQ(bs.DataOffset, 0u) << "input was consumed for a surface that could not be used";
    EXPECT_EQ(held.surface.Data.Locked, 1);
    for (size_t i = 0; i < held.Pitch() * held.Rows() * 3 / 2; ++i)
        ASSERT_EQ(held.Y()[i], 0x3C) << "a locked surface was written at " << i;

    int frames = 0;
    mfxStatus status;
    while ((status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &spare.surface, &out, &sync)) != MFX_ERR_MORE_DATA)
    {
        ASSERT_EQ(status, MFX_ERR_NONE);
        // Pictures are written out complete: the runtime keeps no claim on them.
        EXPECT_EQ(out->Data.Locked, 0);
        EXPECT_EQ(held.surface.Data.Locked, 1);
        ++frames;
    }
    EXPECT_GT(frames, 0);
}

// A work surface's planes are the client's buffer, whose size the runtime
// cannot know: planes laid closer together than the picture needs (a buffer
// sized by the crop window, planes over each other) are refused before any
// input is taken or any byte written. Planes laid out soundly, in either
// order, decode, and nothing outside them changes.
TEST_F(Decode, WorkSurfacesWhosePlanesCannotHoldThePictureAreRefusedUntouched)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    const mfxFrameInfo& info = par.mfx.FrameInfo;
    ASSERT_EQ(info.Width, 352);
    ASSERT_EQ(info.Height, 288);
    const ptrdiff_t pitch = 384;
    const ptrdiff_t rows = info.Height;

    struct Layout
    {
        const char* what;
        ptrdiff_t chromaRowsFromLuma;  // where the chroma plane starts, in rows of `pitch` from the luma plane
        ptrdiff_t pitchLess;           // bytes taken off the pitch
        mfxStatus expected;
    };
    const Layout layouts[] = {
        {"chroma after the luma", rows, 0, MFX_ERR_NONE},
        {"chroma first, then the luma", -rows / 2, 0, MFX_ERR_NONE},
        // 73,728 bytes: what a buffer sized for a 300x168 crop window holds.
        {"chroma 192 rows after the luma of 288", 192, 0, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"chroma on the luma's last row", rows - 1, 0, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"chroma on the luma", 0, 0, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"chroma before the luma, running into it", -rows / 4, 0, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"pitch below the width", rows, 48, MFX_ERR_UNDEFINED_BEHAVIOR},
    };
    for (const Layout& layout : layouts)
    {
        SCOPED_TRACE(layout.what);
        ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
        // Room for both planes on either side of the luma plane, and guards.
        std::vector<uint8_t> buffer(static_cast<size_t>(pitch * rows * 3 + 2 * kGuardBytes), kGuardValue);
        uint8_t* const luma = buffer.data() + kGuardBytes + pitch * rows;
        uint8_t* const chroma = luma + layout.chromaRowsFromLuma * pitch;
        mfxFrameSurface1 work{};
        work.Info = info;
        work.Data.Y = luma;
        work.Data.UV = chroma;
        work.Data.V = chroma + 1;
        work.Data.Pitch = static_cast<mfxU16>(pitch - layout.pitchLess);

        mfxBitstream bs = BitstreamOver(stream, stream.size());
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work, &out, &sync);
        if (layout.expected != MFX_ERR_NONE)
        {
            EXPECT_EQ(status, layout.expected);
            EXPECT_EQ(bs.DataOffset, 0u) << "input was taken for a surface that was refused";
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kGuardValue; }))
                << "a refused surface was written";
        }
        else
        {
            int frames = status == MFX_ERR_NONE ? 1 : 0;
            for (mfxBitstream* input : {&bs, static_cast<mfxBitstream*>(nullptr)})
            {
                while ((status = MFXVideoDECODE_DecodeFrameAsync(session, input, &work, &out, &sync)) == MFX_ERR_NONE)
                    ++frames;
                EXPECT_EQ(status, MFX_ERR_MORE_DATA);
            }
            EXPECT_EQ(frames, 75);
            const auto inPlane = [&](const uint8_t* byte, const uint8_t* plane, ptrdiff_t planeRows) {
                return byte >= plane && byte < plane + planeRows * pitch;
            };
            for (const uint8_t& byte : buffer)
            {
                if (!inPlane(&byte, luma, rows) && !inPlane(&byte, chroma, rows / 2))
                {
                    ASSERT_EQ(byte, kGuardValue) << "written outside the planes at " << (&byte - luma);
                }
            }
        }
        ASSERT_EQ(MFXVideoDECODE_Close(session), MFX_ERR_NONE);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Where a client's buffer ends is beyond what the layout checks can see: a
// buffer one chroma row short passes them. libyuv, which writes the picture,
// is not instrumented, so a sanitizer build checks the span it is about to
// write and reports the overrun there rather than letting it land unseen in
// the allocator's redzone.
TEST_F(Decode, SanitizerBuildReportsAWritePastTheClientsBuffer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    const size_t pitch = 352;
    const size_t rows = par.mfx.FrameInfo.Height;
    const size_t bytes = pitch * rows * 3 / 2 - pitch;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
    mfxFrameSurface1 work{};
    work.Info = par.mfx.FrameInfo;
    work.Data.Y = buffer.get();
    work.Data.UV = buffer.get() + pitch * rows;
    work.Data.V = work.Data.UV + 1;
    work.Data.Pitch = static_cast<mfxU16>(pitch);
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    EXPECT_DEATH(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work, &out, &sync), "AddressSanitizer");
}
#endif

// A new sequence after the sample's 75 pictures: one larger than the
// surfaces Init described is refused after every picture before it; one that
// fits is decoded, its first picture flagged as a change of parameters.
struct SequenceChange
{
    const char* name;
    const char* size;
    mfxStatus end;
    int frames;
    std::vector<mfxStatus> warnings;
};

using testing_support::operator<<;

class DecodeSequenceChange : public Decode, public ::testing::WithParamInterface<SequenceChange>
{
};

TEST_P(DecodeSequenceChange, AfterTheSample)
{
    const SequenceChange& c = GetParam();
    const std::vector<uint8_t> next = EncodeStream(c.name, c.size, "yuv420p");
    ASSERT_FALSE(next.empty());
    std::vector<uint8_t> stream = Sample();
    stream.insert(stream.end(), next.begin(), next.end());
    const DecodeRun run = DecodeStream(session, stream, 1 << 20, 1 << 20);
    EXPECT_EQ(run.endStatus, c.end);
    EXPECT_EQ(run.frames, c.frames);
    EXPECT_EQ(run.failures, c.warnings);
    EXPECT_EQ(MFXVideoDECODE_Close(session), MFX_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, DecodeSequenceChange,
    ::testing::Values(
        SequenceChange{"Larger", "640x480", MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, 75, {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}},
        SequenceChange{"Smaller", "176x144", MFX_ERR_MORE_DATA, 75 + 6, {MFX_WRN_VIDEO_PARAM_CHANGED}}),
    [](const ::testing::TestParamInfo<SequenceChange>& info) { return std::string(info.param.name); });

TEST_F(Decode, HeaderSearchDropsParameterSetsThatAreNeverCompleted)
{
    // Kept bytes stay in the caller's buffer, so what only looks like the
    // start of a header must not be kept for good: the buffer would fill and
    // never take the stream that follows.
    const std::vector<uint8_t> stream = Sample();
    const size_t pps = testing_support::FindNal(stream, 8);
    ASSERT_LT(pps + 4, stream.size());
    const std::vector<uint8_t> unterminated = {0, 0, 1, 0x67};
    std::vector<uint8_t> withoutPartner(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pps));
    withoutPartner.insert(withoutPartner.end(), {0, 0, 1, 0x06});

    for (const std::vector<uint8_t>& prefix : {unterminated, withoutPartner})
    {
        std::vector<uint8_t> buffer(prefix);
        for (size_t i = 0; buffer.size() < (size_t{1} << 20); ++i)
            buffer.push_back(static_cast<uint8_t>(0x80 | (i * 13)));  // never a zero byte
        mfxBitstream bs = BitstreamOver(buffer, buffer.size());
        mfxVideoParam par{};
        par.mfx.CodecId = MFX_CODEC_AVC;
        EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &bs, &par), MFX_ERR_MORE_DATA);
        EXPECT_LE(bs.DataLength, 3u) << "prefix of " << prefix.size() << " bytes";
        EXPECT_EQ(bs.DataOffset + bs.DataLength, buffer.size());
    }
}

// Samplings 8-bit NV12 cannot carry (10-bit, 4:2:2, 4:4:4).
class DecodeUnsupported : public Decode, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(DecodeUnsupported, HeaderAnswersUnsupported)
{
    std::vector<uint8_t> stream =
        testing_support::ReadBytes(std::string(PELLMARK_TEST_DATA) + "/unsupported/" + GetParam() + ".h264");
    ASSERT_FALSE(stream.empty());
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    mfxVideoParam par = testing_support::AvcDecodeParams();
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &bs, &par), MFX_ERR_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Runtime, DecodeUnsupported, ::testing::ValuesIn(testing_support::kUnsupportedStreams),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(Decode, MonochromeStreamGivesGreyChroma)
{
    std::vector<uint8_t> stream = EncodeStream("gray", "96x64", "gray");
    ASSERT_FALSE(stream.empty());
    mfxVideoParam par = DecodeParamsFor(session, stream);
    EXPECT_EQ(par.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_MONOCHROME);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    int frames = 0;
    for (mfxBitstream* input : {&bs, static_cast<mfxBitstream*>(nullptr)})
    {
        std::memset(work.UV(), 0, work.Pitch() * work.Rows() / 2);
        while (MFXVideoDECODE_DecodeFrameAsync(session, input, &work.surface, &out, &sync) == MFX_ERR_NONE)
        {
            ++frames;
            for (size_t y = 0; y < par.mfx.FrameInfo.Height / 2u; ++y)
                for (size_t x = 0; x < par.mfx.FrameInfo.Width; ++x)
                    ASSERT_EQ(work.UV()[y * work.Pitch() + x], 128) << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(frames, 6);
}

// What each delivered surface and the statistics say about a clean
// progressive stream fed without timestamps: progressive pictures, the
// unknown timestamp handed through as such (never 0 or a made-up time), no
// error counted, pictures held inside the decoder while it works and none
// once it has drained.
TEST_F(Decode, SurfacesAndStatisticsDescribeWhatWasDecoded)
{
    std::vector<uint8_t> stream = Sample();
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    bs.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    int frames = 0;
    mfxU32 mostCached = 0;
    for (mfxBitstream* input : {&bs, static_cast<mfxBitstream*>(nullptr)})
        while (MFXVideoDECODE_DecodeFrameAsync(session, input, &work.surface, &out, &sync) == MFX_ERR_NONE)
        {
            ++frames;
            EXPECT_EQ(out->Info.PicStruct, MFX_PICSTRUCT_PROGRESSIVE) << "picture " << frames;
            EXPECT_EQ(out->Data.TimeStamp, static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)) << "picture " << frames;
            mfxDecodeStat stat{};
            ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
            EXPECT_EQ(stat.NumFrame, static_cast<mfxU32>(frames));
            mostCached = std::max(mostCached, stat.NumCachedFrame);
        }
    EXPECT_EQ(frames, 75);
    // Reordering alone holds a picture back before the first comes out.
    EXPECT_GT(mostCached, 0u);
    mfxDecodeStat stat{};
    ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
    EXPECT_EQ(stat.NumError, 0u);
    EXPECT_EQ(stat.NumCachedFrame, 0u);
}

// The access units of a byte stream, each from the first unit that belongs
// to it (a delimiter, parameter sets, SEI or its picture's first slice) to
// the next one's.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    bool afterSlice = true;
    for (const testing_support::NalUnit& unit : testing_support::NalUnits(stream))
    {
        const bool firstSlice = unit.IsSlice() && unit.header + 1 < stream.size() && (stream[unit.header + 1] & 0x80);
        if (afterSlice && (!unit.IsSlice() || firstSlice))
            starts.push_back(starts.empty() ? 0 : unit.begin);
        afterSlice = unit.IsSlice();
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < starts.size(); ++i)
    {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// An access unit fed with its own timestamp comes out with it: every
// picture carries the timestamp of the unit it was decoded from (in display
// order, so the timestamps come out reordered), none lost or made up.
TEST_F(Decode, EveryPictureCarriesTheTimeStampOfItsAccessUnit)
{
    const std::vector<uint8_t> stream = Sample();
    const std::vector<std::vector<uint8_t>> units = AccessUnits(stream);
    ASSERT_EQ(units.size(), 75u);
    mfxVideoParam par = DecodeParamsFor(session, stream);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    std::vector<uint8_t> buffer(1 << 20);
    mfxBitstream bs = BitstreamOver(buffer, 0);
    std::multiset<mfxU64> fed, delivered;
    const auto decode = [&](mfxBitstream* input) {
        mfxStatus status;
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        while ((status = MFXVideoDECODE_DecodeFrameAsync(session, input, &work.surface, &out, &sync)) >= MFX_ERR_NONE)
            delivered.insert(out->Data.TimeStamp);
        return status;
    };
    for (size_t i = 0; i < units.size(); ++i)
    {
        std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        ASSERT_LE(bs.DataLength + units[i].size(), buffer.size());
        std::memcpy(bs.Data + bs.DataLength, units[i].data(), units[i].size());
        bs.DataLength += static_cast<mfxU32>(units[i].size());
        bs.TimeStamp = 90000 + 3600 * i;
        fed.insert(bs.TimeStamp);
        ASSERT_EQ(decode(&bs), MFX_ERR_MORE_DATA) << "access unit " << i;
    }
    EXPECT_EQ(decode(nullptr), MFX_ERR_MORE_DATA);
    EXPECT_EQ(delivered, fed);
}

// Units libavcodec cannot decode (the sample's parameter sets, then slices
// of random bytes) are skipped and counted in NumError, never answered as an
// error.
TEST_F(Decode, UndecodableSlicesAreCountedInNumError)
{
    const std::vector<uint8_t> sample = Sample();
    const size_t firstSlice = testing_support::FindSlice(sample);
    ASSERT_LT(firstSlice, sample.size());
    std::vector<uint8_t> stream(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(firstSlice));
    std::mt19937 random(21);
    for (int unit = 0; unit < 100; ++unit)
    {
        // IDR and non-IDR slices in turn; odd bytes, so no start code.
        stream.insert(stream.end(), {0, 0, 1, static_cast<uint8_t>(unit % 2 ? 0x65 : 0x41)});
        for (int b = 0; b < 300; ++b)
            stream.push_back(static_cast<uint8_t>(random() | 1));
    }
    const DecodeRun run = DecodeStream(session, stream, 1 << 20, 1 << 20);
    EXPECT_EQ(run.endStatus, MFX_ERR_MORE_DATA);
    mfxDecodeStat stat{};
    ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
    EXPECT_EQ(stat.NumFrame, static_cast<mfxU32>(run.frames));
    EXPECT_GT(stat.NumError, 0u) << run.frames << " pictures came out of 100 undecodable slices";
}

// Slices damaged inside still decode, concealed: every picture delivered
// with its damage marked is an error counted.
TEST_F(Decode, ConcealedPicturesAreCountedInNumError)
{
    // On one CPU the decoder runs without frame threads, whose concealment
    // of damage varies from run to run.
    const testing_support::CpuHold oneCpu(1);
    ASSERT_TRUE(oneCpu.Held());
    std::vector<uint8_t> stream = Sample();
    const size_t firstSlice = testing_support::FindSlice(stream);
    ASSERT_LT(firstSlice + 4000, stream.size());
    // Bytes well inside the first slices, odd so that no start code forms.
    std::mt19937 random(5);
    for (size_t i = firstSlice + 3000; i < firstSlice + 3200; ++i)
        stream[i] = static_cast<uint8_t>(random() | 1);
    const DecodeRun run = DecodeStream(session, stream, 1 << 20, 1 << 20);
    EXPECT_EQ(run.endStatus, MFX_ERR_MORE_DATA);
    ASSERT_GT(run.corrupted, 0) << "no picture of " << run.frames << " was marked damaged";
    mfxDecodeStat stat{};
    ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
    EXPECT_GE(stat.NumError, static_cast<mfxU32>(run.corrupted)) << run.frames << " pictures delivered";
}

}  // namespace
}  // namespace runtime_test
