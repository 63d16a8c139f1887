#include "decoder/h264decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "decoder/exception_barrier.h"
#include "decoder/pipeline_geometry.h"
#include "decoder/report_sites.h"
#include "io/queue_interface.h"

H264DecoderThread::H264DecoderThread(queue_interface* source, uint32_t reserved)
    : m_source(source), m_reserved(reserved)
{
}

H264DecoderThread::~H264DecoderThread()
{
    Halt();
    // A run that ended by itself leaves a joinable thread that Halt skips.
    if (m_thread.joinable())
        m_thread.join();
}

void H264DecoderThread::Start(const DecoderSettings& settings)
{
    if (m_running.load())
        throw "thread is already running";
    // The previous run ended by itself; its thread is finished but not joined.
    if (m_thread.joinable())
        m_thread.join();

    m_running.store(true);
    m_stopRequested.store(false);
    m_settings = settings;
    m_thread = std::thread(&H264DecoderThread::Run, this);
}

void H264DecoderThread::Halt()
{
    if (!m_running.load())
        return;

    std::wcout << "Decoder halting\n" << std::flush;
    m_stopRequested.store(true);
    if (m_thread.joinable())
        m_thread.join();
    std::wcout << "Decoder halted\n" << std::flush;
}

void H264DecoderThread::Run()
{
    RunBehindExceptionBarrier([this] { Decode(); });
    m_running.store(false);
}

namespace
{
constexpr uint32_t kBitstreamBytes = 1024 * 1024;
constexpr uint32_t kSyncWaitMs = 60000;
// The allocations whose failure the pass reports itself (the bitstream
// buffer and the pools' pointer arrays) answer null instead of throwing.
void* AllocateOrNull(size_t bytes)
{
    return ::operator new(bytes, std::nothrow);
}

void SleepOneMillisecond()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct OperatorDelete
{
    void operator()(void* p) const noexcept { ::operator delete(p); }
};

// One pool's pointer array and the surfaces it points to. The surfaces are
// deleted before the array goes, whether the teardown or an exception ends
// the pass.
class SurfacePool
{
public:
    SurfacePool() = default;
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;
    ~SurfacePool()
    {
        DeleteSurfaces();
        FreeArray();
    }

    void Adopt(void* array, uint16_t count)
    {
        m_array.reset(array);
        m_entries = static_cast<mfxFrameSurface1**>(array);
        std::fill(m_entries, m_entries + count, nullptr);
        m_count = count;
    }

    mfxFrameSurface1* Add(size_t index)
    {
        m_entries[index] = new mfxFrameSurface1();
        return m_entries[index];
    }

    void DeleteSurfaces()
    {
        for (uint16_t i = 0; i < m_count; ++i)
        {
            delete m_entries[i];
            m_entries[i] = nullptr;
        }
    }

    void FreeArray()
    {
        m_array.reset();
        m_entries = nullptr;
        m_count = 0;
    }

    mfxFrameSurface1** Entries() const { return m_entries; }
    uint16_t Count() const { return m_count; }

private:
    std::unique_ptr<void, OperatorDelete> m_array;
    mfxFrameSurface1** m_entries = nullptr;
    uint16_t m_count = 0;
};
// Allocates a pool's pixels, then its pointer array, as `plan` says, and
// hands each new surface with its pixels to `layOut`. False when an
// allocation answers null.
template <typename LayOut>
bool BuildPool(const pipeline_geometry::PoolPlan& plan, std::unique_ptr<uint8_t[]>& pixels, SurfacePool& pool,
               LayOut layOut)
{
    pixels.reset(new (std::nothrow) uint8_t[plan.totalBytes]);
    if (!pixels)
        return false;
    void* array = AllocateOrNull(plan.count * sizeof(mfxFrameSurface1*));
    if (array == nullptr)
        return false;
    pool.Adopt(array, plan.count);
    for (size_t i = 0; i < plan.count; ++i)
        layOut(*pool.Add(i), pixels.get() + i * plan.surfaceBytes);
    return true;
}
} // namespace

// Everything one decode pass owns. Nothing of it outlives the pass.
struct H264DecoderThread::Pass
{
    int32_t frameRate = 0;
    mfxVideoParam decoderParams{};
    mfxBitstream bitstream{};
    pipeline_geometry::ProcessingDescription processing;
    mfxFrameAllocRequest decoderRequest{};
    mfxFrameAllocRequest processingRequests[2]{};
    uint16_t decoderPoolSize = 0;
    uint16_t outputPoolSize = 0;
    // What video processing's initialisation answered: success or a warning
    // other than partial acceleration. The pump starts from it.
    mfxStatus pumpStartStatus = MFX_ERR_NONE;

    std::unique_ptr<uint8_t[]> decoderPixels;
    SurfacePool decoderPool;
    std::unique_ptr<uint8_t[]> outputPixels;
    SurfacePool outputPool;
    std::unique_ptr<void, OperatorDelete> bitstreamBuffer;
};

// What the frame pump carries from step to step and from loop to loop.
struct H264DecoderThread::PumpState
{
    mfxStatus status = MFX_ERR_NONE;
    int32_t decoderIndex = 0;
    int32_t outputIndex = 0;
    mfxFrameSurface1* decoded = nullptr;
    mfxSyncPoint decoderSync = nullptr;
    mfxSyncPoint processingSync = nullptr;
    // One count for the whole pass, so frame numbers run on through the drains.
    uint32_t frames = 0;
};

// What tells the main loop and the decoder drain apart: the input (none in
// the drain) and the location numbers each reports.
struct H264DecoderThread::DecodePhase
{
    mfxBitstream* bitstream;
    int32_t noDecoderSurfaceSite;
    int32_t noOutputSurfaceSite;
    int32_t endSite;
};

void H264DecoderThread::ReportError(mfxStatus status, const char* file, int32_t line)
{
    static const std::map<mfxStatus, const wchar_t*> StatusMessages = {
        {MFX_ERR_NONE, L"No error"},
        {MFX_ERR_UNKNOWN, L"Unknown error"},
        {MFX_ERR_NULL_PTR, L"Null pointer"},
        {MFX_ERR_UNSUPPORTED, L"Unsupported feature/library load error"},
        {MFX_ERR_MEMORY_ALLOC, L"Could not allocate memory"},
        {MFX_ERR_NOT_ENOUGH_BUFFER, L"Insufficient IO buffers"},
        {MFX_ERR_INVALID_HANDLE, L"Invalid handle"},
        {MFX_ERR_LOCK_MEMORY, L"Memory lock failure"},
        {MFX_ERR_NOT_INITIALIZED, L"Function called before initialization"},
        {MFX_ERR_NOT_FOUND, L"Specified object not found"},
        {MFX_ERR_MORE_DATA, L"More input data expected"},
        {MFX_ERR_MORE_SURFACE, L"More output surfaces expected"},
        {MFX_ERR_ABORTED, L"Operation aborted"},
        {MFX_ERR_DEVICE_LOST, L"Hardware device lost"},
        {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, L"Incompatible video parameters"},
        {MFX_ERR_INVALID_VIDEO_PARAM, L"Invalid video parameters"},
        {MFX_ERR_UNDEFINED_BEHAVIOR, L"Undefined behaviour"},
        {MFX_ERR_DEVICE_FAILED, L"Device operation failure"},
        {MFX_ERR_MORE_BITSTREAM, L"More bitstream data expected"},
        {MFX_ERR_INCOMPATIBLE_AUDIO_PARAM, L"Incompatible audio parameters"},
        {MFX_ERR_INVALID_AUDIO_PARAM, L"Invalid audio parameters"},
        // The console's texts for -21 and -23 differ from what the current
        // header calls these codes, and -22 deliberately has no text.
        {static_cast<mfxStatus>(-21), L"Invalid audio parameters"},
        {static_cast<mfxStatus>(-23), L"IPC timeout"},
    };

    const auto entry = StatusMessages.find(status);
    const wchar_t* text = entry != StatusMessages.end() ? entry->second : L"Unknown error!";

    // Composed first so that the console sink gets the line in one piece and
    // the main thread's halting lines cannot land inside it.
    std::wstring message = L"Error: ";
    for (const char* c = file; c && *c; ++c)
        message += std::wcout.widen(*c);
    message += L"(";
    message += std::to_wstring(line);
    message += L") ";
    message += text;
    message += L"\n";
    std::wcout << message << std::flush;
}

mfxStatus H264DecoderThread::InitSession(mfxIMPL implementation, mfxVersion version,
                                         MFXVideoSession* session, mfxFrameAllocator* allocator)
{
    mfxStatus status = session->Init(implementation, &version);
    if (status != MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kSessionInit);
        return status;
    }
    status = session->SetFrameAllocator(allocator);
    if (status != MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kSetFrameAllocator);
        return status;
    }
    return MFX_ERR_NONE;
}

mfxStatus H264DecoderThread::ReadBitstream(mfxBitstream& bitstream, bool& streamEnded)
{
    std::memmove(bitstream.Data, bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
    bitstream.DataOffset = 0;
    streamEnded = false;

    // A worker built without a source reads like an empty stream that has
    // ended.
    if (m_source == nullptr)
    {
        streamEnded = true;
        return MFX_ERR_MORE_DATA;
    }

    uint8_t* tail = bitstream.Data + bitstream.DataLength;
    const int32_t room = static_cast<int32_t>(bitstream.MaxLength - bitstream.DataLength);
    int32_t n = m_source->Read(tail, room);
    // The looping file source answers MFX_ERR_MORE_DATA once when the previous
    // read ended exactly at the end of the file; it has rewound, so the next
    // read starts the file again. Only a source with no bytes at all answers
    // it twice.
    if (n == MFX_ERR_MORE_DATA)
        n = m_source->Read(tail, room);
    if (n <= 0)
    {
        // Only 0 says that the stream is over; a negative answer comes from a
        // source whose stream goes on but which has no byte to give.
        streamEnded = n == 0;
        return MFX_ERR_MORE_DATA;
    }
    if (m_stopRequested.load())
        return MFX_ERR_ABORTED;
    bitstream.DataLength += static_cast<mfxU32>(n);
    return MFX_ERR_NONE;
}

void H264DecoderThread::ReleaseResources()
{
}

int32_t H264DecoderThread::GetFreeSurfaceIndex(mfxFrameSurface1** pool, uint16_t count)
{
    if (pool == nullptr)
        return MFX_ERR_NOT_FOUND;
    for (uint16_t i = 0; i < count; ++i)
    {
        if (pool[i]->Data.Locked == 0)
            return i;
    }
    return MFX_ERR_NOT_FOUND;
}

mfxStatus H264DecoderThread::OnFrame(uint32_t frameNumber, mfxFrameSurface1* surface)
{
    if (m_frameObserver)
        m_frameObserver(frameNumber, *surface);
    return MFX_ERR_NONE;
}

void H264DecoderThread::Decode()
{
    const int32_t frameRate = m_settings.frameRate;
    if (m_source != nullptr)
        m_source->OnRunStart();

    mfxVersion version{};
    version.Major = 1;
    version.Minor = 0;
    MFXVideoSession session;
    const mfxStatus status = InitSession(MFX_IMPL_AUTO_ANY, version, &session, nullptr);
    if (status != MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kOpenSession);
        return;
    }
    std::wcout << " Decoder is running " << version.Major << "." << version.Minor << std::endl;

    // Declared between the session and the stages: if an exception ends the
    // pass, the stages close before the buffers they borrow are freed, and
    // the session closes last.
    Pass pass;
    pass.frameRate = frameRate;
    MFXVideoDECODE decoder(session);
    MFXVideoVPP processing(session);

    if (SetUpPipeline(pass, decoder, processing))
        RunFramePump(pass, session, decoder, processing);
    TearDown(pass, decoder, processing);
}

bool H264DecoderThread::SetUpPipeline(Pass& pass, MFXVideoDECODE& decoder, MFXVideoVPP& processing)
{
    pass.decoderParams.mfx.CodecId = MFX_CODEC_AVC;
    pass.decoderParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

    pass.bitstreamBuffer.reset(AllocateOrNull(kBitstreamBytes));
    if (!pass.bitstreamBuffer)
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, report_site::kBitstreamBuffer);
        return false;
    }
    pass.bitstream.MaxLength = kBitstreamBytes;
    pass.bitstream.Data = static_cast<mfxU8*>(pass.bitstreamBuffer.get());

    mfxStatus status = MFX_ERR_NONE;
    while (!m_stopRequested.load())
    {
        // Before the header, an ended stream and a source with nothing are
        // the same failure.
        bool streamEnded = false;
        status = ReadBitstream(pass.bitstream, streamEnded);
        if (status != MFX_ERR_NONE)
        {
            ReportError(status, __FILE__, report_site::kHeaderRefill);
            return false;
        }
        status = decoder.DecodeHeader(&pass.bitstream, &pass.decoderParams);
        if (status == MFX_ERR_MORE_DATA)
            continue;
        if (status == MFX_ERR_NONE)
            break;
        ReportError(status, __FILE__, report_site::kDecodeHeader);
        return false;
    }

    pass.processing = pipeline_geometry::DescribeProcessing(pass.decoderParams.mfx.FrameInfo, pass.frameRate);

    status = decoder.QueryIOSurf(&pass.decoderParams, &pass.decoderRequest);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kDecoderQueryIOSurf);
        return false;
    }
    status = processing.QueryIOSurf(&pass.processing.params, pass.processingRequests);
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kProcessingQueryIOSurf);
        return false;
    }

    if (!BuildDecoderPool(pass))
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, report_site::kDecoderPool);
        return false;
    }
    if (!BuildOutputPool(pass))
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, report_site::kOutputPool);
        return false;
    }

    status = decoder.Init(&pass.decoderParams);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kDecoderInit);
        return false;
    }
    status = processing.Init(&pass.processing.params);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, report_site::kProcessingInit);
        return false;
    }
    pass.pumpStartStatus = status;
    return true;
}

// NV12 surfaces for the decoder, which video processing reads as its input.
bool H264DecoderThread::BuildDecoderPool(Pass& pass)
{
    const pipeline_geometry::PoolPlan plan =
        pipeline_geometry::PlanDecoderPool(pass.decoderRequest, pass.processingRequests[0]);
    const mfxFrameInfo& info = pass.decoderParams.mfx.FrameInfo;
    const auto layOut = [&](mfxFrameSurface1& surface, uint8_t* pixels) {
        surface.Info = info;
        pipeline_geometry::LayOutNv12(surface.Data, pixels, plan);
    };
    if (!plan.fits || !BuildPool(plan, pass.decoderPixels, pass.decoderPool, layOut))
        return false;
    pass.decoderPoolSize = plan.count;
    return true;
}

// RGB4 surfaces that video processing converts into.
bool H264DecoderThread::BuildOutputPool(Pass& pass)
{
    const pipeline_geometry::PoolPlan plan =
        pipeline_geometry::PlanOutputPool(pass.processing, pass.processingRequests[1]);
    const mfxFrameInfo& info = pass.processing.params.vpp.Out;
    const auto layOut = [&](mfxFrameSurface1& surface, uint8_t* pixels) {
        surface.Info = info;
        pipeline_geometry::LayOutRgb4(surface.Data, pixels, plan.pitch);
    };
    if (!plan.fits || !BuildPool(plan, pass.outputPixels, pass.outputPool, layOut))
        return false;
    pass.outputPoolSize = plan.count;
    return true;
}

// Runs video processing on one decoded frame. A warning without a sync point
// means the stage took nothing yet, so the same call is made again.
mfxStatus H264DecoderThread::ProcessFrame(MFXVideoVPP& processing, mfxFrameSurface1* input,
                                          mfxFrameSurface1* output, mfxSyncPoint* sync)
{
    for (;;)
    {
        mfxStatus status = processing.RunFrameVPPAsync(input, output, nullptr, sync);
        if (status > MFX_ERR_NONE && *sync == nullptr)
        {
            // No refill happens in this repetition, so the stop request is
            // looked at here or a busy stage could hold the join for ever.
            if (m_stopRequested.load())
                return MFX_ERR_ABORTED;
            if (status == MFX_WRN_DEVICE_BUSY)
                SleepOneMillisecond();
            continue;
        }
        if (status > MFX_ERR_NONE)
            status = MFX_ERR_NONE;
        return status;
    }
}

void H264DecoderThread::RunFramePump(Pass& pass, MFXVideoSession& session, MFXVideoDECODE& decoder,
                                     MFXVideoVPP& processing)
{
    PumpState state;
    state.status = pass.pumpStartStatus;

    const DecodePhase mainLoop = {&pass.bitstream, report_site::kMainLoopNoDecoderSurface,
                                  report_site::kMainLoopNoOutputSurface, report_site::kMainLoopEnd};
    if (!PumpDecodedFrames(pass, state, session, decoder, processing, mainLoop))
        return;
    const DecodePhase decoderDrain = {nullptr, report_site::kDecoderDrainNoDecoderSurface,
                                      report_site::kDecoderDrainNoOutputSurface, report_site::kDecoderDrainEnd};
    if (!PumpDecodedFrames(pass, state, session, decoder, processing, decoderDrain))
        return;
    DrainProcessing(pass, state, session, processing);
}

// The main loop (with the pass's bitstream) and the decoder drain (without
// one): decode, convert, synchronise, deliver. Only the main loop admits a
// request for more input, refills, and keeps the previous work surface
// after a warning; the drain takes a free surface on every pass.
bool H264DecoderThread::PumpDecodedFrames(Pass& pass, PumpState& state, MFXVideoSession& session,
                                          MFXVideoDECODE& decoder, MFXVideoVPP& processing,
                                          const DecodePhase& phase)
{
    mfxStatus& status = state.status;
    mfxFrameSurface1** decoderPool = pass.decoderPool.Entries();
    mfxFrameSurface1** outputPool = pass.outputPool.Entries();
    const bool draining = phase.bitstream == nullptr;

    while (status >= MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE || (!draining && status == MFX_ERR_MORE_DATA))
    {
        // A warning or MFX_ERR_MORE_SURFACE leads to another call without a
        // refill, which would not see a stop request.
        if ((status > MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE) && m_stopRequested.load())
        {
            status = MFX_ERR_ABORTED;
            break;
        }
        if (status == MFX_WRN_DEVICE_BUSY)
            SleepOneMillisecond();
        if (status == MFX_ERR_MORE_DATA)
        {
            bool streamEnded = false;
            status = ReadBitstream(pass.bitstream, streamEnded);
            // Only the end of the stream is drained. A looping source that
            // can no longer give a byte (its file was emptied) leaves the
            // pipeline stalled: a failure of the pass, not its end.
            if (status == MFX_ERR_MORE_DATA && !streamEnded)
            {
                ReportError(status, __FILE__, report_site::kMainLoopEnd);
                return false;
            }
            if (status != MFX_ERR_NONE)
                break;
        }
        // A warning offers the previous work surface again; before the first
        // decode that is entry 0, which an empty pool does not have.
        if (draining || status == MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE || pass.decoderPoolSize == 0)
        {
            state.decoderIndex = GetFreeSurfaceIndex(decoderPool, pass.decoderPoolSize);
            if (state.decoderIndex == MFX_ERR_NOT_FOUND)
            {
                ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, phase.noDecoderSurfaceSite);
                return false;
            }
        }
        status = decoder.DecodeFrameAsync(phase.bitstream, decoderPool[state.decoderIndex], &state.decoded,
                                          &state.decoderSync);
        if (status > MFX_ERR_NONE && state.decoderSync != nullptr)
            status = MFX_ERR_NONE;
        if (status == MFX_ERR_NONE)
        {
            state.outputIndex = GetFreeSurfaceIndex(outputPool, pass.outputPoolSize);
            if (state.outputIndex == MFX_ERR_NOT_FOUND)
            {
                ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, phase.noOutputSurfaceSite);
                return false;
            }
            status = ProcessFrame(processing, state.decoded, outputPool[state.outputIndex], &state.processingSync);
            if (status == MFX_ERR_MORE_DATA)
                continue;
            if (status != MFX_ERR_NONE)
                break;
        }
        if (status == MFX_ERR_NONE)
            status = session.SyncOperation(state.processingSync, kSyncWaitMs);
        if (status == MFX_ERR_NONE)
        {
            OnFrame(++state.frames, outputPool[state.outputIndex]);
            // One refill can hold tens of thousands of pictures (a still
            // scene codes to a few bytes each), so waiting for the next one
            // could hold a stop request for minutes. A drain only takes the
            // few pictures the stages kept back.
            if (!draining && m_stopRequested.load())
            {
                status = MFX_ERR_ABORTED;
                break;
            }
        }
    }
    if (status == MFX_ERR_MORE_DATA)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, phase.endSite);
        return false;
    }
    return true;
}

// Takes what video processing still holds. A warning ends it like the end
// of data, and a warning from the synchronisation still delivers the frame.
void H264DecoderThread::DrainProcessing(Pass& pass, PumpState& state, MFXVideoSession& session,
                                        MFXVideoVPP& processing)
{
    mfxStatus& status = state.status;
    mfxFrameSurface1** outputPool = pass.outputPool.Entries();
    while (status >= MFX_ERR_NONE)
    {
        state.outputIndex = GetFreeSurfaceIndex(outputPool, pass.outputPoolSize);
        if (state.outputIndex == MFX_ERR_NOT_FOUND)
        {
            ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, report_site::kProcessingDrainNoOutputSurface);
            return;
        }
        status = processing.RunFrameVPPAsync(nullptr, outputPool[state.outputIndex], nullptr,
                                             &state.processingSync);
        if (status == MFX_ERR_MORE_SURFACE)
            status = MFX_ERR_NONE;
        if (status != MFX_ERR_NONE)
            break;
        status = session.SyncOperation(state.processingSync, kSyncWaitMs);
        if (status < MFX_ERR_NONE)
        {
            ReportError(status, __FILE__, report_site::kProcessingDrainSync);
            return;
        }
        OnFrame(++state.frames, outputPool[state.outputIndex]);
    }
    if (status == MFX_ERR_MORE_DATA)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
        ReportError(status, __FILE__, report_site::kProcessingDrainEnd);
}

void H264DecoderThread::TearDown(Pass& pass, MFXVideoDECODE& decoder, MFXVideoVPP& processing)
{
    decoder.Close();
    processing.Close();
    pass.decoderPool.DeleteSurfaces();
    pass.outputPool.DeleteSurfaces();
    pass.decoderPool.FreeArray();
    pass.outputPool.FreeArray();
    pass.decoderPixels.reset();
    pass.outputPixels.reset();
    pass.bitstreamBuffer.reset();
    pass.bitstream.Data = nullptr;
    ReleaseResources();
}
