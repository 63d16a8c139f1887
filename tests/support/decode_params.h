#pragma once

// Decoder descriptions the tests and fuzz targets start from. Header only:
// the fuzz targets compile it into their own sanitized objects.

#include <mfxvideo.h>

namespace testing_support {

// H.264 into system memory, the picture left for DecodeHeader to fill in.
inline mfxVideoParam AvcDecodeParams()
{
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    return par;
}

// The same with a width x height NV12 4:2:0 picture, shown whole; the
// picture structure left unset.
inline mfxVideoParam Nv12DecodeParams(mfxU16 width, mfxU16 height)
{
    mfxVideoParam par = AvcDecodeParams();
    mfxFrameInfo& info = par.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.Width = info.CropW = width;
    info.Height = info.CropH = height;
    return par;
}

}  // namespace testing_support
