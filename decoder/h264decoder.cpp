#include "decoder/h264decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>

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
    try
    {
        Decode();
    }
    catch (const char* e)
    {
        std::cout << (e ? e : "<nullptr>") << std::endl;
    }
    catch (std::exception& e)
    {
        std::cout << e.what() << std::endl;
    }
    catch (...)
    {
        std::cout << "Unknown exception ...\n";
    }
    m_running.store(false);
}

namespace
{
constexpr uint32_t kBitstreamBytes = 1024 * 1024;
constexpr uint32_t kSyncWaitMs = 60000;
constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

size_t AlignUp(size_t value, size_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

// Frame sizes come from the stream; a product that wraps would size a buffer
// the SDK then overruns.
bool Multiply(size_t a, size_t b, size_t& product)
{
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a)
        return false;
    product = a * b;
    return true;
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
} // namespace

// Everything one decode pass owns. Nothing of it outlives the pass.
struct H264DecoderThread::Pass
{
    int32_t frameRate = 0;
    mfxVideoParam decoderParams{};
    mfxBitstream bitstream{};
    mfxVideoParam processingParams{};
    // False when the crop does not fit the processing stage's 16-bit sizes;
    // the output pool, which derives from the same crop, then refuses.
    bool processingGeometryFits = true;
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
        ReportError(status, __FILE__, 420);
        return status;
    }
    status = session->SetFrameAllocator(allocator);
    if (status != MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 426);
        return status;
    }
    return MFX_ERR_NONE;
}

mfxStatus H264DecoderThread::ReadBitstream(mfxBitstream& bitstream)
{
    std::memmove(bitstream.Data, bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
    bitstream.DataOffset = 0;

    // A worker built without a source reads like an empty stream.
    if (m_source == nullptr)
        return MFX_ERR_MORE_DATA;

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
        return MFX_ERR_MORE_DATA;
    if (m_stopRequested.load())
        return MFX_ERR_ABORTED;
    bitstream.DataLength += static_cast<mfxU32>(n);
    return MFX_ERR_NONE;
}

void H264DecoderThread::ReleaseResources()
{
}

void* H264DecoderThread::AllocateChecked(size_t bytes)
{
    if (m_allocationHook)
        return m_allocationHook(bytes);
    return ::operator new(bytes);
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
        ReportError(status, __FILE__, 551);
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

    pass.bitstreamBuffer.reset(AllocateChecked(kBitstreamBytes));
    if (!pass.bitstreamBuffer)
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 577);
        return false;
    }
    pass.bitstream.MaxLength = kBitstreamBytes;
    pass.bitstream.Data = static_cast<mfxU8*>(pass.bitstreamBuffer.get());

    mfxStatus status = MFX_ERR_NONE;
    while (!m_stopRequested.load())
    {
        status = ReadBitstream(pass.bitstream);
        if (status != MFX_ERR_NONE)
        {
            ReportError(status, __FILE__, 589);
            return false;
        }
        status = decoder.DecodeHeader(&pass.bitstream, &pass.decoderParams);
        if (status == MFX_ERR_MORE_DATA)
            continue;
        if (status == MFX_ERR_NONE)
            break;
        ReportError(status, __FILE__, 607);
        return false;
    }

    const mfxFrameInfo& stream = pass.decoderParams.mfx.FrameInfo;
    const size_t processingWidth = AlignUp(stream.CropW, 16);
    const size_t processingHeight = AlignUp(stream.CropH, 16);
    pass.processingGeometryFits = processingWidth <= kMaxU16 && processingHeight <= kMaxU16;
    for (mfxFrameInfo* info : {&pass.processingParams.vpp.In, &pass.processingParams.vpp.Out})
    {
        info->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        info->CropX = 0;
        info->CropY = 0;
        info->CropW = stream.CropW;
        info->CropH = stream.CropH;
        info->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        info->FrameRateExtN = static_cast<mfxU32>(pass.frameRate);
        info->FrameRateExtD = 1;
        if (pass.processingGeometryFits)
        {
            info->Width = static_cast<mfxU16>(processingWidth);
            info->Height = static_cast<mfxU16>(processingHeight);
        }
    }
    pass.processingParams.vpp.In.FourCC = MFX_FOURCC_NV12;
    pass.processingParams.vpp.Out.FourCC = MFX_FOURCC_RGB4;
    pass.processingParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

    status = decoder.QueryIOSurf(&pass.decoderParams, &pass.decoderRequest);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 667);
        return false;
    }
    status = processing.QueryIOSurf(&pass.processingParams, pass.processingRequests);
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 672);
        return false;
    }

    if (!BuildDecoderPool(pass))
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 687);
        return false;
    }
    if (!BuildOutputPool(pass))
    {
        ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 709);
        return false;
    }

    status = decoder.Init(&pass.decoderParams);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 729);
        return false;
    }
    status = processing.Init(&pass.processingParams);
    if (status == MFX_WRN_PARTIAL_ACCELERATION)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 733);
        return false;
    }
    pass.pumpStartStatus = status;
    return true;
}

// NV12 surfaces for the decoder, which video processing reads as its input.
bool H264DecoderThread::BuildDecoderPool(Pass& pass)
{
    const size_t count = size_t{pass.decoderRequest.NumFrameSuggested} +
                         pass.processingRequests[0].NumFrameSuggested;
    const size_t width = AlignUp(pass.decoderRequest.Info.Width, 32);
    const size_t height = AlignUp(pass.decoderRequest.Info.Height, 32);
    if (count > kMaxU16 || width > kMaxU16 || height > kMaxU16)
        return false;

    // Aligned to 32 in both directions, the luma size is even, so 12 bits a
    // pixel is an exact byte count.
    const size_t lumaBytes = width * height;
    const size_t surfaceBytes = lumaBytes / 2 * 3;
    size_t totalBytes = 0;
    if (!Multiply(count, surfaceBytes, totalBytes))
        return false;

    pass.decoderPixels.reset(new (std::nothrow) uint8_t[totalBytes]);
    if (!pass.decoderPixels)
        return false;
    void* array = AllocateChecked(count * sizeof(mfxFrameSurface1*));
    if (array == nullptr)
        return false;
    pass.decoderPoolSize = static_cast<uint16_t>(count);
    pass.decoderPool.Adopt(array, pass.decoderPoolSize);

    for (size_t i = 0; i < count; ++i)
    {
        mfxFrameSurface1* surface = pass.decoderPool.Add(i);
        surface->Info = pass.decoderParams.mfx.FrameInfo;
        surface->Data.Y = pass.decoderPixels.get() + i * surfaceBytes;
        surface->Data.U = surface->Data.Y + lumaBytes;
        surface->Data.V = surface->Data.U + 1;
        surface->Data.Pitch = static_cast<mfxU16>(width);
    }
    return true;
}

// RGB4 surfaces that video processing converts into; their geometry follows
// the output crop, not the processing stage's request.
bool H264DecoderThread::BuildOutputPool(Pass& pass)
{
    const mfxFrameInfo& out = pass.processingParams.vpp.Out;
    const size_t count = pass.processingRequests[1].NumFrameSuggested;
    const size_t width = AlignUp(out.CropW, 32);
    const size_t height = AlignUp(out.CropH, 32);
    const size_t pitch = width * 4;
    if (!pass.processingGeometryFits || width > kMaxU16 || height > kMaxU16 || pitch > kMaxU16)
        return false;

    const size_t surfaceBytes = pitch * height;
    size_t totalBytes = 0;
    if (!Multiply(count, surfaceBytes, totalBytes))
        return false;

    pass.outputPixels.reset(new (std::nothrow) uint8_t[totalBytes]);
    if (!pass.outputPixels)
        return false;
    void* array = AllocateChecked(count * sizeof(mfxFrameSurface1*));
    if (array == nullptr)
        return false;
    pass.outputPoolSize = static_cast<uint16_t>(count);
    pass.outputPool.Adopt(array, pass.outputPoolSize);

    for (size_t i = 0; i < count; ++i)
    {
        mfxFrameSurface1* surface = pass.outputPool.Add(i);
        surface->Info = out;
        // RGB4 keeps its bytes in the order B, G, R, A.
        mfxU8* base = pass.outputPixels.get() + i * surfaceBytes;
        surface->Data.B = base;
        surface->Data.G = base + 1;
        surface->Data.R = base + 2;
        surface->Data.A = base + 3;
        surface->Data.Pitch = static_cast<mfxU16>(pitch);
    }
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
    mfxStatus status = pass.pumpStartStatus;
    int32_t decoderIndex = 0;
    int32_t outputIndex = 0;
    mfxFrameSurface1* decoded = nullptr;
    mfxSyncPoint decoderSync = nullptr;
    mfxSyncPoint processingSync = nullptr;
    uint32_t frames = 0;
    mfxFrameSurface1** decoderPool = pass.decoderPool.Entries();
    mfxFrameSurface1** outputPool = pass.outputPool.Entries();

    // A warning or MFX_ERR_MORE_SURFACE leads to another call without a
    // refill, the only other place that sees a stop request.
    auto stopWithoutRefill = [&] {
        return (status > MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE) && m_stopRequested.load();
    };

    while (status >= MFX_ERR_NONE || status == MFX_ERR_MORE_DATA || status == MFX_ERR_MORE_SURFACE)
    {
        if (stopWithoutRefill())
        {
            status = MFX_ERR_ABORTED;
            break;
        }
        if (status == MFX_WRN_DEVICE_BUSY)
            SleepOneMillisecond();
        if (status == MFX_ERR_MORE_DATA)
        {
            status = ReadBitstream(pass.bitstream);
            if (status != MFX_ERR_NONE)
                break;
        }
        // A warning offers the previous work surface again; before the first
        // decode that is entry 0, which an empty pool does not have.
        if (status == MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE || pass.decoderPoolSize == 0)
        {
            decoderIndex = GetFreeSurfaceIndex(decoderPool, pass.decoderPoolSize);
            if (decoderIndex == MFX_ERR_NOT_FOUND)
            {
                ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 762);
                return;
            }
        }
        status = decoder.DecodeFrameAsync(&pass.bitstream, decoderPool[decoderIndex], &decoded,
                                          &decoderSync);
        if (status > MFX_ERR_NONE && decoderSync != nullptr)
            status = MFX_ERR_NONE;
        if (status == MFX_ERR_NONE)
        {
            outputIndex = GetFreeSurfaceIndex(outputPool, pass.outputPoolSize);
            if (outputIndex == MFX_ERR_NOT_FOUND)
            {
                ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 775);
                return;
            }
            status = ProcessFrame(processing, decoded, outputPool[outputIndex], &processingSync);
            if (status == MFX_ERR_MORE_DATA)
                continue;
            if (status != MFX_ERR_NONE)
                break;
        }
        if (status == MFX_ERR_NONE)
            status = session.SyncOperation(processingSync, kSyncWaitMs);
        if (status == MFX_ERR_NONE)
            OnFrame(++frames, outputPool[outputIndex]);
    }
    if (status == MFX_ERR_MORE_DATA)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 826);
        return;
    }

    while (status >= MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE)
    {
        if (stopWithoutRefill())
        {
            status = MFX_ERR_ABORTED;
            break;
        }
        if (status == MFX_WRN_DEVICE_BUSY)
            SleepOneMillisecond();
        decoderIndex = GetFreeSurfaceIndex(decoderPool, pass.decoderPoolSize);
        if (decoderIndex == MFX_ERR_NOT_FOUND)
        {
            ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 837);
            return;
        }
        status = decoder.DecodeFrameAsync(nullptr, decoderPool[decoderIndex], &decoded, &decoderSync);
        if (status > MFX_ERR_NONE && decoderSync != nullptr)
            status = MFX_ERR_NONE;
        if (status == MFX_ERR_NONE)
        {
            outputIndex = GetFreeSurfaceIndex(outputPool, pass.outputPoolSize);
            if (outputIndex == MFX_ERR_NOT_FOUND)
            {
                ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 849);
                return;
            }
            status = ProcessFrame(processing, decoded, outputPool[outputIndex], &processingSync);
            if (status == MFX_ERR_MORE_DATA)
                continue;
            if (status != MFX_ERR_NONE)
                break;
        }
        if (status == MFX_ERR_NONE)
            status = session.SyncOperation(processingSync, kSyncWaitMs);
        if (status == MFX_ERR_NONE)
            OnFrame(++frames, outputPool[outputIndex]);
    }
    if (status == MFX_ERR_MORE_DATA)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
    {
        ReportError(status, __FILE__, 900);
        return;
    }

    while (status >= MFX_ERR_NONE)
    {
        outputIndex = GetFreeSurfaceIndex(outputPool, pass.outputPoolSize);
        if (outputIndex == MFX_ERR_NOT_FOUND)
        {
            ReportError(MFX_ERR_MEMORY_ALLOC, __FILE__, 907);
            return;
        }
        status = processing.RunFrameVPPAsync(nullptr, outputPool[outputIndex], nullptr, &processingSync);
        if (status == MFX_ERR_MORE_SURFACE)
            status = MFX_ERR_NONE;
        if (status != MFX_ERR_NONE)
            break;
        status = session.SyncOperation(processingSync, kSyncWaitMs);
        if (status < MFX_ERR_NONE)
        {
            ReportError(status, __FILE__, 913);
            return;
        }
        OnFrame(++frames, outputPool[outputIndex]);
    }
    if (status == MFX_ERR_MORE_DATA)
        status = MFX_ERR_NONE;
    if (status < MFX_ERR_NONE)
        ReportError(status, __FILE__, 921);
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
