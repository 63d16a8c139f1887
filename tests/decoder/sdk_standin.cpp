/*
 * Replaces the SDK's C entry points with functions that log each call and answer from a queue of
 * scripted replies kept for each function. Each extern "C" function builds a Call from its
 * arguments and passes it to Next. Next, under g_mutex, logs the call, bumps the function's
 * counter, wakes waiters and hands back the front Reply of that function's queue, or the table's
 * fallback when the queue is empty. The caller then carries out what the reply asks for: it
 * consumes bitstream bytes, locks or unlocks surfaces, creates sync points and fills output
 * parameters from g_config. A test calls Reset, queues replies with Script or ScriptFor, runs a
 * pass and reads back Calls, CountCalls or WaitForCalls; every g_ variable is shared and guarded
 * by the one g_mutex.
 */
#include "sdk_standin.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "alloc_tracker.h"

namespace sdk_standin
{
namespace
{
// Name and default answer of each function, in the order of Fn.
struct Entry
{
    Fn fn;
    const char* name;
    Reply fallback;
};

// Rows are looked up by the integer value of Fn, so they must stay in the enum's order; the fn
// member is never read. A fallback written as {} is a default Reply: MFX_ERR_NONE, no sync point,
// no frame, consume -1. DecodeHeader's fallback sets consume to 0, so a header parse that is not
// scripted leaves the bitstream untouched. DecodeFrameAsync falls back to MFX_ERR_MORE_DATA and
// takes every byte. RunFrameVPPAsync falls back to success with a sync point.
const Entry kTable[] = {
    {Fn::Init, "MFXInit", {}},
    {Fn::InitEx, "MFXInitEx", {}},
    {Fn::Close, "MFXClose", {}},
    {Fn::QueryIMPL, "MFXQueryIMPL", {}},
    {Fn::QueryVersion, "MFXQueryVersion", {}},
    {Fn::JoinSession, "MFXJoinSession", {}},
    {Fn::DisjoinSession, "MFXDisjoinSession", {}},
    {Fn::CloneSession, "MFXCloneSession", {}},
    {Fn::SetPriority, "MFXSetPriority", {}},
    {Fn::GetPriority, "MFXGetPriority", {}},
    {Fn::DoWork, "MFXDoWork", {}},
    {Fn::SetBufferAllocator, "MFXVideoCORE_SetBufferAllocator", {}},
    {Fn::SetFrameAllocator, "MFXVideoCORE_SetFrameAllocator", {}},
    {Fn::SetHandle, "MFXVideoCORE_SetHandle", {}},
    {Fn::GetHandle, "MFXVideoCORE_GetHandle", {}},
    {Fn::QueryPlatform, "MFXVideoCORE_QueryPlatform", {}},
    {Fn::SyncOperation, "MFXVideoCORE_SyncOperation", {}},
    {Fn::DecodeQuery, "MFXVideoDECODE_Query", {}},
    {Fn::DecodeHeader, "MFXVideoDECODE_DecodeHeader", {MFX_ERR_NONE, false, false, 0}},
    {Fn::DecodeQueryIOSurf, "MFXVideoDECODE_QueryIOSurf", {}},
    {Fn::DecodeInit, "MFXVideoDECODE_Init", {}},
    {Fn::DecodeReset, "MFXVideoDECODE_Reset", {}},
    {Fn::DecodeClose, "MFXVideoDECODE_Close", {}},
    {Fn::DecodeGetVideoParam, "MFXVideoDECODE_GetVideoParam", {}},
    {Fn::DecodeGetDecodeStat, "MFXVideoDECODE_GetDecodeStat", {}},
    {Fn::DecodeSetSkipMode, "MFXVideoDECODE_SetSkipMode", {}},
    {Fn::DecodeGetPayload, "MFXVideoDECODE_GetPayload", {}},
    {Fn::DecodeFrameAsync, "MFXVideoDECODE_DecodeFrameAsync", {MFX_ERR_MORE_DATA}},
    {Fn::VppQuery, "MFXVideoVPP_Query", {}},
    {Fn::VppQueryIOSurf, "MFXVideoVPP_QueryIOSurf", {}},
    {Fn::VppInit, "MFXVideoVPP_Init", {}},
    {Fn::VppReset, "MFXVideoVPP_Reset", {}},
    {Fn::VppClose, "MFXVideoVPP_Close", {}},
    {Fn::VppGetVideoParam, "MFXVideoVPP_GetVideoParam", {}},
    {Fn::VppGetVPPStat, "MFXVideoVPP_GetVPPStat", {}},
    {Fn::RunFrameVPPAsync, "MFXVideoVPP_RunFrameVPPAsync", {MFX_ERR_NONE, true}},
    {Fn::RunFrameVPPAsyncEx, "MFXVideoVPP_RunFrameVPPAsyncEx", {}},
};
// A row added or removed without the matching Fn fails the build here; two rows swapped would
// still compile and answer each other's calls.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == static_cast<size_t>(Fn::Count));

// Full records are kept for the first calls only: a test that keeps the
// pump spinning makes hundreds of thousands of them.
constexpr size_t kMaxRecords = 20000;

// One queued reply together with its lifetime, which is either a number of calls or a span of
// time.
struct Step
{
    Reply reply;
    // Calls left before Next pops the step: with times 3, the step answers three calls and is
    // popped on the third.
    size_t times;
    std::chrono::steady_clock::duration lasting{};  // used instead of `times` when not zero
    std::chrono::steady_clock::time_point until{};  // set at the first use
};

// Guards every g_ variable below; g_called is notified by Next after each count increase, which is
// what WaitForCalls sleeps on.
std::mutex g_mutex;
std::condition_variable g_called;
Config g_config = DefaultConfig();
// One FIFO of steps per function, indexed like kTable; steps are used front to back.
std::deque<Step> g_scripts[static_cast<size_t>(Fn::Count)];
// Counts every call, also past kMaxRecords, so CountCalls stays exact when g_calls has stopped
// growing.
size_t g_counts[static_cast<size_t>(Fn::Count)];
std::vector<Call> g_calls;
// Surfaces whose Data.Locked this code raised, so unlockAll can zero exactly those. A surface
// locked twice appears here once, while its Locked reads 2.
std::set<mfxFrameSurface1*> g_locked;
// Pre-incremented before use, so the first sync point after Reset is 1 and none is ever null.
uintptr_t g_nextSync = 0;
// Only its address is used: MFXInit hands it out as the session handle. Reset does not touch it.
int g_sessionToken = 0;

// Records the call and answers the next scripted reply. Takes g_mutex.
Reply Next(const Call& call, bool drainCall)
{
    alloc_tracker::Pause pause;
    const size_t index = static_cast<size_t>(call.fn);
    // Puts the function's index into alloc_tracker's event stream; EventsBetween in the tests
    // finds calls by these marks.
    alloc_tracker::Mark(static_cast<int>(index));
    std::lock_guard<std::mutex> lock(g_mutex);
    // Once the cap is reached, the call still counts, still notifies and still gets its reply;
    // only the full record is dropped.
    if (g_calls.size() < kMaxRecords)
    {
        g_calls.push_back(call);
        // The time is read under the lock, so the order of `at` matches the order of g_calls.
        g_calls.back().at = std::chrono::steady_clock::now();
    }
    ++g_counts[index];
    g_called.notify_all();

    std::deque<Step>& script = g_scripts[index];
    // With no scripted step left, the function gets its fallback. A processing call without input
    // (drainCall) gets MFX_ERR_MORE_DATA instead of a frame. A decode call without a bitstream is
    // also flagged, but its fallback is already MFX_ERR_MORE_DATA.
    if (script.empty())
    {
        Reply reply = kTable[index].fallback;
        if (drainCall && call.fn == Fn::RunFrameVPPAsync)
            reply = Reply{MFX_ERR_MORE_DATA};
        return reply;
    }
    Step& step = script.front();
    Reply reply = step.reply;
    // A timed step starts its clock at its first use and is popped by the first call at or after
    // `until`; that call still gets the reply. Example: lasting 50 ms, first use at t sets until
    // to t+50 ms, and a call at t+60 ms is answered and pops the step.
    if (step.lasting != std::chrono::steady_clock::duration::zero())
    {
        const auto now = std::chrono::steady_clock::now();
        if (step.until == std::chrono::steady_clock::time_point{})
            step.until = now + step.lasting;
        if (now >= step.until)
            script.pop_front();
    }
    else if (--step.times == 0)
        script.pop_front();
    return reply;
}

// Used for functions whose arguments are not recorded: only fn is logged, and no output parameter
// is written.
mfxStatus Simple(Fn fn)
{
    Call call;
    call.fn = fn;
    return Next(call, false).status;
}

// Unlocking runs before locking. A reply with both flags first zeroes every surface locked so far,
// then locks this one, leaving it as the only locked surface, with Locked equal to 1.
void ApplySurfaceEffects(const Reply& reply, mfxFrameSurface1* surface)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (reply.unlockAll)
    {
        for (mfxFrameSurface1* s : g_locked)
            s->Data.Locked = 0;
        g_locked.clear();
    }
    if (reply.lock && surface != nullptr)
    {
        ++surface->Data.Locked;
        g_locked.insert(surface);
    }
}

// The handles point to nothing; they are distinct counter values that a test can only compare, for
// example against a SyncOperation's syncPoint.
mfxSyncPoint SyncFor(const Reply& reply)
{
    if (!reply.sync)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    return reinterpret_cast<mfxSyncPoint>(++g_nextSync);
}

// A negative consume takes everything; otherwise the amount is clamped to what is there. With
// DataLength 1000, consume 600 moves DataOffset up by 600 and leaves 400; consume 5000 takes all
// 1000.
void Consume(const Reply& reply, mfxBitstream* bs)
{
    if (bs == nullptr)
        return;
    const mfxU32 taken = reply.consume < 0 ? bs->DataLength
                                           : std::min<mfxU32>(bs->DataLength, static_cast<mfxU32>(reply.consume));
    bs->DataOffset += taken;
    bs->DataLength -= taken;
}

// Records where the valid bytes begin and how many there are, and copies at most the first 4096 of
// them from DataOffset onward. A null bitstream leaves hasBitstream false, which is how tests spot
// drain calls.
Call BitstreamCall(Fn fn, const mfxBitstream* bs)
{
    Call call;
    call.fn = fn;
    call.hasBitstream = bs != nullptr;
    if (bs != nullptr)
    {
        call.dataOffset = bs->DataOffset;
        call.dataLength = bs->DataLength;
        const mfxU8* begin = bs->Data + bs->DataOffset;
        call.data.assign(begin, begin + std::min<mfxU32>(bs->DataLength, 4096));
    }
    return call;
}
}  // namespace

// Coded height 1088 with a crop to 1080; the kDefault… constants in the header are derived from
// these sizes.
Config DefaultConfig()
{
    Config config;
    config.header.FourCC = MFX_FOURCC_NV12;
    config.header.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    config.header.Width = 1920;
    config.header.Height = 1088;
    config.header.CropW = 1920;
    config.header.CropH = 1080;
    config.header.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    config.header.FrameRateExtN = 30;
    config.header.FrameRateExtD = 1;
    return config;
}

const char* Name(Fn fn)
{
    return kTable[static_cast<size_t>(fn)].name;
}

// The session token is not reset. Surfaces left in g_locked by an earlier pass are forgotten
// without their Locked fields being zeroed.
void Reset(const Config& config)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_config = config;
    for (auto& script : g_scripts)
        script.clear();
    for (auto& count : g_counts)
        count = 0;
    g_calls.clear();
    g_locked.clear();
    g_nextSync = 0;
}

// Steps for one function run in the order they were appended: Script(MORE_DATA) followed by
// Script(MORE_SURFACE, 8) answers once with the first, then eight times with the second.
void Script(Fn fn, const Reply& reply, size_t times)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_scripts[static_cast<size_t>(fn)].push_back({reply, times, {}, {}});
}

void ScriptFor(Fn fn, const Reply& reply, std::chrono::steady_clock::duration lasting)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // times is 0 and lasting is not zero, so Next takes the time branch for this step.
    g_scripts[static_cast<size_t>(fn)].push_back({reply, 0, lasting, {}});
}

// A copy of the log, holding at most the first kMaxRecords calls of the pass.
std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

std::vector<Call> Calls(Fn fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Call> calls;
    for (const Call& call : g_calls)
    {
        if (call.fn == fn)
            calls.push_back(call);
    }
    return calls;
}

size_t CountCalls(Fn fn)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_counts[static_cast<size_t>(fn)];
}

// The predicate is checked before sleeping and after each notify, so counts already reached return
// at once; false means the timeout passed with fewer than n calls.
bool WaitForCalls(Fn fn, size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_called.wait_for(lock, timeout, [&] { return g_counts[static_cast<size_t>(fn)] >= n; });
}

Reply Frame()
{
    Reply r;
    r.frame = true;
    r.sync = true;
    return r;
}

Reply Status(mfxStatus status, bool sync, bool frame)
{
    Reply r;
    r.status = status;
    r.sync = sync;
    r.frame = frame;
    return r;
}

Reply Locking(Reply reply)
{
    reply.lock = true;
    return reply;
}

}  // namespace sdk_standin

using namespace sdk_standin;

extern "C" {

// The version is copied only when given. The session is non-null only for exactly MFX_ERR_NONE, so
// a scripted warning also yields a null session.
mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session)
{
    Call call;
    call.fn = Fn::Init;
    call.impl = impl;
    if (ver != nullptr)
        call.version = *ver;
    const Reply reply = Next(call, false);
    *session = reply.status == MFX_ERR_NONE ? reinterpret_cast<mfxSession>(&g_sessionToken) : nullptr;
    return reply.status;
}

mfxStatus MFXInitEx(mfxInitParam, mfxSession*) { return Simple(Fn::InitEx); }
mfxStatus MFXClose(mfxSession) { return Simple(Fn::Close); }
mfxStatus MFXQueryIMPL(mfxSession, mfxIMPL*) { return Simple(Fn::QueryIMPL); }
mfxStatus MFXQueryVersion(mfxSession, mfxVersion*) { return Simple(Fn::QueryVersion); }
mfxStatus MFXJoinSession(mfxSession, mfxSession) { return Simple(Fn::JoinSession); }
mfxStatus MFXDisjoinSession(mfxSession) { return Simple(Fn::DisjoinSession); }
mfxStatus MFXCloneSession(mfxSession, mfxSession*) { return Simple(Fn::CloneSession); }
mfxStatus MFXSetPriority(mfxSession, mfxPriority) { return Simple(Fn::SetPriority); }
mfxStatus MFXGetPriority(mfxSession, mfxPriority*) { return Simple(Fn::GetPriority); }
mfxStatus MFXDoWork(mfxSession) { return Simple(Fn::DoWork); }
mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) { return Simple(Fn::SetBufferAllocator); }

// Only the pointer is kept; tests check that the pass passes null.
mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession, mfxFrameAllocator* allocator)
{
    Call call;
    call.fn = Fn::SetFrameAllocator;
    call.allocator = allocator;
    return Next(call, false).status;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession, mfxHandleType, mfxHDL) { return Simple(Fn::SetHandle); }
mfxStatus MFXVideoCORE_GetHandle(mfxSession, mfxHandleType, mfxHDL*) { return Simple(Fn::GetHandle); }
mfxStatus MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) { return Simple(Fn::QueryPlatform); }

// The status is scripted on its own, whatever syncp holds, so a test can fail the sync that
// follows a decoded frame.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint syncp, mfxU32 wait)
{
    Call call;
    call.fn = Fn::SyncOperation;
    call.syncPoint = syncp;
    call.wait = wait;
    return Next(call, false).status;
}

mfxStatus MFXVideoDECODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Simple(Fn::DecodeQuery); }

// Bytes are consumed even when the status is an error. FrameInfo is filled only on exactly
// MFX_ERR_NONE, so warnings leave par as it was.
mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession, mfxBitstream* bs, mfxVideoParam* par)
{
    const Reply reply = Next(BitstreamCall(Fn::DecodeHeader, bs), false);
    Consume(reply, bs);
    if (reply.status == MFX_ERR_NONE)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        par->mfx.FrameInfo = g_config.header;
    }
    return reply.status;
}

// The request is filled whatever the status. NumFrameMin and NumFrameSuggested are both
// decoderSuggested, which is 5 by default.
mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession, mfxVideoParam* par, mfxFrameAllocRequest* request)
{
    Call call;
    call.fn = Fn::DecodeQueryIOSurf;
    call.params = *par;
    const Reply reply = Next(call, false);
    std::lock_guard<std::mutex> lock(g_mutex);
    request->Info = g_config.overrideDecoderRequestInfo ? g_config.decoderRequestInfo : par->mfx.FrameInfo;
    request->NumFrameMin = g_config.decoderSuggested;
    request->NumFrameSuggested = g_config.decoderSuggested;
    return reply.status;
}

mfxStatus MFXVideoDECODE_Init(mfxSession, mfxVideoParam* par)
{
    Call call;
    call.fn = Fn::DecodeInit;
    call.params = *par;
    return Next(call, false).status;
}

mfxStatus MFXVideoDECODE_Reset(mfxSession, mfxVideoParam*) { return Simple(Fn::DecodeReset); }
mfxStatus MFXVideoDECODE_Close(mfxSession) { return Simple(Fn::DecodeClose); }
mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession, mfxVideoParam*) { return Simple(Fn::DecodeGetVideoParam); }
mfxStatus MFXVideoDECODE_GetDecodeStat(mfxSession, mfxDecodeStat*) { return Simple(Fn::DecodeGetDecodeStat); }
mfxStatus MFXVideoDECODE_SetSkipMode(mfxSession, mfxSkipMode) { return Simple(Fn::DecodeSetSkipMode); }
mfxStatus MFXVideoDECODE_GetPayload(mfxSession, mfxU64*, mfxPayload*) { return Simple(Fn::DecodeGetPayload); }

// surfaceCopy is taken before the reply's lock takes effect, so Data.Locked in the record is the
// value the caller handed in. The steps run in this order: record, consume, lock, then the frame
// and sync point are written out.
mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession, mfxBitstream* bs, mfxFrameSurface1* work,
                                          mfxFrameSurface1** out, mfxSyncPoint* syncp)
{
    Call call = BitstreamCall(Fn::DecodeFrameAsync, bs);
    call.surface = work;
    if (work != nullptr)
        call.surfaceCopy = *work;
    const Reply reply = Next(call, bs == nullptr);
    Consume(reply, bs);
    ApplySurfaceEffects(reply, work);
    *out = reply.frame ? work : nullptr;
    *syncp = SyncFor(reply);
    return reply.status;
}

mfxStatus MFXVideoVPP_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return Simple(Fn::VppQuery); }

// Both requests are filled whatever the status: input from vpp.In with processingInSuggested (3),
// output from vpp.Out with processingOutSuggested (4).
mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession, mfxVideoParam* par, mfxFrameAllocRequest request[2])
{
    Call call;
    call.fn = Fn::VppQueryIOSurf;
    call.params = *par;
    const Reply reply = Next(call, false);
    std::lock_guard<std::mutex> lock(g_mutex);
    request[0].Info = par->vpp.In;
    request[0].NumFrameMin = request[0].NumFrameSuggested = g_config.processingInSuggested;
    request[1].Info = par->vpp.Out;
    request[1].NumFrameMin = request[1].NumFrameSuggested = g_config.processingOutSuggested;
    return reply.status;
}

mfxStatus MFXVideoVPP_Init(mfxSession, mfxVideoParam* par)
{
    Call call;
    call.fn = Fn::VppInit;
    call.params = *par;
    return Next(call, false).status;
}

mfxStatus MFXVideoVPP_Reset(mfxSession, mfxVideoParam*) { return Simple(Fn::VppReset); }
mfxStatus MFXVideoVPP_Close(mfxSession) { return Simple(Fn::VppClose); }
mfxStatus MFXVideoVPP_GetVideoParam(mfxSession, mfxVideoParam*) { return Simple(Fn::VppGetVideoParam); }
mfxStatus MFXVideoVPP_GetVPPStat(mfxSession, mfxVPPStat*) { return Simple(Fn::VppGetVPPStat); }

// A call without input counts as a drain call. The reply's lock applies to the output surface, and
// its frame flag is not used here.
mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                       mfxExtVppAuxData*, mfxSyncPoint* syncp)
{
    Call call;
    call.fn = Fn::RunFrameVPPAsync;
    call.input = in;
    call.surface = out;
    if (out != nullptr)
        call.surfaceCopy = *out;
    const Reply reply = Next(call, in == nullptr);
    ApplySurfaceEffects(reply, out);
    *syncp = SyncFor(reply);
    return reply.status;
}

// Only counted and answered; neither surface is touched.
mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                                         mfxFrameSurface1**, mfxSyncPoint*)
{
    return Simple(Fn::RunFrameVPPAsyncEx);
}

}  // extern "C"
