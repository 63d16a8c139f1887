// The dispatcher's function table. Only these names leave the library
// (exports.map); each one checks its handle and arguments and hands over to
// the session's components. None of them calls another exported name: the
// dispatcher's own copies of these names would be found first.

#pragma GCC visibility push(default)
#include <mfxvideo.h>
#include <mfxenc.h>
#include <mfxpak.h>
#include <mfxplugin.h>
#pragma GCC visibility pop

#include <memory>
#include <mutex>
#include <new>

#include "runtime/frame_allocator.h"
#include "runtime/session.h"

namespace {

// No exception may cross the C interface. The components raise none of
// their own; the standard library's containers answer exhausted memory with
// std::bad_alloc, after which the component is as if the call had not been
// made, or closed.
template <typename Call>
mfxStatus WithoutExceptions(Call call)
{
    // Only std::bad_alloc is caught; the status the call returns passes through unchanged.
    try
    {
        return call();
    }
    catch (const std::bad_alloc&)
    {
        return MFX_ERR_MEMORY_ALLOC;
    }
}

// Runs `body` on the session that `session` names, one call at a time per session, and turns a bad
// handle or a closed session into MFX_ERR_INVALID_HANDLE before `body` is reached.
template <typename Body>
mfxStatus WithSession(mfxSession session, Body body)
{
    // A null pointer means the handle names no open session. Holding the shared_ptr keeps the
    // session object alive until this call returns, even if it is closed meanwhile.
    const std::shared_ptr<_mfxSession> found = mfx_cpu::FindSession(session);
    if (!found)
        return MFX_ERR_INVALID_HANDLE;
    // The lock is taken before `closed` is read, so the check and the body see the same session
    // state.
    std::lock_guard<std::mutex> guard(found->lock);
    if (found->closed)
        return MFX_ERR_INVALID_HANDLE;  // MFXClose ran while this call waited
    // The body runs under the lock and inside WithoutExceptions. A bad_alloc from the body becomes
    // MFX_ERR_MEMORY_ALLOC, and the guard's destructor still releases the mutex.
    return WithoutExceptions([&] { return body(*found); });
}

// There is no session yet to look up or lock, so opening is only shielded from exceptions.
mfxStatus Open(const mfxInitParam& par, mfxSession* session)
{
    return WithoutExceptions([&] { return mfx_cpu::OpenSession(par, session); });
}

// CheckBitstream's rules, and one before them: a bitstream without a
// buffer may say it holds nothing, but not where in no buffer its bytes
// would begin.
mfxStatus CheckInput(const mfxBitstream& bs)
{
    // A null Data with a zero DataOffset is passed on to CheckBitstream's rules.
    if (bs.Data == nullptr && bs.DataOffset != 0)
        return MFX_ERR_NULL_PTR;
    return mfx_cpu::CheckBitstream(bs);
}

// Points into the session's own copy of the allocator, so it is only good while the session's lock
// is held. It is null when none has been set.
const mfxFrameAllocator* AllocatorOf(const _mfxSession& session)
{
    return session.allocator ? &*session.allocator : nullptr;
}

// The handle is still checked, so an unknown or closed session answers MFX_ERR_INVALID_HANDLE
// rather than MFX_ERR_UNSUPPORTED.
mfxStatus Unsupported(mfxSession session)
{
    return WithSession(session, [](_mfxSession&) { return MFX_ERR_UNSUPPORTED; });
}

}  // namespace

// Sessions ------------------------------------------------------------------

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session)
{
    // Zero-initialised, so every field but Implementation and Version reaches OpenSession as zero.
    mfxInitParam par{};
    par.Implementation = impl;
    // Without a requested version, the session asks for the runtime's own API version.
    if (ver != nullptr)
        par.Version = *ver;
    else
    {
        par.Version.Major = mfx_cpu::kApiMajor;
        par.Version.Minor = mfx_cpu::kApiMinor;
    }
    // Shares MFXInitEx's path, so both entry points open sessions the same way.
    return Open(par, session);
}

// The parameters arrive by value, so Open works on this call's copy.
mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session)
{
    return Open(par, session);
}

// Goes straight to CloseSession rather than through WithSession. Calls already waiting on the
// session's lock then find it marked closed.
mfxStatus MFXClose(mfxSession session)
{
    return mfx_cpu::CloseSession(session);
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl)
{
    // The null check runs inside the body, after the handle check, so a bad handle is reported
    // before a null `impl`.
    return WithSession(session, [impl](_mfxSession& s) {
        if (impl == nullptr)
            return MFX_ERR_NULL_PTR;
        *impl = s.implementation;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version)
{
    // As in MFXQueryIMPL, the handle is checked before the output pointer.
    return WithSession(session, [version](_mfxSession& s) {
        if (version == nullptr)
            return MFX_ERR_NULL_PTR;
        *version = s.version;
        return MFX_ERR_NONE;
    });
}

// Only the first handle is looked up; the second one is never examined.
mfxStatus MFXJoinSession(mfxSession session, mfxSession) { return Unsupported(session); }
mfxStatus MFXDisjoinSession(mfxSession session) { return Unsupported(session); }
mfxStatus MFXSetPriority(mfxSession session, mfxPriority) { return Unsupported(session); }
mfxStatus MFXGetPriority(mfxSession session, mfxPriority*) { return Unsupported(session); }
mfxStatus MFXDoWork(mfxSession session) { return Unsupported(session); }

// Core -----------------------------------------------------------------------

mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession session, mfxBufferAllocator*) { return Unsupported(session); }

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator)
{
    // The check and the replacement both run under the session lock, so no decode or processing
    // call can run between them.
    return WithSession(session, [allocator](_mfxSession& s) {
        // Surfaces that carry only a MemId are locked through it during a
        // call; the components keep no frames of their own, so it is never
        // asked to allocate. Changing it under a running component would
        // leave surfaces in flight with no way to lock them.
        if (s.decoder.IsInitialized() || s.processor.IsInitialized())
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        // The struct is copied into the session, so the application's own mfxFrameAllocator need
        // not outlive this call. Passing null removes the allocator.
        if (allocator != nullptr)
            s.allocator = *allocator;
        else
            s.allocator.reset();
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType, mfxHDL) { return Unsupported(session); }
mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType, mfxHDL*) { return Unsupported(session); }
mfxStatus MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform*) { return Unsupported(session); }

// The time limit is ignored, and WaitSync only gets the sync point to look up.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32)
{
    // Work is finished when its call returns, so there is never anything to
    // wait for within the time limit.
    return WithSession(session, [syncp](_mfxSession& s) { return mfx_cpu::WaitSync(s, syncp); });
}

// Encoding is not implemented --------------------------------------------------

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) { return Unsupported(session); }
// Every encoding call still validates its session handle first.
mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_Close(mfxSession session) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat*) { return Unsupported(session); }
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl*, mfxFrameSurface1*, mfxBitstream*,
                                          mfxSyncPoint*)
{
    return Unsupported(session);
}

// Decoding --------------------------------------------------------------------

mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out)
{
    // Query reads no session state, and `in` may be null; the session is only looked up to check
    // the handle.
    return WithSession(session, [in, out](_mfxSession&) {
        if (out == nullptr)
            return MFX_ERR_NULL_PTR;
        return mfx_cpu::QueryDecode(in, *out);
    });
}

mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par)
{
    // The bitstream's layout is checked here before the decoder parses any of its bytes.
    return WithSession(session, [bs, par](_mfxSession&) {
        if (bs == nullptr || par == nullptr)
            return MFX_ERR_NULL_PTR;
        if (const mfxStatus status = CheckInput(*bs); status != MFX_ERR_NONE)
            return status;
        return mfx_cpu::DecodeHeader(*bs, *par);
    });
}

mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request)
{
    // Surface requirements depend only on `par`, not on the session's decoder state.
    return WithSession(session, [par, request](_mfxSession&) {
        if (par == nullptr || request == nullptr)
            return MFX_ERR_NULL_PTR;
        return mfx_cpu::QueryDecodeSurfaces(*par, *request);
    });
}

mfxStatus MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par)
{
    // Unlike Reset, Init does not check IsInitialized here; a second Init is left to the decoder
    // to answer.
    return WithSession(session, [par](_mfxSession& s) {
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        return s.decoder.Init(*par);
    });
}

mfxStatus MFXVideoDECODE_Reset(mfxSession session, mfxVideoParam* par)
{
    // A Reset before Init answers MFX_ERR_NOT_INITIALIZED without looking at `par`.
    return WithSession(session, [par](_mfxSession& s) {
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.decoder.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        return s.decoder.Reset(*par);
    });
}

mfxStatus MFXVideoDECODE_Close(mfxSession session)
{
    // Closing twice answers MFX_ERR_NOT_INITIALIZED the second time.
    return WithSession(session, [](_mfxSession& s) {
        if (!s.decoder.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        s.decoder.Close();
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par)
{
    // Like Reset, it checks the pointer first and then whether Init has run.
    return WithSession(session, [par](_mfxSession& s) {
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.decoder.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        return s.decoder.GetVideoParam(*par);
    });
}

mfxStatus MFXVideoDECODE_GetDecodeStat(mfxSession session, mfxDecodeStat* stat)
{
    // The statistics come from the decoder as it stands now.
    return WithSession(session, [stat](_mfxSession& s) {
        if (stat == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.decoder.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        s.decoder.GetStat(*stat);
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoDECODE_SetSkipMode(mfxSession session, mfxSkipMode) { return Unsupported(session); }
mfxStatus MFXVideoDECODE_GetPayload(mfxSession session, mfxU64*, mfxPayload*) { return Unsupported(session); }

// The outputs are cleared before the session lookup, so even MFX_ERR_INVALID_HANDLE or
// MFX_ERR_NULL_PTR returns them as null.
mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxFrameSurface1* surface_work,
                                          mfxFrameSurface1** surface_out, mfxSyncPoint* syncp)
{
    // Callers keep these across calls without clearing them: every answer,
    // an error included, leaves them describing this call.
    if (surface_out != nullptr)
        *surface_out = nullptr;
    if (syncp != nullptr)
        *syncp = nullptr;
    // The lambda captures the pointers by value; it runs before WithSession returns.
    return WithSession(session, [=](_mfxSession& s) {
        // A work surface is required even when `bs` is null.
        if (surface_out == nullptr || syncp == nullptr || surface_work == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.decoder.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        // A null bitstream is the API's end-of-stream signal, which asks for frames still held. It
        // skips the input checks.
        if (bs != nullptr)
            if (const mfxStatus status = CheckInput(*bs); status != MFX_ERR_NONE)
                return status;
        // A surface the application still holds is answered
        // MFX_ERR_MORE_SURFACE without being touched, so it is not locked.
        const mfx_cpu::SurfaceLock work(surface_work->Data.Locked == 0 ? AllocatorOf(s) : nullptr, surface_work);
        if (work.Status() != MFX_ERR_NONE)
            return work.Status();
        // The decoder sets `*surface_out` itself, to the finished surface or to null.
        const mfxStatus status = s.decoder.DecodeFrame(bs, surface_work, surface_out);
        // A sync point is recorded only when a surface came out, whatever the status, and it is
        // recorded as MFX_ERR_NONE.
        if (*surface_out != nullptr)
            *syncp = mfx_cpu::RecordSync(s, MFX_ERR_NONE);
        return status;
    });
}

// Video processing ------------------------------------------------------------

mfxStatus MFXVideoVPP_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out)
{
    // As with decoding, `in` may be null, and QueryProcess then answers with the fields it can
    // configure.
    return WithSession(session, [in, out](_mfxSession&) {
        if (out == nullptr)
            return MFX_ERR_NULL_PTR;
        return mfx_cpu::QueryProcess(in, *out);
    });
}

mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest request[2])
{
    // `request` must point to two entries, one for input and one for output.
    return WithSession(session, [par, request](_mfxSession&) {
        if (par == nullptr || request == nullptr)
            return MFX_ERR_NULL_PTR;
        return mfx_cpu::QueryProcessSurfaces(*par, request);
    });
}

mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par)
{
    // Re-initialising is left to ColorConverter::Init, which refuses it.
    return WithSession(session, [par](_mfxSession& s) {
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        return s.processor.Init(*par);
    });
}

mfxStatus MFXVideoVPP_Reset(mfxSession session, mfxVideoParam* par)
{
    return WithSession(session, [par](_mfxSession& s) {
        // Reset keeps Init's surface sizes as its upper bound.
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.processor.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        return s.processor.Reset(*par);
    });
}

mfxStatus MFXVideoVPP_Close(mfxSession session)
{
    // Close only clears the initialised flag, so the previous parameters stay until the next Init.
    return WithSession(session, [](_mfxSession& s) {
        if (!s.processor.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        s.processor.Close();
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par)
{
    // GetVideoParam also fills in an attached signal-info buffer with the matrix in use.
    return WithSession(session, [par](_mfxSession& s) {
        if (par == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.processor.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        s.processor.GetVideoParam(*par);
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoVPP_GetVPPStat(mfxSession session, mfxVPPStat* stat)
{
    // NumFrame counts only the conversions that returned MFX_ERR_NONE.
    return WithSession(session, [stat](_mfxSession& s) {
        if (stat == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.processor.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        s.processor.GetStat(*stat);
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                       mfxExtVppAuxData*, mfxSyncPoint* syncp)
{
    // The sync point is cleared before the lookup, so every answer leaves it describing this call.
    if (syncp != nullptr)
        *syncp = nullptr;
    // The checks run in order: the sync pointer, then initialisation, then the input.
    return WithSession(session, [=](_mfxSession& s) {
        if (syncp == nullptr)
            return MFX_ERR_NULL_PTR;
        if (!s.processor.IsInitialized())
            return MFX_ERR_NOT_INITIALIZED;
        // The input is checked before the output, so a drain call with a null `out` still answers
        // MFX_ERR_MORE_DATA.
        if (in == nullptr)
            return MFX_ERR_MORE_DATA;  // nothing is ever pending
        if (out == nullptr)
            return MFX_ERR_NULL_PTR;
        // Both surfaces are locked through the same allocator, input first. If the input lock
        // fails, the output is never touched.
        const mfx_cpu::SurfaceLock input(AllocatorOf(s), in);
        if (input.Status() != MFX_ERR_NONE)
            return input.Status();
        const mfx_cpu::SurfaceLock output(AllocatorOf(s), out);
        if (output.Status() != MFX_ERR_NONE)
            return output.Status();
        // The conversion finishes within this call.
        const mfxStatus status = s.processor.Run(in, *out);
        // Only a successful conversion gets a sync point; on failure `*syncp` stays null.
        if (status == MFX_ERR_NONE)
            *syncp = mfx_cpu::RecordSync(s, status);
        return status;
    });
}

mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession session, mfxFrameSurface1*, mfxFrameSurface1*,
                                         mfxFrameSurface1**, mfxSyncPoint*)
{
    // Like every stub here, it validates the handle before refusing.
    return Unsupported(session);
}

// Entry points of the table that this runtime does not implement --------------

mfxStatus MFXVideoENC_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENC_QueryIOSurf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*) { return Unsupported(session); }
mfxStatus MFXVideoENC_Init(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENC_Reset(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoENC_Close(mfxSession session) { return Unsupported(session); }
mfxStatus MFXVideoENC_ProcessFrameAsync(mfxSession session, mfxENCInput*, mfxENCOutput*, mfxSyncPoint*) { return Unsupported(session); }
mfxStatus MFXVideoENC_GetVideoParam(mfxSession session, mfxVideoParam*) { return Unsupported(session); }

mfxStatus MFXVideoPAK_Query(mfxSession session, mfxVideoParam*, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoPAK_QueryIOSurf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest*) { return Unsupported(session); }
mfxStatus MFXVideoPAK_Init(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoPAK_Reset(mfxSession session, mfxVideoParam*) { return Unsupported(session); }
mfxStatus MFXVideoPAK_Close(mfxSession session) { return Unsupported(session); }
mfxStatus MFXVideoPAK_ProcessFrameAsync(mfxSession session, mfxPAKInput*, mfxPAKOutput*, mfxSyncPoint*) { return Unsupported(session); }
mfxStatus MFXVideoPAK_GetVideoParam(mfxSession session, mfxVideoParam*) { return Unsupported(session); }

// The plugin calls also answer MFX_ERR_UNSUPPORTED after the handle check.
mfxStatus MFXVideoUSER_Register(mfxSession session, mfxU32, const mfxPlugin*) { return Unsupported(session); }
mfxStatus MFXVideoUSER_Unregister(mfxSession session, mfxU32) { return Unsupported(session); }
mfxStatus MFXVideoUSER_GetPlugin(mfxSession session, mfxU32, mfxPlugin*) { return Unsupported(session); }
mfxStatus MFXVideoUSER_ProcessFrameAsync(mfxSession session, const mfxHDL*, mfxU32, const mfxHDL*, mfxU32,
                                         mfxSyncPoint*)
{
    // The handle is checked even though none of the other arguments is looked at.
    return Unsupported(session);
}
