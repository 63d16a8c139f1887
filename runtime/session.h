#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include <mfxvideo.h>

#include "runtime/avc_decoder.h"
#include "runtime/color_converter.h"

// The runtime's session. The dispatcher holds it behind its own handle and
// passes it back to every entry point.
struct _mfxSession
{
    std::mutex lock;  // one caller at a time per session
    mfxIMPL implementation = MFX_IMPL_SOFTWARE;
    mfxVersion version{};
    mfxFrameAllocator* allocator = nullptr;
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

// Looks a handle up among the open sessions, so that a stale or foreign
// handle answers MFX_ERR_INVALID_HANDLE instead of being dereferenced.
bool IsOpenSession(mfxSession session);

mfxSyncPoint RecordSync(_mfxSession& session, mfxStatus status);
mfxStatus WaitSync(_mfxSession& session, mfxSyncPoint sync);

constexpr mfxU16 kApiMajor = MFX_VERSION_MAJOR;
constexpr mfxU16 kApiMinor = MFX_VERSION_MINOR;

}  // namespace mfx_cpu
