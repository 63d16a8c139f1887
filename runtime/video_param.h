#pragma once

#include <mfxvideo.h>

#include "runtime/surface_size.h"

namespace mfx_cpu {

// Query and GetVideoParam answer parameters into the caller's structure but
// leave its extension-buffer list as it was: those buffers are the caller's
// memory.
inline void CopyParamsKeepingExtBuffers(const mfxVideoParam& ours, mfxVideoParam& theirs)
{
    mfxExtBuffer** const extParam = theirs.ExtParam;
    const mfxU16 numExtParam = theirs.NumExtParam;
    theirs = ours;
    theirs.ExtParam = extParam;
    theirs.NumExtParam = numExtParam;
}

// QueryIOSurf's suggestion: one surface for the call in hand and one for
// each operation the application keeps in flight. No call holds a surface,
// so past 16 in flight more surfaces only take memory (AsyncDepth 65535
// would ask for 200 GB of 1080p surfaces).
constexpr mfxU16 kMaxSurfacesInFlight = 16;
inline mfxU16 SuggestedSurfaces(mfxU16 asyncDepth)
{
    return static_cast<mfxU16>(1 + (asyncDepth < kMaxSurfacesInFlight ? asyncDepth : kMaxSurfacesInFlight));
}

// What every frame description of the decoder and of video processing must
// hold, whatever its format: a size in whole macroblocks the runtime takes,
// and a crop window inside it.
inline mfxStatus CheckFrameDescription(const mfxFrameInfo& info)
{
    if (info.Width == 0 || info.Height == 0 || info.FourCC == 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if ((info.Width & 15) != 0 || (info.Height & 15) != 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (info.Width > kMaxPictureSide || info.Height > kMaxPictureSide)
        return MFX_ERR_UNSUPPORTED;
    if (info.CropX + info.CropW > info.Width || info.CropY + info.CropH > info.Height)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    return MFX_ERR_NONE;
}

}  // namespace mfx_cpu
