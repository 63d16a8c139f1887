#include "bench/check/direct_decode.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/run/channel.h"
#include "io/file_source.h"
#include "io/one_pass_source.h"
#include "platform/wide_text.h"

namespace {

constexpr mfxU32 kBitstreamBytes = 4 * 1024 * 1024;
// A synchronisation that takes longer than this is reported, not waited on
// for ever; the stall watch of the caller usually speaks first.
constexpr mfxU32 kSyncWaitMs = 60000;
// The runtime's default depth: its frame threads decode pictures side by
// side. AsyncDepth 1 would ask for the low-latency path, one picture at a
// time, which costs a user waiting on the check its speed.
constexpr mfxU16 kDirectAsyncDepth = 0;

std::string StatusText(const char* what, mfxStatus status)
{
    return std::string(what) + " answered " + std::to_string(static_cast<int>(status));
}

// The bitstream and the bytes behind it.
struct Bits
{
    std::vector<mfxU8> buffer = std::vector<mfxU8>(kBitstreamBytes);
    mfxBitstream stream{};
    bool ended = false;

    Bits()
    {
        stream.Data = buffer.data();
        stream.MaxLength = kBitstreamBytes;
    }

    // Tops the buffer up from the source; answers false once it has ended
    // and nothing was added.
    bool Refill(queue_interface& source)
    {
        std::memmove(stream.Data, stream.Data + stream.DataOffset, stream.DataLength);
        stream.DataOffset = 0;
        if (ended || stream.DataLength == stream.MaxLength)
            return false;
        const int32_t room = static_cast<int32_t>(stream.MaxLength - stream.DataLength);
        int32_t n = source.Read(stream.Data + stream.DataLength, room);
        if (n == MFX_ERR_MORE_DATA)  // a looping source that has just rewound
            n = source.Read(stream.Data + stream.DataLength, room);
        if (n <= 0)
        {
            ended = true;
            return false;
        }
        stream.DataLength += static_cast<mfxU32>(n);
        return true;
    }
};

bool OpenSession(MFXVideoSession& session, std::string& problem)
{
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 0;
    const mfxStatus status = session.Init(MFX_IMPL_AUTO_ANY, &version);
    if (status != MFX_ERR_NONE)
        problem = StatusText("opening a media SDK session", status);
    return status == MFX_ERR_NONE;
}

bool ReadHeader(MFXVideoDECODE& decoder, queue_interface& source, const StopAsked& stopAsked, Bits& bits,
                mfxVideoParam& params, std::string& problem)
{
    params.mfx.CodecId = MFX_CODEC_AVC;
    params.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    for (;;)
    {
        if (stopAsked())
        {
            problem = "stopped";
            return false;
        }
        const bool added = bits.Refill(source);
        const mfxStatus status = decoder.DecodeHeader(&bits.stream, &params);
        if (status == MFX_ERR_NONE)
            return true;
        if (status != MFX_ERR_MORE_DATA)
        {
            problem = StatusText("DecodeHeader", status);
            return false;
        }
        if (!added)
        {
            problem = "no H.264 sequence header in the stream";
            return false;
        }
    }
}

// A session and its decoder with the stream's first header read into
// `params`: where reading a stream's facts and decoding it both begin.
struct HeaderRead
{
    MFXVideoSession session;
    std::optional<MFXVideoDECODE> decoder;  // bound to the session once it is open
    Bits bits;
    mfxVideoParam params{};

    bool Open(queue_interface& source, const StopAsked& stopAsked, std::string& problem)
    {
        if (!OpenSession(session, problem))
            return false;
        decoder.emplace(session);
        return ReadHeader(*decoder, source, stopAsked, bits, params, problem);
    }
};

// NV12 surfaces in system memory, each with its own planes.
class SurfacePool
{
public:
    bool Build(const mfxFrameInfo& info, size_t count)
    {
        const size_t pitch = (static_cast<size_t>(info.Width) + 31) / 32 * 32;
        const size_t height = (static_cast<size_t>(info.Height) + 1) / 2 * 2;
        if (pitch == 0 || height == 0 || pitch > 0xFFFF)
            return false;
        m_planes.resize(count);
        m_surfaces.resize(count);
        for (size_t i = 0; i < count; ++i)
        {
            m_planes[i].assign(pitch * height * 3 / 2, 0);
            mfxFrameSurface1& surface = m_surfaces[i];
            surface = mfxFrameSurface1{};
            surface.Info = info;
            surface.Data.Y = m_planes[i].data();
            surface.Data.UV = surface.Data.Y + pitch * height;
            surface.Data.PitchLow = static_cast<mfxU16>(pitch);
        }
        return true;
    }

    mfxFrameSurface1* Free()
    {
        for (mfxFrameSurface1& surface : m_surfaces)
            if (surface.Data.Locked == 0)
                return &surface;
        return nullptr;
    }

private:
    std::vector<std::vector<mfxU8>> m_planes;
    std::vector<mfxFrameSurface1> m_surfaces;
};

}  // namespace

bool ProbeStream(const std::wstring& path, const StopAsked& stopAsked, StreamFacts& facts, std::string& problem)
{
    try
    {
        FileSource file(path, Quillon::PosixFile::ReadExisting);
        OnePassSource once(file, nullptr);
        HeaderRead header;
        if (!header.Open(once, stopAsked, problem))
            return false;
        const mfxFrameInfo& info = header.params.mfx.FrameInfo;
        facts.width = info.CropW;
        facts.height = info.CropH;
        facts.rateN = info.FrameRateExtN;
        facts.rateD = info.FrameRateExtD;
        return true;
    }
    catch (const char* e)
    {
        problem = CannotOpenReason(path, Quillon::PosixFile::ReadExisting, e);
        return false;
    }
}

namespace {

// The first bytes of a file, read as a plain stream.
class FileStart : public queue_interface
{
public:
    FileStart(const std::wstring& path, size_t limit)
        : m_file(platform::NarrowLossless(path), std::ios::binary), m_left(limit)
    {
    }
    int32_t Read(uint8_t* buffer, int32_t count) override
    {
        const size_t wanted = std::min(m_left, static_cast<size_t>(std::max(count, 0)));
        m_file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(wanted));
        const auto got = static_cast<size_t>(std::max<std::streamsize>(m_file.gcount(), 0));
        m_left -= got;
        return static_cast<int32_t>(got);
    }
    int32_t FourArgOp(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t IntOp() override { return 0; }
    void OnRunStart() override {}

private:
    std::ifstream m_file;
    size_t m_left;
};

}  // namespace

double ProbeFrameRate(const std::wstring& path)
{
    constexpr size_t kProbeBytes = size_t{4} << 20;
    FileStart start(path, kProbeBytes);
    HeaderRead header;
    std::string problem;
    if (!header.Open(start, [] { return false; }, problem))
        return 0;
    const mfxFrameInfo& info = header.params.mfx.FrameInfo;
    return info.FrameRateExtN != 0 && info.FrameRateExtD != 0
        ? static_cast<double>(info.FrameRateExtN) / info.FrameRateExtD
        : 0;
}

namespace {

// The decoder's start on a header just read: surfaces for it, then Init.
bool StartDecoder(MFXVideoDECODE& decoder, mfxVideoParam& params, SurfacePool& pool, std::string& problem)
{
    params.AsyncDepth = kDirectAsyncDepth;
    mfxFrameAllocRequest request{};
    mfxStatus status = decoder.QueryIOSurf(&params, &request);
    if (status < MFX_ERR_NONE)
    {
        problem = StatusText("QueryIOSurf", status);
        return false;
    }
    if (!pool.Build(params.mfx.FrameInfo, request.NumFrameSuggested + size_t{2}))
    {
        problem = "no surfaces for the stream's picture size";
        return false;
    }
    status = decoder.Init(&params);
    if (status < MFX_ERR_NONE)
    {
        problem = StatusText("decoder Init", status);
        return false;
    }
    return true;
}

}  // namespace

bool DecodeToNv12(queue_interface& source, const Nv12Observer& observer, DirectProgress& progress,
                  std::string& problem)
{
    const StopAsked stopAsked = [&progress] { return progress.stop.load(); };
    HeaderRead header;
    if (!header.Open(source, stopAsked, problem))
        return false;
    MFXVideoSession& session = header.session;
    MFXVideoDECODE& decoder = *header.decoder;
    Bits& bits = header.bits;
    mfxVideoParam& params = header.params;
    SurfacePool pool;
    if (!StartDecoder(decoder, params, pool, problem))
        return false;

    // A larger sequence is answered with MFX_ERR_INCOMPATIBLE_VIDEO_PARAM,
    // its bytes left in the buffer: the old one is drained, then the
    // decoder is opened again on the new header, as an application does.
    bool reinitialising = false;
    std::optional<uint64_t> picturesAtReinit;
    bool draining = false;
    while (!progress.stop.load())
    {
        mfxFrameSurface1* work = pool.Free();
        if (!work)
        {
            problem = "every surface stayed locked";
            return false;
        }
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        mfxStatus status =
            decoder.DecodeFrameAsync(draining || reinitialising ? nullptr : &bits.stream, work, &out, &sync);
        if (status == MFX_ERR_MORE_DATA && reinitialising)
        {
            decoder.Close();
            params = mfxVideoParam{};
            if (!ReadHeader(decoder, source, stopAsked, bits, params, problem) ||
                !StartDecoder(decoder, params, pool, problem))
            {
                problem = "after a larger sequence began: " + problem;
                return false;
            }
            reinitialising = false;
            picturesAtReinit = progress.pictures.load();
            continue;
        }
        if (status == MFX_ERR_MORE_DATA)
        {
            if (draining)
                return true;
            if (!bits.Refill(source))
                draining = true;
            continue;
        }
        if (status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM && !draining)
        {
            // A second answer before any picture of the new sequence: the
            // header found does not describe what the decoder wants.
            if (picturesAtReinit == progress.pictures.load())
            {
                problem = StatusText("DecodeFrameAsync after re-initialising", status);
                return false;
            }
            reinitialising = true;
            continue;
        }
        // A warning with a sync point comes with a picture: a new geometry
        // that still fits the surfaces is reported with its first one.
        // Without one, the call is made again.
        if (status > MFX_ERR_NONE && sync)
            status = MFX_ERR_NONE;
        if (status == MFX_WRN_DEVICE_BUSY)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (status == MFX_ERR_MORE_SURFACE || status > MFX_ERR_NONE)
            continue;
        if (status < MFX_ERR_NONE)
        {
            problem = StatusText("DecodeFrameAsync", status);
            return false;
        }
        if (!sync || !out)
            continue;
        status = session.SyncOperation(sync, kSyncWaitMs);
        if (status != MFX_ERR_NONE)
        {
            problem = StatusText("SyncOperation", status);
            return false;
        }
        observer(*out);
        progress.pictures.fetch_add(1);
    }
    problem = "stopped";
    return false;
}
