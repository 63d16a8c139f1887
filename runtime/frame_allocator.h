#pragma once

#include <mfxvideo.h>

namespace mfx_cpu {

// Whether a surface names its memory only through the application's frame
// allocator: a MemId and no plane pointer at all. A surface with any plane
// pointer set is used as it stands and its MemId ignored, as the API says of
// mfxFrameData.MemId.
bool NamesMemoryOnlyByMemId(const mfxFrameData& data);

// Gives the runtime a MemId-only system-memory surface for the length of one
// call: the application's Lock maps it, its planes and pitch are written
// into the surface's Data so that the components read and write it as any
// other surface (and check what Lock answered as they check any surface),
// and on scope exit the surface gets its own planes and pitch back and
// Unlock is called with what Lock answered, whatever the call ended with.
// Surfaces that carry plane pointers, or with no allocator set, are left
// alone: the components' own checks answer for them.
class SurfaceLock
{
public:
    SurfaceLock(const mfxFrameAllocator* allocator, mfxFrameSurface1* surface);
    ~SurfaceLock();
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;

    // MFX_ERR_LOCK_MEMORY when the allocator could not lock the surface
    // (nothing is then to be read or written, and Unlock is not called).
    mfxStatus Status() const { return m_status; }

private:
    const mfxFrameAllocator* m_allocator = nullptr;
    mfxFrameSurface1* m_locked = nullptr;  // set while the surface is locked
    mfxMemId m_memId = nullptr;
    mfxFrameData m_lockedData{};           // what Lock answered, handed back to Unlock
    mfxU16 m_pitchHigh = 0, m_pitchLow = 0;
    mfxStatus m_status = MFX_ERR_NONE;
};

}  // namespace mfx_cpu
