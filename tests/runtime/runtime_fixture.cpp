/*
 * Shared helpers for the runtime tests: a private copy of the sample stream, a frame count from
 * ffprobe, NV12 and RGB4 surfaces fenced by guard bytes, a fixture that opens a session for each
 * test and expects a clean close after it, and a whole-stream decode loop. DecodeStream uses most
 * of the rest. It parses the header through DecodeParamsFor, initialises the decoder, feeds the
 * stream through a BitstreamOver buffer into one guarded Nv12Surface, then drains and returns the
 * DecodeRun tally. The header must be parsed before Init, and feeding must end before the drain,
 * which passes no bitstream.
 */
#include "runtime_fixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "child_process.h"
#include "decode_params.h"
#include "decoder/pipeline_geometry.h"

namespace runtime_test {

std::vector<uint8_t> ReadSampleCopy(std::string* copy)
{
    const std::string path = testing_support::TestScratchDir() + "/sample.h264";
    testing_support::CopyFile(RUNTIME_TEST_SAMPLE, path);
    if (copy != nullptr)
        *copy = path;
    return testing_support::ReadBytes(path);
}

int ProbeFrameCount(const std::string& path)
{
    const testing_support::ProgramRun probe =
        testing_support::RunProgram("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    // A failed run and output that does not start with a number both give -1; std::stoi skips
    // leading whitespace and ignores the trailing newline.
    if (!probe.Succeeded())
        return -1;
    try
    {
        return std::stoi(probe.output);
    }
    catch (const std::exception&)
    {
        return -1;
    }
}

Nv12Surface::Nv12Surface(const mfxFrameInfo& info, size_t extraPitch)
{
    mfxFrameAllocRequest request{};
    request.Info = info;
    request.NumFrameSuggested = 1;
    pipeline_geometry::PoolPlan plan = pipeline_geometry::PlanDecoderPool(request, mfxFrameAllocRequest{});
    // extraPitch lets a test hand the decoder rows wider than the planned pitch.
    plan.pitch = static_cast<uint16_t>(plan.pitch + extraPitch);
    m_rows = plan.rows;
    // The whole buffer starts filled with kGuardValue, pixels included. With pitch 352 and 288
    // rows the picture takes 352 * 288 * 3 / 2 = 152064 bytes, luma plus half as much interleaved
    // chroma, between two 4096-byte guards.
    m_storage.assign(kGuardBytes * 2 + size_t{plan.pitch} * m_rows * 3 / 2, kGuardValue);
    surface.Info = info;
    pipeline_geometry::LayOutNv12(surface.Data, m_storage.data() + kGuardBytes, plan);
}

bool Nv12Surface::GuardsIntact() const
{
    const size_t size = m_storage.size();
    // The constructor always allocates at least 2 * kGuardBytes, so size - 1 - i cannot underflow.
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (m_storage[i] != kGuardValue || m_storage[size - 1 - i] != kGuardValue)
            return false;
    return true;
}

Rgb4Surface::Rgb4Surface(const mfxFrameInfo& info, size_t pitch)
{
    // Rows are rounded up to a multiple of 32: height 288 stays 288, and 290 becomes 320.
    const size_t rows = (info.Height + 31u) & ~31u;
    m_bytes = pitch * rows;
    m_storage.assign(kGuardBytes * 2 + m_bytes, kGuardValue);
    surface.Info = info;
    pipeline_geometry::LayOutRgb4(surface.Data, m_storage.data() + kGuardBytes, static_cast<mfxU16>(pitch));
}

bool Rgb4Surface::GuardsIntact() const
{
    const size_t size = m_storage.size();
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (m_storage[i] != kGuardValue || m_storage[size - 1 - i] != kGuardValue)
            return false;
    return true;
}

void SessionTest::SetUp()
{
    // A failed open stops the test before its body runs; TearDown still runs and checks Close.
    ASSERT_EQ(opened.InitStatus(), MFX_ERR_NONE);
    session = opened.Get();
}

void SessionTest::TearDown()
{
    EXPECT_EQ(opened.Close(), MFX_ERR_NONE);
}

mfxBitstream BitstreamOver(std::vector<uint8_t>& buffer, size_t length)
{
    mfxBitstream bs{};
    bs.Data = buffer.data();
    // MaxLength spans the whole vector while DataLength covers only its first length bytes,
    // leaving the rest as room to append.
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    bs.DataLength = static_cast<mfxU32>(length);
    return bs;
}

mfxVideoParam DecodeParamsFor(mfxSession session, std::vector<uint8_t> stream)
{
    mfxVideoParam par = testing_support::AvcDecodeParams();
    mfxBitstream bs = BitstreamOver(stream, stream.size());
    // EXPECT, not ASSERT: a failed parse is recorded and the params are still returned.
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session, &bs, &par), MFX_ERR_NONE);
    return par;
}

DecodeRun DecodeStream(mfxSession session, const std::vector<uint8_t>& stream, size_t chunk, size_t bufferSize)
{
    DecodeRun run;
    mfxVideoParam par = DecodeParamsFor(session, stream);
    if (MFXVideoDECODE_Init(session, &par) != MFX_ERR_NONE)
    {
        run.endStatus = MFX_ERR_NOT_INITIALIZED;
        return run;
    }
    Nv12Surface work(par.mfx.FrameInfo);
    std::vector<uint8_t> buffer(bufferSize);
    mfxBitstream bs = BitstreamOver(buffer, 0);
    size_t fed = 0;
    mfxStatus status = MFX_ERR_MORE_DATA;
    for (;;)
    {
        if (status == MFX_ERR_MORE_DATA)
        {
            // Unconsumed bytes move to the front before appending, so the free room is always at
            // the tail.
            std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
            bs.DataOffset = 0;
            const size_t room = bs.MaxLength - bs.DataLength;
            // Example: chunk 4096, with 1000 bytes buffered in a 1 MiB buffer and 2500 stream
            // bytes left, gives n = 2500. n is zero once the stream is used up or the buffer is
            // full of bytes the decoder has not taken; either case ends feeding and goes to the
            // drain.
            const size_t n = std::min({chunk, room, stream.size() - fed});
            if (n == 0)
                break;
            std::memcpy(bs.Data + bs.DataLength, stream.data() + fed, n);
            bs.DataLength += static_cast<mfxU32>(n);
            fed += n;
        }
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync);
        if (status >= MFX_ERR_NONE && out != nullptr && sync != nullptr)
        {
            ++run.frames;
            run.corrupted += out->Data.Corrupted != 0;
            if (status != MFX_ERR_NONE)
                run.failures.push_back(status);
            // Only MORE_DATA feeds more bytes, so the next pass decodes again from what is already
            // buffered.
            status = MFX_ERR_NONE;
        }
        else if (status != MFX_ERR_MORE_DATA)
        {
            // Any other status, including a warning that came without a picture, ends the run with
            // that status as endStatus.
            run.failures.push_back(status);
            run.endStatus = status;
            return run;
        }
    }
    for (;;)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        // A null bitstream asks for the pictures the decoder still holds; MORE_DATA means none are
        // left.
        status = MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync);
        if (status == MFX_ERR_MORE_DATA)
            break;
        if (status < MFX_ERR_NONE || out == nullptr)
        {
            run.failures.push_back(status);
            run.endStatus = status;
            return run;
        }
        // How many frames come out only in the drain depends on libavcodec's
        // thread count, so warnings count here as they do above.
        if (status != MFX_ERR_NONE)
            run.failures.push_back(status);
        ++run.frames;
        run.corrupted += out->Data.Corrupted != 0;
    }
    EXPECT_TRUE(work.GuardsIntact());
    run.endStatus = MFX_ERR_MORE_DATA;
    return run;
}

}  // namespace runtime_test
