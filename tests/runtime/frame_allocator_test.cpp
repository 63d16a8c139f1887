// Applications built on the frame-allocator model: surfaces that carry only
// a MemId are locked through the application's allocator for the length of
// each call that reads or writes them, and unlocked whatever the call ends
// with. The allocator here records every call.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "child_process.h"
#include "decoder/pipeline_geometry.h"
#include "runtime_fixture.h"
#include "scratch.h"

namespace runtime_test {
namespace {

// System memory handed out by MemId, as an application's allocator does:
// Lock answers the planes and pitch of a backing surface.
class RecordingAllocator
{
public:
    RecordingAllocator()
    {
        table.pthis = this;
        table.Alloc = [](mfxHDL self, mfxFrameAllocRequest*, mfxFrameAllocResponse*) {
            ++static_cast<RecordingAllocator*>(self)->allocs;
            return MFX_ERR_UNSUPPORTED;
        };
        table.Free = [](mfxHDL self, mfxFrameAllocResponse*) {
            ++static_cast<RecordingAllocator*>(self)->frees;
            return MFX_ERR_NONE;
        };
        table.Lock = [](mfxHDL self, mfxMemId id, mfxFrameData* data) {
            return static_cast<RecordingAllocator*>(self)->Lock(id, data);
        };
        table.Unlock = [](mfxHDL self, mfxMemId id, mfxFrameData* data) {
            return static_cast<RecordingAllocator*>(self)->Unlock(id, data);
        };
    }

    // A MemId-only surface described as `backing` is, whose memory is backing's.
    mfxFrameSurface1 Surface(const mfxFrameSurface1& backing)
    {
        const mfxMemId id = reinterpret_cast<mfxMemId>(static_cast<uintptr_t>(m_backing.size() + 1));
        m_backing[id] = &backing.Data;
        mfxFrameSurface1 surface{};
        surface.Info = backing.Info;
        surface.Data.MemId = id;
        return surface;
    }

    int Outstanding() const { return locks - unlocks; }

    mfxFrameAllocator table{};
    int allocs = 0, frees = 0, locks = 0, unlocks = 0;
    int locksOfALockedId = 0, unlocksOfAnUnlockedId = 0, unknownIds = 0;
    mfxStatus lockAnswer = MFX_ERR_NONE;  // what Lock answers; planes only with MFX_ERR_NONE
    mfxU16 lockedPitch = 0;               // a pitch Lock answers in place of the backing's

private:
    mfxStatus Lock(mfxMemId id, mfxFrameData* data)
    {
        const auto found = m_backing.find(id);
        if (found == m_backing.end())
        {
            ++unknownIds;
            return MFX_ERR_INVALID_HANDLE;
        }
        if (lockAnswer != MFX_ERR_NONE)
            return lockAnswer;
        ++locks;
        if (!m_locked.insert(id).second)
            ++locksOfALockedId;
        const mfxFrameData& memory = *found->second;
        data->Y = memory.Y;
        data->UV = memory.UV;
        data->V = memory.V;
        data->A = memory.A;
        data->PitchHigh = memory.PitchHigh;
        data->PitchLow = lockedPitch != 0 ? lockedPitch : memory.PitchLow;
        return MFX_ERR_NONE;
    }

    mfxStatus Unlock(mfxMemId id, mfxFrameData* data)
    {
        ++unlocks;
        if (m_locked.erase(id) == 0)
            ++unlocksOfAnUnlockedId;
        data->Y = data->UV = data->V = data->A = nullptr;
        return MFX_ERR_NONE;
    }

    std::map<mfxMemId, const mfxFrameData*> m_backing;
    std::set<mfxMemId> m_locked;
};

bool HasNoPlanes(const mfxFrameSurface1& surface)
{
    const mfxFrameData& d = surface.Data;
    return d.Y == nullptr && d.UV == nullptr && d.V == nullptr && d.A == nullptr;
}

// FFmpeg's own decode of `stream`, as raw frames of `pixelFormat` after the
// filters `filters` (empty for none).
std::vector<uint8_t> FfmpegDecode(const std::string& stream, const std::string& pixelFormat,
                                  const std::string& filters)
{
    const std::string out = testing_support::TestScratchDir() + "/reference." + pixelFormat;
    std::vector<std::string> arguments = {"-v", "error", "-nostdin", "-y", "-threads", "1", "-i", stream};
    if (!filters.empty())
        arguments.insert(arguments.end(), {"-vf", filters});
    arguments.insert(arguments.end(), {"-pix_fmt", pixelFormat, "-f", "rawvideo", out});
    const testing_support::ProgramRun ffmpeg = testing_support::RunProgram("ffmpeg", arguments);
    if (!ffmpeg.Succeeded())
    {
        ADD_FAILURE() << "ffmpeg could not decode " << stream << ": " << ffmpeg.output;
        return {};
    }
    return testing_support::ReadBytes(out);
}

class FrameAllocator : public SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session, &allocator.table), MFX_ERR_NONE);
        stream = ReadSampleCopy(&streamPath);
        decode = DecodeParamsFor(session, stream);
    }

    RecordingAllocator allocator;
    std::string streamPath;
    std::vector<uint8_t> stream;
    mfxVideoParam decode{};
};

// Every picture of the sample, decoded into a MemId-only surface and
// converted from it into another, equals FFmpeg's decode (NV12 byte for
// byte; BGRA within the bound the conformance pictures keep against FFmpeg's
// conversion, at most 8 levels a byte). Each call locks what it touches and
// unlocks it before it returns; the surfaces come back without planes; the
// allocator is never asked to allocate.
TEST_F(FrameAllocator, MemIdSurfacesAreLockedForEachCallAndGiveFfmpegsPictures)
{
    const std::vector<uint8_t> nv12 = FfmpegDecode(streamPath, "nv12", "");
    const std::vector<uint8_t> bgra =
        FfmpegDecode(streamPath, "bgra", "scale=in_color_matrix=bt601:in_range=tv:out_range=pc");
    const size_t width = decode.mfx.FrameInfo.CropW, height = decode.mfx.FrameInfo.CropH;
    ASSERT_EQ(width, 352u);
    ASSERT_EQ(height, 288u);
    const size_t nv12Frame = width * height * 3 / 2, bgraFrame = width * height * 4;
    ASSERT_GT(nv12.size(), 0u);
    ASSERT_EQ(nv12.size() / nv12Frame, bgra.size() / bgraFrame);

    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    mfxVideoParam process = pipeline_geometry::DescribeProcessing(decode.mfx.FrameInfo, 5).params;
    ASSERT_EQ(MFXVideoVPP_Init(session, &process), MFX_ERR_NONE);
    Nv12Surface decoded(decode.mfx.FrameInfo);
    Rgb4Surface converted(process.vpp.Out, size_t{4} * process.vpp.Out.Width);
    mfxFrameSurface1 work = allocator.Surface(decoded.surface);
    mfxFrameSurface1 output = allocator.Surface(converted.surface);

    size_t frame = 0;
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    for (bool draining = false;;)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(session, draining ? nullptr : &bs, &work, &out, &sync);
        EXPECT_EQ(allocator.Outstanding(), 0) << "a lock outlived the decode call";
        EXPECT_TRUE(HasNoPlanes(work)) << "the work surface kept pointers into unlocked memory";
        if (status == MFX_ERR_MORE_DATA && !draining)
        {
            draining = true;
            continue;
        }
        if (status == MFX_ERR_MORE_DATA)
            break;
        ASSERT_EQ(status, MFX_ERR_NONE);
        ASSERT_EQ(out, &work);
        ASSERT_LT(frame, nv12.size() / nv12Frame) << "more pictures than FFmpeg decodes";
        ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 1000), MFX_ERR_NONE);

        const uint8_t* want = nv12.data() + frame * nv12Frame;
        for (size_t row = 0; row < height * 3 / 2; ++row)
        {
            const uint8_t* got = row < height ? decoded.Y() + row * decoded.Pitch()
                                              : decoded.UV() + (row - height) * decoded.Pitch();
            ASSERT_EQ(std::memcmp(got, want + row * width, width), 0) << "picture " << frame << ", row " << row;
        }

        ASSERT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, out, &output, nullptr, &sync), MFX_ERR_NONE);
        EXPECT_EQ(allocator.Outstanding(), 0) << "a lock outlived the conversion";
        EXPECT_TRUE(HasNoPlanes(work) && HasNoPlanes(output));
        const uint8_t* wantBgra = bgra.data() + frame * bgraFrame;
        int worst = 0;
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width * 4; ++x)
                worst = std::max(worst, std::abs(converted.Pixel(0, y)[x] - wantBgra[y * width * 4 + x]));
        EXPECT_LE(worst, 8) << "picture " << frame << " converted";
        ++frame;
    }
    EXPECT_EQ(frame, nv12.size() / nv12Frame);
    EXPECT_TRUE(decoded.GuardsIntact() && converted.GuardsIntact());
    // Two locks for each picture converted, one for every decode call.
    EXPECT_GT(allocator.locks, static_cast<int>(3 * frame));
    EXPECT_EQ(allocator.locksOfALockedId + allocator.unlocksOfAnUnlockedId + allocator.unknownIds, 0);
    EXPECT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoDECODE_Close(session), MFX_ERR_NONE);
    // Neither component keeps frames of its own.
    EXPECT_EQ(allocator.allocs, 0);
    EXPECT_EQ(allocator.frees, 0);
}

// What Lock answers decides the call: a failing Lock is answered
// MFX_ERR_LOCK_MEMORY whatever it said (its own MFX_ERR_MORE_DATA would send
// the application for input the decoder never looked at), with no input
// taken and no Unlock; planes that cannot hold the picture are refused as
// any surface's are, and still unlocked.
TEST_F(FrameAllocator, LockFailuresAndUnfitPlanesAreAnsweredAndEveryLockIsUndone)
{
    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    Nv12Surface decoded(decode.mfx.FrameInfo);
    struct Case
    {
        const char* name;
        mfxStatus lockAnswer;
        mfxU16 lockedPitch;
        mfxStatus expected;
        int unlocks;
    } const cases[] = {
        {"lock fails", MFX_ERR_LOCK_MEMORY, 0, MFX_ERR_LOCK_MEMORY, 0},
        {"lock answers more data", MFX_ERR_MORE_DATA, 0, MFX_ERR_LOCK_MEMORY, 0},
        {"lock answers an unknown error", MFX_ERR_UNKNOWN, 0, MFX_ERR_LOCK_MEMORY, 0},
        {"pitch narrower than the picture", MFX_ERR_NONE, 64, MFX_ERR_UNDEFINED_BEHAVIOR, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        allocator.lockAnswer = c.lockAnswer;
        allocator.lockedPitch = c.lockedPitch;
        const int unlocksBefore = allocator.unlocks;
        std::memset(decoded.Y(), 0x3C, decoded.Pitch() * decoded.Rows() * 3 / 2);
        mfxFrameSurface1 work = allocator.Surface(decoded.surface);
        mfxBitstream bs = BitstreamOver(stream, stream.size());
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work, &out, &sync), c.expected);
        EXPECT_EQ(bs.DataOffset, 0u) << "input taken";
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(allocator.unlocks - unlocksBefore, c.unlocks);
        EXPECT_EQ(allocator.Outstanding(), 0);
        EXPECT_TRUE(HasNoPlanes(work));
        EXPECT_EQ(work.Data.PitchLow, 0) << "the locked pitch stayed on the surface";
        EXPECT_TRUE(std::all_of(decoded.Y(), decoded.Y() + decoded.Pitch() * decoded.Rows() * 3 / 2,
                                [](uint8_t b) { return b == 0x3C; }))
            << "the surface was written";
    }
    EXPECT_TRUE(decoded.GuardsIntact());

    // Video processing: an input that cannot be locked leaves the output
    // alone; an output that cannot hold the window still unlocks the input.
    mfxVideoParam process = pipeline_geometry::DescribeProcessing(decode.mfx.FrameInfo, 5).params;
    ASSERT_EQ(MFXVideoVPP_Init(session, &process), MFX_ERR_NONE);
    Rgb4Surface converted(process.vpp.Out, size_t{4} * process.vpp.Out.Width);
    mfxFrameSurface1 input = allocator.Surface(decoded.surface);
    mfxFrameSurface1 output = allocator.Surface(converted.surface);
    input.Info.CropW = decode.mfx.FrameInfo.CropW;
    input.Info.CropH = decode.mfx.FrameInfo.CropH;
    mfxSyncPoint sync = nullptr;
    allocator.lockAnswer = MFX_ERR_LOCK_MEMORY;
    allocator.lockedPitch = 0;
    int locksBefore = allocator.locks;
    EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, &input, &output, nullptr, &sync), MFX_ERR_LOCK_MEMORY);
    EXPECT_EQ(allocator.locks, locksBefore);
    allocator.lockAnswer = MFX_ERR_NONE;
    allocator.lockedPitch = 64;  // too narrow for either surface
    const int unlocksBefore = allocator.unlocks;
    EXPECT_EQ(MFXVideoVPP_RunFrameVPPAsync(session, &input, &output, nullptr, &sync), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(allocator.unlocks - unlocksBefore, 2);
    EXPECT_EQ(allocator.Outstanding(), 0);
    EXPECT_TRUE(HasNoPlanes(input) && HasNoPlanes(output));
    EXPECT_TRUE(converted.GuardsIntact());
    EXPECT_EQ(allocator.locksOfALockedId + allocator.unlocksOfAnUnlockedId + allocator.unknownIds, 0);
}

// Surfaces the allocator has no part in: one with planes as well as a MemId
// is used as it stands (the API ignores MemId once a plane is set), a
// locked one is not touched, an allocator without Lock locks nothing, and
// once a null allocator has reset the session a MemId alone is refused as a
// surface without planes always was.
TEST_F(FrameAllocator, PlanesWinOverMemIdAndANullAllocatorResets)
{
    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    Nv12Surface decoded(decode.mfx.FrameInfo);
    Nv12Surface other(decode.mfx.FrameInfo);
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;

    // MemId names other memory: the planes given are where the picture goes.
    decoded.surface.Data.MemId = allocator.Surface(other.surface).Data.MemId;
    mfxStatus status;
    while ((status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &decoded.surface, &out, &sync)) == MFX_ERR_MORE_DATA &&
           bs.DataLength > 0)
        ;
    EXPECT_EQ(status, MFX_ERR_NONE);
    EXPECT_EQ(out, &decoded.surface);
    EXPECT_EQ(allocator.locks, 0);

    mfxFrameSurface1 held = allocator.Surface(other.surface);
    held.Data.Locked = 1;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &held, &out, &sync), MFX_ERR_MORE_SURFACE);
    EXPECT_EQ(allocator.locks, 0);
    EXPECT_EQ(MFXVideoDECODE_Close(session), MFX_ERR_NONE);

    // An allocator that cannot lock gives no memory (and is not called
    // through its null pointer).
    mfxFrameAllocator withoutLock = allocator.table;
    withoutLock.Lock = nullptr;
    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session, &withoutLock), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    mfxFrameSurface1 unlockable = allocator.Surface(other.surface);
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &unlockable, &out, &sync), MFX_ERR_LOCK_MEMORY);
    EXPECT_EQ(MFXVideoDECODE_Close(session), MFX_ERR_NONE);

    ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(session, nullptr), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    mfxFrameSurface1 memIdOnly = allocator.Surface(other.surface);
    const mfxU32 offset = bs.DataOffset;
    EXPECT_EQ(MFXVideoDECODE_DecodeFrameAsync(session, &bs, &memIdOnly, &out, &sync), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(bs.DataOffset, offset);
    EXPECT_EQ(allocator.locks, 0);
    EXPECT_EQ(allocator.allocs + allocator.frees, 0);
}

// Video memory stays refused with an allocator set, as without one.
TEST_F(FrameAllocator, VideoMemoryIsStillRefused)
{
    mfxVideoParam video = decode;
    video.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    mfxFrameAllocRequest request{};
    EXPECT_EQ(MFXVideoDECODE_QueryIOSurf(session, &video, &request), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(MFXVideoDECODE_Init(session, &video), MFX_ERR_UNSUPPORTED);
    mfxVideoParam process = pipeline_geometry::DescribeProcessing(decode.mfx.FrameInfo, 5).params;
    process.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    EXPECT_EQ(MFXVideoVPP_Init(session, &process), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(allocator.allocs + allocator.locks, 0);
}

}  // namespace
}  // namespace runtime_test
