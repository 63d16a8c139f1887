#pragma once

// A test-side frame pump over the media SDK's C API: it drives the same calls
// in the same order as the decoder worker's pass (header loop, QueryIOSurf,
// system-memory pools, Init, decode + NV12->RGB4 conversion, both drains), so
// the runtime is tested the way the application uses it, but every answer is
// recorded instead of printed and every loop is bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <mfxvideo.h>

namespace conformance {

// An open session through the system dispatcher (MFX_IMPL_AUTO_ANY, API 1.0),
// closed on destruction.
class Session
{
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    mfxStatus InitStatus() const { return m_initStatus; }
    mfxSession Get() const { return m_session; }

private:
    mfxSession m_session = nullptr;
    mfxStatus m_initStatus = MFX_ERR_NOT_INITIALIZED;
};

// One converted frame: Width x Height pixels of B, G, R, A bytes.
struct RgbFrame
{
    uint32_t index = 0;  // 0-based over the whole input (all passes)
    const uint8_t* bgra = nullptr;
    size_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
using FrameSink = std::function<void(const RgbFrame&)>;

struct PumpOptions
{
    uint32_t passes = 1;                 // the input is the file this many times back to back
    size_t bufferSize = size_t{1} << 20; // the application's bitstream buffer
    size_t readSize = size_t{1} << 20;   // most bytes one refill appends
    uint16_t frameRate = 5;
    uint32_t syncWaitMs = 60000;
    size_t maxCalls = 200000;            // SDK calls after which the pump gives up (a hang)
    size_t maxPoolBytes = size_t{256} << 20; // pools a damaged header may ask for
};

enum class Stage
{
    SessionInit,
    Header,
    DecodeQueryIOSurf,
    VppQueryIOSurf,
    Pools,
    DecodeInit,
    VppInit,
    MainLoop,
    DecoderDrain,
    VppDrain,
    Done,
};
const char* StageName(Stage stage);

struct PumpResult
{
    Stage stage = Stage::SessionInit; // where the pump stopped
    mfxStatus status = MFX_ERR_NONE;  // the status that stopped it (MFX_ERR_NONE at Done)
    mfxVideoParam header{};           // the decoder parameters as DecodeHeader left them
    uint64_t headerOffset = 0;        // where in the input DecodeHeader left DataOffset
    uint32_t frames = 0;              // frames handed to the sink
    std::set<int> decodeWarnings;     // positive answers of DecodeFrameAsync
    std::set<int> vppWarnings;        // positive answers of RunFrameVPPAsync
    bool callLimitHit = false;
    bool guardsIntact = true;         // no byte written outside a surface's pixels
    bool surfacesReleased = true;     // every Data.Locked back at 0 after the drains
    bool lockedOutsideCalls = false;  // a Locked count changed between SDK calls
    bool outputsLeftUnwritten = false;// a call left *surface_out or *syncp as it found them,
                                      // or gave a surface with an error and no sync point

    std::string Describe() const;
};

// Decodes `file` (repeated options.passes times) and hands every RGB4 frame
// to `sink`, which may be empty.
PumpResult DecodeStream(const std::vector<uint8_t>& file, const PumpOptions& options,
                        const FrameSink& sink);

} // namespace conformance
