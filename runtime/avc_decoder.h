#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <mfxvideo.h>

#include "runtime/avc_header.h"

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

    // Also answers the parameter sets and signal type of the pictures being
    // delivered into the extension buffers attached, as DecodeHeader does.
    mfxStatus GetVideoParam(mfxVideoParam& par) const;
    void GetStat(mfxDecodeStat& stat) const;

private:
    mfxStatus OpenCodec();
    // (Re)creates the decoding context, with libavcodec's frame threads or
    // without them (no delay beyond the stream's own reordering).
    mfxStatus OpenDecodingContext(bool frameThreads);
    void Restart();
    mfxStatus Parse(const uint8_t* data, int size, int64_t pts, int* used);
    bool StorePacket(const uint8_t* data, int size, int64_t pts);
    // Stores a unit the parser found, unless its pictures are larger than
    // the surfaces: those are dropped before libavcodec sees them.
    mfxStatus TakeUnit(const uint8_t* data, int size);
    // What to do with the caller's input before `size` bytes of it go to
    // the parser: fewer of them, none for now, or none at all because a
    // larger sequence begins at its front.
    enum class InputStep
    {
        Feed,
        Wait,
        LargerSequence,
    };
    InputStep LookAhead(const mfxBitstream& bs, size_t& size);
    // After an oversized unit: the decoder gives up what it holds, then the
    // call answers MFX_ERR_INCOMPATIBLE_VIDEO_PARAM.
    mfxStatus FinishOversized();
    // Whether libavcodec's error for a picture came from memory running out.
    bool IsOutOfMemory(int avError) const;
    mfxStatus CheckWorkSurface(const mfxFrameSurface1& work) const;
    // Keeps the parameter sets a unit carries before its first slice and
    // notes which pair its pictures use; bytes are copied only when a set
    // changes.
    void NoteParameterSets(const uint8_t* data, size_t size);
    // The sets handed to Init or Reset, as DecodeHeader answered them.
    void TakeDescribedSets(const mfxVideoParam& par);
    // The pictures from `generation` on are being delivered.
    void DeliverSequence(int64_t generation);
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

    // A larger sequence was found at the front of the caller's input: its
    // bytes stay there for DecodeHeader after the re-initialisation.
    bool m_keepLargerSequence = false;
    // What the look-ahead has seen of the parameter sets, by id: a larger
    // sequence begins only where a slice activates it, not where its set is
    // sent (a stream may carry it ahead of the sequence that runs first).
    enum class SetSize : int8_t
    {
        Unseen,
        Fits,
        Larger,
    };
    std::array<SetSize, 32> m_sequenceSize{};
    std::array<int16_t, 256> m_sequenceOfPicture{};  // -1: unseen
    bool m_largerSetSeen = false;
    // First byte of the units after the latest slice (parameter sets, SEI,
    // delimiters), in the caller's input since Init; UINT64_MAX after a slice.
    uint64_t m_unitsBeforeSliceAt = UINT64_MAX;
    // The latest MFX_ERR_INCOMPATIBLE_VIDEO_PARAM came before any input was
    // taken since Init. Kept across Close and Init: if the re-initialised
    // decoder would answer the same at once, the application would loop, so
    // it decodes what fits instead.
    bool m_refusedWithNothingTaken = false;

    // A sequence and picture parameter set pair as pictures use it.
    struct SequenceInUse
    {
        std::vector<uint8_t> sequenceUnit;  // with its start code
        std::vector<uint8_t> pictureUnit;
        uint32_t pictureSetId = 0;
        AvcSequence sequence;
        int64_t generation = 0;  // the pictures decoded with it carry this
    };
    std::array<std::vector<uint8_t>, 32> m_sequenceUnits;  // by id, as last seen
    std::array<AvcSequence, 32> m_sequences;
    std::array<std::vector<uint8_t>, 256> m_pictureUnits;
    std::array<uint32_t, 256> m_sequenceOfPictureUnit{};
    uint64_t m_setsVersion = 0;          // counts changes to the sets above
    uint64_t m_versionInUse = UINT64_MAX;  // of the latest pair noted
    int32_t m_pictureSetInUse = -1;
    int64_t m_unitGeneration = 0;        // of the unit about to go to libavcodec
    SequenceInUse m_delivered;           // what GetVideoParam answers
    std::deque<SequenceInUse> m_upcoming;  // taken, not yet delivered

    mfxVideoParam m_params{};
    mfxU16 m_initWidth = 0, m_initHeight = 0;  // what the application's surfaces were sized for
    InputEnd m_inputEnd = InputEnd::Open;
    OversizedUnit m_oversized = OversizedUnit::None;
    bool m_packetPending = false;  // a unit waits to be sent to libavcodec
    bool m_haveGeometry = false;
    int m_lastWidth = 0, m_lastHeight = 0;
    bool m_lastMonochrome = false;
    size_t m_lastCrop[4] = {};
    uint32_t m_framesOut = 0;
    uint32_t m_errors = 0;
    size_t m_bytesWithoutUnit = 0;
    size_t m_zeroRun = 0;  // zero bytes that went to the parser last
    size_t m_unitLimit = 0;
    bool m_frameThreads = false;
    bool m_decoderIdle = true;     // no unit went to libavcodec since it was opened or flushed
    bool m_completeUnit = false;   // the unit being parsed is a whole call's input marked complete
    int32_t m_reorderDepth = -1;   // max_num_reorder_frames of the latest sequence, -1 unknown
    uint64_t m_bytesTaken = 0;     // of the caller's input since Init
    uint64_t m_lookedAheadTo = 0;  // no larger sequence begins in the input before this
    // Where a larger sequence was answered with MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
    // a caller that goes on without re-initialising gets it decoded as far
    // as it fits.
    uint64_t m_refusedSequenceAt = UINT64_MAX;
    // Where the decoder last waited for bytes that complete a parameter set
    // or a start code, and how many the caller had: the same input again
    // means no more can come, and it is taken as it is.
    uint64_t m_waitedAt = UINT64_MAX;
    uint32_t m_waitedLength = 0;
    uint32_t m_picturesIn = 0;     // frames and field pairs handed to libavcodec
    uint32_t m_fieldsIn = 0;
};

}  // namespace mfx_cpu
