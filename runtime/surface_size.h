#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// Whether an NV12 surface's planes can take a picture of `width` x `height`:
// rows of Pitch bytes that hold the width, and a luma plane of Pitch x
// height bytes and a chroma plane of Pitch x height/2 bytes that do not
// overlap, whichever of them comes first. The runtime cannot know how large
// a system-memory buffer is; planes laid out closer than the picture needs
// are a buffer sized for a smaller picture (a client that sized it by the
// crop window), and writing the picture would run past its end.
inline bool Nv12PlanesHold(const mfxFrameData& data, size_t width, size_t height)
{
    if (data.Y == nullptr || data.UV == nullptr)
        return false;
    const size_t pitch = SurfacePitch(data);
    const size_t chromaRowBytes = (width + 1) / 2 * 2;
    if (pitch < width || pitch < chromaRowBytes)
        return false;
    const uintptr_t luma = reinterpret_cast<uintptr_t>(data.Y);
    const uintptr_t chroma = reinterpret_cast<uintptr_t>(data.UV);
    const size_t lumaBytes = pitch * height;
    const size_t chromaBytes = pitch * ((height + 1) / 2);
    return chroma >= luma ? chroma - luma >= lumaBytes : luma - chroma >= chromaBytes;
}

// Where an RGB4 surface's pixels start: the lowest of its B, G and R
// pointers, provided that every channel pointer set lies within the four
// bytes from there and no two coincide; null otherwise. The conversion
// writes whole pixels from that address, so channels laid out any other way
// would be written where the client does not expect them.
inline mfxU8* PackedRgb4Pixels(const mfxFrameData& data)
{
    mfxU8* lowest = nullptr;
    for (mfxU8* channel : {data.B, data.G, data.R})
        if (channel != nullptr && (lowest == nullptr || channel < lowest))
            lowest = channel;
    if (lowest == nullptr)
        return nullptr;
    bool taken[4] = {};
    for (const mfxU8* channel : {data.B, data.G, data.R, data.A})
    {
        if (channel == nullptr)
            continue;
        if (channel < lowest || channel - lowest > 3 || taken[channel - lowest])
            return nullptr;
        taken[channel - lowest] = true;
    }
    return lowest;
}

}  // namespace mfx_cpu
