#pragma once

#include <cstddef>
#include <cstdint>

#include <mfxstructures.h>

namespace mfx_cpu {

// The largest picture side the runtime accepts, for the decoder's header
// and surfaces and for video processing alike; FrameInfo holds 16-bit sizes.
constexpr uint32_t kMaxPictureSide = 16384;

// Row pitch of a surface: the 16-bit Pitch extended by PitchHigh.
inline size_t SurfacePitch(const mfxFrameData& data)
{
    return (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
}

}  // namespace mfx_cpu
