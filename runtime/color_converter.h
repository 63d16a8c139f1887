#pragma once

#include <cstdint>

#include <mfxvideo.h>

namespace mfx_cpu {

// Validation shared by Query, QueryIOSurf, Init and Reset of video
// processing, which converts NV12 to RGB4 without scaling.
mfxStatus CheckProcessParams(const mfxVideoParam& par);
mfxStatus QueryProcess(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus QueryProcessSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest request[2]);

// Converts one NV12 picture, cropped by its own Info, into an RGB4 surface:
// BT.601 limited range to full-range B, G, R, A bytes (alpha 255) from the
// lowest of the surface's B, G and R pointers. Checks both surfaces' Info
// and Pitch before touching a byte.
mfxStatus ConvertNv12ToRgb4(const mfxFrameSurface1& in, mfxFrameSurface1& out);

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
    uint32_t m_frames = 0;
};

}  // namespace mfx_cpu
