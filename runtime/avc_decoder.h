#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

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
mfxStatus QueryDecode(const mfxVideoParam* in, mfxVideoParam& out);
mfxStatus QueryDecodeSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest& request);
mfxStatus DecodeHeader(mfxBitstream& bs, mfxVideoParam& par);

// Checks a bitstream's bookkeeping before the runtime reads from it.
mfxStatus CheckBitstream(const mfxBitstream& bs);

// H.264 decoding on libavcodec. A feeder thread of the decoder's own parses
// the input, feeds libavcodec's frame threads and collects the pictures they
// finish, so that parsing and feeding go on while the caller writes out and
// converts the picture before. The caller's thread only hands input over
// and writes a finished picture once into its work surface, so no surface
// stays held between calls and Data.Locked never needs to rise.
class AvcDecoder
{
public:
    AvcDecoder();
    ~AvcDecoder();
    AvcDecoder(const AvcDecoder&) = delete;
    AvcDecoder& operator=(const AvcDecoder&) = delete;

    mfxStatus Init(const mfxVideoParam& par);
    mfxStatus Reset(const mfxVideoParam& par);
    void Close();  // joins the feeder and libavcodec's threads
    bool IsInitialized() const { return m_codec != nullptr; }

    // One call gives at most one frame, written into `work`; MFX_ERR_MORE_DATA
    // when more input is needed, or with a null bitstream once drained.
    mfxStatus DecodeFrame(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out);

    void GetVideoParam(mfxVideoParam& par) const;
    void GetStat(mfxDecodeStat& stat) const;

private:
    struct Resources;
    struct Feed;

    mfxStatus OpenCodec();
    // Moves input from `bs` into the feeder's queue while it has room;
    // `lock` is the feeder's, held by the caller.
    void TakeInput(mfxBitstream& bs, std::unique_lock<std::mutex>& lock);
    mfxStatus CheckWorkSurface(const mfxFrameSurface1& work) const;
    mfxStatus Deliver(const AVFrame& frame, mfxFrameSurface1& work);

    std::unique_ptr<Resources> m_res;
    std::unique_ptr<Feed> m_feed;  // null when closed
    AVCodecContext* m_codec = nullptr;  // owned through m_res; null when closed

    mfxVideoParam m_params{};
    // The caller's side of the stream: what it has queued, and whether it
    // has asked for the end and seen it.
    uint64_t m_generation = 0;
    bool m_endQueued = false;
    bool m_drained = false;
    size_t m_zeroRun = 0;  // zero bytes that were queued last
    bool m_haveGeometry = false;
    int m_lastWidth = 0, m_lastHeight = 0;
    size_t m_lastCrop[4] = {};
    uint32_t m_framesOut = 0;
};

}  // namespace mfx_cpu
