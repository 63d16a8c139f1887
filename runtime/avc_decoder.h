#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <mfxvideo.h>

struct AVBufferPool;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace mfx_cpu {

// Validation shared by Query, QueryIOSurf, Init and Reset of the decoder:
// MFX_ERR_INVALID_VIDEO_PARAM for a description that cannot be right,
// MFX_ERR_UNSUPPORTED for a valid one this runtime does not decode.
mfxStatus CheckDecodeParams(const mfxVideoParam& par);
// The same without the extension buffers, which Query checks on its own.
mfxStatus CheckDecodeFields(const mfxVideoParam& par);
mfxStatus QueryDecode(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus QueryDecodeSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest& request);
mfxStatus DecodeHeader(mfxBitstream& bs, mfxVideoParam& par);

// Checks a bitstream's bookkeeping before the runtime reads from it.
mfxStatus CheckBitstream(const mfxBitstream& bs);

// H.264 decoding on libavcodec. Pictures are decoded on libavcodec's frame
// threads into its own buffers; a finished picture is written once into
// the caller's work surface, so no surface stays held between calls and
// Data.Locked never needs to rise.
class AvcDecoder
{
public:
    AvcDecoder();
    ~AvcDecoder();
    AvcDecoder(const AvcDecoder&) = delete;
    AvcDecoder& operator=(const AvcDecoder&) = delete;

    mfxStatus Init(const mfxVideoParam& par);
    mfxStatus Reset(const mfxVideoParam& par);
    void Close();  // joins libavcodec's threads
    bool IsInitialized() const { return m_codec != nullptr; }

    // One call gives at most one frame, written into `work`; MFX_ERR_MORE_DATA
    // when more input is needed, or with a null bitstream once drained.
    mfxStatus DecodeFrame(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out);

    void GetVideoParam(mfxVideoParam& par) const;
    void GetStat(mfxDecodeStat& stat) const;

private:
    mfxStatus OpenCodec();
    void Restart();
    mfxStatus Parse(const uint8_t* data, int size, int64_t pts, int* used);
    bool StorePacket(const uint8_t* data, int size, int64_t pts);
    // Stores a unit the parser found, unless its pictures are larger than
    // the surfaces: those are dropped before libavcodec sees them.
    mfxStatus TakeUnit(const uint8_t* data, int size);
    // After an oversized unit: the decoder gives up what it holds, then the
    // call answers MFX_ERR_INCOMPATIBLE_VIDEO_PARAM.
    mfxStatus FinishOversized();
    // Whether libavcodec's error for a picture came from memory running out.
    bool IsOutOfMemory(int avError) const;
    mfxStatus CheckWorkSurface(const mfxFrameSurface1& work) const;
    mfxStatus Deliver(mfxFrameSurface1& work);

    struct Resources;
    std::unique_ptr<Resources> m_res;
    AVCodecContext* m_codec = nullptr;  // owned through m_res; null when closed

    // How far the end of the caller's input (a null bitstream) has got:
    // Open while input comes; the parser gives up its last access unit
    // (ParserFlushed), libavcodec is told the input ended (EndSent), then
    // hands out what it holds until it has nothing (Drained). New input in
    // any state but Open starts a new stream.
    enum class InputEnd
    {
        Open,
        ParserFlushed,
        EndSent,
        Drained,
    };
    // A unit announcing pictures larger than the surfaces was Dropped; the
    // decoder then gives up the pictures before it (Draining) and the call
    // that finds it empty answers MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, back to
    // None. The caller's input stays open throughout.
    enum class OversizedUnit
    {
        None,
        Dropped,
        Draining,
    };

    mfxVideoParam m_params{};
    mfxU16 m_initWidth = 0, m_initHeight = 0;  // what the application's surfaces were sized for
    InputEnd m_inputEnd = InputEnd::Open;
    OversizedUnit m_oversized = OversizedUnit::None;
    bool m_packetPending = false;  // a unit waits to be sent to libavcodec
    bool m_haveGeometry = false;
    int m_lastWidth = 0, m_lastHeight = 0;
    size_t m_lastCrop[4] = {};
    uint32_t m_framesOut = 0;
    uint32_t m_errors = 0;
    uint32_t m_packetsIn = 0;
    size_t m_bytesWithoutUnit = 0;
    size_t m_zeroRun = 0;  // zero bytes that went to the parser last
    size_t m_unitLimit = 0;
};

}  // namespace mfx_cpu
