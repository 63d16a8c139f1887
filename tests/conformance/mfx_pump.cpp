/*
 * Drives the media SDK through decode and NV12-to-RGB4 conversion over a repeated byte stream, and
 * records how the runtime answers. Pump::Run opens a Session, and Setup loops DecodeHeader over
 * refills fed by RepeatingSource. Setup then sizes two SurfacePools from the QueryIOSurf answers
 * and initializes both components. Frames runs DecodeLoop over the input, runs it again with a
 * null bitstream, then runs a VPP drain. Every SDK call first passes Count, which bounds the run,
 * and sits between CheckLocks and Snapshot; Stop writes each stage and status into the shared
 * m_result.
 */
#include "mfx_pump.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <type_traits>

namespace conformance {

// Asks the dispatcher for any implementation at API 1.0. On failure the handle is cleared, so the
// destructor does not close a session that was never opened, and the failing status stays readable
// through InitStatus.
Session::Session()
{
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 0;
    m_initStatus = MFXInit(MFX_IMPL_AUTO_ANY, &version, &m_session);
    if (m_initStatus != MFX_ERR_NONE)
        m_session = nullptr;
}

Session::~Session()
{
    if (m_session)
        MFXClose(m_session);
}

const char* StageName(Stage stage)
{
    // Names each stage after the SDK call or phase it covers, for Describe; a value outside the
    // enum falls through to "?".
    switch (stage) {
    case Stage::SessionInit: return "MFXInit";
    case Stage::Header: return "DecodeHeader";
    case Stage::DecodeQueryIOSurf: return "DECODE_QueryIOSurf";
    case Stage::VppQueryIOSurf: return "VPP_QueryIOSurf";
    case Stage::Pools: return "pool allocation";
    case Stage::DecodeInit: return "DECODE_Init";
    case Stage::VppInit: return "VPP_Init";
    case Stage::MainLoop: return "main loop";
    case Stage::DecoderDrain: return "decoder drain";
    case Stage::VppDrain: return "processing drain";
    case Stage::Done: return "done";
    }
    return "?";
}

std::string PumpResult::Describe() const
{
    // Builds one line: stage, status and frame count always, then one clause for each failed check
    // and one for each distinct warning code, in ascending order.
    std::ostringstream out;
    out << "stopped at " << StageName(stage) << " with status " << status << " after " << frames
        << " frames";
    if (callLimitHit)
        out << ", call limit hit";
    if (!guardsIntact)
        out << ", WROTE OUTSIDE A SURFACE";
    if (!surfacesReleased)
        out << ", surfaces still locked";
    if (lockedOutsideCalls)
        out << ", Locked changed between calls";
    if (outputsLeftUnwritten)
        out << ", a call left its surface or sync point output unwritten";
    for (int w : decodeWarnings)
        out << ", decode warning " << w;
    for (int w : vppWarnings)
        out << ", vpp warning " << w;
    return out.str();
}

namespace {

// A pointer value no runtime can hand back: the application never clears the
// surface and sync-point outputs between calls, so each call must write them
// (null when it has no frame), or a stale one is taken for a new frame.
template <typename T>
T* Poison()
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(0x7e57b0b0));
}

// Every guard byte starts at this value and GuardsIntact compares against it; kGuardBytes of them
// sit on each side of each surface's pixels.
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kGuardBytes = 4096;

uint32_t AlignUp(uint32_t value, uint32_t to)
{
    // Rounds value up to a multiple of `to`, which must be nonzero: AlignUp(1080, 16) is 1095 / 16
    // * 16 = 1088, and AlignUp(1920, 32) stays 1920.
    return (value + to - 1) / to * to;
}

// Surfaces whose pixels each sit in their own allocation between two guard
// zones: a write past a surface's Info/Pitch shows up in the guards (and under
// AddressSanitizer as soon as it leaves the allocation).
class SurfacePool
{
public:
    // Gives each surface a zeroed mfxFrameSurface1 and its own allocation of surfaceBytes plus two
    // guard zones, all set to kGuardByte. The runtime is handed pointers into m_surfaces, so Build
    // runs once, before Init; a second Build would reassign the vectors under pointers already
    // handed out.
    void Build(uint16_t count, size_t surfaceBytes)
    {
        m_surfaces.assign(count, mfxFrameSurface1{});
        m_memory.assign(count, std::vector<uint8_t>(surfaceBytes + 2 * kGuardBytes, kGuardByte));
        m_pointers.resize(count);
        m_snapshot.assign(count, 0);
        for (uint16_t i = 0; i < count; ++i)
            m_pointers[i] = &m_surfaces[i];
        m_surfaceBytes = surfaceBytes;
    }

    // Pixels start after the leading guard zone; the trailing zone begins surfaceBytes later.
    uint8_t* Pixels(uint16_t i) { return m_memory[i].data() + kGuardBytes; }
    mfxFrameSurface1* operator[](size_t i) { return m_pointers[i]; }
    uint16_t Count() const { return static_cast<uint16_t>(m_surfaces.size()); }

    // First fit on Data.Locked, as the application does.
    int32_t FreeIndex() const
    {
        // The index comes back as int32_t so the negative MFX_ERR_NOT_FOUND can share the return
        // value; callers compare against it before indexing.
        for (uint16_t i = 0; i < m_surfaces.size(); ++i)
            if (m_surfaces[i].Data.Locked == 0)
                return i;
        return MFX_ERR_NOT_FOUND;
    }

    bool GuardsIntact() const
    {
        // Checks the kGuardBytes before and after the pixels of every allocation; an empty pool
        // counts as intact.
        for (const auto& memory : m_memory) {
            for (size_t i = 0; i < kGuardBytes; ++i)
                if (memory[i] != kGuardByte || memory[kGuardBytes + m_surfaceBytes + i] != kGuardByte)
                    return false;
        }
        return true;
    }

    bool AllReleased() const
    {
        // Run consults this only at Stage::Done, since a run stopped early may leave surfaces
        // locked.
        return std::all_of(m_surfaces.begin(), m_surfaces.end(),
                           [](const mfxFrameSurface1& s) { return s.Data.Locked == 0; });
    }

    // Records each Locked count right after an SDK call returns; MatchesSnapshot, checked right
    // before the next call, shows whether a count changed while no call was running.
    void TakeSnapshot()
    {
        for (size_t i = 0; i < m_surfaces.size(); ++i)
            m_snapshot[i] = m_surfaces[i].Data.Locked;
    }

    bool MatchesSnapshot() const
    {
        for (size_t i = 0; i < m_surfaces.size(); ++i)
            if (m_snapshot[i] != m_surfaces[i].Data.Locked)
                return false;
        return true;
    }

private:
    std::vector<mfxFrameSurface1> m_surfaces;
    std::vector<std::vector<uint8_t>> m_memory;
    std::vector<mfxFrameSurface1*> m_pointers;
    std::vector<mfxU16> m_snapshot;
    size_t m_surfaceBytes = 0;
};

// The file's bytes, `passes` times over, like the looping file source.
class RepeatingSource
{
public:
    // Keeps a reference to file, which must outlive the source; the total is file.size() * passes,
    // so 0 passes or an empty file yield no bytes.
    RepeatingSource(const std::vector<uint8_t>& file, uint32_t passes)
        : m_file(file), m_total(file.size() * passes)
    {
    }

    // Copies in pieces that stop at the file's end and wrap to its start. With a 10-byte file, 2
    // passes and count 15 from position 0, the first piece copies 10 bytes and the second wraps to
    // offset 0 and copies 5. It returns fewer than count only when the total runs out.
    size_t Read(uint8_t* out, size_t count)
    {
        size_t done = 0;
        while (done < count && m_position < m_total && !m_file.empty()) {
            const size_t at = m_position % m_file.size();
            const size_t n = std::min(count - done, m_file.size() - at);
            std::memcpy(out + done, m_file.data() + at, n);
            done += n;
            m_position += n;
        }
        return done;
    }

    // Counts bytes handed out over all passes, so this is an offset into the repeated input, not
    // into the file.
    uint64_t Position() const { return m_position; }

private:
    const std::vector<uint8_t>& m_file;
    uint64_t m_total;
    uint64_t m_position = 0;
};

class Pump
{
public:
    // The bitstream points at m_buffer's storage for the pump's lifetime, so m_buffer is never
    // resized afterwards; m_sink and the source keep references to the caller's arguments.
    Pump(const std::vector<uint8_t>& file, const PumpOptions& options, const FrameSink& sink)
        : m_options(options), m_sink(sink), m_source(file, options.passes),
          m_buffer(options.bufferSize)
    {
        m_bitstream.Data = m_buffer.data();
        m_bitstream.MaxLength = static_cast<mfxU32>(m_buffer.size());
    }

    PumpResult Run()
    {
        // The Session lives only for this call, so the handle copied into m_session is valid only
        // until Run returns.
        Session session;
        if (session.InitStatus() != MFX_ERR_NONE)
            return Stop(Stage::SessionInit, session.InitStatus());
        m_session = session.Get();
        PumpResult result = Setup();
        // Setup reports success by stopping at Stage::MainLoop; any other stage is where setup
        // failed.
        if (result.stage == Stage::MainLoop)
            result = Frames();
        // Both components are closed for every run that got a session, including ones that stopped
        // before their Init.
        MFXVideoDECODE_Close(m_session);
        MFXVideoVPP_Close(m_session);
        // Guards are checked whatever the stage was; release is judged only after a full run.
        m_result.guardsIntact = m_decodePool.GuardsIntact() && m_outputPool.GuardsIntact();
        if (m_result.stage == Stage::Done)
            m_result.surfacesReleased = m_decodePool.AllReleased() && m_outputPool.AllReleased();
        // m_result is returned rather than result; Stop wrote the same values into both.
        return m_result;
    }

private:
    PumpResult Stop(Stage stage, mfxStatus status)
    {
        m_result.stage = stage;
        m_result.status = status;
        return m_result;
    }

    // Compacts the buffer and appends what the source has.
    mfxStatus Refill()
    {
        // Moves the unconsumed bytes to the buffer's start so that all free space is at the end.
        // Example: MaxLength 1000, DataOffset 600 and DataLength 300 leave 300 bytes at offset 0,
        // with room for min(readSize, 700).
        if (m_bitstream.DataLength > 0 && m_bitstream.DataOffset > 0)
            std::memmove(m_bitstream.Data, m_bitstream.Data + m_bitstream.DataOffset,
                         m_bitstream.DataLength);
        m_bitstream.DataOffset = 0;
        const size_t room = std::min(m_options.readSize,
                                     size_t{m_bitstream.MaxLength} - m_bitstream.DataLength);
        const size_t n = m_source.Read(m_bitstream.Data + m_bitstream.DataLength, room);
        // Nothing was appended: either the source is exhausted, or the buffer was already full and
        // room was 0.
        if (n == 0)
            return MFX_ERR_MORE_DATA;
        m_bitstream.DataLength += static_cast<mfxU32>(n);
        return MFX_ERR_NONE;
    }

    bool Count()
    {
        // Once m_calls exceeds maxCalls, the run is marked and every caller stops with
        // MFX_ERR_ABORTED.
        if (++m_calls <= m_options.maxCalls)
            return true;
        m_result.callLimitHit = true;
        return false;
    }

    // Before each call: nothing outside a call may have moved a Locked count.
    void CheckLocks()
    {
        if (!m_decodePool.MatchesSnapshot() || !m_outputPool.MatchesSnapshot())
            m_result.lockedOutsideCalls = true;
    }
    void Snapshot()
    {
        m_decodePool.TakeSnapshot();
        m_outputPool.TakeSnapshot();
    }

    PumpResult Setup()
    {
        // The parameters are filled in place in the result, so a test sees what DecodeHeader wrote
        // even when a later stage fails.
        mfxVideoParam& decodeParams = m_result.header;
        decodeParams = mfxVideoParam{};
        decodeParams.mfx.CodecId = MFX_CODEC_AVC;
        decodeParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

        // Each round appends input before calling DecodeHeader, so a header split across reads is
        // retried with more bytes; running out of input stops at Header with MFX_ERR_MORE_DATA.
        for (;;) {
            mfxStatus status = Refill();
            if (status != MFX_ERR_NONE)
                return Stop(Stage::Header, status);
            if (!Count())
                return Stop(Stage::Header, MFX_ERR_ABORTED);
            status = MFXVideoDECODE_DecodeHeader(m_session, &m_bitstream, &decodeParams);
            if (status == MFX_ERR_MORE_DATA)
                continue;
            if (status != MFX_ERR_NONE)
                return Stop(Stage::Header, status);
            // Bytes read minus bytes still unconsumed gives the input offset of DataOffset. For
            // example, reading 1000 bytes with 40 consumed leaves DataLength 960, so the offset is
            // 40.
            m_result.headerOffset = m_source.Position() - m_bitstream.DataLength;
            break;
        }

        const mfxFrameInfo& info = decodeParams.mfx.FrameInfo;
        m_vppParams = mfxVideoParam{};
        // Both VPP sides take the decoded crop padded to 16: a 1920x1080 crop gives Width 1920 and
        // Height 1088.
        for (mfxFrameInfo* side : {&m_vppParams.vpp.In, &m_vppParams.vpp.Out}) {
            side->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
            side->CropW = info.CropW;
            side->CropH = info.CropH;
            side->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
            side->FrameRateExtN = m_options.frameRate;
            side->FrameRateExtD = 1;
            side->Width = static_cast<mfxU16>(AlignUp(info.CropW, 16));
            side->Height = static_cast<mfxU16>(AlignUp(info.CropH, 16));
        }
        m_vppParams.vpp.In.FourCC = MFX_FOURCC_NV12;
        m_vppParams.vpp.Out.FourCC = MFX_FOURCC_RGB4;
        m_vppParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

        mfxFrameAllocRequest decodeRequest{};
        mfxStatus status = MFXVideoDECODE_QueryIOSurf(m_session, &decodeParams, &decodeRequest);
        // Partial acceleration counts as success; other warnings pass as well, since only negative
        // statuses stop.
        if (status == MFX_WRN_PARTIAL_ACCELERATION)
            status = MFX_ERR_NONE;
        if (status < MFX_ERR_NONE)
            return Stop(Stage::DecodeQueryIOSurf, status);
        // VPP_QueryIOSurf fills two requests: index 0 for its input surfaces and index 1 for its
        // output surfaces.
        mfxFrameAllocRequest vppRequest[2]{};
        status = MFXVideoVPP_QueryIOSurf(m_session, &m_vppParams, vppRequest);
        if (status < MFX_ERR_NONE)
            return Stop(Stage::VppQueryIOSurf, status);

        // Geometry as the application derives it: decoder surfaces from the
        // decoder's request, output surfaces from the output crop.
        const uint16_t decodeCount =
            static_cast<uint16_t>(decodeRequest.NumFrameSuggested + vppRequest[0].NumFrameSuggested);
        // Decoded surfaces double as VPP input, which is why the decoder and VPP-input suggestions
        // are summed above; outputs take only the VPP-output suggestion.
        const uint16_t outputCount = vppRequest[1].NumFrameSuggested;
        const uint32_t width = AlignUp(decodeRequest.Info.Width, 32);
        const uint32_t height = AlignUp(decodeRequest.Info.Height, 32);
        // NV12 is a full Y plane plus a half-size interleaved UV plane: 1920 * 1088 * 3 / 2 =
        // 3133440 bytes.
        const size_t decodeBytes = size_t{width} * height * 3 / 2;
        const uint32_t outWidth = AlignUp(m_vppParams.vpp.Out.CropW, 32);
        const uint32_t outHeight = AlignUp(m_vppParams.vpp.Out.CropH, 32);
        const size_t outputBytes = size_t{outWidth} * outHeight * 4;
        // Rejects empty or oversized pools before allocating, and any output pitch that would not
        // fit the 16-bit Pitch field: outWidth 16384 would give 65536.
        if (decodeCount == 0 || outputCount == 0 || decodeBytes == 0 || outputBytes == 0 ||
            decodeBytes * decodeCount > m_options.maxPoolBytes ||
            outputBytes * outputCount > m_options.maxPoolBytes || outWidth * 4 > 0xFFFF)
            return Stop(Stage::Pools, MFX_ERR_MEMORY_ALLOC);

        m_decodePool.Build(decodeCount, decodeBytes);
        for (uint16_t i = 0; i < decodeCount; ++i) {
            mfxFrameSurface1& s = *m_decodePool[i];
            s.Info = info;
            s.Data.Y = m_decodePool.Pixels(i);
            // U starts after the Y plane and V one byte later, because NV12 interleaves the chroma
            // samples.
            s.Data.U = s.Data.Y + size_t{width} * height;
            s.Data.V = s.Data.U + 1;
            s.Data.Pitch = static_cast<mfxU16>(width);
        }
        m_outputPool.Build(outputCount, outputBytes);
        for (uint16_t i = 0; i < outputCount; ++i) {
            mfxFrameSurface1& s = *m_outputPool[i];
            s.Info = m_vppParams.vpp.Out;
            // The application's own layout: R and G swapped against their
            // names; the runtime writes B, G, R, A from the lowest pointer.
            s.Data.B = m_outputPool.Pixels(i);
            s.Data.R = s.Data.B + 1;
            s.Data.G = s.Data.B + 2;
            s.Data.A = s.Data.B + 3;
            s.Data.Pitch = static_cast<mfxU16>(outWidth * 4);
        }

        status = MFXVideoDECODE_Init(m_session, &decodeParams);
        if (status == MFX_WRN_PARTIAL_ACCELERATION)
            status = MFX_ERR_NONE;
        if (status < MFX_ERR_NONE)
            return Stop(Stage::DecodeInit, status);
        // The status left after VPP_Init becomes the main loop's starting status, so partial
        // acceleration is cleared here and any other positive warning is carried into the loop.
        status = MFXVideoVPP_Init(m_session, &m_vppParams);
        if (status == MFX_WRN_PARTIAL_ACCELERATION)
            status = MFX_ERR_NONE;
        if (status < MFX_ERR_NONE)
            return Stop(Stage::VppInit, status);
        // This first snapshot is the baseline for the first CheckLocks.
        Snapshot();
        m_result.status = status;
        return Stop(Stage::MainLoop, status);
    }

    // One conversion of `decoded` into the output surface at `out`;
    // ends with 0 or a negative status.
    mfxStatus Convert(mfxFrameSurface1* decoded, int32_t out, mfxSyncPoint* sync)
    {
        // Retries while the runtime answers a warning without a sync point, pausing 1 ms on
        // MFX_WRN_DEVICE_BUSY. A warning with a sync point counts as success, and every negative
        // status, MFX_ERR_MORE_DATA included, goes back to the caller.
        for (;;) {
            if (!Count())
                return MFX_ERR_ABORTED;
            CheckLocks();
            *sync = Poison<std::remove_pointer_t<mfxSyncPoint>>();
            mfxStatus status =
                MFXVideoVPP_RunFrameVPPAsync(m_session, decoded, m_outputPool[out], nullptr, sync);
            // The snapshot is taken right after the call, so only the call itself may move Locked
            // counts.
            Snapshot();
            if (*sync == Poison<std::remove_pointer_t<mfxSyncPoint>>()) {
                m_result.outputsLeftUnwritten = true;
                *sync = nullptr;
            }
            if (status > MFX_ERR_NONE)
                m_result.vppWarnings.insert(status);
            if (status > MFX_ERR_NONE && *sync == nullptr) {
                if (status == MFX_WRN_DEVICE_BUSY)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return status > MFX_ERR_NONE ? MFX_ERR_NONE : status;
        }
    }

    void Deliver(int32_t out)
    {
        const mfxFrameSurface1& s = *m_outputPool[out];
        RgbFrame frame;
        // Frames are numbered in delivery order across all passes, and frames counts the
        // deliveries.
        frame.index = m_result.frames++;
        // The lowest of the three channel pointers is where the pixel row starts, whichever name
        // points there.
        frame.bgra = std::min({s.Data.B, s.Data.G, s.Data.R});
        frame.pitch = s.Data.Pitch;
        frame.width = m_vppParams.vpp.Out.CropW;
        frame.height = m_vppParams.vpp.Out.CropH;
        // An empty std::function sink is skipped.
        if (m_sink)
            m_sink(frame);
    }

    // Decode + convert until the decoder has nothing more (null bitstream
    // drains it); `bitstream` is null in the drain.
    mfxStatus DecodeLoop(mfxBitstream* bitstream, mfxStatus status)
    {
        // work persists across rounds, so after a warning without a sync point the same surface is
        // offered again.
        int32_t work = 0;
        mfxFrameSurface1* decoded = nullptr;
        mfxSyncPoint decodeSync = nullptr;
        mfxSyncPoint vppSync = nullptr;
        const bool draining = bitstream == nullptr;
        // In the main loop MFX_ERR_MORE_DATA keeps the loop going and triggers a refill; while
        // draining it ends the loop because the decoder has no more frames.
        while (status >= MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE ||
               (!draining && status == MFX_ERR_MORE_DATA)) {
            if (status == MFX_WRN_DEVICE_BUSY)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An exhausted source ends the main loop, and Refill's MFX_ERR_MORE_DATA is returned
            // as success so the drain follows.
            if (status == MFX_ERR_MORE_DATA) {
                status = Refill();
                if (status != MFX_ERR_NONE)
                    break;
            }
            // A fresh surface is chosen after success, after MFX_ERR_MORE_SURFACE, and on every
            // drain call; with no unlocked surface the loop stops with MFX_ERR_NOT_FOUND.
            if (draining || status == MFX_ERR_NONE || status == MFX_ERR_MORE_SURFACE) {
                work = m_decodePool.FreeIndex();
                if (work == MFX_ERR_NOT_FOUND)
                    return MFX_ERR_NOT_FOUND;
            }
            if (!Count())
                return MFX_ERR_ABORTED;
            CheckLocks();
            // Both outputs are poisoned, so a call that leaves either one unwritten is caught.
            decoded = Poison<mfxFrameSurface1>();
            decodeSync = Poison<std::remove_pointer_t<mfxSyncPoint>>();
            status = MFXVideoDECODE_DecodeFrameAsync(m_session, bitstream, m_decodePool[work],
                                                     &decoded, &decodeSync);
            Snapshot();
            if (decoded == Poison<mfxFrameSurface1>() ||
                decodeSync == Poison<std::remove_pointer_t<mfxSyncPoint>>())
                m_result.outputsLeftUnwritten = true;
            // A surface handed back with a non-success status and no sync point is also flagged.
            if (status != MFX_ERR_NONE && decodeSync == nullptr && decoded != nullptr &&
                decoded != Poison<mfxFrameSurface1>())
                m_result.outputsLeftUnwritten = true;
            if (status > MFX_ERR_NONE)
                m_result.decodeWarnings.insert(status);
            // A warning that still produced a sync point has a frame, so it proceeds like success.
            if (status > MFX_ERR_NONE && decodeSync != nullptr)
                status = MFX_ERR_NONE;
            // Other statuses go back to the loop condition: MFX_ERR_MORE_DATA refills,
            // MFX_ERR_MORE_SURFACE picks a new surface, warnings retry and errors leave.
            if (status != MFX_ERR_NONE)
                continue;
            const int32_t out = m_outputPool.FreeIndex();
            if (out == MFX_ERR_NOT_FOUND)
                return MFX_ERR_NOT_FOUND;
            status = Convert(decoded, out, &vppSync);
            // If VPP wants more input, the drain ends here. Otherwise the status stays
            // MFX_ERR_MORE_DATA, so the next round refills the bitstream before decoding again.
            if (status == MFX_ERR_MORE_DATA) {
                if (draining)
                    break;
                continue;
            }
            if (status != MFX_ERR_NONE)
                break;
            // Only a synced output is delivered; a positive SyncOperation status keeps the loop
            // running without a delivery.
            status = MFXVideoCORE_SyncOperation(m_session, vppSync, m_options.syncWaitMs);
            if (status == MFX_ERR_NONE)
                Deliver(out);
        }
        // Running out of input and running out of decoder frames both count as success.
        return status == MFX_ERR_MORE_DATA ? MFX_ERR_NONE : status;
    }

    PumpResult Frames()
    {
        // The main loop starts from Setup's final status, so a carried warning shapes the first
        // round.
        mfxStatus status = DecodeLoop(&m_bitstream, m_result.status);
        if (status != MFX_ERR_NONE)
            return Stop(Stage::MainLoop, status);
        // A null bitstream asks the decoder to hand out the frames it still buffers.
        status = DecodeLoop(nullptr, MFX_ERR_NONE);
        if (status != MFX_ERR_NONE)
            return Stop(Stage::DecoderDrain, status);
        // A null input asks the processor for the frames it still holds, using one free output
        // surface per call.
        for (;;) {
            const int32_t out = m_outputPool.FreeIndex();
            if (out == MFX_ERR_NOT_FOUND)
                return Stop(Stage::VppDrain, MFX_ERR_NOT_FOUND);
            if (!Count())
                return Stop(Stage::VppDrain, MFX_ERR_ABORTED);
            mfxSyncPoint sync = Poison<std::remove_pointer_t<mfxSyncPoint>>();
            CheckLocks();
            status = MFXVideoVPP_RunFrameVPPAsync(m_session, nullptr, m_outputPool[out], nullptr, &sync);
            Snapshot();
            if (sync == Poison<std::remove_pointer_t<mfxSyncPoint>>()) {
                m_result.outputsLeftUnwritten = true;
                sync = nullptr;
            }
            // MFX_ERR_MORE_SURFACE here means a frame came out and more remain, so it is handled
            // like success.
            if (status == MFX_ERR_MORE_SURFACE)
                status = MFX_ERR_NONE;
            if (status > MFX_ERR_NONE)
                m_result.vppWarnings.insert(status);
            // Nothing pending (or a warning, which the application also
            // takes as the end of the pass).
            if (status == MFX_ERR_MORE_DATA || status > MFX_ERR_NONE)
                break;
            if (status != MFX_ERR_NONE)
                return Stop(Stage::VppDrain, status);
            // A positive SyncOperation status still lets the frame be delivered.
            status = MFXVideoCORE_SyncOperation(m_session, sync, m_options.syncWaitMs);
            if (status < MFX_ERR_NONE)
                return Stop(Stage::VppDrain, status);
            Deliver(out);
        }
        return Stop(Stage::Done, MFX_ERR_NONE);
    }

    PumpOptions m_options;
    // A reference, so the sink must outlive the pump; the temporary in DecodeStream keeps it
    // valid.
    const FrameSink& m_sink;
    RepeatingSource m_source;
    std::vector<uint8_t> m_buffer;
    mfxBitstream m_bitstream{};
    mfxSession m_session = nullptr;
    mfxVideoParam m_vppParams{};
    SurfacePool m_decodePool;
    SurfacePool m_outputPool;
    PumpResult m_result;
    // Counts every SDK call made through Count, across setup, both loops and the drain.
    size_t m_calls = 0;
};

} // namespace

PumpResult DecodeStream(const std::vector<uint8_t>& file, const PumpOptions& options,
                        const FrameSink& sink)
{
    // The pump is a temporary, so its references to file and sink stay valid for the whole run.
    return Pump(file, options, sink).Run();
}

} // namespace conformance
