#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <mfxvideo.h>

#include "runtime/avc_decoder.h"
#include "runtime/color_converter.h"

// The runtime's session. The dispatcher holds it behind its own handle and
// passes it back to every entry point. The handle is a number, never this
// structure's address: memory of a closed session is reused, a number never.
struct _mfxSession
{
    std::mutex lock;  // one caller at a time per session
    // Set by MFXClose under `lock`: calls that were already waiting for the
    // lock when it closed find it set and do nothing.
    bool closed = false;
    mfxIMPL implementation = MFX_IMPL_SOFTWARE;
    mfxVersion version{};
    // A copy of the application's allocator: its Lock and Unlock give the
    // components surfaces that carry only a MemId.
    std::optional<mfxFrameAllocator> allocator;
    mfx_cpu::AvcDecoder decoder;
    mfx_cpu::ColorConverter processor;

    // Work completes inside the call that submits it, so a sync point only
    // records the outcome. Recent ones are kept in a ring; older ones have
    // long been done.
    static constexpr size_t kSyncRing = 64;
    std::array<mfxStatus, kSyncRing> syncResults{};
    uintptr_t nextSync = 1;
};

namespace mfx_cpu {

// Opens a session after checking the requested version and, for requests
// that may prefer hardware, whether the system's GPU runtime should serve
// this machine instead.
mfxStatus OpenSession(mfxInitParam par, mfxSession* session);
mfxStatus CloseSession(mfxSession session);

// The open session a handle names, or null for a stale or foreign handle
// (MFX_ERR_INVALID_HANDLE). The caller's reference keeps the session's
// memory while it waits for the lock, should MFXClose run meanwhile: it
// must then check `closed` once it holds the lock.
std::shared_ptr<_mfxSession> FindSession(mfxSession handle);

mfxSyncPoint RecordSync(_mfxSession& session, mfxStatus status);
mfxStatus WaitSync(_mfxSession& session, mfxSyncPoint sync);

constexpr mfxU16 kApiMajor = MFX_VERSION_MAJOR;
constexpr mfxU16 kApiMinor = MFX_VERSION_MINOR;

}  // namespace mfx_cpu
