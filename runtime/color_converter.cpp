#include "runtime/color_converter.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/client_memory.h"
#include "runtime/extension_buffers.h"
#include "runtime/nv12_to_bgra.h"
#include "runtime/surface_size.h"
#include "runtime/video_param.h"

namespace mfx_cpu {
namespace {

constexpr mfxU16 kSystemMemory = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

bool SameRate(const mfxFrameInfo& a, const mfxFrameInfo& b)
{
    return static_cast<uint64_t>(a.FrameRateExtN) * b.FrameRateExtD ==
           static_cast<uint64_t>(b.FrameRateExtN) * a.FrameRateExtD;
}

bool KnownPicStruct(mfxU16 picStruct)
{
    return picStruct == MFX_PICSTRUCT_UNKNOWN || picStruct == MFX_PICSTRUCT_PROGRESSIVE ||
           picStruct == MFX_PICSTRUCT_FIELD_TFF || picStruct == MFX_PICSTRUCT_FIELD_BFF;
}

const mfxExtVPPVideoSignalInfo* AttachedSignalInfo(const mfxVideoParam& par)
{
    if (par.ExtParam == nullptr)
        return nullptr;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
        if (par.ExtParam[i] != nullptr && par.ExtParam[i]->BufferId == MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO)
            return reinterpret_cast<const mfxExtVPPVideoSignalInfo*>(par.ExtParam[i]);
    return nullptr;
}

// What the conversion takes in each field of mfxExtVPPVideoSignalInfo: a
// matrix, unknown (BT.601) included, on either side (the RGB side carries
// none), any input range, and a full-range RGB output, the only one made.
bool TakesMatrix(mfxU16 transferMatrix) { return transferMatrix <= MFX_TRANSFERMATRIX_BT601; }
bool TakesInputRange(mfxU16 nominalRange) { return nominalRange <= MFX_NOMINALRANGE_16_235; }
bool TakesOutputRange(mfxU16 nominalRange) { return nominalRange <= MFX_NOMINALRANGE_0_255; }

// Query answers the signal information asked for into the caller's own
// buffer of `out`, with what the conversion cannot do zeroed.
void EchoSignalInfo(const mfxVideoParam& in, mfxVideoParam& out)
{
    const mfxExtVPPVideoSignalInfo* const asked = AttachedSignalInfo(in);
    auto* const answer = const_cast<mfxExtVPPVideoSignalInfo*>(AttachedSignalInfo(out));
    if (asked == nullptr || answer == nullptr || asked->Header.BufferSz < sizeof *asked ||
        answer->Header.BufferSz < sizeof *answer)
        return;
    answer->In = asked->In;
    answer->Out = asked->Out;
    if (!TakesMatrix(answer->In.TransferMatrix))
        answer->In.TransferMatrix = 0;
    if (!TakesInputRange(answer->In.NominalRange))
        answer->In.NominalRange = 0;
    if (!TakesMatrix(answer->Out.TransferMatrix))
        answer->Out.TransferMatrix = 0;
    if (!TakesOutputRange(answer->Out.NominalRange))
        answer->Out.NominalRange = 0;
}

// Fields pass through the conversion as they are. Two known structures
// that differ ask for deinterlacing (or interlacing, or a field swap); an
// unknown one on either side asks for nothing. The decode pass describes
// both sides as progressive and hands over interlaced surfaces: converted
// as they are, which is all it asks.
bool ChangesPicStruct(mfxU16 in, mfxU16 out)
{
    return in != MFX_PICSTRUCT_UNKNOWN && out != MFX_PICSTRUCT_UNKNOWN && in != out;
}

// The decoder delivers NV12 for monochrome streams (chroma 128), so the
// description it gives of them is taken as input.
bool TakenInputChroma(mfxU16 chroma)
{
    return chroma == MFX_CHROMAFORMAT_YUV420 || chroma == MFX_CHROMAFORMAT_MONOCHROME;
}

// Some applications describe the RGB side as 4:2:0 because its input is.
bool TakenOutputChroma(mfxU16 chroma)
{
    return chroma == MFX_CHROMAFORMAT_YUV420 || chroma == MFX_CHROMAFORMAT_YUV444;
}

// Query answers in `out` what the converter can do: a field it cannot take
// comes back zeroed.
void ZeroUnsupportedProcessFields(mfxVideoParam& par)
{
    mfxFrameInfo& in = par.vpp.In;
    mfxFrameInfo& out = par.vpp.Out;
    if (par.IOPattern != kSystemMemory)
        par.IOPattern = 0;
    par.Protected = 0;
    if (in.FourCC != MFX_FOURCC_NV12)
        in.FourCC = 0;
    if (out.FourCC != MFX_FOURCC_RGB4)
        out.FourCC = 0;
    if (!TakenInputChroma(in.ChromaFormat))
        in.ChromaFormat = 0;
    if (!TakenOutputChroma(out.ChromaFormat))
        out.ChromaFormat = 0;
    if (out.CropW != in.CropW)
        out.CropW = 0;
    if (out.CropH != in.CropH)
        out.CropH = 0;
    if (!SameRate(in, out))
        out.FrameRateExtN = out.FrameRateExtD = 0;
    if (!KnownPicStruct(in.PicStruct))
        in.PicStruct = 0;
    if (!KnownPicStruct(out.PicStruct) || ChangesPicStruct(in.PicStruct, out.PicStruct))
        out.PicStruct = 0;
    for (mfxFrameInfo* info : {&in, &out})
    {
        if (info->Width > kMaxPictureSide)
            info->Width = 0;
        if (info->Height > kMaxPictureSide)
            info->Height = 0;
    }
}

}  // namespace

mfxStatus ReadSignalInfo(const mfxVideoParam& par, YuvMatrix& matrix)
{
    matrix = YuvMatrix::Bt601Limited;
    const mfxExtVPPVideoSignalInfo* const signal = AttachedSignalInfo(par);
    if (signal == nullptr)
        return MFX_ERR_NONE;
    if (signal->Header.BufferSz < sizeof *signal)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    const auto& in = signal->In;
    const auto& out = signal->Out;
    if (!TakesMatrix(in.TransferMatrix) || !TakesInputRange(in.NominalRange) || !TakesMatrix(out.TransferMatrix) ||
        !TakesOutputRange(out.NominalRange))
        return MFX_ERR_UNSUPPORTED;
    const bool bt709 = in.TransferMatrix == MFX_TRANSFERMATRIX_BT709;
    const bool full = in.NominalRange == MFX_NOMINALRANGE_0_255;
    matrix = bt709 ? (full ? YuvMatrix::Bt709Full : YuvMatrix::Bt709Limited)
                   : (full ? YuvMatrix::Bt601Full : YuvMatrix::Bt601Limited);
    return MFX_ERR_NONE;
}

namespace {

mfxStatus CheckProcessFields(const mfxVideoParam& par)
{
    const mfxFrameInfo& in = par.vpp.In;
    const mfxFrameInfo& out = par.vpp.Out;
    if (par.IOPattern == 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (par.IOPattern != kSystemMemory)
        return MFX_ERR_UNSUPPORTED;
    if (par.Protected != 0)
        return MFX_ERR_UNSUPPORTED;
    for (const mfxFrameInfo* info : {&in, &out})
        if (const mfxStatus status = CheckFrameDescription(*info); status != MFX_ERR_NONE)
            return status;
    if (in.FourCC != MFX_FOURCC_NV12 || out.FourCC != MFX_FOURCC_RGB4)
        return MFX_ERR_UNSUPPORTED;
    if (!TakenInputChroma(in.ChromaFormat) || !TakenOutputChroma(out.ChromaFormat))
        return MFX_ERR_UNSUPPORTED;
    // Neither scaling nor frame-rate conversion nor deinterlacing.
    if (in.CropW != out.CropW || in.CropH != out.CropH || !SameRate(in, out))
        return MFX_ERR_UNSUPPORTED;
    if (!KnownPicStruct(in.PicStruct) || !KnownPicStruct(out.PicStruct) ||
        ChangesPicStruct(in.PicStruct, out.PicStruct))
        return MFX_ERR_UNSUPPORTED;
    if (in.CropW == 0 || in.CropH == 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    YuvMatrix matrix;
    return ReadSignalInfo(par, matrix);
}

}  // namespace

mfxStatus CheckProcessParams(const mfxVideoParam& par)
{
    if (const mfxStatus status = CheckProcessFields(par); status != MFX_ERR_NONE)
        return status;
    return CheckExtBuffers(par, Component::Processing);
}

mfxStatus QueryProcess(const mfxVideoParam* in, mfxVideoParam& out)
{
    if (in == nullptr)
    {
        mfxVideoParam marks{};
        marks.IOPattern = 1;
        marks.AsyncDepth = 1;
        for (mfxFrameInfo* info : {&marks.vpp.In, &marks.vpp.Out})
        {
            info->FourCC = info->ChromaFormat = 1;
            info->Width = info->Height = 1;
            info->CropX = info->CropY = info->CropW = info->CropH = 1;
            info->FrameRateExtN = info->FrameRateExtD = 1;
            info->PicStruct = 1;
        }
        CopyParamsKeepingExtBuffers(marks, out);
        return QueryExtBuffers(nullptr, out, Component::Processing);
    }
    if (in != &out)
    {
        CopyParamsKeepingExtBuffers(*in, out);
        EchoSignalInfo(*in, out);
    }
    mfxStatus status = CheckProcessFields(out);
    ZeroUnsupportedProcessFields(out);
    const mfxStatus buffers = QueryExtBuffers(in, out, Component::Processing);
    if (status == MFX_ERR_NONE)
        status = buffers;
    if (status != MFX_ERR_NONE)
        return status;
    // `out` may not carry the buffer `in` asks with.
    YuvMatrix matrix;
    return ReadSignalInfo(*in, matrix);
}

mfxStatus QueryProcessSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest request[2])
{
    const mfxStatus status = CheckProcessParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    std::memset(request, 0, 2 * sizeof request[0]);
    // Each frame is converted within the call that submits it.
    request[0].Info = par.vpp.In;
    request[0].NumFrameMin = 1;
    request[0].NumFrameSuggested = SuggestedSurfaces(par.AsyncDepth);
    request[0].Type = MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;
    request[1].Info = par.vpp.Out;
    request[1].NumFrameMin = 1;
    request[1].NumFrameSuggested = SuggestedSurfaces(par.AsyncDepth);
    request[1].Type = MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;
    return MFX_ERR_NONE;
}

mfxStatus ConvertNv12ToRgb4(const mfxFrameSurface1& in, mfxFrameSurface1& out, YuvMatrix matrix)
{
    const mfxFrameInfo& src = in.Info;
    mfxFrameInfo& dst = out.Info;
    if (src.FourCC != MFX_FOURCC_NV12 || dst.FourCC != MFX_FOURCC_RGB4)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    mfxU8* const dstBase = PackedRgb4Pixels(out.Data);
    if (dstBase == nullptr)
        return MFX_ERR_UNDEFINED_BEHAVIOR;

    // The source window must lie inside the source's planes.
    const size_t srcPitch = SurfacePitch(in.Data);
    const size_t width = src.CropW;
    const size_t height = src.CropH;
    if (width == 0 || height == 0 || src.CropX + width > src.Width || src.CropY + height > src.Height ||
        srcPitch > INT_MAX || !Nv12PlanesHold(in.Data, src.Width, src.Height))
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Chroma comes in pairs of columns and rows, read whole even at an odd
    // edge: only even sizes keep the last pair inside the planes.
    if ((src.Width & 1) != 0 || (src.Height & 1) != 0)
        return MFX_ERR_UNDEFINED_BEHAVIOR;

    // The destination must hold the whole window at its own crop origin.
    const size_t dstPitch = SurfacePitch(out.Data);
    if (dst.CropX + width > dst.Width || dst.CropY + height > dst.Height)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    if (dstPitch < size_t{4} * dst.Width || dstPitch > INT_MAX)
        return MFX_ERR_UNDEFINED_BEHAVIOR;

    const size_t cropX = src.CropX;
    const size_t cropY = src.CropY;
    mfxU8* dstPixels = dstBase + dst.CropY * dstPitch + size_t{4} * dst.CropX;
    // 4:2:0 chroma pairs start on even columns and rows: the pairs from the
    // one under the window's first pixel to the one under its last.
    const size_t firstPairColumn = cropX & ~size_t{1};
    const size_t endPairColumn = ((cropX + width - 1) & ~size_t{1}) + 2;
    const size_t firstChromaRow = cropY / 2;
    const size_t chromaRows = (cropY + height - 1) / 2 - firstChromaRow + 1;
    ExpectClientRows(in.Data.Y + cropY * srcPitch + cropX, srcPitch, width, height, Access::Read);
    ExpectClientRows(in.Data.UV + firstChromaRow * srcPitch + firstPairColumn, srcPitch,
                     endPairColumn - firstPairColumn, chromaRows, Access::Read);
    ExpectClientRows(dstPixels, dstPitch, 4 * width, height, Access::Write);
    const Nv12Kernel kernel = BestNv12Kernel((height - 1) * dstPitch + size_t{4} * width, matrix);
    // Converts the part of the window at (x, y) of size w x h. The kernels
    // pair columns and rows from where they start, so a part either starts
    // on an even column and row of the picture or is one column (row) wide:
    // its one column (row) then takes the pair it lies in.
    const auto convert = [&](size_t x, size_t y, size_t w, size_t h) {
        if (w == 0 || h == 0)
            return;
        const size_t px = cropX + x;
        const size_t py = cropY + y;
        Nv12ToBgra(kernel, matrix, in.Data.Y + py * srcPitch + px, srcPitch,
                      in.Data.UV + (py / 2) * srcPitch + (px & ~size_t{1}), srcPitch,
                      dstPixels + y * dstPitch + 4 * x, dstPitch, w, h);
    };
    // An odd offset starts the window in the middle of a pair: its first
    // column (row) is converted on its own, the rest from the next pair on.
    const size_t oddX = cropX & 1;
    const size_t oddY = cropY & 1;
    if (oddY != 0)
    {
        convert(0, 0, oddX, 1);
        convert(oddX, 0, width - oddX, 1);
    }
    convert(0, oddY, oddX, height - oddY);
    convert(oddX, oddY, width - oddX, height - oddY);
    dst.CropW = static_cast<mfxU16>(width);
    dst.CropH = static_cast<mfxU16>(height);
    out.Data.TimeStamp = in.Data.TimeStamp;
    out.Data.FrameOrder = in.Data.FrameOrder;
    // The conversion adds no damage of its own; what the decoder concealed
    // stays marked on the picture the application sees.
    out.Data.Corrupted = in.Data.Corrupted;
    return MFX_ERR_NONE;
}

mfxStatus ColorConverter::Init(const mfxVideoParam& par)
{
    if (m_initialized)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    const mfxStatus status = CheckProcessParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    ReadSignalInfo(par, m_matrix);
    m_params = par;
    m_params.ExtParam = nullptr;
    m_params.NumExtParam = 0;
    m_initParams = m_params;
    m_frames = 0;
    m_initialized = true;
    return MFX_ERR_NONE;
}

mfxStatus ColorConverter::Reset(const mfxVideoParam& par)
{
    const mfxStatus status = CheckProcessParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    // Surfaces were sized for what Init described: a Reset to a smaller
    // description and back again still fits them.
    const mfxFrameInfo& in = m_initParams.vpp.In;
    const mfxFrameInfo& out = m_initParams.vpp.Out;
    if (par.vpp.In.Width > in.Width || par.vpp.In.Height > in.Height || par.vpp.Out.Width > out.Width ||
        par.vpp.Out.Height > out.Height)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    // A Reset without the buffer goes back to BT.601 limited range.
    ReadSignalInfo(par, m_matrix);
    m_params = par;
    m_params.ExtParam = nullptr;
    m_params.NumExtParam = 0;
    return MFX_ERR_NONE;
}

mfxStatus ColorConverter::Run(const mfxFrameSurface1* in, mfxFrameSurface1& out)
{
    // Conversion finishes inside the call, so nothing is ever pending.
    if (in == nullptr)
        return MFX_ERR_MORE_DATA;
    const mfxStatus status = ConvertNv12ToRgb4(*in, out, m_matrix);
    if (status == MFX_ERR_NONE)
        ++m_frames;
    return status;
}

void ColorConverter::GetVideoParam(mfxVideoParam& par) const
{
    CopyParamsKeepingExtBuffers(m_params, par);
    // The matrix and range in use, named even where they were left unknown.
    auto* const signal = const_cast<mfxExtVPPVideoSignalInfo*>(AttachedSignalInfo(par));
    if (signal == nullptr || signal->Header.BufferSz < sizeof *signal)
        return;
    const bool bt709 = m_matrix == YuvMatrix::Bt709Limited || m_matrix == YuvMatrix::Bt709Full;
    const bool full = m_matrix == YuvMatrix::Bt601Full || m_matrix == YuvMatrix::Bt709Full;
    signal->In.TransferMatrix = bt709 ? MFX_TRANSFERMATRIX_BT709 : MFX_TRANSFERMATRIX_BT601;
    signal->In.NominalRange = full ? MFX_NOMINALRANGE_0_255 : MFX_NOMINALRANGE_16_235;
    signal->Out.TransferMatrix = MFX_TRANSFERMATRIX_UNKNOWN;
    signal->Out.NominalRange = MFX_NOMINALRANGE_0_255;
}

void ColorConverter::GetStat(mfxVPPStat& stat) const
{
    std::memset(&stat, 0, sizeof stat);
    stat.NumFrame = m_frames;
}

}  // namespace mfx_cpu
