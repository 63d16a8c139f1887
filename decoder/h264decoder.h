#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include <mfxvideo++.h>

class queue_interface;

// Settings copied into the worker by Start. Only frameRate reaches the
// pipeline; the other fields are kept for callers that fill them.
struct DecoderSettings
{
    int32_t frameRate = 15;
    int32_t cropMarginX = 0;
    int32_t cropMarginY = 0;
    int32_t sourceWidth = 1920;
    int32_t sourceHeight = 1080;
    int32_t targetWidth = 1920;
    int32_t targetHeight = 1080;
};

// Receives every converted frame of a pass, on the worker thread, while the
// surface is synchronised and before the pump may reuse it.
using FrameObserver = std::function<void(uint32_t frameNumber, const mfxFrameSurface1& surface)>;

class H264DecoderThread
{
public:
    H264DecoderThread(queue_interface* source, uint32_t reserved);
    ~H264DecoderThread();

    H264DecoderThread(const H264DecoderThread&) = delete;
    H264DecoderThread& operator=(const H264DecoderThread&) = delete;

    void Start(const DecoderSettings& settings);
    void Halt();

    // Must be set before Start; the worker reads it without a lock.
    void SetFrameObserver(FrameObserver observer) { m_frameObserver = std::move(observer); }

    bool IsRunning() const { return m_running.load(); }

private:
    // Lets the unit tests reach ReportError for statuses no pass reports.
    friend struct H264DecoderThreadTestPeer;
    struct Pass;
    struct PumpState;
    struct DecodePhase;

    void Run();
    void Decode();
    bool SetUpPipeline(Pass& pass, MFXVideoDECODE& decoder, MFXVideoVPP& processing);
    bool BuildDecoderPool(Pass& pass);
    bool BuildOutputPool(Pass& pass);
    void RunFramePump(Pass& pass, MFXVideoSession& session, MFXVideoDECODE& decoder,
                      MFXVideoVPP& processing);
    bool PumpDecodedFrames(Pass& pass, PumpState& state, MFXVideoSession& session, MFXVideoDECODE& decoder,
                           MFXVideoVPP& processing, const DecodePhase& phase);
    void DrainProcessing(Pass& pass, PumpState& state, MFXVideoSession& session, MFXVideoVPP& processing);
    mfxStatus ProcessFrame(MFXVideoVPP& processing, mfxFrameSurface1* input,
                           mfxFrameSurface1* output, mfxSyncPoint* sync);
    void TearDown(Pass& pass, MFXVideoDECODE& decoder, MFXVideoVPP& processing);

    mfxStatus InitSession(mfxIMPL implementation, mfxVersion version, MFXVideoSession* session,
                          mfxFrameAllocator* allocator);
    // 0 when bytes were appended, MFX_ERR_ABORTED when a stop was requested,
    // MFX_ERR_MORE_DATA when the source gave none; `streamEnded` then says
    // whether its stream is over or the source merely had nothing.
    mfxStatus ReadBitstream(mfxBitstream& bitstream, bool& streamEnded);
    void ReleaseResources();

    int32_t GetFreeSurfaceIndex(mfxFrameSurface1** pool, uint16_t count);
    mfxStatus OnFrame(uint32_t frameNumber, mfxFrameSurface1* surface);

    void ReportError(mfxStatus status, const char* file, int32_t line);

    queue_interface* m_source;
    uint32_t m_reserved;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    DecoderSettings m_settings;
    std::thread m_thread;

    FrameObserver m_frameObserver;
};
