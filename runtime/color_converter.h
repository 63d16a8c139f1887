#pragma once

#include <cstdint>

#include <mfxvideo.h>

#include "runtime/nv12_to_bgra.h"

namespace mfx_cpu {

// Validation shared by Query, QueryIOSurf, Init and Reset of video
// processing, which converts NV12 to RGB4 without scaling.
mfxStatus CheckProcessParams(const mfxVideoParam& par);
mfxStatus QueryProcess(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus QueryProcessSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest request[2]);

// The input's matrix and range that an attached mfxExtVPPVideoSignalInfo
// asks for (BT.601 limited range without one, or where it says unknown);
// MFX_ERR_UNSUPPORTED for values the conversion does not know, or an RGB
// output other than full range.
mfxStatus ReadSignalInfo(const mfxVideoParam& par, YuvMatrix& matrix);

// Converts one NV12 picture in `matrix`, cropped by its own Info, into an
// RGB4 surface: full-range B, G, R, A bytes (alpha 255) from the lowest of
// the surface's B, G and R pointers. Checks both surfaces' Info and Pitch
// before touching a byte.
mfxStatus ConvertNv12ToRgb4(const mfxFrameSurface1& in, mfxFrameSurface1& out,
                            YuvMatrix matrix = YuvMatrix::Bt601Limited);

class ColorConverter
{
public:
    mfxStatus Init(const mfxVideoParam& par);
    mfxStatus Reset(const mfxVideoParam& par);
    void Close() { m_initialized = false; }
    bool IsInitialized() const { return m_initialized; }

    mfxStatus Run(const mfxFrameSurface1* in, mfxFrameSurface1& out);

    void GetVideoParam(mfxVideoParam& par) const;
    void GetStat(mfxVPPStat& stat) const;

private:
    mfxVideoParam m_params{};
    mfxVideoParam m_initParams{};  // what the application's surfaces were sized for
    bool m_initialized = false;
    YuvMatrix m_matrix = YuvMatrix::Bt601Limited;
    uint32_t m_frames = 0;
};

}  // namespace mfx_cpu
