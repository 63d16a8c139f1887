#pragma once

#include <mfxvideo.h>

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

}  // namespace mfx_cpu
