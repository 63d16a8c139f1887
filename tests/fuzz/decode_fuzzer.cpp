// The decoder as an application drives it, with the input choosing the
// moves: refills of any size through a bounded buffer, drains, resets,
// closes and new Inits, a locked work surface, statistics. Every answer must
// come from the call's documented set, a frame comes with a sync point and
// lands in the work surface, frame counts agree with GetDecodeStat, and
// nothing is written outside the surface. The stream is the front of the
// input; the moves and the allocation to fail come from its end.

#include <algorithm>
#include <cstring>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "tests/fuzz/failing_allocator.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/decode_params.h"

namespace {

// Headers announcing larger pictures decode into a surface of the fallback
// size, which the decoder must refuse, not overrun; small pictures keep
// every input quick.
constexpr mfxU32 kMaxArea = 256 * 256;
// Larger pictures still run now and then, up to this size, to reach the
// decoder's refusal of pictures that do not fit the surface.
constexpr mfxU32 kMaxLargeArea = 1024 * 1024;
constexpr size_t kBufferSize = 16 * 1024;
constexpr int kMaxMoves = 64;
constexpr int kMaxCallsPerMove = 64;

class Run
{
public:
    Run(mfxSession session, const mfxVideoParam& par, size_t pitch)
        : m_session(session),
          m_par(par),
          m_pixels(pitch * par.mfx.FrameInfo.Height * 3 / 2),
          m_buffer(kBufferSize)
    {
        m_work.Info = par.mfx.FrameInfo;
        m_work.Data.Y = m_pixels.data();
        m_work.Data.UV = m_pixels.data() + pitch * par.mfx.FrameInfo.Height;
        m_work.Data.Pitch = static_cast<mfxU16>(pitch);
        m_bs.Data = m_buffer.data();
        m_bs.MaxLength = static_cast<mfxU32>(kBufferSize);
    }

    void Init()
    {
        const mfxStatus status = MFXVideoDECODE_Init(m_session, &m_par);
        Expect(status, "Init", {MFX_ERR_NONE});
        m_open = status == MFX_ERR_NONE;
        m_frames = 0;
    }

    void Close()
    {
        const mfxStatus status = MFXVideoDECODE_Close(m_session);
        if (status != (m_open ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED))
            fuzz::Fail("Close", status);
        m_open = false;
    }

    void Reset()
    {
        const mfxStatus status = MFXVideoDECODE_Reset(m_session, &m_par);
        if (!m_open)
        {
            if (status != MFX_ERR_NOT_INITIALIZED)
                fuzz::Fail("Reset of a closed decoder", status);
            return;
        }
        Expect(status, "Reset", {MFX_ERR_NONE});
        m_open = status == MFX_ERR_NONE;  // a failed reset leaves the decoder closed
        m_frames = 0;
    }

    // Appends up to `wanted` bytes of the stream, then decodes until the
    // decoder asks for more.
    void Feed(FuzzedDataProvider& in, size_t wanted)
    {
        std::memmove(m_bs.Data, m_bs.Data + m_bs.DataOffset, m_bs.DataLength);
        m_bs.DataOffset = 0;
        const size_t n = std::min({wanted, size_t{m_bs.MaxLength - m_bs.DataLength}, in.remaining_bytes()});
        in.ConsumeData(m_bs.Data + m_bs.DataLength, n);
        m_bs.DataLength += static_cast<mfxU32>(n);
        m_bs.TimeStamp = m_bs.DataLength;
        Decode(&m_bs);
    }

    void Drain()
    {
        if (Decode(nullptr) != MFX_ERR_MORE_DATA || !m_open)
            return;
        // Drained: asking again gives nothing more.
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(m_session, nullptr, &m_work, &out, &sync);
        if (out != nullptr)
            fuzz::Fail("a drained decoder gave another frame", status);
        Expect(status, "a drained decoder", {MFX_ERR_MORE_DATA});
    }

    void LockedSurface()
    {
        m_work.Data.Locked = 1;
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(m_session, &m_bs, &m_work, &out, &sync);
        m_work.Data.Locked = 0;
        if (status != (m_open ? MFX_ERR_MORE_SURFACE : MFX_ERR_NOT_INITIALIZED) || out != nullptr || sync != nullptr)
            fuzz::Fail("a locked work surface", status);
    }

    void CheckStat() const
    {
        mfxDecodeStat stat{};
        const mfxStatus status = MFXVideoDECODE_GetDecodeStat(m_session, &stat);
        if (status != (m_open ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED))
            fuzz::Fail("GetDecodeStat", status);
        if (m_open && stat.NumFrame != m_frames)
            fuzz::Fail("GetDecodeStat counts other frames than were delivered", status);
    }

    void CheckGuards() const { m_pixels.CheckGuards(); }
    bool IsOpen() const { return m_open; }

private:
    void Expect(mfxStatus status, const char* what, std::initializer_list<mfxStatus> allowed) const
    {
        if (fuzz::OneOf(status, allowed))
            return;
        if (status == MFX_ERR_MEMORY_ALLOC && fuzz::AllocationFailed())
            return;
        fuzz::Fail(what, status);
    }

    // Calls DecodeFrameAsync until it asks for more input (or gives up
    // after a bounded number of calls); answers the last status.
    mfxStatus Decode(mfxBitstream* bs)
    {
        mfxStatus status = MFX_ERR_NONE;
        for (int calls = 0; calls < kMaxCallsPerMove; ++calls)
        {
            mfxFrameSurface1* out = reinterpret_cast<mfxFrameSurface1*>(this);
            mfxSyncPoint sync = reinterpret_cast<mfxSyncPoint>(this);
            const mfxU32 length = bs != nullptr ? bs->DataLength : 0;
            status = MFXVideoDECODE_DecodeFrameAsync(m_session, bs, &m_work, &out, &sync);
            m_pixels.CheckGuards();
            if (bs != nullptr && (bs->DataLength > length || bs->DataOffset + bs->DataLength > bs->MaxLength))
                fuzz::Fail("DecodeFrameAsync bookkeeping", status);
            if (!m_open)
            {
                if (status != MFX_ERR_NOT_INITIALIZED || out != nullptr || sync != nullptr)
                    fuzz::Fail("DecodeFrameAsync on a closed decoder", status);
                return status;
            }
            Expect(status, "DecodeFrameAsync",
                   {MFX_ERR_NONE, MFX_WRN_VIDEO_PARAM_CHANGED, MFX_ERR_MORE_DATA, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM,
                    MFX_ERR_UNKNOWN});
            if ((status >= MFX_ERR_NONE) != (out != nullptr) || (out != nullptr) != (sync != nullptr))
                fuzz::Fail("a frame without a sync point, or the other way round", status);
            if (out == nullptr)
            {
                if (status == MFX_ERR_MORE_DATA)
                    return status;
                continue;  // an error for this picture: the application goes on
            }
            if (out != &m_work || MFXVideoCORE_SyncOperation(m_session, sync, 0) != MFX_ERR_NONE)
                fuzz::Fail("a frame outside the work surface, or a sync point that fails", status);
            const mfxFrameInfo& info = out->Info;
            if (info.Width != m_par.mfx.FrameInfo.Width || info.Height != m_par.mfx.FrameInfo.Height ||
                info.CropX + info.CropW > info.Width || info.CropY + info.CropH > info.Height ||
                out->Data.FrameOrder != m_frames)
                fuzz::Fail("a frame description that does not fit its surface", status);
            ++m_frames;
        }
        return status;
    }

    mfxSession m_session;
    mfxVideoParam m_par;
    fuzz::Guarded m_pixels;
    std::vector<uint8_t> m_buffer;
    mfxFrameSurface1 m_work{};
    mfxBitstream m_bs{};
    bool m_open = false;
    mfxU32 m_frames = 0;
};

void RunInput(const uint8_t* data, size_t size, bool mayFail)
{
    const mfxSession session = fuzz::Session();
    FuzzedDataProvider in(data, size);
    const fuzz::Injection injection = fuzz::Injection::Take(in, mayFail);
    const size_t extraPitch = in.ConsumeIntegralInRange<size_t>(0, 63);
    const bool allowLarge = in.ConsumeIntegralInRange<int>(0, 7) == 0;

    // The surface follows the header the stream starts with, when there is
    // a small enough one; the search works on an exactly sized copy.
    mfxVideoParam par = testing_support::Nv12DecodeParams(64, 64);
    {
        std::vector<uint8_t> head(std::min<size_t>(in.remaining_bytes(), kBufferSize));
        if (!head.empty())
            std::memcpy(head.data(), data, head.size());
        mfxBitstream bs{};
        bs.Data = head.data();
        bs.MaxLength = bs.DataLength = static_cast<mfxU32>(head.size());
        mfxVideoParam found = testing_support::AvcDecodeParams();
        const mfxFrameInfo& info = found.mfx.FrameInfo;
        if (MFXVideoDECODE_DecodeHeader(session, &bs, &found) == MFX_ERR_NONE)
        {
            // An input that announces a larger picture runs on the fallback
            // surfaces, which must refuse its pictures. Such inputs run only
            // now and then (up to kMaxLargeArea): the refusal once came after
            // a full decode of each picture. It is cheap now; the rule stays
            // so that the corpus replays as it did.
            const mfxU32 area = mfxU32{info.Width} * info.Height;
            if (area <= kMaxArea)
                par = found;
            else if (!allowLarge || area > kMaxLargeArea)
                return;
        }
    }

    Run run(session, par, par.mfx.FrameInfo.Width + extraPitch);
    const size_t blocks = fuzz::LargeBlocksInUse();
    injection.Arm();
    run.Init();
    for (int move = 0; move < kMaxMoves && in.remaining_bytes() > 0; ++move)
    {
        switch (in.ConsumeIntegralInRange<int>(0, 15))
        {
        case 11: run.Drain(); break;
        case 12: run.Reset(); break;
        case 13: run.Close(); run.Init(); break;
        case 14: run.CheckStat(); break;
        case 15: run.LockedSurface(); break;
        default: run.Feed(in, in.ConsumeIntegralInRange<size_t>(0, 8192)); break;
        }
    }
    run.Drain();
    run.CheckStat();
    run.Close();
    fuzz::Disarm();
    run.CheckGuards();
    if (fuzz::LargeBlocksInUse() != blocks)
    {
        // LeakSanitizer names them, with where they came from, when nothing
        // points at them any more.
        __lsan_do_recoverable_leak_check();
        fuzz::Fail("large blocks still held after Close", MFX_ERR_NONE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::RunInjecting(RunInput, data, size);
    return 0;
}
