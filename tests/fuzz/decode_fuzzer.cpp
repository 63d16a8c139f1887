// Feeds arbitrary bytes to DecodeHeader and DecodeFrameAsync as an
// application would: refills of varying size through a small buffer, then a
// drain. Any overrun of the work surface or of the bitstream is a crash.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mfxvideo.h>

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardValue = 0x5A;
// Keeps every input quick: headers announcing larger pictures decode into
// a surface of this size, which the decoder must then refuse, not overrun.
constexpr mfxU16 kMaxSide = 512;

mfxSession Session()
{
    static mfxSession session = [] {
        mfxVersion version{};
        version.Major = 1;
        mfxSession opened = nullptr;
        if (MFXInit(MFX_IMPL_SOFTWARE, &version, &opened) != MFX_ERR_NONE)
            std::abort();
        return opened;
    }();
    return session;
}

mfxVideoParam FallbackParams()
{
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    mfxFrameInfo& info = par.mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.Width = 176;
    info.Height = 144;
    info.CropW = 176;
    info.CropH = 144;
    return par;
}

void CheckGuards(const std::vector<uint8_t>& storage)
{
    for (size_t i = 0; i < kGuard; ++i)
        if (storage[i] != kGuardValue || storage[storage.size() - 1 - i] != kGuardValue)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const mfxSession session = Session();
    // The first byte chooses the refill size, the rest is the stream.
    const size_t refill = 1 + data[0] * 37u;
    ++data;
    --size;

    // The header search works on an exactly sized copy, so any read past
    // the application's bytes is caught.
    std::vector<uint8_t> header(data, data + size);
    mfxBitstream bs{};
    bs.Data = header.data();
    bs.MaxLength = static_cast<mfxU32>(header.size());
    bs.DataLength = bs.MaxLength;
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    const mfxStatus headerStatus = MFXVideoDECODE_DecodeHeader(session, &bs, &par);
    if (bs.DataOffset + bs.DataLength > bs.MaxLength)
        std::abort();
    if (headerStatus != MFX_ERR_NONE || par.mfx.FrameInfo.Width > kMaxSide || par.mfx.FrameInfo.Height > kMaxSide)
        par = FallbackParams();
    if (MFXVideoDECODE_Init(session, &par) != MFX_ERR_NONE)
        return 0;

    const size_t pitch = par.mfx.FrameInfo.Width;
    const size_t rows = par.mfx.FrameInfo.Height;
    std::vector<uint8_t> pixels(kGuard * 2 + pitch * rows * 3 / 2, kGuardValue);
    mfxFrameSurface1 work{};
    work.Info = par.mfx.FrameInfo;
    work.Data.Y = pixels.data() + kGuard;
    work.Data.UV = work.Data.Y + pitch * rows;
    work.Data.Pitch = static_cast<mfxU16>(pitch);

    std::vector<uint8_t> buffer(std::max<size_t>(refill, 4096));
    mfxBitstream input{};
    input.Data = buffer.data();
    input.MaxLength = static_cast<mfxU32>(buffer.size());
    size_t fed = 0;
    mfxStatus status = MFX_ERR_MORE_DATA;
    for (int calls = 0; calls < 100000; ++calls)
    {
        if (status == MFX_ERR_MORE_DATA)
        {
            std::memmove(input.Data, input.Data + input.DataOffset, input.DataLength);
            input.DataOffset = 0;
            const size_t n = std::min({refill, input.MaxLength - size_t{input.DataLength}, size - fed});
            if (n == 0)
                break;
            std::memcpy(input.Data + input.DataLength, data + fed, n);
            input.DataLength += static_cast<mfxU32>(n);
            fed += n;
        }
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        status = MFXVideoDECODE_DecodeFrameAsync(session, &input, &work, &out, &sync);
        if (status < MFX_ERR_NONE && status != MFX_ERR_MORE_DATA)
            break;
        if (out != nullptr && out != &work)
            std::abort();
        if (status > MFX_ERR_NONE || out != nullptr)
            status = MFX_ERR_NONE;
    }
    for (int calls = 0; calls < 1000; ++calls)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        if (MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work, &out, &sync) < MFX_ERR_NONE)
            break;
    }
    CheckGuards(pixels);
    MFXVideoDECODE_Close(session);
    return 0;
}
