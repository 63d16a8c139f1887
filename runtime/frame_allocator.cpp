#include "runtime/frame_allocator.h"

namespace mfx_cpu {

bool NamesMemoryOnlyByMemId(const mfxFrameData& data)
{
    return data.MemId != nullptr && data.Y == nullptr && data.UV == nullptr && data.V == nullptr &&
           data.A == nullptr;
}

SurfaceLock::SurfaceLock(const mfxFrameAllocator* allocator, mfxFrameSurface1* surface)
{
    if (allocator == nullptr || surface == nullptr || !NamesMemoryOnlyByMemId(surface->Data))
        return;
    // An allocator that cannot lock cannot give the runtime the surface.
    if (allocator->Lock == nullptr || allocator->Unlock == nullptr)
    {
        m_status = MFX_ERR_LOCK_MEMORY;
        return;
    }
    mfxFrameData& data = surface->Data;
    // Lock starts from the surface's own description, so that a pitch the
    // application set on the surface stands unless Lock answers another.
    m_lockedData = data;
    // Any failure is answered as the lock failing: the allocator's own status
    // (an MFX_ERR_MORE_DATA, say) would tell the application something about
    // the decode that is not so.
    if (allocator->Lock(allocator->pthis, data.MemId, &m_lockedData) < MFX_ERR_NONE)
    {
        m_status = MFX_ERR_LOCK_MEMORY;
        return;
    }
    m_allocator = allocator;
    m_locked = surface;
    m_memId = data.MemId;
    m_pitchHigh = data.PitchHigh;
    m_pitchLow = data.PitchLow;
    data.PitchHigh = m_lockedData.PitchHigh;
    data.PitchLow = m_lockedData.PitchLow;
    data.Y = m_lockedData.Y;
    data.UV = m_lockedData.UV;
    data.V = m_lockedData.V;
    data.A = m_lockedData.A;
}

SurfaceLock::~SurfaceLock()
{
    if (m_locked == nullptr)
        return;
    // The application finds its surface as it gave it, with what the call
    // wrote into it (time stamp, frame order, crop), and no pointer into
    // memory that is no longer locked.
    mfxFrameData& data = m_locked->Data;
    data.Y = nullptr;
    data.UV = nullptr;
    data.V = nullptr;
    data.A = nullptr;
    data.PitchHigh = m_pitchHigh;
    data.PitchLow = m_pitchLow;
    // Nothing is left to undo if Unlock fails: the work is done and the
    // call's own status is what the application needs.
    m_allocator->Unlock(m_allocator->pthis, m_memId, &m_lockedData);
}

}  // namespace mfx_cpu
