#pragma once

// A scripted stand-in for the media SDK's C functions, linked in place of the
// dispatcher. A test scripts what each function answers, call by call, runs
// a decode pass and then inspects the calls the pass made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <mfxvideo++.h>

namespace sdk_standin
{

// Every function the wrapper classes of mfxvideo++.h reach.
enum class Fn
{
    Init,
    InitEx,
    Close,
    QueryIMPL,
    QueryVersion,
    JoinSession,
    DisjoinSession,
    CloneSession,
    SetPriority,
    GetPriority,
    DoWork,
    SetBufferAllocator,
    SetFrameAllocator,
    SetHandle,
    GetHandle,
    QueryPlatform,
    SyncOperation,
    DecodeQuery,
    DecodeHeader,
    DecodeQueryIOSurf,
    DecodeInit,
    DecodeReset,
    DecodeClose,
    DecodeGetVideoParam,
    DecodeGetDecodeStat,
    DecodeSetSkipMode,
    DecodeGetPayload,
    DecodeFrameAsync,
    VppQuery,
    VppQueryIOSurf,
    VppInit,
    VppReset,
    VppClose,
    VppGetVideoParam,
    VppGetVPPStat,
    RunFrameVPPAsync,
    RunFrameVPPAsyncEx,
    Count
};

const char* Name(Fn fn);

// One scripted answer.
struct Reply
{
    mfxStatus status = MFX_ERR_NONE;
    bool sync = false;     // write a fresh sync point (otherwise null)
    bool frame = false;    // DecodeFrameAsync: hand back the work surface as decoded (otherwise null)
    int32_t consume = -1;  // DecodeHeader/DecodeFrameAsync: bytes taken from the bitstream; -1 all
    bool lock = false;     // raise Data.Locked of the work (decode) or output (processing) surface
    bool unlockAll = false;  // first set Data.Locked back to 0 on every surface locked so far
};

// A decoded (or converted) frame with its sync point.
Reply Frame();
// A status, with a fresh sync point and a frame as asked.
Reply Status(mfxStatus status, bool sync = false, bool frame = false);
// The same reply, also holding on to its surface.
Reply Locking(Reply reply);

// What the stand-in reports beyond statuses.
struct Config
{
    mfxFrameInfo header{};  // copied into mfx.FrameInfo when DecodeHeader answers 0
    mfxU16 decoderSuggested = 5;
    mfxU16 processingInSuggested = 3;
    mfxU16 processingOutSuggested = 4;
    bool overrideDecoderRequestInfo = false;  // otherwise request.Info = the parameters' FrameInfo
    mfxFrameInfo decoderRequestInfo{};
};

// A 1920x1088 NV12 stream cropped to 1920x1080.
Config DefaultConfig();

// The pools the pass builds for it, as literals: a plan that computes them
// differently fails every test that uses them.
constexpr mfxU16 kDefaultDecoderPoolCount = 8;   // decoder's 5 and processing's 3
constexpr mfxU16 kDefaultOutputPoolCount = 4;
constexpr size_t kDefaultLumaBytes = 2088960;       // 1920 x 1088
constexpr size_t kDefaultDecoderSurface = 3133440;  // 1920 x 1088 x 12 / 8
constexpr size_t kDefaultOutputPitch = 7680;        // 1920 x 4
constexpr size_t kDefaultOutputSurface = 8355840;   // 1920 x 1088 x 4

struct Call
{
    Fn fn = Fn::Count;
    bool hasBitstream = false;
    mfxU32 dataOffset = 0;  // bitstream position when the call began
    mfxU32 dataLength = 0;
    std::vector<mfxU8> data;  // the valid bytes (at most the first 4096)
    mfxFrameSurface1* surface = nullptr;  // decoder work surface or processing output surface
    mfxFrameSurface1* input = nullptr;    // processing input surface
    mfxFrameSurface1 surfaceCopy{};       // *surface when the call began
    mfxSyncPoint syncPoint = nullptr;     // SyncOperation's argument
    mfxU32 wait = 0;
    mfxIMPL impl = 0;
    mfxVersion version{};
    const void* allocator = nullptr;
    mfxVideoParam params{};  // QueryIOSurf / Init arguments
    std::chrono::steady_clock::time_point at{};  // when the call reached the stand-in
};

// Forget every script and record; use config from now on.
void Reset(const Config& config = DefaultConfig());

// Append a reply to fn's script, used for the next `times` calls. When the
// script is used up, a function answers its default: MFX_ERR_MORE_DATA for
// DecodeFrameAsync and for RunFrameVPPAsync without input, a frame with a
// sync point for RunFrameVPPAsync with input, and 0 for everything else.
void Script(Fn fn, const Reply& reply, size_t times = 1);
// Append a reply given to every call for `lasting` from its first use: a
// budget that a loaded machine cannot use up early, as it could a count.
void ScriptFor(Fn fn, const Reply& reply, std::chrono::steady_clock::duration lasting);

std::vector<Call> Calls();
std::vector<Call> Calls(Fn fn);
size_t CountCalls(Fn fn);

// Waits until fn has been called at least n times.
bool WaitForCalls(Fn fn, size_t n, std::chrono::milliseconds timeout);

}  // namespace sdk_standin
