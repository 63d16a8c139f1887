#include "runtime/session.h"

#include <memory>
#include <unordered_map>

#include "runtime/host_probe.h"

namespace mfx_cpu {
namespace {

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

// Open sessions by handle; handles count up from 1 and are never handed
// out twice (2^64 of them), so a closed session's handle stays refused.
struct SessionRegistry
{
    std::unordered_map<uintptr_t, std::shared_ptr<_mfxSession>> sessions;
    uintptr_t lastHandle = 0;
};

SessionRegistry& Registry()
{
    // Never destroyed: a client that exits with sessions open, or with a
    // call still running on another thread, must not have the registry torn
    // down under that call by the static destructors.
    static SessionRegistry* const registry = new SessionRegistry;
    return *registry;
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

    auto created = std::make_shared<_mfxSession>();
    created->version.Major = kApiMajor;
    created->version.Minor = kApiMinor;
    std::lock_guard<std::mutex> guard(RegistryLock());
    SessionRegistry& registry = Registry();
    const uintptr_t handle = registry.lastHandle + 1;
    registry.sessions.emplace(handle, std::move(created));
    registry.lastHandle = handle;
    *session = reinterpret_cast<mfxSession>(handle);
    return MFX_ERR_NONE;
}

mfxStatus CloseSession(mfxSession session)
{
    std::shared_ptr<_mfxSession> owned;
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        auto& sessions = Registry().sessions;
        const auto found = sessions.find(reinterpret_cast<uintptr_t>(session));
        if (found == sessions.end())
            return MFX_ERR_INVALID_HANDLE;
        owned = std::move(found->second);
        sessions.erase(found);
    }
    // Closing the components frees libavcodec's context, which joins its
    // threads: nothing of the session runs once this returns. Calls still
    // waiting for the lock hold the memory until they have seen `closed`.
    std::lock_guard<std::mutex> wait(owned->lock);
    owned->closed = true;
    owned->decoder.Close();
    owned->processor.Close();
    return MFX_ERR_NONE;
}

std::shared_ptr<_mfxSession> FindSession(mfxSession handle)
{
    if (handle == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(RegistryLock());
    const auto& sessions = Registry().sessions;
    const auto found = sessions.find(reinterpret_cast<uintptr_t>(handle));
    return found == sessions.end() ? nullptr : found->second;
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
