// The runtime's API in whatever order a client may call it, Pellmark's or
// not: two sessions opened and closed along the way, their old handles kept
// and called again; the decoder and video processing initialised, reset and
// closed in any order, also mid-stream; GetVideoParam, statistics and
// DecodeHeader at any time; Query and QueryIOSurf with in == out or null
// pointers; DecodeFrameAsync with a work surface of another valid
// description (size, pitch, PitchHigh, plane order and place) on every call,
// drains followed by new input; SyncOperation on old, foreign, invented and
// null sync points; video processing of the last decoded surface.
//
// Every buffer the runtime may touch lies against an inaccessible page: the
// bitstream ends where its MaxLength says (its bytes are moved there before
// each call, as a client that refills a buffer may), each surface's buffer
// ends or starts at a guard, the extension-buffer list ends at one; input
// surfaces are read-only during video processing. Each answer must be the
// one the call's state and arguments call for, and an input leaks nothing:
// every session is closed at its end. The stream is the front of the input;
// the calls and their arguments come from its end.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/decode_params.h"

namespace {

// Surfaces follow the stream's header when it is at most this large, so
// that inputs stay quick; others run on a 64x64 description.
constexpr mfxU32 kMaxArea = 256 * 256;
// Surfaces and RGB outputs share this 8 MiB bound: PlaceWorkSurface falls back to a pitch equal to
// the width above it, and Process skips any output larger than it.
constexpr size_t kSurfaceArena = size_t{8} << 20;
// The stream arena must hold the pending bytes plus up to 16 bytes before them and 4096 after:
// 32768 + 16 + 4096 = 36880, under its 65536 bytes.
constexpr size_t kStreamArena = size_t{64} << 10;
// Cap on stream bytes held between calls; once it is reached Refill takes no more, so a stream
// that is never consumed stops growing.
constexpr size_t kMaxPending = size_t{32} << 10;
// Moves per input; each move reads 16 bytes of choices from the end, so an input may also end
// sooner when its bytes run out.
constexpr int kMaxCalls = 96;
// Bound on DecodeFrameAsync calls in one move; a move stops earlier on MFX_ERR_MORE_DATA or on any
// answer the checks treat as final.
constexpr int kMaxDecodeCallsPerMove = 16;

// One arena per kind of buffer, so that a work surface, an RGB output, a bitstream, the
// extension-buffer list and the buffers it points to each sit against their own guard.
struct Arenas
{
    fuzz::Arena surface{kSurfaceArena};
    fuzz::Arena rgb{kSurfaceArena};
    fuzz::Arena stream{kStreamArena};
    fuzz::Arena extList{4096};
    fuzz::Arena extBuffers{4096};
};

Arenas& TheArenas()
{
    // Built on first use and kept for the process, so every input reuses the same mappings rather
    // than making new ones.
    static Arenas arenas;
    return arenas;
}

// Reports a failed expectation through fuzz::Fail with its label and the status of the call being
// checked; nothing happens when ok holds.
void Expect(bool ok, const char* what, mfxStatus status)
{
    if (!ok)
        fuzz::Fail(what, status);
}

// One move's choices: 128 bits from the end of the input, read a few at a
// time (zero once used up). Zero always picks the plain case, so that a
// seed spells its calls out move by move: each move is 16 bytes, the
// last 16 of the input the first move, each word little-endian.
class Choices
{
public:
    // Takes two 64-bit words from the provider; the first is the low half of the 128 bits and is
    // spent first.
    explicit Choices(FuzzedDataProvider& in)
        : m_low(in.ConsumeIntegral<uint64_t>()), m_high(in.ConsumeIntegral<uint64_t>())
    {
    }

    template <typename T>
    T Pick(T lo, T hi)
    {
        // Draws just enough bits to cover hi - lo, then folds them into the range with a modulo.
        // Pick<int>(0, 19): range 19 needs 5 bits, so a value 0..31 is taken and reduced modulo
        // 20. A full 64-bit range takes the value unchanged because range + 1 would wrap to zero;
        // lo == hi takes no bits and returns lo.
        const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        int bits = 0;
        while (bits < 64 && (range >> bits) != 0)
            ++bits;
        const uint64_t value = Take(bits);
        return static_cast<T>(static_cast<uint64_t>(lo) + (range == UINT64_MAX ? value : value % (range + 1)));
    }

    // Spends exactly one bit.
    bool Bool() { return Take(1) != 0; }
    // Once in n + 1.
    bool Rare(int n) { return Pick<int>(0, n) == n; }

private:
    // Shifts the 128-bit pair right one bit at a time, placing each low bit at position i of the
    // result. With m_low = 0b1011, Take(3) returns 3 and leaves m_low at 1 plus whatever bits came
    // down from m_high.
    uint64_t Take(int bits)
    {
        uint64_t value = 0;
        for (int i = 0; i < bits; ++i)
        {
            value |= (m_low & 1) << i;
            m_low = (m_low >> 1) | (m_high << 63);
            m_high >>= 1;
        }
        return value;
    }

    uint64_t m_low;
    uint64_t m_high;
};

// What the checks expect the runtime to hold for one session; the two flags are set only when an
// Init answers MFX_ERR_NONE, and CloseSession clears everything by replacing the whole record.
struct Session
{
    mfxSession handle = nullptr;
    bool decoding = false;
    bool processing = false;
    // The last description that Init or Reset accepted; work surfaces and the video-processing
    // input are sized from it.
    mfxVideoParam decodePar{};
    mfxFrameInfo initInfo{};  // what Init described: Reset may go up to it again
    mfxU32 frames = 0;  // delivered since Init or Reset
    // Sync points this session's decoder or video processing handed out with a frame or
    // conversion; Sync picks among them, and the other session uses the last one as a foreign
    // point.
    std::vector<mfxSyncPoint> syncs;
};

class Driver
{
public:
    // m_base is the description from BaseParams; it stands in for decodePar while no decoder is
    // initialised.
    Driver(FuzzedDataProvider& in, const mfxVideoParam& base) : m_in(in), m_arenas(TheArenas()), m_base(base) {}

    // Closes each open session so no input leaks one, then checks that every closed handle,
    // including those just closed here, is refused.
    ~Driver()
    {
        for (Session& s : m_sessions)
            if (s.handle != nullptr)
                CloseSession(s);
        for (const mfxSession stale : m_stale)
            CallStale(stale);
    }

    // Each move spends 16 bytes of choices. One bit picks a session; an unopened one is opened and
    // the move ends, so an all-zero move first opens session 0 and the next all-zero move decodes
    // with input on it.
    void Move()
    {
        Choices c(m_in);
        Session& s = m_sessions[c.Bool() ? 1 : 0];
        if (s.handle == nullptr)
        {
            OpenSession(s);
            return;
        }
        // Twenty outcomes: 17 to 19 fall to the default and decode with input as well. Case 16
        // does nothing until some session has been closed.
        switch (c.Pick<int>(0, 19))
        {
        case 0: Decode(s, c, true); break;
        case 1: Decode(s, c, false); break;
        case 2: DecodeInit(s, c); break;
        case 3: DecodeReset(s, c); break;
        case 4: DecodeClose(s); break;
        case 5: DecodeGetters(s, c); break;
        case 6: DecodeHeader(s, c); break;
        case 7: Query(s, c, false); break;
        case 8: Query(s, c, true); break;
        case 9: Sync(s, c); break;
        case 10: ProcessInit(s, c); break;
        case 11: ProcessReset(s, c); break;
        case 12: ProcessClose(s); break;
        case 13: Process(s, c); break;
        case 14: Allocator(s); break;
        case 15: CloseSession(s); break;
        case 16:
            if (!m_stale.empty())
                CallStale(m_stale[c.Pick<size_t>(0, m_stale.size() - 1)]);
            break;
        default: Decode(s, c, true); break;
        }
    }

private:
    // Sessions ---------------------------------------------------------------

    void OpenSession(Session& s)
    {
        // Only the major version is requested; the minor stays zero.
        mfxVersion version{};
        version.Major = 1;
        const mfxStatus status = MFXInit(MFX_IMPL_SOFTWARE, &version, &s.handle);
        // The handle must be set on success and must differ from every handle closed so far,
        // because CallStale later expects each of those to be refused.
        Expect(status == MFX_ERR_NONE && s.handle != nullptr, "MFXInit", status);
        for (const mfxSession stale : m_stale)
            Expect(stale != s.handle, "a new session got the handle of a closed one", status);
    }

    void CloseSession(Session& s)
    {
        // The handle moves to m_stale and the record is reset, dropping flags, frame count and
        // sync points with it.
        const mfxStatus status = MFXClose(s.handle);
        Expect(status == MFX_ERR_NONE, "MFXClose", status);
        m_stale.push_back(s.handle);
        s = Session{};
    }

    void CallStale(mfxSession stale)
    {
        mfxIMPL impl = 0;
        mfxDecodeStat stat{};
        mfxVideoParam par = m_base;
        // A made-up non-null sync point; each of the six calls gets non-null arguments, and each
        // must answer MFX_ERR_INVALID_HANDLE, MFXClose included.
        mfxSyncPoint sync = reinterpret_cast<mfxSyncPoint>(1);
        for (const mfxStatus status :
             {MFXQueryIMPL(stale, &impl), MFXVideoDECODE_GetDecodeStat(stale, &stat),
              MFXVideoDECODE_Init(stale, &par), MFXVideoVPP_Close(stale), MFXVideoCORE_SyncOperation(stale, sync, 0),
              MFXClose(stale)})
            Expect(status == MFX_ERR_INVALID_HANDLE, "a call on a closed session's handle", status);
    }

    void Allocator(Session& s)
    {
        // A null allocator is taken while neither component is initialised and refused with
        // MFX_ERR_UNDEFINED_BEHAVIOR once either one is.
        const mfxStatus status = MFXVideoCORE_SetFrameAllocator(s.handle, nullptr);
        Expect(status == (s.decoding || s.processing ? MFX_ERR_UNDEFINED_BEHAVIOR : MFX_ERR_NONE), "SetFrameAllocator",
               status);
    }

    // Parameters -------------------------------------------------------------

    // A list of extension buffers that ends at an inaccessible page, each
    // buffer as large as its header says. The runtime may read them; it must
    // keep the list the caller gave.
    void AttachExtBuffers(mfxVideoParam& par, Choices& c)
    {
        // Zero, one or two buffers; with none, ExtParam is null and NumExtParam zero.
        const mfxU16 count = c.Pick<mfxU16>(0, 2);
        par.NumExtParam = count;
        par.ExtParam = nullptr;
        if (count == 0)
            return;
        // The array of pointers goes into its own arena, apart from the buffers it points to.
        auto** list = reinterpret_cast<mfxExtBuffer**>(m_arenas.extList.Place(count * sizeof(mfxExtBuffer*), false));
        for (mfxU16 i = 0; i < count; ++i)
        {
            // Sizes are rounded down to a multiple of 4 and never fall below the 8-byte header: a
            // draw of 13 gives 12, a draw of 8 to 11 gives 8.
            const mfxU32 bytes = c.Pick<mfxU32>(sizeof(mfxExtBuffer), 256) & ~3u;
            auto* buffer = reinterpret_cast<mfxExtBuffer*>(m_arenas.extBuffers.Place(bytes, i == 0));
            // Zeroed before the header is written, so any bytes past the header read as zero.
            std::memset(buffer, 0, bytes);
            // Half the buffers carry the video-signal ID; the rest carry any 32-bit ID.
            buffer->BufferId = c.Bool() ? MFX_EXTBUFF_VIDEO_SIGNAL_INFO : c.Pick<mfxU32>(0, 0xFFFFFFFF);
            // BufferSz equals the bytes placed, so reading BufferSz bytes stays inside the buffer.
            buffer->BufferSz = bytes;
            list[i] = buffer;
        }
        par.ExtParam = list;
    }

    static void KeepCropInside(mfxFrameInfo& info)
    {
        // Clamps the crop rectangle into the frame after a size change. With Width shrunk to 48,
        // CropX 0 and CropW 64 give CropW 48; CropX 70 becomes 48 and CropW 0.
        info.CropX = std::min(info.CropX, info.Width);
        info.CropY = std::min(info.CropY, info.Height);
        info.CropW = static_cast<mfxU16>(std::min<int>(info.CropW, info.Width - info.CropX));
        info.CropH = static_cast<mfxU16>(std::min<int>(info.CropH, info.Height - info.CropY));
    }

    // The stream's description, or one a little off it.
    mfxVideoParam DecodeParams(Choices& c)
    {
        mfxVideoParam par = m_base;
        mfxFrameInfo& info = par.mfx.FrameInfo;
        // Ten outcomes; 0 and 9 keep the stream's description, so a zero choice leaves it
        // untouched.
        switch (c.Pick<int>(0, 9))
        {
        // Cases 1 and 2 grow a dimension, which Reset must refuse past the Init size; 3 and 4
        // shrink one; 5 puts the width one off; 6 to 8 set an arbitrary IOPattern, an RGB4 or
        // empty FourCC, or monochrome chroma.
        case 1: info.Width = static_cast<mfxU16>(info.Width + 16); break;
        case 2: info.Height = static_cast<mfxU16>(info.Height + 16); break;
        case 3: info.Width = static_cast<mfxU16>(std::max(16, info.Width - 16)); break;
        case 4: info.Height = static_cast<mfxU16>(std::max(16, info.Height - 16)); break;
        case 5: info.Width = static_cast<mfxU16>(info.Width + 1); break;
        case 6: par.IOPattern = c.Pick<mfxU16>(0, 0xFFFF); break;
        case 7: info.FourCC = c.Bool() ? MFX_FOURCC_RGB4 : 0; break;
        case 8: info.ChromaFormat = MFX_CHROMAFORMAT_MONOCHROME; break;
        default: break;  // the stream's own
        }
        KeepCropInside(info);
        // AsyncDepth is 0 to 8 unless Rare(8) holds, when it lies in the top 16 values of its
        // 16-bit range.
        par.AsyncDepth = c.Rare(8) ? c.Pick<mfxU16>(0xFFF0, 0xFFFF) : c.Pick<mfxU16>(0, 8);
        AttachExtBuffers(par, c);
        return par;
    }

    // What Pellmark asks of video processing for a decoder description, or
    // one a little off it.
    mfxVideoParam ProcessParams(const Session& s, Choices& c)
    {
        // The input follows the decoder's current description when there is one, else the
        // stream's.
        const mfxFrameInfo& decoded = (s.decoding ? s.decodePar : m_base).mfx.FrameInfo;
        mfxVideoParam par{};
        par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        par.vpp.In = decoded;
        par.vpp.In.FrameRateExtN = 30;
        par.vpp.In.FrameRateExtD = 1;
        par.vpp.Out = par.vpp.In;
        par.vpp.Out.FourCC = MFX_FOURCC_RGB4;
        par.vpp.Out.CropX = par.vpp.Out.CropY = 0;
        // The output is the crop size rounded up to a multiple of 16: CropW 100 gives Width 112,
        // CropW 64 stays 64. Out keeps In's CropW and CropH while its crop offsets are zeroed.
        par.vpp.Out.Width = static_cast<mfxU16>((decoded.CropW + 15) & ~15);
        par.vpp.Out.Height = static_cast<mfxU16>((decoded.CropH + 15) & ~15);
        // Eight outcomes; 1 to 4 halve the output crop width, widen the input by 16, heighten the
        // output by 16 or zero the input height; the rest keep the plain description.
        switch (c.Pick<int>(0, 7))
        {
        case 1: par.vpp.Out.CropW = static_cast<mfxU16>(par.vpp.Out.CropW / 2); break;  // scaling
        case 2: par.vpp.In.Width = static_cast<mfxU16>(par.vpp.In.Width + 16); break;
        case 3: par.vpp.Out.Height = static_cast<mfxU16>(par.vpp.Out.Height + 16); break;
        case 4: par.vpp.In.Height = 0; break;
        default: break;
        }
        par.AsyncDepth = c.Rare(8) ? c.Pick<mfxU16>(0xFFF0, 0xFFFF) : c.Pick<mfxU16>(0, 8);
        AttachExtBuffers(par, c);
        return par;
    }

    // Query answers MFX_ERR_UNSUPPORTED for an extension buffer the component
    // does not take, where QueryIOSurf, Init and Reset answer
    // MFX_ERR_INVALID_VIDEO_PARAM; every other answer is the same.
    static bool AgreesWithQuery(mfxStatus query, mfxStatus other)
    {
        // Query MFX_ERR_UNSUPPORTED with Init MFX_ERR_INVALID_VIDEO_PARAM agree; Query
        // MFX_ERR_NONE with Init MFX_ERR_INVALID_VIDEO_PARAM do not.
        return other == query || (query == MFX_ERR_UNSUPPORTED && other == MFX_ERR_INVALID_VIDEO_PARAM);
    }

    static void ExpectExtBuffersKept(const mfxVideoParam& before, const mfxVideoParam& after, mfxStatus status)
    {
        // Only the pointer and the count are compared, not the buffers' contents, which the
        // runtime may fill.
        Expect(after.ExtParam == before.ExtParam && after.NumExtParam == before.NumExtParam,
               "an answer replaced the caller's extension-buffer list", status);
    }

    // Decoder ----------------------------------------------------------------

    static mfxStatus DecodeQueryStatus(mfxSession handle, mfxVideoParam par)
    {
        // par arrives by value and the answer goes to a scratch out, so the caller's description
        // is left as it was.
        mfxVideoParam out{};
        return MFXVideoDECODE_Query(handle, &par, &out);
    }

    void DecodeInit(Session& s, Choices& c)
    {
        mfxVideoParam par = DecodeParams(c);
        const mfxStatus query = DecodeQueryStatus(s.handle, par);
        const mfxStatus status = MFXVideoDECODE_Init(s.handle, &par);
        // Init on a decoder already initialised must be MFX_ERR_UNDEFINED_BEHAVIOR whatever Query
        // says; otherwise Init must answer as Query did for the same description.
        Expect(s.decoding ? status == MFX_ERR_UNDEFINED_BEHAVIOR : AgreesWithQuery(query, status),
               "Init answers other than Query", status);
        // Only a successful Init changes the record, and initInfo is set here alone, so Reset
        // measures growth against the size Init saw, not the last Reset's.
        if (status == MFX_ERR_NONE)
        {
            s.decoding = true;
            s.decodePar = par;
            s.initInfo = par.mfx.FrameInfo;
            s.frames = 0;
        }
    }

    void DecodeReset(Session& s, Choices& c)
    {
        mfxVideoParam par = DecodeParams(c);
        const mfxStatus query = DecodeQueryStatus(s.handle, par);
        const mfxStatus status = MFXVideoDECODE_Reset(s.handle, &par);
        if (!s.decoding)
        {
            Expect(status == MFX_ERR_NOT_INITIALIZED, "Reset before Init", status);
            return;
        }
        const mfxFrameInfo& init = s.initInfo;
        const mfxFrameInfo& next = par.mfx.FrameInfo;
        const bool larger = next.Width > init.Width || next.Height > init.Height;
        // Query's answer wins when it is not MFX_ERR_NONE; otherwise only growth past the Init
        // size is refused. With Init at 64x64, a Reset to 80x64 must give
        // MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, while 48x64, and 64x64 after it, must give
        // MFX_ERR_NONE.
        const mfxStatus expected = query != MFX_ERR_NONE ? query : larger ? MFX_ERR_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
        Expect(query != MFX_ERR_NONE ? AgreesWithQuery(query, status) : status == expected, "Reset", status);
        if (status == MFX_ERR_NONE)
        {
            // decodePar is replaced and the frame count restarts while initInfo stays, so
            // shrinking and growing back remain allowed.
            s.decodePar = par;
            s.frames = 0;
        }
    }

    void DecodeClose(Session& s)
    {
        const mfxStatus status = MFXVideoDECODE_Close(s.handle);
        // Closing a decoder never initialised is MFX_ERR_NOT_INITIALIZED; either way the decoder
        // counts as closed afterwards.
        Expect(status == (s.decoding ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED), "decoder Close", status);
        s.decoding = false;
    }

    void DecodeGetters(Session& s, Choices& c)
    {
        mfxVideoParam par{};
        AttachExtBuffers(par, c);
        const mfxVideoParam before = par;
        // Once in 16 the output pointer is null; any MFX_ERR_NULL_PTR answer skips the checks
        // below, whatever the session's state.
        mfxStatus status = MFXVideoDECODE_GetVideoParam(s.handle, c.Rare(15) ? nullptr : &par);
        if (status != MFX_ERR_NULL_PTR)
        {
            // The parameter-set and signal buffers it fills may be malformed
            // or too small for the sets in use.
            Expect(s.decoding ? fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_NOT_ENOUGH_BUFFER})
                              : status == MFX_ERR_NOT_INITIALIZED,
                   "decoder GetVideoParam", status);
            ExpectExtBuffersKept(before, par, status);
            // On success the reported frame size must match what Init or Reset set.
            if (status == MFX_ERR_NONE)
                Expect(par.mfx.FrameInfo.Width == s.decodePar.mfx.FrameInfo.Width &&
                           par.mfx.FrameInfo.Height == s.decodePar.mfx.FrameInfo.Height,
                       "GetVideoParam describes other surfaces than Init or Reset", status);
        }
        mfxDecodeStat stat{};
        status = MFXVideoDECODE_GetDecodeStat(s.handle, &stat);
        Expect(status == (s.decoding ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED), "GetDecodeStat", status);
        // NumFrame must equal the frames Decode counted since Init or Reset.
        Expect(!s.decoding || stat.NumFrame == s.frames, "GetDecodeStat counts other frames than were delivered",
               status);
    }

    // Takes up to `wanted` more bytes of the stream into what is pending.
    void Refill(size_t wanted)
    {
        // Bounded three ways: the request, what the input still holds and the room left under
        // kMaxPending. Stream bytes come from the front of the input while choices come from its
        // end.
        const size_t n = std::min({wanted, m_in.remaining_bytes(), kMaxPending - m_pending.size()});
        const std::vector<uint8_t> bytes = m_in.ConsumeBytes<uint8_t>(n);
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    }

    // The pending bytes in a bitstream that ends at an inaccessible page,
    // with a few bytes before DataOffset and room after DataLength or none.
    mfxBitstream PlaceBitstream(Choices& c)
    {
        const mfxU32 offset = c.Pick<mfxU32>(0, 16);
        // Half the time there is no room, so the data runs right up to MaxLength.
        const mfxU32 room = c.Bool() ? 0 : c.Pick<mfxU32>(0, 4096);
        const size_t total = offset + m_pending.size() + room;
        uint8_t* const data = m_arenas.stream.Place(total, false);
        // Bytes before DataOffset and after the data are filled with one fixed value; the pending
        // bytes go between them.
        std::memset(data, 0xEE, total);
        if (!m_pending.empty())
            std::memcpy(data + offset, m_pending.data(), m_pending.size());
        mfxBitstream bs{};
        bs.Data = data;
        bs.DataOffset = offset;
        bs.DataLength = static_cast<mfxU32>(m_pending.size());
        bs.MaxLength = static_cast<mfxU32>(total);
        bs.TimeStamp = c.Pick<mfxU16>(0, 0xFFFF);
        // Thirty-two outcomes drawn from exactly 5 bits, so each fault below comes once in 32.
        switch (c.Pick<int>(0, 31))
        {
        // Offset 4 with 100 bytes gives MaxLength 103, one short of the 104 the data claims. Empty
        // data is left consistent.
        case 30:  // longer than its buffer
            if (bs.DataLength > 0)
                bs.MaxLength = bs.DataOffset + bs.DataLength - 1;
            break;
        // With offset 0 this is an empty bitstream with no buffer; with any other offset it points
        // into nothing, and the checks expect the two answered differently.
        case 31:  // no buffer at all, only an offset
            bs.Data = nullptr;
            bs.DataLength = 0;
            bs.MaxLength = bs.DataOffset;
            break;
        default: break;
        }
        return bs;
    }

    // Summed in 64 bits so a large offset plus length cannot wrap below MaxLength; in 32 bits,
    // 0xFFFFFFFF + 1 would give 0.
    static bool Inconsistent(const mfxBitstream& bs) { return uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength; }

    // Keeps what the call left of the pending bytes; it may only have consumed.
    void TakeBack(const mfxBitstream& bs, const mfxBitstream& placed, mfxStatus status)
    {
        // A bitstream that must be refused outright, with no buffer or with data past its end, has
        // to come back identical byte for byte.
        if (placed.Data == nullptr || Inconsistent(placed))
        {
            Expect(std::memcmp(&bs, &placed, sizeof bs) == 0, "a bitstream without bytes or room was changed", status);
            return;
        }
        // Otherwise the runtime may only advance DataOffset and shrink DataLength by as much,
        // keeping the end of the data in place; Data and MaxLength stay.
        Expect(bs.Data == placed.Data && bs.MaxLength == placed.MaxLength && bs.DataOffset >= placed.DataOffset &&
                   bs.DataOffset + bs.DataLength == placed.DataOffset + placed.DataLength,
               "bitstream bookkeeping", status);
        // Drops what was consumed from the front of pending: placed at offset 4 with 100 bytes and
        // returned at offset 30 with 74, it erases 26 bytes and leaves 74 for the next call.
        m_pending.erase(m_pending.begin(), m_pending.begin() + (bs.DataOffset - placed.DataOffset));
    }

    void DecodeHeader(Session& s, Choices& c)
    {
        // Up to 4096 more stream bytes before the header search.
        Refill(c.Pick<size_t>(0, 4096));
        const mfxBitstream placed = PlaceBitstream(c);
        mfxBitstream bs = placed;
        mfxVideoParam par{};
        // HEVC once in 8, AVC otherwise.
        par.mfx.CodecId = c.Rare(7) ? MFX_CODEC_HEVC : MFX_CODEC_AVC;
        AttachExtBuffers(par, c);
        const mfxVideoParam before = par;
        const mfxStatus status = MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par);
        // Checks go from the most basic fault down: a null buffer with an offset, a length past
        // MaxLength, a codec other than AVC, an empty bitstream; only a well-formed AVC request
        // may give any of the listed answers.
        if (placed.Data == nullptr && placed.DataOffset != 0)
            Expect(status == MFX_ERR_NULL_PTR, "DecodeHeader on an offset into no buffer", status);
        else if (Inconsistent(placed))
            Expect(status == MFX_ERR_UNDEFINED_BEHAVIOR, "DecodeHeader on a bitstream longer than its buffer", status);
        else if (before.mfx.CodecId != MFX_CODEC_AVC)
            Expect(status == MFX_ERR_UNSUPPORTED, "DecodeHeader for another codec", status);
        else if (placed.Data == nullptr)
            Expect(status == MFX_ERR_MORE_DATA, "DecodeHeader without a buffer", status);
        else
            // The parameter-set and signal buffers it fills may be malformed
            // or too small for the sets found.
            Expect(fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_MORE_DATA, MFX_ERR_UNSUPPORTED, MFX_ERR_INVALID_VIDEO_PARAM,
                                        MFX_ERR_NOT_ENOUGH_BUFFER}),
                   "DecodeHeader", status);
        // Whatever the answer, the caller's extension list must stay and the bitstream must pass
        // TakeBack.
        ExpectExtBuffersKept(before, par, status);
        TakeBack(bs, placed, status);
    }

    // A work surface of a valid description: its buffer holds both planes
    // as Info and Pitch describe them, in either order, and touches a guard.
    // Now and then it is too small or lacks a plane, which must be refused.
    mfxFrameSurface1 PlaceWorkSurface(const Session& s, Choices& c, bool& acceptable)
    {
        // Sized against the decoder's description, or the stream's while no decoder is set up.
        const mfxFrameInfo& need = (s.decoding ? s.decodePar : m_base).mfx.FrameInfo;
        mfxFrameSurface1 work{};
        work.Info = need;
        switch (c.Pick<int>(0, 7))
        {
        // Width grows by 16 or 32 and height by an even 2 to 32 rows; the shrinking cases make the
        // surface smaller than the picture unless that dimension is already 16.
        case 1: work.Info.Width = static_cast<mfxU16>(work.Info.Width + 16 * c.Pick<int>(1, 2)); break;
        case 2: work.Info.Height = static_cast<mfxU16>(work.Info.Height + 2 * c.Pick<int>(1, 16)); break;
        case 3: work.Info.Width = static_cast<mfxU16>(std::max(16, work.Info.Width - 16)); break;
        case 4: work.Info.Height = static_cast<mfxU16>(std::max(16, work.Info.Height - 16)); break;
        default: break;  // as the decoder was set up
        }
        const size_t width = work.Info.Width;
        const size_t height = work.Info.Height;
        // Pitch is the width plus up to 64 bytes of padding; once in 8 it is instead between half
        // the width and the width, too short when below the decoder's width.
        size_t pitch = width + c.Pick<size_t>(0, 64);
        if (c.Rare(7))
            pitch = c.Pick<size_t>(width / 2, width);
        // Once in 16, 65536 is added so the pitch needs PitchHigh: a 64-wide surface without
        // padding gets pitch 65600, PitchHigh 1 and PitchLow 64.
        if (c.Rare(15))
            pitch += size_t{1} << 16;
        const size_t lumaBytes = pitch * height;
        const size_t chromaBytes = pitch * ((height + 1) / 2);
        // Both planes must fit the arena: at height 64, pitch 65600 needs 65600 x 96 = 6297600
        // bytes and is kept; at height 128 it needs 12595200 and falls back to the width.
        if (lumaBytes + chromaBytes > kSurfaceArena)
            pitch = width;
        work.Data.PitchLow = static_cast<mfxU16>(pitch & 0xFFFF);
        work.Data.PitchHigh = static_cast<mfxU16>(pitch >> 16);
        // Luma rows for the full height and chroma rows for half of it rounded up, both at the
        // same pitch, as NV12 lays them out.
        uint8_t* const buffer = m_arenas.surface.Place(pitch * height + pitch * ((height + 1) / 2), c.Bool());
        // Luma first or chroma first; both layouts hold the same planes.
        if (!c.Bool())
        {
            work.Data.Y = buffer;
            work.Data.UV = buffer + pitch * height;
        }
        else
        {
            work.Data.UV = buffer;
            work.Data.Y = buffer + pitch * ((height + 1) / 2);
        }
        // Once in 32 each: no luma plane, no chroma plane, a YV12 FourCC, or a locked surface.
        switch (c.Pick<int>(0, 31))
        {
        case 28: work.Data.Y = nullptr; break;
        case 29: work.Data.UV = nullptr; break;
        case 30: work.Info.FourCC = MFX_FOURCC_YV12; break;
        case 31: work.Data.Locked = 1; break;
        default: break;
        }
        // acceptable is what Decode expects the runtime to take; the lock is checked apart from
        // it, and a FourCC other than NV12 in the decoder's own description also counts as
        // unacceptable.
        acceptable = work.Info.FourCC == MFX_FOURCC_NV12 && work.Data.Y != nullptr && work.Data.UV != nullptr &&
                     work.Info.Width >= need.Width && work.Info.Height >= need.Height && pitch >= need.Width;
        return work;
    }

    void Decode(Session& s, Choices& c, bool withInput)
    {
        // Without input the calls drain what the decoder holds; pending bytes stay for a later
        // move.
        if (withInput)
            Refill(c.Pick<size_t>(0, 8192));
        for (int call = 0; call < kMaxDecodeCallsPerMove; ++call)
        {
            bool acceptable = false;
            // Each call gets a fresh surface and bitstream, and the surface is kept in m_work so
            // Process can read it later.
            m_work = PlaceWorkSurface(s, c, acceptable);
            const mfxBitstream placed = PlaceBitstream(c);
            mfxBitstream bs = placed;
            // out and sync start as non-null markers, so the checks see whether the runtime
            // cleared or set them.
            mfxFrameSurface1* out = reinterpret_cast<mfxFrameSurface1*>(this);
            mfxSyncPoint sync = reinterpret_cast<mfxSyncPoint>(this);
            const bool nullSync = c.Rare(31);
            const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(s.handle, withInput ? &bs : nullptr, &m_work,
                                                                     &out, nullSync ? nullptr : &sync);
            // The bitstream bookkeeping is checked whatever the answer, before any early return.
            TakeBack(bs, placed, status);
            Expect(out == nullptr || out == &m_work, "a frame outside the work surface", status);
            // A frame needs a sync point and no sync point may come without a frame; with a null
            // sync pointer no frame may come at all.
            Expect((out != nullptr) == (nullSync ? false : sync != nullptr), "a frame without a sync point", status);
            // The answers are checked in order of precedence: a missing sync pointer, no decoder,
            // a bitstream with no buffer or past its end, a locked surface, then an unsuitable
            // one; each ends the move.
            if (nullSync)
            {
                Expect(status == MFX_ERR_NULL_PTR && out == nullptr, "DecodeFrameAsync without a sync point", status);
                return;
            }
            if (!s.decoding)
            {
                Expect(status == MFX_ERR_NOT_INITIALIZED && out == nullptr, "DecodeFrameAsync before Init", status);
                return;
            }
            if (withInput && placed.Data == nullptr && placed.DataOffset != 0)
            {
                Expect(status == MFX_ERR_NULL_PTR && out == nullptr, "DecodeFrameAsync on an offset into no buffer",
                       status);
                return;
            }
            if (withInput && Inconsistent(placed))
            {
                Expect(status == MFX_ERR_UNDEFINED_BEHAVIOR && out == nullptr,
                       "DecodeFrameAsync on a bitstream longer than its buffer", status);
                return;
            }
            if (m_work.Data.Locked != 0)
            {
                Expect(status == MFX_ERR_MORE_SURFACE && out == nullptr && bs.DataOffset == placed.DataOffset,
                       "a locked work surface", status);
                return;
            }
            if (!acceptable)
            {
                Expect(status == MFX_ERR_UNDEFINED_BEHAVIOR && out == nullptr && bs.DataOffset == placed.DataOffset,
                       "a work surface that cannot hold the picture", status);
                return;
            }
            Expect(fuzz::OneOf(status, {MFX_ERR_NONE, MFX_WRN_VIDEO_PARAM_CHANGED, MFX_ERR_MORE_DATA,
                                        MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, MFX_ERR_UNKNOWN}),
                   "DecodeFrameAsync", status);
            // Warnings are non-negative, so MFX_WRN_VIDEO_PARAM_CHANGED must come with a frame,
            // and MFX_ERR_MORE_DATA, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM and MFX_ERR_UNKNOWN without
            // one.
            Expect((status >= MFX_ERR_NONE) == (out != nullptr), "a frame with an error, or none with success",
                   status);
            if (out == nullptr)
            {
                // MFX_ERR_MORE_DATA ends the move; other answers without a frame go on to the next
                // call with a new surface.
                if (status == MFX_ERR_MORE_DATA)
                    return;
                continue;
            }
            const mfxFrameInfo& info = out->Info;
            // The first frame after Init or Reset must have FrameOrder 0, the next 1, and so on,
            // as counted by s.frames.
            Expect(info.CropX + info.CropW <= info.Width && info.CropY + info.CropH <= info.Height &&
                       out->Data.FrameOrder == s.frames,
                   "a frame description that does not fit its surface", status);
            ++s.frames;
            s.syncs.push_back(sync);
            // Never cleared, so from here on Process feeds m_work rather than a null input.
            m_haveFrame = true;
        }
    }

    void Query(Session& s, Choices& c, bool surfaces)
    {
        mfxVideoParam par = DecodeParams(c);
        mfxVideoParam out{};
        // Decoder Query may give only these three answers, whether or not a decoder is
        // initialised.
        const mfxStatus separate = MFXVideoDECODE_Query(s.handle, &par, &out);
        Expect(fuzz::OneOf(separate, {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED}), "Query", separate);
        if (!surfaces)
        {
            mfxVideoParam same = par;
            // Query with in and out the same must answer as with a separate out and keep the
            // extension list.
            const mfxStatus inPlace = MFXVideoDECODE_Query(s.handle, &same, &same);
            Expect(inPlace == separate, "Query in place answers otherwise", inPlace);
            ExpectExtBuffersKept(par, same, inPlace);
            mfxVideoParam marks{};
            AttachExtBuffers(marks, c);
            const mfxVideoParam before = marks;
            // A null input asks which fields may be set, and must succeed.
            const mfxStatus status = MFXVideoDECODE_Query(s.handle, nullptr, &marks);
            Expect(status == MFX_ERR_NONE, "Query of what may be set", status);
            ExpectExtBuffersKept(before, marks, status);
            Expect(MFXVideoDECODE_Query(s.handle, &par, nullptr) == MFX_ERR_NULL_PTR, "Query without out", status);
            return;
        }
        mfxFrameAllocRequest request{};
        // Once in 16 the request pointer is null.
        const bool nullRequest = c.Rare(15);
        const mfxStatus status = MFXVideoDECODE_QueryIOSurf(s.handle, &par, nullRequest ? nullptr : &request);
        if (nullRequest)
        {
            Expect(status == MFX_ERR_NULL_PTR, "QueryIOSurf without a request", status);
            return;
        }
        Expect(AgreesWithQuery(separate, status), "QueryIOSurf answers other than Query", status);
        // A successful QueryIOSurf must ask for at least one surface, suggest no fewer than its
        // minimum and describe surfaces of the queried size.
        if (status == MFX_ERR_NONE)
            Expect(request.NumFrameMin >= 1 && request.NumFrameSuggested >= request.NumFrameMin &&
                       request.Info.Width == par.mfx.FrameInfo.Width &&
                       request.Info.Height == par.mfx.FrameInfo.Height,
                   "QueryIOSurf asks for surfaces that cannot hold the picture", status);

        // Video processing is queried in the same move with the pair as its two requests; out from
        // the decoder's Query is reused as scratch.
        mfxVideoParam vpp = ProcessParams(s, c);
        mfxFrameAllocRequest pair[2] = {};
        const mfxStatus vppQuery = MFXVideoVPP_Query(s.handle, &vpp, &out);
        const mfxStatus vppSurfaces = MFXVideoVPP_QueryIOSurf(s.handle, &vpp, pair);
        Expect(AgreesWithQuery(vppQuery, vppSurfaces), "VPP QueryIOSurf answers other than Query", vppSurfaces);
        if (vppSurfaces == MFX_ERR_NONE)
            for (const mfxFrameAllocRequest& r : pair)
                Expect(r.NumFrameMin >= 1 && r.NumFrameSuggested >= r.NumFrameMin,
                       "VPP QueryIOSurf suggests fewer surfaces than its minimum", vppSurfaces);
        mfxVideoParam same = vpp;
        Expect(MFXVideoVPP_Query(s.handle, &same, &same) == vppQuery, "VPP Query in place answers otherwise", vppQuery);
    }

    void Sync(Session& s, Choices& c)
    {
        // The other session is found by address, so Sync on session 1 looks at session 0's points
        // and the reverse.
        const Session& other = m_sessions[&s == &m_sessions[0] ? 1 : 0];
        switch (c.Pick<int>(0, 3))
        {
        case 0:
            // Any point this session handed out must sync with a zero wait, even one from before a
            // Reset or Close of its component, since syncs is emptied only with the session.
            if (!s.syncs.empty())
            {
                const mfxSyncPoint sync = s.syncs[c.Pick<size_t>(0, s.syncs.size() - 1)];
                const mfxStatus status = MFXVideoCORE_SyncOperation(s.handle, sync, 0);
                Expect(status == MFX_ERR_NONE, "SyncOperation on a sync point handed out", status);
            }
            break;
        case 1:
            // Another session's latest point may be honoured or refused, nothing else.
            if (!other.syncs.empty())
            {
                const mfxStatus status = MFXVideoCORE_SyncOperation(s.handle, other.syncs.back(), 0);
                Expect(fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_INVALID_HANDLE}),
                       "SyncOperation on another session's sync point", status);
            }
            break;
        case 2:
        {
            // A made-up non-null value, which must be refused.
            const mfxStatus status =
                MFXVideoCORE_SyncOperation(s.handle, reinterpret_cast<mfxSyncPoint>(uintptr_t{1} << 40), 0);
            Expect(status == MFX_ERR_INVALID_HANDLE, "SyncOperation on an invented sync point", status);
            break;
        }
        default:
        {
            const mfxStatus status = MFXVideoCORE_SyncOperation(s.handle, nullptr, 0);
            Expect(status == MFX_ERR_NULL_PTR, "SyncOperation on null", status);
            break;
        }
        }
    }

    // Video processing -----------------------------------------------------------

    void ProcessInit(Session& s, Choices& c)
    {
        mfxVideoParam par = ProcessParams(s, c);
        mfxVideoParam out{};
        const mfxStatus query = MFXVideoVPP_Query(s.handle, &par, &out);
        const mfxStatus status = MFXVideoVPP_Init(s.handle, &par);
        // Mirrors DecodeInit: a second Init must be refused, a first must answer as Query did.
        Expect(s.processing ? status == MFX_ERR_UNDEFINED_BEHAVIOR : AgreesWithQuery(query, status), "VPP Init answers other than Query",
               status);
        if (status == MFX_ERR_NONE)
            s.processing = true;
    }

    void ProcessReset(Session& s, Choices& c)
    {
        mfxVideoParam par = ProcessParams(s, c);
        // Reset is not compared with Query; once initialised it may take the description or refuse
        // it with any of the listed errors.
        const mfxStatus status = MFXVideoVPP_Reset(s.handle, &par);
        if (!s.processing)
            Expect(status == MFX_ERR_NOT_INITIALIZED, "VPP Reset before Init", status);
        else
            Expect(fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED,
                                        MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}),
                   "VPP Reset", status);
    }

    void ProcessClose(Session& s)
    {
        const mfxStatus status = MFXVideoVPP_Close(s.handle);
        Expect(status == (s.processing ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED), "VPP Close", status);
        // After Close, initialised before or not, statistics must answer MFX_ERR_NOT_INITIALIZED.
        s.processing = false;
        mfxVPPStat stat{};
        const mfxStatus after = MFXVideoVPP_GetVPPStat(s.handle, &stat);
        Expect(after == MFX_ERR_NOT_INITIALIZED, "GetVPPStat after Close", after);
    }

    // Converts the last decoded surface (or the last work surface, whatever
    // it holds) into an RGB4 surface laid against a guard, the input planes
    // read-only.
    void Process(Session& s, Choices& c)
    {
        mfxVideoParam current{};
        const mfxStatus got = MFXVideoVPP_GetVideoParam(s.handle, &current);
        Expect(got == (s.processing ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED), "VPP GetVideoParam", got);
        // Without video processing the output follows a fresh ProcessParams description, so the
        // not-initialised answer is checked on a plausible surface.
        const mfxFrameInfo outInfo = s.processing ? current.vpp.Out : ProcessParams(s, c).vpp.Out;
        mfxFrameSurface1 rgb{};
        rgb.Info = outInfo;
        // Four bytes per pixel plus up to 8 pixels of padding; the B, G, R and A pointers lie one
        // byte apart within each pixel.
        const size_t pitch = size_t{4} * outInfo.Width + 4 * c.Pick<size_t>(0, 8);
        const size_t bytes = pitch * outInfo.Height;
        // A zero size, as from a crop height of 0, or one past the arena ends the move without a
        // call.
        if (bytes == 0 || bytes > kSurfaceArena)
            return;
        uint8_t* const pixels = m_arenas.rgb.Place(bytes, c.Bool());
        rgb.Data.B = pixels;
        rgb.Data.G = pixels + 1;
        rgb.Data.R = pixels + 2;
        rgb.Data.A = pixels + 3;
        rgb.Data.PitchLow = static_cast<mfxU16>(pitch & 0xFFFF);
        rgb.Data.PitchHigh = static_cast<mfxU16>(pitch >> 16);
        // Null input while nothing has been decoded yet, and once in 16 otherwise.
        const bool nullInput = !m_haveFrame || c.Rare(15);
        mfxSyncPoint sync = reinterpret_cast<mfxSyncPoint>(this);
        // The surface arena is read-only during the call so a write to the input planes faults;
        // write access comes back before the next surface is placed.
        m_arenas.surface.Protect(PROT_READ);
        const mfxStatus status = MFXVideoVPP_RunFrameVPPAsync(s.handle, nullInput ? nullptr : &m_work, &rgb, nullptr,
                                                              &sync);
        m_arenas.surface.Protect(PROT_READ | PROT_WRITE);
        // sync must be non-null exactly when the call answers MFX_ERR_NONE.
        Expect((status == MFX_ERR_NONE) == (sync != nullptr), "a conversion without a sync point", status);
        if (!s.processing)
            Expect(status == MFX_ERR_NOT_INITIALIZED, "RunFrameVPPAsync before Init", status);
        else if (nullInput)
            Expect(status == MFX_ERR_MORE_DATA, "RunFrameVPPAsync without input", status);
        else
            Expect(fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_UNDEFINED_BEHAVIOR, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM}),
                   "RunFrameVPPAsync", status);
        // Only successful conversions add a point for Sync to wait on.
        if (status == MFX_ERR_NONE)
            s.syncs.push_back(sync);
    }

    FuzzedDataProvider& m_in;
    Arenas& m_arenas;
    const mfxVideoParam m_base;
    Session m_sessions[2];
    std::vector<mfxSession> m_stale;
    // Stream bytes taken from the input and not yet consumed by DecodeHeader or DecodeFrameAsync.
    std::vector<uint8_t> m_pending;
    // The last work surface placed, whether or not a frame landed in it; Process reads it as
    // input.
    mfxFrameSurface1 m_work{};
    bool m_haveFrame = false;
};

// The stream's own description when its header comes first and is small.
mfxVideoParam BaseParams(mfxSession session, const uint8_t* data, size_t size)
{
    // Searches a copy of at most the first 4096 bytes for a header.
    std::vector<uint8_t> head(data, data + std::min<size_t>(size, 4096));
    mfxBitstream bs{};
    bs.Data = head.data();
    bs.MaxLength = bs.DataLength = static_cast<mfxU32>(head.size());
    // AVC defaults are filled in first; DecodeHeader overwrites what the header gives.
    mfxVideoParam found = testing_support::AvcDecodeParams();
    const mfxFrameInfo& info = found.mfx.FrameInfo;
    // A header too large, such as 1920 x 1080 = 2073600 samples, or none at all, falls back to
    // 64x64 NV12.
    if (!head.empty() && MFXVideoDECODE_DecodeHeader(session, &bs, &found) == MFX_ERR_NONE &&
        mfxU32{info.Width} * info.Height <= kMaxArea)
        return found;
    return testing_support::Nv12DecodeParams(64, 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One provider feeds stream bytes from the front and choices from the end.
    FuzzedDataProvider in(data, size);
    // BaseParams uses fuzz::Session(), a session apart from the driver's two.
    Driver driver(in, BaseParams(fuzz::Session(), data, size));
    // Moves stop after 96 or when the input is spent; the driver's destructor then closes whatever
    // is open and checks the stale handles.
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call)
        driver.Move();
    return 0;
}
