// DecodeHeader alone, on an exactly sized copy of the input, so that a read
// past the application's bytes is caught. What it answers must be
// consistent: the bookkeeping moves only forward, a found header describes
// a frame the decoder's own checks accept or call unsupported, and a second
// search from where the first stopped finds the same header at once.

#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

mfxStatus Search(mfxSession session, std::vector<uint8_t>& bytes, size_t offset, mfxBitstream& bs,
                 mfxVideoParam& par)
{
    bs = mfxBitstream{};
    bs.Data = bytes.data();
    bs.MaxLength = static_cast<mfxU32>(bytes.size());
    bs.DataOffset = static_cast<mfxU32>(offset);
    bs.DataLength = static_cast<mfxU32>(bytes.size() - offset);
    par = mfxVideoParam{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    const mfxStatus status = MFXVideoDECODE_DecodeHeader(session, &bs, &par);
    if (bs.Data != bytes.data() || bs.MaxLength != bytes.size())
        fuzz::Fail("DecodeHeader changed the buffer", status);
    if (bs.DataOffset < offset || bs.DataOffset + bs.DataLength != bytes.size())
        fuzz::Fail("DecodeHeader lost or invented bytes", status);
    return status;
}

void RunInput(const uint8_t* data, size_t size, bool mayFail)
{
    const mfxSession session = fuzz::Session();
    FuzzedDataProvider in(data, size);
    const fuzz::Injection injection = fuzz::Injection::Take(in, mayFail);
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, 3);
    std::vector<uint8_t> bytes(in.remaining_bytes());
    if (!bytes.empty())
        in.ConsumeData(bytes.data(), bytes.size());
    if (offset > bytes.size())
        return;

    mfxBitstream bs{};
    mfxVideoParam par{};
    injection.Arm();
    const mfxStatus status = Search(session, bytes, offset, bs, par);
    const bool failed = fuzz::Disarm();
    if (!fuzz::OneOf(status, {MFX_ERR_NONE, MFX_ERR_MORE_DATA, MFX_ERR_UNSUPPORTED}) &&
        !(failed && status == MFX_ERR_MEMORY_ALLOC))
        fuzz::Fail("DecodeHeader answered outside its set", status);
    if (failed)
        return;  // nothing to compare with
    if (status != MFX_ERR_NONE)
        return;

    const mfxFrameInfo info = par.mfx.FrameInfo;
    if (info.FourCC != MFX_FOURCC_NV12 || info.Width == 0 || info.Height == 0 || (info.Width & 15) != 0 ||
        (info.Height & 15) != 0 || info.CropX + info.CropW > info.Width || info.CropY + info.CropH > info.Height ||
        info.CropW == 0 || info.CropH == 0)
        fuzz::Fail("DecodeHeader described an impossible frame", status);
    mfxVideoParam checked{};
    const mfxStatus query = MFXVideoDECODE_Query(session, &par, &checked);
    if (!fuzz::OneOf(query, {MFX_ERR_NONE, MFX_ERR_UNSUPPORTED}))
        fuzz::Fail("a header DecodeHeader found does not pass Query", query);

    mfxBitstream again{};
    mfxVideoParam repeated{};
    const mfxStatus second = Search(session, bytes, bs.DataOffset, again, repeated);
    if (second != MFX_ERR_NONE || again.DataOffset != bs.DataOffset ||
        std::memcmp(&repeated.mfx, &par.mfx, sizeof par.mfx) != 0)
        fuzz::Fail("a second search from the header found something else", second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::RunInjecting(RunInput, data, size);
    return 0;
}
