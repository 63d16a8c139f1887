#include "runtime/session.h"

#include <memory>
#include <unordered_set>

#include "runtime/host_probe.h"

namespace mfx_cpu {
namespace {

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_set<mfxSession>& Registry()
{
    static std::unordered_set<mfxSession> sessions;
    return sessions;
}

bool PrefersHardware(mfxIMPL implementation)
{
    return MFX_IMPL_BASETYPE(implementation) != MFX_IMPL_SOFTWARE;
}

}  // namespace

mfxStatus OpenSession(mfxInitParam par, mfxSession* session)
{
    if (session == nullptr)
        return MFX_ERR_NULL_PTR;
    const mfxU32 asked = (static_cast<mfxU32>(par.Version.Major) << 16) | par.Version.Minor;
    if (asked > ((static_cast<mfxU32>(kApiMajor) << 16) | kApiMinor))
        return MFX_ERR_UNSUPPORTED;
    // The interface field holds one value, not flags: VIA_ANY (0x100) shares
    // bits with D3D9 (0x200) and D3D11 (0x300).
    const mfxIMPL via = par.Implementation & 0x0F00;
    if (via == MFX_IMPL_VIA_D3D9 || via == MFX_IMPL_VIA_D3D11)
        return MFX_ERR_UNSUPPORTED;
    if (PrefersHardware(par.Implementation) && SystemGpuRuntimeAvailable())
        return MFX_ERR_UNSUPPORTED;

    auto created = std::make_unique<_mfxSession>();
    created->version.Major = kApiMajor;
    created->version.Minor = kApiMinor;
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().insert(created.get());
    *session = created.release();
    return MFX_ERR_NONE;
}

mfxStatus CloseSession(mfxSession session)
{
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        if (session == nullptr || Registry().erase(session) == 0)
            return MFX_ERR_INVALID_HANDLE;
    }
    // Destroying the components frees libavcodec's context, which joins its
    // threads: nothing of the session runs once this returns.
    std::unique_ptr<_mfxSession> owned(session);
    std::lock_guard<std::mutex> wait(owned->lock);
    owned->decoder.Close();
    owned->processor.Close();
    return MFX_ERR_NONE;
}

bool IsOpenSession(mfxSession session)
{
    if (session == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(RegistryLock());
    return Registry().count(session) != 0;
}

mfxSyncPoint RecordSync(_mfxSession& session, mfxStatus status)
{
    const uintptr_t id = session.nextSync++;
    if (session.nextSync == 0)
        session.nextSync = 1;
    session.syncResults[id % _mfxSession::kSyncRing] = status;
    return reinterpret_cast<mfxSyncPoint>(id);
}

mfxStatus WaitSync(_mfxSession& session, mfxSyncPoint sync)
{
    const uintptr_t id = reinterpret_cast<uintptr_t>(sync);
    if (id == 0)
        return MFX_ERR_NULL_PTR;
    if (id >= session.nextSync)
        return MFX_ERR_INVALID_HANDLE;  // never handed out
    if (session.nextSync - id > _mfxSession::kSyncRing)
        return MFX_ERR_NONE;  // completed long ago
    return session.syncResults[id % _mfxSession::kSyncRing];
}

}  // namespace mfx_cpu
