// Video processing over surface descriptions the input chooses: sizes,
// pitches (PitchHigh included), crops, the order of the R, G and B pointers,
// Init parameters that agree with the surfaces or not. Each plane is laid
// against an inaccessible page, before or after it, so that a read or write
// past what the surface describes faults, whether from our code or from
// libyuv's; the input planes are read-only during the call. After a
// conversion, no output byte outside the crop window has changed and alpha
// is opaque; after a refusal, none has.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kArenaBytes = size_t{4} << 20;
constexpr uint8_t kUntouched = 0xA5;

struct Arenas
{
    fuzz::Arena luma{kArenaBytes}, chroma{kArenaBytes}, rgb{kArenaBytes};
};

Arenas& TheArenas()
{
    static Arenas arenas;
    return arenas;
}

mfxFrameInfo TakeInfo(FuzzedDataProvider& in, mfxU32 fourCC)
{
    mfxFrameInfo info{};
    const bool odd = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    info.FourCC = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<mfxU32>() : fourCC;
    info.ChromaFormat = in.ConsumeBool() ? MFX_CHROMAFORMAT_YUV420 : in.ConsumeIntegralInRange<mfxU16>(0, 3);
    info.Width = odd ? in.ConsumeIntegralInRange<mfxU16>(0, 80) : 16 * in.ConsumeIntegralInRange<mfxU16>(0, 5);
    info.Height = odd ? in.ConsumeIntegralInRange<mfxU16>(0, 80) : 16 * in.ConsumeIntegralInRange<mfxU16>(0, 5);
    if (in.ConsumeBool())
    {
        info.CropW = info.Width;
        info.CropH = info.Height;
    }
    else
    {
        info.CropX = in.ConsumeIntegralInRange<mfxU16>(0, info.Width + 4);
        info.CropY = in.ConsumeIntegralInRange<mfxU16>(0, info.Height + 4);
        info.CropW = in.ConsumeIntegralInRange<mfxU16>(0, info.Width + 4);
        info.CropH = in.ConsumeIntegralInRange<mfxU16>(0, info.Height + 4);
    }
    info.FrameRateExtN = 30;
    info.FrameRateExtD = 1;
    info.PicStruct = in.ConsumeBool() ? MFX_PICSTRUCT_PROGRESSIVE : in.ConsumeIntegralInRange<mfxU16>(0, 8);
    return info;
}

// Bytes per row a description needs, and a pitch around it.
size_t TakePitch(FuzzedDataProvider& in, size_t rowBytes, mfxU16 height, mfxFrameData& data)
{
    size_t pitch = rowBytes + in.ConsumeIntegralInRange<size_t>(0, 64);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        pitch = in.ConsumeIntegralInRange<size_t>(0, rowBytes + 8);  // too short, or just enough
    if (height <= 8 && in.ConsumeIntegralInRange<int>(0, 15) == 0)
        pitch += size_t{1} << 16;
    data.PitchLow = static_cast<mfxU16>(pitch & 0xFFFF);
    data.PitchHigh = static_cast<mfxU16>(pitch >> 16);
    return pitch;
}

// The bytes a plane of `rows` rows of `rowBytes` with this pitch occupies.
size_t Extent(size_t pitch, size_t rows, size_t rowBytes)
{
    return rows == 0 ? 0 : pitch * (rows - 1) + rowBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const mfxSession session = fuzz::Session();
    Arenas& arenas = TheArenas();
    FuzzedDataProvider in(data, size);

    mfxVideoParam par{};
    par.IOPattern = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<mfxU16>()
                                                               : MFX_IOPATTERN_IN_SYSTEM_MEMORY |
                                                                     MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.vpp.In = TakeInfo(in, MFX_FOURCC_NV12);
    par.vpp.Out = in.ConsumeBool() ? par.vpp.In : TakeInfo(in, MFX_FOURCC_RGB4);
    par.vpp.Out.FourCC = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? par.vpp.Out.FourCC : MFX_FOURCC_RGB4;

    mfxVideoParam queried{};
    const mfxStatus query = MFXVideoVPP_Query(session, &par, &queried);
    const mfxStatus init = MFXVideoVPP_Init(session, &par);
    if (init != query || !fuzz::OneOf(init, {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED}))
        fuzz::Fail("Init answers other than Query, or outside its set", init);
    const bool open = init == MFX_ERR_NONE;

    for (int frame = 0; frame < 4 && in.remaining_bytes() > 0; ++frame)
    {
        // Surfaces: as Init described them, or anything.
        mfxFrameSurface1 src{};
        mfxFrameSurface1 dst{};
        src.Info = in.ConsumeBool() ? par.vpp.In : TakeInfo(in, MFX_FOURCC_NV12);
        dst.Info = in.ConsumeBool() ? par.vpp.Out : TakeInfo(in, MFX_FOURCC_RGB4);
        const size_t srcPitch = TakePitch(in, src.Info.Width, src.Info.Height, src.Data);
        const size_t dstPitch = TakePitch(in, size_t{4} * dst.Info.Width, dst.Info.Height, dst.Data);
        const size_t lumaBytes = Extent(srcPitch, src.Info.Height, src.Info.Width);
        const size_t chromaBytes = Extent(srcPitch, (src.Info.Height + 1) / 2, src.Info.Width);
        const size_t rgbBytes = Extent(dstPitch, dst.Info.Height, size_t{4} * dst.Info.Width);
        if (lumaBytes > kArenaBytes || chromaBytes > kArenaBytes || rgbBytes > kArenaBytes)
            continue;
        src.Data.Y = arenas.luma.Place(lumaBytes, in.ConsumeBool());
        src.Data.UV = arenas.chroma.Place(chromaBytes, in.ConsumeBool());
        uint8_t* const rgb = arenas.rgb.Place(rgbBytes, in.ConsumeBool());
        switch (in.ConsumeIntegralInRange<int>(0, 4))
        {
        case 0:  // B, G, R, A in memory order
            dst.Data.B = rgb, dst.Data.G = rgb + 1, dst.Data.R = rgb + 2, dst.Data.A = rgb + 3;
            break;
        case 1: dst.Data.R = rgb, dst.Data.G = rgb + 1, dst.Data.B = rgb + 2; break;
        case 2: dst.Data.B = rgb; break;
        case 3: dst.Data.G = rgb, dst.Data.R = rgb + 1; break;
        default: break;  // no pointer at all
        }
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            src.Data.UV = nullptr;
        std::memset(rgb, kUntouched, rgbBytes);
        const mfxU16 cropX = dst.Info.CropX;
        const mfxU16 cropY = dst.Info.CropY;

        mfxSyncPoint sync = nullptr;
        arenas.luma.Protect(PROT_READ);
        arenas.chroma.Protect(PROT_READ);
        const mfxStatus status = MFXVideoVPP_RunFrameVPPAsync(session, &src, &dst, nullptr, &sync);
        arenas.luma.Protect(PROT_READ | PROT_WRITE);
        arenas.chroma.Protect(PROT_READ | PROT_WRITE);

        if (!open)
        {
            if (status != MFX_ERR_NOT_INITIALIZED || sync != nullptr)
                fuzz::Fail("RunFrameVPPAsync before a successful Init", status);
            continue;
        }
        if (!fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_UNDEFINED_BEHAVIOR, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}) ||
            (status == MFX_ERR_NONE) != (sync != nullptr))
            fuzz::Fail("RunFrameVPPAsync answered outside its set", status);
        size_t rows = 0, columns = 0;
        if (status == MFX_ERR_NONE)
        {
            if (MFXVideoCORE_SyncOperation(session, sync, 0) != MFX_ERR_NONE || dst.Info.CropX != cropX ||
                dst.Info.CropY != cropY || dst.Info.CropW != src.Info.CropW || dst.Info.CropH != src.Info.CropH)
                fuzz::Fail("a conversion that reports another window", status);
            rows = dst.Info.CropH;
            columns = dst.Info.CropW;
        }
        // Inside the window every alpha is opaque; outside it nothing moved.
        for (size_t offset = 0; offset < rgbBytes; ++offset)
        {
            const size_t y = dstPitch == 0 ? 0 : offset / dstPitch;
            const size_t x = dstPitch == 0 ? offset : offset % dstPitch;
            const bool inside = y >= cropY && y < cropY + rows && x >= size_t{4} * cropX &&
                                x < size_t{4} * (cropX + columns);
            if (!inside && rgb[offset] != kUntouched)
                fuzz::Fail("a byte outside the output window changed", status);
            if (inside && (x - size_t{4} * cropX) % 4 == 3 && rgb[offset] != 255)
                fuzz::Fail("alpha is not opaque", status);
        }
    }

    const mfxStatus close = MFXVideoVPP_Close(session);
    if (close != (open ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED))
        fuzz::Fail("Close", close);
    return 0;
}
