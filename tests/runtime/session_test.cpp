// Sessions through the system dispatcher, and the status every entry point
// answers for wrong arguments and wrong states.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "child_process.h"
#include "decode_params.h"
#include "decoder/pipeline_geometry.h"
#include "runtime_fixture.h"

namespace runtime_test {
namespace {

TEST_F(SessionTest, OpensAsSoftwareImplementationOfTheHeadersVersion)
{
    mfxIMPL impl = 0;
    ASSERT_EQ(MFXQueryIMPL(session, &impl), MFX_ERR_NONE);
    // MFX_IMPL_BASETYPE drops the interface bits, so a software session reported with any VIA flag
    // still passes.
    EXPECT_EQ(MFX_IMPL_BASETYPE(impl), MFX_IMPL_SOFTWARE);

    mfxVersion version{};
    ASSERT_EQ(MFXQueryVersion(session, &version), MFX_ERR_NONE);
    // Asked for 1.0, it reports the version it implements: that of the
    // headers it was built with.
    EXPECT_EQ(version.Major, MFX_VERSION_MAJOR);
    EXPECT_EQ(version.Minor, MFX_VERSION_MINOR);
}

TEST(Session, CloseOfNullSessionIsInvalidHandle)
{
    EXPECT_EQ(MFXClose(nullptr), MFX_ERR_INVALID_HANDLE);
}

TEST(Session, AnyInterfaceButDirect3DIsServed)
{
    // Each row pairs an implementation request with the status Init must answer; only the Direct3D
    // interfaces are refused.
    const struct
    {
        mfxIMPL implementation;
        mfxStatus expected;
    } cases[] = {
        {MFX_IMPL_AUTO_ANY, MFX_ERR_NONE},
        {MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_ANY, MFX_ERR_NONE},
        {MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_VAAPI, MFX_ERR_NONE},
        {MFX_IMPL_SOFTWARE | MFX_IMPL_VIA_ANY, MFX_ERR_NONE},
        {MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9, MFX_ERR_UNSUPPORTED},
        {MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11, MFX_ERR_UNSUPPORTED},
    };
    for (const auto& c : cases)
    {
        mfxVersion version{};
        // Asks for API 1.0, so only the implementation and interface flags can decide the answer.
        version.Major = 1;
        mfxSession session = nullptr;
        // The implementation value is printed in hex on failure so its flag bits can be read off.
        EXPECT_EQ(MFXInit(c.implementation, &version, &session), c.expected) << std::hex << c.implementation;
        // Only a session that Init handed back is closed, so refused cases leave nothing to clean
        // up.
        if (session != nullptr)
        {
            EXPECT_EQ(MFXClose(session), MFX_ERR_NONE);
        }
    }
}

TEST(Session, VersionNewerThanTheRuntimeIsRefused)
{
    mfxVersion version{};
    version.Major = 2;
    version.Minor = 0;
    mfxSession session = nullptr;
    // Any error status passes: the test only requires that 2.0 is not accepted.
    EXPECT_LT(MFXInit(MFX_IMPL_AUTO_ANY, &version, &session), MFX_ERR_NONE);
}

// Parameters the way the decode pass fills them for the sample stream.
mfxVideoParam SampleDecodeParams()
{
    mfxVideoParam par = testing_support::Nv12DecodeParams(352, 288);
    // Progressive picture structure is set on top of the helper's NV12 description.
    par.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    return par;
}

// What the decode pass asks of video processing for the sample's crop.
mfxVideoParam SampleProcessParams()
{
    mfxFrameInfo stream{};
    stream.CropW = 352;
    stream.CropH = 288;
    // Only the crop is filled in; the processing description is whatever DescribeProcessing
    // derives from a 352x288 crop.
    return pipeline_geometry::DescribeProcessing(stream, 5).params;
}

// One row of the contract table: call runs against a freshly opened session and must return
// expected. name labels the failure and, once made into an identifier, names the test itself.
struct ContractCase
{
    const char* name;
    std::function<mfxStatus(mfxSession)> call;
    mfxStatus expected;
};

// Each parameter runs as its own SessionTest, so every case starts on a new session. TearDown
// still expects MFXClose to succeed even when the case left a decoder or VPP initialised.
class EntryContract : public SessionTest, public ::testing::WithParamInterface<ContractCase>
{
};

TEST_P(EntryContract, AnswersTheDocumentedStatus)
{
    EXPECT_EQ(GetParam().call(session), GetParam().expected) << GetParam().name;
}

// The 64-byte buffer holds no data and nothing is initialised, so only the session's state can
// decide the answer.
mfxStatus DecodeWithoutInit(mfxSession s)
{
    std::vector<uint8_t> data(64);
    mfxBitstream bs = BitstreamOver(data, 0);
    mfxFrameSurface1 work{};
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    return MFXVideoDECODE_DecodeFrameAsync(s, &bs, &work, &out, &sync);
}

// The next call runs only after a successful decoder Init. A failed Init returns its own status,
// which then shows as a mismatch instead of passing for the case under test.
mfxStatus DecodeInitThen(mfxSession s, const std::function<mfxStatus(mfxSession)>& next)
{
    mfxVideoParam par = SampleDecodeParams();
    const mfxStatus status = MFXVideoDECODE_Init(s, &par);
    return status != MFX_ERR_NONE ? status : next(s);
}

// Same as DecodeInitThen, with video processing initialised from SampleProcessParams.
mfxStatus ProcessInitThen(mfxSession s, const std::function<mfxStatus(mfxSession)>& next)
{
    mfxVideoParam par = SampleProcessParams();
    const mfxStatus status = MFXVideoVPP_Init(s, &par);
    return status != MFX_ERR_NONE ? status : next(s);
}

// Changes one field of otherwise valid sample parameters before Init, so the expected status
// points at that field alone.
template <typename Edit>
mfxStatus DecodeInitWith(mfxSession s, Edit edit)
{
    mfxVideoParam par = SampleDecodeParams();
    edit(par);
    return MFXVideoDECODE_Init(s, &par);
}

template <typename Edit>
mfxStatus ProcessInitWith(mfxSession s, Edit edit)
{
    mfxVideoParam par = SampleProcessParams();
    edit(par);
    return MFXVideoVPP_Init(s, &par);
}

// Grouped by kind; every lambda builds its own parameters and buffers, so no case depends on
// another's state.
const ContractCase kContractCases[] = {
    // Null pointers.
    {"DecodeHeader null bitstream",
     [](mfxSession s) { mfxVideoParam par{}; return MFXVideoDECODE_DecodeHeader(s, nullptr, &par); }, MFX_ERR_NULL_PTR},
    {"DecodeHeader null params",
     [](mfxSession s) { std::vector<uint8_t> d(16); mfxBitstream bs = BitstreamOver(d, 16);
                        // A valid 16-byte bitstream paired with a null output description.
                        return MFXVideoDECODE_DecodeHeader(s, &bs, nullptr); }, MFX_ERR_NULL_PTR},
    {"DecodeHeader null data with length",
     [](mfxSession s) { mfxBitstream bs{}; bs.DataLength = 8; bs.MaxLength = 8; mfxVideoParam par{};
                        // DataLength claims 8 bytes while Data stays null.
                        par.mfx.CodecId = MFX_CODEC_AVC; return MFXVideoDECODE_DecodeHeader(s, &bs, &par); },
     MFX_ERR_NULL_PTR},
    {"DecodeHeader offset into no buffer",
     [](mfxSession s) { mfxBitstream bs{}; bs.DataOffset = 8; bs.MaxLength = 8; mfxVideoParam par{};
                        // An offset of 8 into a buffer that does not exist, with DataLength zero.
                        par.mfx.CodecId = MFX_CODEC_AVC; return MFXVideoDECODE_DecodeHeader(s, &bs, &par); },
     MFX_ERR_NULL_PTR},
    {"DecodeFrameAsync offset into no buffer",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) {
         // The guarded work surface has the right description, so only the bitstream's null Data
         // with a nonzero offset is wrong.
         Nv12Surface w(SampleDecodeParams().mfx.FrameInfo); mfxBitstream bs{}; bs.DataOffset = 8; bs.MaxLength = 8;
         mfxFrameSurface1* o = nullptr; mfxSyncPoint sp = nullptr;
         return MFXVideoDECODE_DecodeFrameAsync(t, &bs, &w.surface, &o, &sp); }); }, MFX_ERR_NULL_PTR},
    {"decoder QueryIOSurf null request",
     [](mfxSession s) { mfxVideoParam par = SampleDecodeParams(); return MFXVideoDECODE_QueryIOSurf(s, &par, nullptr); },
     MFX_ERR_NULL_PTR},
    {"decoder Query null out",
     [](mfxSession s) { mfxVideoParam par = SampleDecodeParams(); return MFXVideoDECODE_Query(s, &par, nullptr); },
     MFX_ERR_NULL_PTR},
    {"decoder Init null", [](mfxSession s) { return MFXVideoDECODE_Init(s, nullptr); }, MFX_ERR_NULL_PTR},
    {"DecodeFrameAsync null surface_out",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) { mfxFrameSurface1 w{}; mfxSyncPoint sp = nullptr;
                            // A drain call (null bitstream) whose surface_out pointer is null.
                            return MFXVideoDECODE_DecodeFrameAsync(t, nullptr, &w, nullptr, &sp); }); },
     MFX_ERR_NULL_PTR},
    {"DecodeFrameAsync null work surface",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) { mfxFrameSurface1* o = nullptr; mfxSyncPoint sp = nullptr;
                            // A null bitstream is a valid drain request, so the null work surface
                            // is the argument under test.
                            return MFXVideoDECODE_DecodeFrameAsync(t, nullptr, nullptr, &o, &sp); }); },
     MFX_ERR_NULL_PTR},
    {"VPP QueryIOSurf null request",
     [](mfxSession s) { mfxVideoParam par = SampleProcessParams(); return MFXVideoVPP_QueryIOSurf(s, &par, nullptr); },
     MFX_ERR_NULL_PTR},
    {"VPP Init null", [](mfxSession s) { return MFXVideoVPP_Init(s, nullptr); }, MFX_ERR_NULL_PTR},
    {"RunFrameVPPAsync null sync point",
     [](mfxSession s) { return ProcessInitThen(s, [](mfxSession t) { mfxFrameSurface1 i{}, o{};
                            // Surfaces are present but the sync-point pointer is null.
                            return MFXVideoVPP_RunFrameVPPAsync(t, &i, &o, nullptr, nullptr); }); },
     MFX_ERR_NULL_PTR},
    {"SyncOperation null sync point",
     [](mfxSession s) { return MFXVideoCORE_SyncOperation(s, nullptr, 1000); }, MFX_ERR_NULL_PTR},
    {"QueryIMPL null", [](mfxSession s) { return MFXQueryIMPL(s, nullptr); }, MFX_ERR_NULL_PTR},
    // Wrong state.
    {"DecodeFrameAsync before Init", DecodeWithoutInit, MFX_ERR_NOT_INITIALIZED},
    {"decoder GetVideoParam before Init",
     [](mfxSession s) { mfxVideoParam par{}; return MFXVideoDECODE_GetVideoParam(s, &par); }, MFX_ERR_NOT_INITIALIZED},
    {"decoder GetDecodeStat before Init",
     [](mfxSession s) { mfxDecodeStat st{}; return MFXVideoDECODE_GetDecodeStat(s, &st); }, MFX_ERR_NOT_INITIALIZED},
    {"decoder Reset before Init",
     [](mfxSession s) { mfxVideoParam par = SampleDecodeParams(); return MFXVideoDECODE_Reset(s, &par); },
     MFX_ERR_NOT_INITIALIZED},
    {"decoder Close before Init", [](mfxSession s) { return MFXVideoDECODE_Close(s); }, MFX_ERR_NOT_INITIALIZED},
    {"decoder Close twice",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) { MFXVideoDECODE_Close(t);
                            // The first Close's status is ignored; only the second, on a decoder
                            // already closed, is checked.
                            return MFXVideoDECODE_Close(t); }); }, MFX_ERR_NOT_INITIALIZED},
    {"decoder Init twice",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) { mfxVideoParam par = SampleDecodeParams();
                            // A second Init on a running decoder is a state error, not a parameter
                            // error.
                            return MFXVideoDECODE_Init(t, &par); }); }, MFX_ERR_UNDEFINED_BEHAVIOR},
    {"RunFrameVPPAsync before Init",
     [](mfxSession s) { mfxFrameSurface1 i{}, o{}; mfxSyncPoint sp = nullptr;
                        // Video processing has not been initialised in this session.
                        return MFXVideoVPP_RunFrameVPPAsync(s, &i, &o, nullptr, &sp); }, MFX_ERR_NOT_INITIALIZED},
    {"VPP GetVideoParam before Init",
     [](mfxSession s) { mfxVideoParam par{}; return MFXVideoVPP_GetVideoParam(s, &par); }, MFX_ERR_NOT_INITIALIZED},
    {"VPP GetVPPStat before Init",
     [](mfxSession s) { mfxVPPStat st{}; return MFXVideoVPP_GetVPPStat(s, &st); }, MFX_ERR_NOT_INITIALIZED},
    {"VPP Close before Init", [](mfxSession s) { return MFXVideoVPP_Close(s); }, MFX_ERR_NOT_INITIALIZED},
    {"SyncOperation on a sync point never handed out",
     [](mfxSession s) { return MFXVideoCORE_SyncOperation(s, reinterpret_cast<mfxSyncPoint>(0x7777), 10); },
     MFX_ERR_INVALID_HANDLE},
    // Invalid or unsupported descriptions.
    {"decoder QueryIOSurf all-zero frame",
     [](mfxSession s) { mfxVideoParam par{}; par.mfx.CodecId = MFX_CODEC_AVC; par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
                        // Codec and output memory are set, but every frame dimension is zero.
                        mfxFrameAllocRequest r{}; return MFXVideoDECODE_QueryIOSurf(s, &par, &r); },
     MFX_ERR_INVALID_VIDEO_PARAM},
    {"VPP QueryIOSurf all-zero",
     [](mfxSession s) { mfxVideoParam par{}; par.IOPattern = 0x22; mfxFrameAllocRequest r[2] = {};
                        // Two requests, as VPP QueryIOSurf fills one for input and one for output,
                        // with no frame description at all.
                        return MFXVideoVPP_QueryIOSurf(s, &par, r); }, MFX_ERR_INVALID_VIDEO_PARAM},
    {"decoder Init zero width", [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 0; }); },
     MFX_ERR_INVALID_VIDEO_PARAM},
    {"decoder Init width not a multiple of 16",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 350; }); },
     MFX_ERR_INVALID_VIDEO_PARAM},
    {"decoder Init crop outside the frame",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.mfx.FrameInfo.CropX = 16; }); },
     MFX_ERR_INVALID_VIDEO_PARAM},
    {"decoder Init without IOPattern",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.IOPattern = 0; }); }, MFX_ERR_INVALID_VIDEO_PARAM},
    {"decoder Init other codec",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.mfx.CodecId = MFX_CODEC_HEVC; }); },
     MFX_ERR_UNSUPPORTED},
    {"decoder Init video memory",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.IOPattern = MFX_IOPATTERN_OUT_VIDEO_MEMORY; }); },
     MFX_ERR_UNSUPPORTED},
    {"decoder Init 10-bit output",
     [](mfxSession s) { return DecodeInitWith(s, [](mfxVideoParam& p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_P010; }); },
     MFX_ERR_UNSUPPORTED},
    {"VPP Init scaling",
     [](mfxSession s) { return ProcessInitWith(s, [](mfxVideoParam& p) { p.vpp.Out.CropW = 176; }); }, MFX_ERR_UNSUPPORTED},
    {"VPP Init NV12 output",
     [](mfxSession s) { return ProcessInitWith(s, [](mfxVideoParam& p) { p.vpp.Out.FourCC = MFX_FOURCC_NV12; }); },
     MFX_ERR_UNSUPPORTED},
    {"VPP Init zero height",
     [](mfxSession s) { return ProcessInitWith(s, [](mfxVideoParam& p) { p.vpp.In.Height = 0; }); },
     MFX_ERR_INVALID_VIDEO_PARAM},
    {"bitstream longer than its buffer",
     [](mfxSession s) { std::vector<uint8_t> d(16); mfxBitstream bs = BitstreamOver(d, 16); bs.DataOffset = 8;
                        // DataOffset 8 plus DataLength 16 reaches byte 24, but MaxLength is 16, so
                        // the bitstream claims more than its buffer holds.
                        mfxVideoParam par{}; par.mfx.CodecId = MFX_CODEC_AVC;
                        return MFXVideoDECODE_DecodeHeader(s, &bs, &par); }, MFX_ERR_UNDEFINED_BEHAVIOR},
    // Work surfaces that do not match the decoder's description.
    {"work surface pitch below the width",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) {
         // Pitch 320 is less than the 352-pixel width the decoder was initialised with, so a row
         // would not fit.
         Nv12Surface w(SampleDecodeParams().mfx.FrameInfo); w.surface.Data.Pitch = 320;
         mfxFrameSurface1* o = nullptr; mfxSyncPoint sp = nullptr;
         // A drain call with no data fed, so the surface check alone decides the answer.
         return MFXVideoDECODE_DecodeFrameAsync(t, nullptr, &w.surface, &o, &sp); }); }, MFX_ERR_UNDEFINED_BEHAVIOR},
    {"work surface smaller than the stream",
     [](mfxSession s) { return DecodeInitThen(s, [](mfxSession t) {
         // Height 144 is half the 288 rows the decoder was initialised for.
         Nv12Surface w(SampleDecodeParams().mfx.FrameInfo); w.surface.Info.Height = 144;
         mfxFrameSurface1* o = nullptr; mfxSyncPoint sp = nullptr;
         return MFXVideoDECODE_DecodeFrameAsync(t, nullptr, &w.surface, &o, &sp); }); }, MFX_ERR_UNDEFINED_BEHAVIOR},
    // Not implemented.
    {"encoder", [](mfxSession s) { mfxVideoParam par{}; return MFXVideoENCODE_Init(s, &par); }, MFX_ERR_UNSUPPORTED},
    {"SetHandle", [](mfxSession s) { return MFXVideoCORE_SetHandle(s, MFX_HANDLE_VA_DISPLAY, nullptr); },
     MFX_ERR_UNSUPPORTED},
};

// Test names must be identifiers, so every character that is not a letter or digit becomes an
// underscore: "decoder Init null" runs as decoder_Init_null.
INSTANTIATE_TEST_SUITE_P(Runtime, EntryContract, ::testing::ValuesIn(kContractCases),
                         [](const ::testing::TestParamInfo<ContractCase>& info) {
                             std::string name = info.param.name;
                             // The cast keeps negative char values away from std::isalnum, which
                             // does not accept them.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// One surface for the call in hand and one for each operation the
// application keeps in flight, up to 16 of them: no call holds a surface, so
// deeper queues only take memory (65535 1080p surfaces are 200 GB).
mfxU16 SuggestedFor(mfxU16 asyncDepth)
{
    // Worked values: depth 0 gives 1, and 4 gives 5. Depth 16 and anything above it give 17, so
    // 0xFFFF gives 17 instead of wrapping 1 + 0xFFFF to 0 in 16 bits.
    return static_cast<mfxU16>(1 + std::min<int>(asyncDepth, 16));
}

// QueryIOSurf's suggestion must never fall below its minimum, whatever the
// AsyncDepth: a client that allocates NumFrameSuggested surfaces would get none.
// Nor may it climb past what any application can use.
TEST_F(SessionTest, QueryIOSurfSuggestsAtLeastTheMinimumForAnyAsyncDepth)
{
    // Depths sit on both sides of the cap of 16 and at the top of the 16-bit range, where 1 +
    // depth would wrap.
    for (const mfxU16 depth : {mfxU16{0}, mfxU16{4}, mfxU16{16}, mfxU16{17}, mfxU16{0xFFFE}, mfxU16{0xFFFF}})
    {
        mfxVideoParam decode = SampleDecodeParams();
        decode.AsyncDepth = depth;
        mfxFrameAllocRequest request{};
        ASSERT_EQ(MFXVideoDECODE_QueryIOSurf(session, &decode, &request), MFX_ERR_NONE);
        EXPECT_GE(request.NumFrameSuggested, request.NumFrameMin) << "decoder, AsyncDepth " << depth;
        EXPECT_GE(request.NumFrameMin, 1) << "decoder, AsyncDepth " << depth;
        EXPECT_EQ(request.NumFrameSuggested, SuggestedFor(depth)) << "decoder, AsyncDepth " << depth;

        mfxVideoParam process = SampleProcessParams();
        process.AsyncDepth = depth;
        // Video processing answers with two requests, input then output, and both must follow the
        // same rule.
        mfxFrameAllocRequest pair[2] = {};
        ASSERT_EQ(MFXVideoVPP_QueryIOSurf(session, &process, pair), MFX_ERR_NONE);
        for (const mfxFrameAllocRequest& r : pair)
        {
            EXPECT_GE(r.NumFrameSuggested, r.NumFrameMin) << "VPP, AsyncDepth " << depth;
            EXPECT_GE(r.NumFrameMin, 1) << "VPP, AsyncDepth " << depth;
            EXPECT_EQ(r.NumFrameSuggested, SuggestedFor(depth)) << "VPP, AsyncDepth " << depth;
        }
    }
}

// Surfaces are sized for what Init described: a Reset to a smaller
// description and back again fits them, one larger than Init's does not.
TEST_F(SessionTest, ResetMeasuresAgainstWhatInitDescribed)
{
    // Returns a copy of par in which every frame description with a nonzero FourCC gets the new
    // size and a crop covering the whole frame. Descriptions whose FourCC is zero are left as they
    // are.
    const auto resized = [](mfxVideoParam par, mfxU16 width, mfxU16 height) {
        for (mfxFrameInfo* info : {&par.mfx.FrameInfo, &par.vpp.In, &par.vpp.Out})
        {
            if (info->FourCC == 0)
                continue;
            info->Width = width;
            info->Height = height;
            info->CropW = width;
            info->CropH = height;
        }
        return par;
    };
    mfxVideoParam decode = SampleDecodeParams();
    mfxVideoParam process = SampleProcessParams();
    // Both components start at the sample's 352x288, the size every later Reset is measured
    // against.
    ASSERT_EQ(MFXVideoDECODE_Init(session, &decode), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoVPP_Init(session, &process), MFX_ERR_NONE);
    struct Step
    {
        mfxU16 width, height;
        mfxStatus expected;
    };
    // 336x272 is smaller in both directions, and 352x288 returns to Init's size. 368x288 is 16
    // pixels wider than Init described, so only the last step must be refused.
    for (const Step step : {Step{336, 272, MFX_ERR_NONE}, Step{352, 288, MFX_ERR_NONE},
                            Step{368, 288, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}})
    {
        mfxVideoParam d = resized(decode, step.width, step.height);
        mfxVideoParam p = resized(process, step.width, step.height);
        EXPECT_EQ(MFXVideoDECODE_Reset(session, &d), step.expected) << "decoder to " << step.width;
        EXPECT_EQ(MFXVideoVPP_Reset(session, &p), step.expected) << "VPP to " << step.width;
    }
}

TEST_F(SessionTest, FrameAllocatorMayBeNullOrSetBeforeComponentsStart)
{
    mfxFrameAllocator allocator{};
    // Before any component is initialised, both clearing and setting the allocator are accepted.
    EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(session, nullptr), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(session, &allocator), MFX_ERR_NONE);
    // An allocator without Lock or Unlock is only refused once a surface
    // needs locking: initialising with one set works.
    mfxVideoParam par = SampleProcessParams();
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    // With VPP initialised, even clearing the allocator is refused; once VPP is closed it is
    // accepted again.
    EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(session, nullptr), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(session, nullptr), MFX_ERR_NONE);
}

// The dispatcher unloads the runtime at every close: no thread of a session
// may outlive MFXClose, and a second session must work after the first.
TEST(Session, CloseJoinsDecoderThreadsAndTheRuntimeServesAgain)
{
    const std::vector<uint8_t> stream = ReadSampleCopy();
    // ThreadSanitizer starts a thread of its own with the process's second
    // thread: have it running before counting.
    std::thread([] {}).join();
    // The baseline is taken once, so threads left behind by either round show up as a rising
    // count.
    const size_t before = testing_support::ThreadCount();
    for (int round = 0; round < 2; ++round)
    {
        testing_support::MfxSession session;
        ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
        const DecodeRun run = DecodeStream(session.Get(), stream, 1 << 20, 1 << 20);
        // The second round must match the first, so the runtime has to serve a new session as
        // fully after the first one closed.
        EXPECT_EQ(run.frames, 75);
        // Closing with the decoder still initialised must join its threads too.
        ASSERT_EQ(session.Close(), MFX_ERR_NONE);
        EXPECT_EQ(testing_support::ThreadCount(), before) << "round " << round;
    }
}

// The runtime's own table, called without the dispatcher: the dispatcher
// frees its own handle at MFXClose, so what the runtime does with a closed
// or closing handle is only seen by a client that loads it itself.
class DirectRuntime
{
public:
    // RTLD_NOW binds every symbol at load, so a broken library fails here. RTLD_LOCAL keeps its
    // symbols out of the lookup for libraries loaded later. The unique_ptr closes the library with
    // dlclose and does nothing when dlopen returned null.
    DirectRuntime() : m_library(::dlopen(RUNTIME_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL), &::dlclose)
    {
        // On failure every entry point stays null, Loaded reports false and the tests print
        // dlerror.
        if (!m_library)
            return;
        Resolve(init, "MFXInit");
        Resolve(close, "MFXClose");
        Resolve(queryImpl, "MFXQueryIMPL");
        Resolve(decodeHeader, "MFXVideoDECODE_DecodeHeader");
        Resolve(decodeInit, "MFXVideoDECODE_Init");
        Resolve(decodeFrame, "MFXVideoDECODE_DecodeFrameAsync");
        Resolve(decodeStat, "MFXVideoDECODE_GetDecodeStat");
    }
    // True only if the library and all seven entry points resolved.
    bool Loaded() const { return m_library && init && close && queryImpl && decodeHeader && decodeInit &&
                                 decodeFrame && decodeStat; }

    // Opens a software session asking for API 1.0. A failure is recorded and a null handle
    // returned, which callers reject with ASSERT_NE.
    mfxSession Open() const
    {
        mfxVersion version{};
        version.Major = 1;
        mfxSession session = nullptr;
        EXPECT_EQ(init(MFX_IMPL_SOFTWARE, &version, &session), MFX_ERR_NONE);
        return session;
    }

    decltype(&MFXInit) init = nullptr;
    decltype(&MFXClose) close = nullptr;
    decltype(&MFXQueryIMPL) queryImpl = nullptr;
    decltype(&MFXVideoDECODE_DecodeHeader) decodeHeader = nullptr;
    decltype(&MFXVideoDECODE_Init) decodeInit = nullptr;
    decltype(&MFXVideoDECODE_DecodeFrameAsync) decodeFrame = nullptr;
    decltype(&MFXVideoDECODE_GetDecodeStat) decodeStat = nullptr;

private:
    template <typename Function>
    void Resolve(Function& function, const char* name)
    {
        // dlsym returns null for a name the library does not export, and Loaded then reports that.
        function = reinterpret_cast<Function>(::dlsym(m_library.get(), name));
    }

    // Owns the dlopen handle and closes it with the object, so the function pointers are valid
    // only while this object lives.
    std::unique_ptr<void, int (*)(void*)> m_library;
};

// A closed session's handle stays refused, even once new sessions have
// been opened in the memory the old one had.
TEST(Session, HandleOfAClosedSessionIsRefusedAfterNewSessionsOpen)
{
    const DirectRuntime runtime;
    ASSERT_TRUE(runtime.Loaded()) << ::dlerror();
    // A set, so each stale handle is probed once per round even if the same address is handed out
    // again.
    std::set<mfxSession> closed;
    std::vector<mfxSession> open;
    // Even rounds close their session at once and odd rounds keep theirs open, so by the end four
    // handles are closed and four are still live while the stale ones are probed.
    for (int round = 0; round < 8; ++round)
    {
        const mfxSession session = runtime.Open();
        ASSERT_NE(session, nullptr);
        mfxIMPL impl = 0;
        EXPECT_EQ(runtime.queryImpl(session, &impl), MFX_ERR_NONE);
        if (round % 2 == 0)
        {
            ASSERT_EQ(runtime.close(session), MFX_ERR_NONE);
            closed.insert(session);
        }
        else
            open.push_back(session);
        for (const mfxSession stale : closed)
        {
            // Each closed handle is probed after every later round, so the first one is checked
            // again after seven newer sessions have opened.
            EXPECT_EQ(runtime.queryImpl(stale, &impl), MFX_ERR_INVALID_HANDLE) << "round " << round;
            // Closing a stale handle a second time must also be refused, not treated as a fresh
            // close.
            EXPECT_EQ(runtime.close(stale), MFX_ERR_INVALID_HANDLE) << "round " << round;
        }
    }
    // Sessions from the odd rounds must still close normally after all the stale probes.
    for (const mfxSession session : open)
        EXPECT_EQ(runtime.close(session), MFX_ERR_NONE);
}

// A call that arrives while MFXClose runs, or waits for the session behind
// another call while it closes, either completes before the close or is
// refused as a closed handle: it never works on a session being torn down.
TEST(Session, CallsRacingCloseCompleteBeforeItOrAreRefused)
{
    const DirectRuntime runtime;
    ASSERT_TRUE(runtime.Loaded()) << ::dlerror();
    std::vector<uint8_t> stream = ReadSampleCopy();
    // Three threads poll GetDecodeStat, so several calls are waiting on the session when Close
    // arrives.
    constexpr int kWaiters = 3;
    for (int round = 0; round < 12; ++round)
    {
        const mfxSession session = runtime.Open();
        ASSERT_NE(session, nullptr);
        mfxVideoParam par = testing_support::AvcDecodeParams();
        // The header is parsed from the whole sample before Init; the decoding thread then reuses
        // the same bytes.
        mfxBitstream header = BitstreamOver(stream, stream.size());
        ASSERT_EQ(runtime.decodeHeader(session, &header, &par), MFX_ERR_NONE);
        ASSERT_EQ(runtime.decodeInit(session, &par), MFX_ERR_NONE);
        // The surface is checked only after the threads are joined, so any write outside the
        // picture while racing Close shows as a damaged guard.
        Nv12Surface work(par.mfx.FrameInfo);

        std::atomic<int> frames{0};
        std::atomic<bool> wrongStatus{false};
        // Keeps the session busy, so that the other calls and Close queue up
        // behind its calls.
        std::thread decoding([&] {
            // The whole sample is offered at once. On MORE_DATA the bitstream is rewound to the
            // start, so the thread keeps decoding until Close.
            mfxBitstream bs = BitstreamOver(stream, stream.size());
            for (;;)
            {
                mfxFrameSurface1* out = nullptr;
                mfxSyncPoint sync = nullptr;
                const mfxStatus status = runtime.decodeFrame(session, &bs, &work.surface, &out, &sync);
                // The only way out of the loop: once the session is closed, every call must answer
                // INVALID_HANDLE.
                if (status == MFX_ERR_INVALID_HANDLE)
                    return;
                if (status == MFX_ERR_NONE)
                    ++frames;
                else if (status == MFX_ERR_MORE_DATA)
                    bs = BitstreamOver(stream, stream.size());
                else
                    wrongStatus = true;
            }
        });
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                for (;;)
                {
                    mfxDecodeStat stat{};
                    const mfxStatus status = runtime.decodeStat(session, &stat);
                    // Like the decoding thread, a waiter leaves only on INVALID_HANDLE, and any
                    // other status short of success counts as wrong.
                    if (status == MFX_ERR_INVALID_HANDLE)
                        return;
                    if (status != MFX_ERR_NONE)
                        wrongStatus = true;
                }
            });
        // Close is issued only after two frames are out, or after 60 seconds. It normally lands
        // while decoding is in progress, and EXPECT_GE below catches the timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (frames < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(runtime.close(session), MFX_ERR_NONE);
        // Each thread exits only after seeing INVALID_HANDLE, so these joins return only once
        // calls made after Close are refused.
        decoding.join();
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_GE(frames, 2);
        EXPECT_FALSE(wrongStatus) << "a call worked on a closing session, round " << round;
        EXPECT_TRUE(work.GuardsIntact());
    }
}

// A client may exit with sessions open and calls still running on other
// threads: the runtime's static destructors must not pull its registry
// from under them.
TEST(Session, ExitWithCallsRunningOnOpenSessionsIsClean)
{
    // The threadsafe style re-runs the test binary for the child instead of forking this process
    // with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DirectRuntime runtime;
    ASSERT_TRUE(runtime.Loaded()) << ::dlerror();
    // Runs in the death-test child: it opens a session, starts a caller thread and exits while
    // that thread is calling.
    const auto exitWhileCalling = [&runtime] {
        const mfxSession session = runtime.Open();
        std::atomic<int> calls{0};
        std::thread([&] {
            // The session stays open to the end: any other answer means the
            // runtime dropped it while exiting.
            for (;;)
            {
                mfxIMPL impl = 0;
                // std::_Exit skips static destructors and atexit handlers, so exit code 3 reaches
                // the parent unchanged as a failure.
                if (runtime.queryImpl(session, &impl) != MFX_ERR_NONE)
                    std::_Exit(3);
                ++calls;
            }
        }).detach();
        // Waits for 1000 successful calls, so the session is known to work and the thread is
        // mid-loop before exit begins.
        while (calls < 1000)
            std::this_thread::yield();
        // std::exit runs static destructors, the runtime's included, while the detached thread
        // keeps calling; a clean exit answers 0.
        std::exit(0);
    };
    for (int round = 0; round < 10; ++round)
        EXPECT_EXIT(exitWhileCalling(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

}  // namespace
}  // namespace runtime_test
