#include "runtime/avc_decoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include "runtime/avc_header.h"
#include "runtime/client_memory.h"
#include "runtime/extension_buffers.h"
#include "runtime/frame_threads.h"
#include "runtime/picture_pool.h"
#include "runtime/surface_size.h"
#include "runtime/video_param.h"

namespace mfx_cpu {
namespace {

// Every failed picture frees one of libavcodec's threads, so a longer run of
// failures without anything else happening means it stopped making progress.
constexpr int kMaxFailuresInARow = 1024;
// Initial packet buffer; pools are rebuilt larger when an access unit needs it.
constexpr size_t kMinPacketBuffer = 256 * 1024;
// libavcodec's parser reads a little past the bytes it is given, so input is
// copied into a padded buffer in slices of this size.
constexpr size_t kParseSlice = 32 * 1024;
// The parser keeps bytes until it sees where an access unit ends; input that
// never shows one (garbage after a header) is handed on as it stands past
// this much, so that the parser's buffer stays bounded.
constexpr size_t kMinUnitLimit = 32 * 1024 * 1024;
// Inside a NAL unit no more than two zero bytes follow one another, so a run
// of three ends the unit; what follows up to the next start code is padding
// (trailing_zero_8bits) and goes without reaching the parser, which would
// otherwise keep all of it in the access unit before.
constexpr size_t kZeroRunKept = 3;
// libavcodec checks a picture against max_pixels with its width rounded up
// to its widest stride alignment.
constexpr size_t kStrideAlign = 64;
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSequenceSet = 7;
constexpr int kNalPictureSet = 8;
// The ids read from a picture parameter set or a slice header lie within
// this many bytes of its NAL header.
constexpr size_t kLeadingSyntaxBytes = 32;
// A sequence parameter set is a few dozen bytes, a few hundred with scaling
// lists; the decoder waits for the end of one no further than this.
constexpr size_t kMaxSequenceSetBytes = 4096;
// Input marked complete goes to the parser whole up to this size (its
// sizes are ints).
constexpr size_t kMaxCompleteUnit = size_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE;

// The first NAL unit whose start code begins before `limit` in the caller's
// input, or what may begin one where the input ends.
struct NextUnit
{
    size_t begin = SIZE_MAX;  // its start code's first byte, zero_byte included
    size_t code = 0;          // where 00 00 01 is
    int type = -1;            // nal_unit_type; -1: the input ends before its NAL header
};

NextUnit FindUnit(const uint8_t* input, size_t available, size_t limit, size_t from)
{
    // Start codes that begin before `limit` are seen whole within 3 more bytes.
    const size_t window = std::min(available, limit + 3);
    const size_t code = FindStartCode(input, window, from);
    if (code < window)
    {
        NextUnit next;
        next.begin = code > 0 && input[code - 1] == 0 ? code - 1 : code;
        next.code = code;
        if (next.begin >= limit)
            return {};
        if (code + 3 < available)
            next.type = input[code + 3] & 0x1F;
        return next;
    }
    if (window < available)
        return {};
    // Zero bytes at the very end may be the start of a start code.
    size_t zeros = 0;
    while (zeros < 3 && zeros < available && input[available - 1 - zeros] == 0)
        ++zeros;
    if (zeros == 0 || available - zeros >= limit)
        return {};
    NextUnit next;
    next.begin = available - zeros;
    return next;
}

// Where the first access unit of `input` ends: at the first unit after a
// slice that begins another one (a delimiter, SEI, parameter set, or a
// slice whose first_mb_in_slice is 0); `size` when none does.
size_t FirstAccessUnitEnd(const uint8_t* input, size_t size)
{
    bool sliceSeen = false;
    for (size_t code = FindStartCode(input, size, 0); code + 4 < size; code = FindStartCode(input, size, code + 3))
    {
        const int type = input[code + 3] & 0x1F;
        const bool slice = type == kNalSlice || type == kNalIdrSlice;
        const bool beginsUnit = (type >= 6 && type <= 9) || (type >= 14 && type <= 18) ||
                                (slice && (input[code + 4] & 0x80) != 0);  // first_mb_in_slice 0
        if (sliceSeen && beginsUnit)
            return code > 0 && input[code - 1] == 0 ? code - 1 : code;
        sliceSeen = sliceSeen || slice;
    }
    return size;
}

// Bytes from `data` that can go to the parser after `zeroRun` zero bytes
// went last, stopping before a zero byte that would extend a run past
// kZeroRunKept.
size_t BytesBeforePadding(const uint8_t* data, size_t size, size_t zeroRun)
{
    // Zero bytes are rare in coded data: memchr hops from one to the next,
    // so a slice costs far less than a byte-by-byte look (which took 2% of
    // the CPU on small pictures, where the parser takes a short unit from
    // each slice and the rest is looked at again on the next call).
    size_t i = 0;
    while (i < size)
    {
        if (data[i] != 0)
        {
            const void* zero = std::memchr(data + i, 0, size - i);
            if (zero == nullptr)
                return size;
            i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
            zeroRun = 0;
        }
        if (++zeroRun > kZeroRunKept)
            return i;
        ++i;
    }
    return size;
}

// The zero run that ends `data`, continuing one of `zeroRun` bytes before it.
size_t ZeroRunAfter(const uint8_t* data, size_t size, size_t zeroRun)
{
    size_t trailing = 0;
    while (trailing < size && data[size - 1 - trailing] == 0)
        ++trailing;
    return trailing == size ? zeroRun + size : trailing;
}

mfxStatus FromAvError(int error)
{
    // libavcodec starts its frame threads while it opens: EAGAIN is
    // pthread_create finding no memory for one more thread.
    return error == AVERROR(ENOMEM) || error == AVERROR(EAGAIN) ? MFX_ERR_MEMORY_ALLOC : MFX_ERR_UNKNOWN;
}

// libavcodec answers some of its own failed allocations (its per-sequence
// tables, the buffer it splits a packet into) as damaged data and drops the
// picture. When it drops one, a mapping that a couple of pictures would need
// tells the two apart: if even that cannot be had, memory ran out.
bool CanStillMap(size_t bytes)
{
    void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    ::munmap(probe, bytes);
    return true;
}

// The head of libavcodec's ParseContext (libavcodec/parser.h, not
// installed), the first member of its H.264 parser's private context. Its
// layout is known for this major version only: another one must be looked
// at before it ships, or the guard below would read the wrong field.
#if LIBAVCODEC_VERSION_MAJOR != 59
#error "ParserDroppedInput knows libavcodec 59's ParseContext only: check libavcodec/parser.h of this version"
#endif
struct ParseContextHead
{
    uint8_t* buffer;
    int index;  // bytes held of the access unit being gathered
};

// Whether the H.264 parser dropped its input because its buffer could not
// grow. libavcodec answers that failure (ff_combine_frame's av_fast_realloc)
// as if no end of an access unit had been seen yet: all of the input taken,
// no unit given. Called again, such a parser reads bytes before the start of
// its buffer, or aborts the process on an assertion when its first
// allocation was the one that failed. The two cases differ in what it holds:
// input taken without a unit is held, at least all of it, while the failure
// leaves it holding nothing.
bool ParserDroppedInput(const AVCodecParserContext& parser, int size, int consumed, int unitSize)
{
    return size > 0 && consumed == size && unitSize <= 0 &&
           static_cast<const ParseContextHead*>(parser.priv_data)->index == 0;
}

int64_t ToAvTimestamp(mfxU64 timeStamp)
{
    return timeStamp == static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN) ? AV_NOPTS_VALUE
                                                                    : static_cast<int64_t>(timeStamp);
}

// Query answers in `out` what the decoder can do: a field it cannot take
// comes back zeroed.
void ZeroUnsupportedDecodeFields(mfxVideoParam& par)
{
    mfxFrameInfo& info = par.mfx.FrameInfo;
    if (par.mfx.CodecId != MFX_CODEC_AVC)
        par.mfx.CodecId = 0;
    if ((par.IOPattern & 0xF0) != MFX_IOPATTERN_OUT_SYSTEM_MEMORY || (par.IOPattern & 0x0F) != 0)
        par.IOPattern = 0;
    par.Protected = 0;
    if (info.FourCC != MFX_FOURCC_NV12)
        info.FourCC = 0;
    if (info.ChromaFormat != MFX_CHROMAFORMAT_YUV420 && info.ChromaFormat != MFX_CHROMAFORMAT_MONOCHROME)
        info.ChromaFormat = 0;
    if (info.BitDepthLuma != 8)
        info.BitDepthLuma = 0;
    if (info.BitDepthChroma != 8)
        info.BitDepthChroma = 0;
    info.Shift = 0;
    if (info.Width > kMaxPictureSide)
        info.Width = 0;
    if (info.Height > kMaxPictureSide)
        info.Height = 0;
}

}  // namespace

mfxStatus CheckBitstream(const mfxBitstream& bs)
{
    if (bs.DataLength > 0 && bs.Data == nullptr)
        return MFX_ERR_NULL_PTR;
    if (static_cast<uint64_t>(bs.DataOffset) + bs.DataLength > bs.MaxLength)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    return MFX_ERR_NONE;
}

mfxStatus CheckDecodeParams(const mfxVideoParam& par)
{
    if (const mfxStatus status = CheckDecodeFields(par); status != MFX_ERR_NONE)
        return status;
    return CheckExtBuffers(par, Component::Decoder);
}

mfxStatus CheckDecodeFields(const mfxVideoParam& par)
{
    const mfxFrameInfo& info = par.mfx.FrameInfo;
    if (par.mfx.CodecId != MFX_CODEC_AVC)
        return MFX_ERR_UNSUPPORTED;
    const mfxU16 outPattern = par.IOPattern & 0xF0;
    if (outPattern == 0 || (par.IOPattern & 0x0F) != 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (outPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY)
        return MFX_ERR_UNSUPPORTED;
    if (par.Protected != 0)
        return MFX_ERR_UNSUPPORTED;
    if (const mfxStatus status = CheckFrameDescription(info); status != MFX_ERR_NONE)
        return status;
    if (info.FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_UNSUPPORTED;
    if (info.ChromaFormat != MFX_CHROMAFORMAT_YUV420 && info.ChromaFormat != MFX_CHROMAFORMAT_MONOCHROME)
        return MFX_ERR_UNSUPPORTED;
    if ((info.BitDepthLuma != 0 && info.BitDepthLuma != 8) ||
        (info.BitDepthChroma != 0 && info.BitDepthChroma != 8) || info.Shift != 0)
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus QueryDecode(const mfxVideoParam* in, mfxVideoParam& out)
{
    if (in == nullptr)
    {
        // Marks what the application may configure.
        mfxVideoParam marks{};
        marks.mfx.CodecId = MFX_CODEC_AVC;
        marks.mfx.CodecProfile = 1;
        marks.mfx.CodecLevel = 1;
        marks.IOPattern = 1;
        marks.AsyncDepth = 1;
        mfxFrameInfo& info = marks.mfx.FrameInfo;
        info.FourCC = info.ChromaFormat = 1;
        info.Width = info.Height = 1;
        info.CropX = info.CropY = info.CropW = info.CropH = 1;
        info.FrameRateExtN = info.FrameRateExtD = 1;
        info.AspectRatioW = info.AspectRatioH = 1;
        info.PicStruct = 1;
        CopyParamsKeepingExtBuffers(marks, out);
        return QueryExtBuffers(nullptr, out, Component::Decoder);
    }
    if (in != &out)
        CopyParamsKeepingExtBuffers(*in, out);
    mfxStatus status = CheckDecodeFields(out);
    ZeroUnsupportedDecodeFields(out);
    const mfxStatus buffers = QueryExtBuffers(in, out, Component::Decoder);
    if (status == MFX_ERR_NONE)
        status = buffers;
    return status;
}

mfxStatus QueryDecodeSurfaces(const mfxVideoParam& par, mfxFrameAllocRequest& request)
{
    const mfxStatus status = CheckDecodeParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    std::memset(&request, 0, sizeof request);
    request.Info = par.mfx.FrameInfo;
    // Pictures are written out when they are finished, so one surface is
    // enough; the application adds whatever it keeps in flight.
    request.NumFrameMin = 1;
    request.NumFrameSuggested = SuggestedSurfaces(par.AsyncDepth);
    request.Type = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;
    return MFX_ERR_NONE;
}

mfxStatus DecodeHeader(mfxBitstream& bs, mfxVideoParam& par)
{
    if (par.mfx.CodecId != MFX_CODEC_AVC)
        return MFX_ERR_UNSUPPORTED;
    const uint8_t* data = bs.Data + bs.DataOffset;
    HeaderInputEnd inputEnd;
    inputEnd.markedComplete = (bs.DataFlag & (MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS)) != 0;
    inputEnd.bufferFull = uint64_t{bs.DataOffset} + bs.DataLength >= bs.MaxLength;
    const HeaderScan scan = ScanForHeader(data, bs.DataLength, inputEnd);
    bs.DataOffset += static_cast<mfxU32>(scan.start);
    bs.DataLength -= static_cast<mfxU32>(scan.start);
    switch (scan.result)
    {
    case HeaderScan::Found:
        if (const mfxStatus status = ReportHeaderBuffers(data, scan, par); status != MFX_ERR_NONE)
            return status;
        DescribeSequence(scan.sequence, par.mfx);
        return MFX_ERR_NONE;
    case HeaderScan::Unsupported:
        return MFX_ERR_UNSUPPORTED;
    case HeaderScan::NeedMore:
        break;
    }
    return MFX_ERR_MORE_DATA;
}

struct AvcDecoder::Resources
{
    struct CodecDeleter { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
    struct ParserDeleter { void operator()(AVCodecParserContext* p) const { av_parser_close(p); } };
    struct FrameDeleter { void operator()(AVFrame* f) const { av_frame_free(&f); } };
    struct PacketDeleter { void operator()(AVPacket* p) const { av_packet_free(&p); } };
    struct PoolDeleter { void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); } };

    // Held while the decoding context is: later decoders size their frame
    // threads by how many are open. Released after the context's threads
    // are joined.
    OpenDecoderToken openDecoder;
    // Declared first so that they are released last: libavcodec's threads
    // may still hold packets and ask for pictures until the codec is freed.
    PicturePool pictures;
    std::unique_ptr<AVBufferPool, PoolDeleter> pool;
    size_t poolBufferSize = 0;
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    // The parser gets a context of its own: it writes stream fields into it,
    // and the decoding context belongs to libavcodec's threads.
    std::unique_ptr<AVCodecContext, CodecDeleter> parserCodec;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::vector<uint8_t> slice = std::vector<uint8_t>(kParseSlice + AV_INPUT_BUFFER_PADDING_SIZE, 0);
};

AvcDecoder::AvcDecoder() = default;

AvcDecoder::~AvcDecoder() { Close(); }

mfxStatus AvcDecoder::Init(const mfxVideoParam& par)
{
    if (IsInitialized())
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    const mfxStatus status = CheckDecodeParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    m_params = par;
    m_params.ExtParam = nullptr;
    m_params.NumExtParam = 0;
    m_initWidth = par.mfx.FrameInfo.Width;
    m_initHeight = par.mfx.FrameInfo.Height;
    const mfxStatus opened = OpenCodec();
    if (opened == MFX_ERR_NONE)
        TakeDescribedSets(par);
    return opened;
}

mfxStatus AvcDecoder::OpenCodec()
{
    auto res = std::make_unique<Resources>();
    // No codec for the parser's context: with one it would carry a decoder's
    // private state (750 KiB, zeroed at every set-up) that no one uses.
    res->parserCodec.reset(avcodec_alloc_context3(nullptr));
    res->parser.reset(av_parser_init(AV_CODEC_ID_H264));
    res->frame.reset(av_frame_alloc());
    res->packet.reset(av_packet_alloc());
    if (!res->parserCodec || !res->parser || !res->frame || !res->packet)
        return MFX_ERR_MEMORY_ALLOC;
    // Damaged input is concealed and counted, not reported on the
    // application's console; the offset holds for this context only.
    res->parserCodec->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;

    const mfxFrameInfo& info = m_params.mfx.FrameInfo;
    res->poolBufferSize = std::max(kMinPacketBuffer, static_cast<size_t>(info.Width) * info.Height);
    res->pool.reset(av_buffer_pool_init(res->poolBufferSize + AV_INPUT_BUFFER_PADDING_SIZE, nullptr));
    if (!res->pool)
        return MFX_ERR_MEMORY_ALLOC;

    Close();
    m_res = std::move(res);
    // An application that asks for one operation in flight wants each
    // picture as soon as it is decoded: frame threads hold one picture each.
    const mfxStatus opened = OpenDecodingContext(m_params.AsyncDepth != 1);
    if (opened != MFX_ERR_NONE)
    {
        Close();
        return opened;
    }

    m_unitLimit = std::max(kMinUnitLimit, size_t{4} * info.Width * info.Height);
    m_bytesWithoutUnit = 0;
    m_zeroRun = 0;
    m_packetPending = false;
    m_inputEnd = InputEnd::Open;
    m_oversized = OversizedUnit::None;
    m_keepLargerSequence = false;
    m_haveGeometry = false;
    m_framesOut = 0;
    m_errors = 0;
    m_picturesIn = 0;
    m_fieldsIn = 0;
    m_completeUnit = false;
    m_reorderDepth = -1;
    m_bytesTaken = 0;
    m_lookedAheadTo = 0;
    m_refusedSequenceAt = UINT64_MAX;
    m_waitedAt = UINT64_MAX;
    m_waitedLength = 0;
    m_sequenceSize.fill(SetSize::Unseen);
    m_sequenceOfPicture.fill(-1);
    m_largerSetSeen = false;
    m_unitsBeforeSliceAt = UINT64_MAX;
    return MFX_ERR_NONE;
}

mfxStatus AvcDecoder::OpenDecodingContext(bool frameThreads)
{
    Resources& res = *m_res;
    // The previous context's threads are joined before the new one starts its own.
    m_codec = nullptr;
    res.codec.reset();
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (h264 == nullptr)
        return MFX_ERR_UNSUPPORTED;
    res.codec.reset(avcodec_alloc_context3(h264));
    if (!res.codec)
        return MFX_ERR_MEMORY_ALLOC;
    AVCodecContext* codec = res.codec.get();
    codec->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    codec->thread_count = FrameThreadsFor(ProcessCpuCount(), res.openDecoder.OpenAtStart());
    codec->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    // The whole coded picture goes into the surface; the crop window travels
    // in the surface's Info, as the SDK describes frames.
    codec->apply_cropping = 0;
    // Output order as the standard's picture buffer defines it: without a
    // bitstream restriction in the stream, the reorder depth comes from what
    // the level allows for the picture size. Left to itself libavcodec guesses
    // the depth as it goes and drops pictures that arrive behind its guess.
    codec->strict_std_compliance = FF_COMPLIANCE_STRICT;
    // Units announcing larger pictures than the surfaces never reach the
    // decoder (TakeUnit); should it still come to start one (its parser and
    // ours read a damaged stream differently), it refuses the picture's
    // buffer instead of decoding and concealing a picture of any size.
    const mfxFrameInfo& info = m_params.mfx.FrameInfo;
    const size_t alignedWidth = (size_t{info.Width} + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
    codec->max_pixels = static_cast<int64_t>(alignedWidth * info.Height);
    res.pictures.Attach(*codec);
    const int opened = avcodec_open2(codec, h264, nullptr);
    if (opened < 0)
    {
        res.codec.reset();
        return FromAvError(opened);
    }
    m_codec = codec;
    m_frameThreads = frameThreads;
    m_decoderIdle = true;
    return MFX_ERR_NONE;
}

void AvcDecoder::Close()
{
    m_codec = nullptr;
    m_res.reset();
}

mfxStatus AvcDecoder::Reset(const mfxVideoParam& par)
{
    const mfxStatus status = CheckDecodeParams(par);
    if (status != MFX_ERR_NONE)
        return status;
    const mfxFrameInfo& next = par.mfx.FrameInfo;
    // The application's surfaces were sized for the description Init had;
    // a Reset to a smaller one and back again still fits them.
    if (next.Width > m_initWidth || next.Height > m_initHeight)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    Close();
    m_params = par;
    m_params.ExtParam = nullptr;
    m_params.NumExtParam = 0;
    const mfxStatus opened = OpenCodec();
    if (opened == MFX_ERR_NONE)
        TakeDescribedSets(par);
    return opened;
}

void AvcDecoder::TakeDescribedSets(const mfxVideoParam& par)
{
    for (auto& unit : m_sequenceUnits)
        unit.clear();
    for (auto& unit : m_pictureUnits)
        unit.clear();
    ++m_setsVersion;
    m_versionInUse = UINT64_MAX;
    m_pictureSetInUse = -1;
    m_unitGeneration = 0;
    m_delivered = SequenceInUse{};
    m_upcoming.clear();
    if (par.ExtParam == nullptr)
        return;
    const mfxExtCodingOptionSPSPPS* sets = nullptr;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
        if (par.ExtParam[i] != nullptr && par.ExtParam[i]->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS)
            sets = reinterpret_cast<const mfxExtCodingOptionSPSPPS*>(par.ExtParam[i]);
    if (sets == nullptr || sets->SPSBuffer == nullptr || sets->PPSBuffer == nullptr)
        return;
    // The pair is the stream's own bytes, so it is read as the stream is:
    // until a picture shows what it uses, it describes what is decoded.
    std::vector<uint8_t> described(sets->SPSBuffer, sets->SPSBuffer + sets->SPSBufSize);
    described.insert(described.end(), sets->PPSBuffer, sets->PPSBuffer + sets->PPSBufSize);
    NoteParameterSets(described.data(), described.size());
    if (m_pictureSetInUse < 0)
    {
        const auto found = std::find_if(m_pictureUnits.begin(), m_pictureUnits.end(),
                                        [](const std::vector<uint8_t>& unit) { return !unit.empty(); });
        if (found == m_pictureUnits.end())
            return;
        const auto pictureSet = static_cast<size_t>(found - m_pictureUnits.begin());
        const uint32_t sequenceSet = m_sequenceOfPictureUnit[pictureSet];
        if (m_sequenceUnits[sequenceSet].empty())
            return;
        m_delivered.sequenceUnit = m_sequenceUnits[sequenceSet];
        m_delivered.pictureUnit = *found;
        m_delivered.pictureSetId = static_cast<uint32_t>(pictureSet);
        m_delivered.sequence = m_sequences[sequenceSet];
    }
}

void AvcDecoder::NoteParameterSets(const uint8_t* data, size_t size)
{
    size_t code = FindStartCode(data, size, 0);
    while (code + 4 <= size)
    {
        const int type = data[code + 3] & 0x1F;
        const uint8_t* payload = data + code + 4;
        if (type == kNalSlice || type == kNalIdrSlice)
        {
            uint32_t pictureSet = 0;
            if (!ReadSlicePictureSet(payload, size - code - 4, pictureSet) || m_pictureUnits[pictureSet].empty())
                return;
            const uint32_t sequenceSet = m_sequenceOfPictureUnit[pictureSet];
            if (m_sequenceUnits[sequenceSet].empty())
                return;
            if (static_cast<int32_t>(pictureSet) == m_pictureSetInUse && m_setsVersion == m_versionInUse)
                return;  // the common case: the same pair as the picture before
            m_pictureSetInUse = static_cast<int32_t>(pictureSet);
            m_versionInUse = m_setsVersion;
            const SequenceInUse& latest = m_upcoming.empty() ? m_delivered : m_upcoming.back();
            if (latest.pictureSetId == pictureSet && latest.pictureUnit == m_pictureUnits[pictureSet] &&
                latest.sequenceUnit == m_sequenceUnits[sequenceSet])
                return;
            // A stream that keeps changing sets without pictures coming out
            // (damage) must not grow this without bound.
            constexpr size_t kMaxUpcoming = 64;
            if (m_upcoming.size() == kMaxUpcoming)
            {
                m_delivered = std::move(m_upcoming.front());
                m_upcoming.pop_front();
            }
            SequenceInUse next;
            next.sequenceUnit = m_sequenceUnits[sequenceSet];
            next.pictureUnit = m_pictureUnits[pictureSet];
            next.pictureSetId = pictureSet;
            next.sequence = m_sequences[sequenceSet];
            next.generation = ++m_unitGeneration;
            m_upcoming.push_back(std::move(next));
            return;
        }
        const size_t next = FindStartCode(data, size, code + 3);
        if (type == kNalSequenceSet || type == kNalPictureSet)
        {
            const size_t begin = code > 0 && data[code - 1] == 0 ? code - 1 : code;
            size_t end = next;
            while (end > code + 4 && data[end - 1] == 0)
                --end;  // the next start code's zero_byte, or padding
            const size_t payloadSize = end - code - 4;
            if (type == kNalSequenceSet)
            {
                AvcSequence sequence;
                if (ParseSequenceParameterSet(payload, payloadSize, sequence) == SpsResult::Ok &&
                    sequence.id < m_sequenceUnits.size())
                {
                    std::vector<uint8_t>& kept = m_sequenceUnits[sequence.id];
                    if (kept.size() != end - begin || !std::equal(kept.begin(), kept.end(), data + begin))
                    {
                        kept.assign(data + begin, data + end);
                        m_sequences[sequence.id] = sequence;
                        ++m_setsVersion;
                    }
                }
            }
            else
            {
                uint32_t pictureSet = 0, sequenceSet = 0;
                if (ReadPictureSetIds(payload, payloadSize, pictureSet, sequenceSet))
                {
                    std::vector<uint8_t>& kept = m_pictureUnits[pictureSet];
                    if (kept.size() != end - begin || !std::equal(kept.begin(), kept.end(), data + begin))
                    {
                        kept.assign(data + begin, data + end);
                        m_sequenceOfPictureUnit[pictureSet] = sequenceSet;
                        ++m_setsVersion;
                    }
                }
            }
        }
        code = next;
    }
}

void AvcDecoder::DeliverSequence(int64_t generation)
{
    bool changed = false;
    while (!m_upcoming.empty() && m_upcoming.front().generation <= generation)
    {
        m_delivered = std::move(m_upcoming.front());
        m_upcoming.pop_front();
        changed = true;
    }
    if (!changed)
        return;
    mfxInfoMFX described{};
    DescribeSequence(m_delivered.sequence, described);
    m_params.mfx.CodecProfile = described.CodecProfile;
    m_params.mfx.CodecLevel = described.CodecLevel;
}

void AvcDecoder::Restart()
{
    avcodec_flush_buffers(m_codec);
    m_res->parser.reset(av_parser_init(AV_CODEC_ID_H264));
    m_bytesWithoutUnit = 0;
    m_zeroRun = 0;
    av_packet_unref(m_res->packet.get());
    m_packetPending = false;
    m_inputEnd = InputEnd::Open;
    m_oversized = OversizedUnit::None;
    m_keepLargerSequence = false;
    m_decoderIdle = true;
    m_picturesIn = m_framesOut;
    m_fieldsIn = 0;
    m_lookedAheadTo = m_bytesTaken;
    m_unitsBeforeSliceAt = UINT64_MAX;
}

bool AvcDecoder::StorePacket(const uint8_t* data, int size, int64_t pts)
{
    Resources& res = *m_res;
    const size_t needed = static_cast<size_t>(size);
    if (needed > res.poolBufferSize)
    {
        // Buffers still out with libavcodec return to the old pool, which
        // frees itself once they are all back.
        const size_t grown = std::max(needed + needed / 2, res.poolBufferSize * 2);
        AVBufferPool* pool = av_buffer_pool_init(grown + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        if (pool == nullptr)
            return false;
        res.pool.reset(pool);
        res.poolBufferSize = grown;
    }
    AVBufferRef* buffer = av_buffer_pool_get(res.pool.get());
    if (buffer == nullptr)
        return false;
    std::memcpy(buffer->data, data, needed);
    std::memset(buffer->data + needed, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* packet = res.packet.get();
    av_packet_unref(packet);
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = size;
    packet->pts = pts;
    m_packetPending = true;
    return true;
}

mfxStatus AvcDecoder::Parse(const uint8_t* data, int size, int64_t pts, int* used)
{
    *used = 0;
    Resources& res = *m_res;
    if (!res.parser)
        res.parser.reset(av_parser_init(AV_CODEC_ID_H264));
    if (!res.parser)
        return MFX_ERR_MEMORY_ALLOC;  // nothing taken: the input is still there

    uint8_t* unit = nullptr;
    int unitSize = 0;
    const int consumed = av_parser_parse2(res.parser.get(), res.parserCodec.get(), &unit, &unitSize, data, size,
                                          pts, AV_NOPTS_VALUE, 0);
    if (ParserDroppedInput(*res.parser, size, consumed, unitSize))
    {
        // The access unit it was gathering is lost; a new parser starts
        // from this input, which stays with the caller.
        res.parser.reset();
        m_bytesWithoutUnit = 0;
        return MFX_ERR_MEMORY_ALLOC;
    }
    *used = consumed < 0 ? size : std::min(consumed, size);
    if (*used == 0 && unitSize <= 0)
        *used = size;  // the parser took nothing and gave nothing: do not spin
    m_bytesWithoutUnit += static_cast<size_t>(*used);
    if (unitSize <= 0 && m_bytesWithoutUnit > m_unitLimit)
    {
        // No end of an access unit in sight: hand on what the parser holds
        // (the decoder conceals what it cannot use) and start it afresh.
        av_parser_parse2(res.parser.get(), res.parserCodec.get(), &unit, &unitSize, nullptr, 0, AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        const mfxStatus status = unitSize > 0 ? TakeUnit(unit, unitSize) : MFX_ERR_NONE;
        if (status != MFX_ERR_NONE)
            return status;
        res.parser.reset(av_parser_init(AV_CODEC_ID_H264));
        m_bytesWithoutUnit = 0;
        return MFX_ERR_NONE;
    }
    if (unitSize <= 0)
        return MFX_ERR_NONE;
    m_bytesWithoutUnit = 0;
    return TakeUnit(unit, unitSize);
}

mfxStatus AvcDecoder::TakeUnit(const uint8_t* data, int size)
{
    // The parser has just read the unit's parameter sets and first slice
    // header: its coded size is the size of the unit's pictures. Decoding a
    // picture that cannot be delivered would cost its full size in memory
    // and time (a damaged stream can announce 16384x16000) for nothing.
    const AVCodecParserContext& parser = *m_res->parser;
    const mfxFrameInfo& info = m_params.mfx.FrameInfo;
    if (parser.coded_width > info.Width || parser.coded_height > info.Height)
    {
        m_oversized = OversizedUnit::Dropped;
        return MFX_ERR_NONE;
    }
    // Whole units of a stream that needs no reordering come out with no
    // delay once frame threads are off; before anything reached the
    // decoder, it can be opened again without them.
    if (m_completeUnit && m_frameThreads && m_decoderIdle && m_reorderDepth == 0)
    {
        const mfxStatus status = OpenDecodingContext(false);
        if (status != MFX_ERR_NONE)
            return status;
    }
    if (!StorePacket(data, size, parser.pts))
        return MFX_ERR_MEMORY_ALLOC;
    NoteParameterSets(data, static_cast<size_t>(size));
    m_unitGeneration = m_upcoming.empty() ? m_delivered.generation : m_upcoming.back().generation;
    // The second field of a pair adds no picture.
    if (parser.picture_structure == AV_PICTURE_STRUCTURE_TOP_FIELD ||
        parser.picture_structure == AV_PICTURE_STRUCTURE_BOTTOM_FIELD)
    {
        if (m_fieldsIn++ % 2 == 0)
            ++m_picturesIn;
    }
    else
    {
        m_fieldsIn = 0;
        ++m_picturesIn;
    }
    return MFX_ERR_NONE;
}

mfxStatus AvcDecoder::FinishOversized()
{
    // Everything before the oversized unit has been delivered. The decoder
    // takes input again (a later sequence may fit); the parser keeps what
    // it holds of the units after it.
    avcodec_flush_buffers(m_codec);
    m_decoderIdle = true;
    m_picturesIn = m_framesOut;
    m_fieldsIn = 0;
    m_oversized = OversizedUnit::None;
    if (m_keepLargerSequence)
    {
        // The parser gave up its last unit before the larger sequence and
        // starts afresh with whatever comes next.
        m_res->parser.reset(av_parser_init(AV_CODEC_ID_H264));
        m_bytesWithoutUnit = 0;
        m_keepLargerSequence = false;
        m_refusedSequenceAt = m_bytesTaken;
    }
    m_refusedWithNothingTaken = m_bytesTaken == 0;
    return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
}

bool AvcDecoder::IsOutOfMemory(int avError) const
{
    if (avError == AVERROR(ENOMEM))
        return true;
    const mfxFrameInfo& info = m_params.mfx.FrameInfo;
    return !CanStillMap(size_t{2} * info.Width * info.Height * 3 / 2 + m_res->poolBufferSize);
}

mfxStatus AvcDecoder::CheckWorkSurface(const mfxFrameSurface1& work) const
{
    const mfxFrameInfo& need = m_params.mfx.FrameInfo;
    const mfxFrameInfo& have = work.Info;
    if (have.FourCC != MFX_FOURCC_NV12 || have.Width < need.Width || have.Height < need.Height)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    // libyuv takes the pitch as an int: a larger one would be written at
    // another pitch than the client's.
    if (SurfacePitch(work.Data) > INT_MAX)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Pictures are never larger than the initialised size, so planes that
    // hold that size hold every picture written into them.
    if (!Nv12PlanesHold(work.Data, need.Width, need.Height))
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    return MFX_ERR_NONE;
}

mfxStatus AvcDecoder::DecodeFrame(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out)
{
    if (work->Data.Locked > 0)
        return MFX_ERR_MORE_SURFACE;
    const mfxStatus surfaceStatus = CheckWorkSurface(*work);
    if (surfaceStatus != MFX_ERR_NONE)
        return surfaceStatus;

    Resources& res = *m_res;
    // New input once the end of the input has been taken in hand starts a
    // new stream (the decoder's own drain before an oversized unit is
    // answered is no end of the input).
    if (bs != nullptr && bs->DataLength > 0 && m_inputEnd != InputEnd::Open)
        Restart();

    // Each pass consumes input, hands a packet over or takes a result, so the
    // loop ends when input runs out or a frame is ready.
    int failuresInARow = 0;
    for (;;)
    {
        int result = avcodec_receive_frame(m_codec, res.frame.get());
        if (res.pictures.TakeAllocationFailure())
        {
            // A picture had no buffer to go to and is lost: say so rather
            // than pass the gap off as damaged input.
            av_frame_unref(res.frame.get());
            return MFX_ERR_MEMORY_ALLOC;
        }
        if (result == 0)
        {
            const mfxStatus status = Deliver(*work);
            av_frame_unref(res.frame.get());
            if (status >= MFX_ERR_NONE)
                *out = work;
            return status;
        }
        if (result == AVERROR_EOF)
        {
            if (m_oversized != OversizedUnit::None)
                return FinishOversized();
            m_inputEnd = InputEnd::Drained;
            return MFX_ERR_MORE_DATA;
        }
        if (result != AVERROR(EAGAIN))
        {
            if (IsOutOfMemory(result))
                return MFX_ERR_MEMORY_ALLOC;
            // A picture libavcodec could not decode at all: skip it.
            ++m_errors;
            if (m_picturesIn > m_framesOut)
                --m_picturesIn;
            if (++failuresInARow > kMaxFailuresInARow)
                return MFX_ERR_UNKNOWN;
            continue;
        }
        failuresInARow = 0;

        if (m_packetPending)
        {
            // Each picture comes out with the generation of the sets it was
            // decoded with.
            m_codec->reordered_opaque = m_unitGeneration;
            result = avcodec_send_packet(m_codec, res.packet.get());
            if (result == AVERROR(EAGAIN))
                return MFX_ERR_UNKNOWN;  // both directions blocked: cannot happen
            m_packetPending = false;
            m_decoderIdle = false;
            av_packet_unref(res.packet.get());
            if (result < 0 && IsOutOfMemory(result))
                return MFX_ERR_MEMORY_ALLOC;
            if (result < 0)
                ++m_errors;  // corrupt data is concealed or dropped, never fatal
            continue;
        }

        if (m_oversized == OversizedUnit::Dropped)
        {
            // The pictures before the oversized unit come out first, in order.
            m_oversized = OversizedUnit::Draining;
            avcodec_send_packet(m_codec, nullptr);
            continue;
        }

        if (bs == nullptr)
        {
            // End of input: the parser still holds the last access unit,
            // then the decoder the pictures it has not given yet.
            switch (m_inputEnd)
            {
            case InputEnd::Open:
            {
                int used = 0;
                const mfxStatus status = Parse(nullptr, 0, AV_NOPTS_VALUE, &used);
                if (status != MFX_ERR_NONE)
                    return status;
                m_inputEnd = InputEnd::ParserFlushed;
                continue;
            }
            case InputEnd::ParserFlushed:
                m_inputEnd = InputEnd::EndSent;
                avcodec_send_packet(m_codec, nullptr);
                continue;
            case InputEnd::EndSent:
            case InputEnd::Drained:
                m_inputEnd = InputEnd::Drained;
                return MFX_ERR_MORE_DATA;
            }
            return MFX_ERR_MORE_DATA;
        }

        if (bs->DataLength == 0)
            return MFX_ERR_MORE_DATA;
        const uint8_t* input = bs->Data + bs->DataOffset;
        if (m_zeroRun >= kZeroRunKept && input[0] == 0)
        {
            const size_t padding = static_cast<size_t>(
                std::find_if(input, input + bs->DataLength, [](uint8_t byte) { return byte != 0; }) - input);
            bs->DataOffset += static_cast<mfxU32>(padding);
            bs->DataLength -= static_cast<mfxU32>(padding);
            m_bytesTaken += padding;
            continue;
        }
        // Input the application marks as whole access units goes to the
        // parser in one piece, which it hands on at once instead of waiting
        // for the start of the next unit; only when it holds nothing of an
        // earlier one.
        // A buffer marked complete may hold more than one access unit: one
        // goes at a time, the rest stays for the next call.
        const bool completeInput = (bs->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) != 0 && m_bytesWithoutUnit == 0 &&
                                   bs->DataLength <= kMaxCompleteUnit;
        const size_t completeSize = completeInput ? FirstAccessUnitEnd(input, bs->DataLength) : 0;
        size_t size = completeInput
                          ? completeSize
                          : BytesBeforePadding(input, std::min<size_t>(bs->DataLength, kParseSlice), m_zeroRun);
        switch (LookAhead(*bs, size))
        {
        case InputStep::Feed:
            break;
        case InputStep::Wait:
            return MFX_ERR_MORE_DATA;
        case InputStep::LargerSequence:
        {
            // The old sequence ends where the new one's parameter sets begin:
            // the parser gives up its last unit, the decoder every picture
            // (OversizedUnit), and the new sequence stays in the caller's
            // buffer for DecodeHeader.
            int used = 0;
            const mfxStatus status = Parse(nullptr, 0, AV_NOPTS_VALUE, &used);
            if (status != MFX_ERR_NONE)
                return status;
            m_oversized = OversizedUnit::Dropped;
            m_keepLargerSequence = true;
            continue;
        }
        }
        if (res.slice.size() < size + AV_INPUT_BUFFER_PADDING_SIZE)
            res.slice.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(res.slice.data(), input, size);
        std::memset(res.slice.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        m_completeUnit = completeInput && size == completeSize;
        if (m_completeUnit && res.parser)
            res.parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        int used = 0;
        const mfxStatus status =
            Parse(res.slice.data(), static_cast<int>(size), ToAvTimestamp(bs->TimeStamp), &used);
        if (res.parser)
            res.parser->flags &= ~PARSER_FLAG_COMPLETE_FRAMES;
        m_completeUnit = false;
        m_zeroRun = ZeroRunAfter(res.slice.data(), static_cast<size_t>(used), m_zeroRun);
        bs->DataOffset += static_cast<mfxU32>(used);
        bs->DataLength -= static_cast<mfxU32>(used);
        m_bytesTaken += static_cast<size_t>(used);
        if (status != MFX_ERR_NONE)
            return status;
    }
}

AvcDecoder::InputStep AvcDecoder::LookAhead(const mfxBitstream& bs, size_t& size)
{
    const uint8_t* input = bs.Data + bs.DataOffset;
    const size_t available = bs.DataLength;
    // Waiting needs a caller that can add bytes: not one that says its input
    // is whole, has a full buffer, or came back with the same bytes.
    const bool sameInputAgain = m_waitedAt == m_bytesTaken && m_waitedLength == bs.DataLength;
    const bool canGrow = !sameInputAgain && available < bs.MaxLength &&
                         (bs.DataFlag & (MFX_BITSTREAM_COMPLETE_FRAME | MFX_BITSTREAM_EOS)) == 0;
    // The bytes before `at` go on; at the front, the decoder waits for more.
    // The walk below stops at the units it holds and takes up from there
    // next time: the bytes before them were judged with the parameter sets
    // known up to that point, not with those that follow.
    auto feedUpTo = [&](size_t at) {
        size = at;
        m_lookedAheadTo = std::max<uint64_t>(m_lookedAheadTo, m_bytesTaken + at);
        return InputStep::Feed;
    };
    auto waitAt = [&](size_t at) {
        if (at > 0)
            return feedUpTo(at);
        m_waitedAt = m_bytesTaken;
        m_waitedLength = bs.DataLength;
        return InputStep::Wait;
    };
    // Where the units before the next slice begin, in this input.
    auto unitsBeforeSlice = [&](size_t unitBegin) {
        if (m_unitsBeforeSliceAt == UINT64_MAX)
            return unitBegin;
        return m_unitsBeforeSliceAt > m_bytesTaken ? static_cast<size_t>(m_unitsBeforeSliceAt - m_bytesTaken) : 0;
    };

    // A larger sequence begins at the slice that activates it; the caller's
    // input keeps the units before that slice (its parameter sets among
    // them) for DecodeHeader. Once a larger set has been seen, such units
    // go on only when the slice after them is known to fit.
    // Bytes looked at before are not looked at again (the parser may take a
    // short unit out of a long input at each step).
    const size_t seen = m_lookedAheadTo > m_bytesTaken ? static_cast<size_t>(m_lookedAheadTo - m_bytesTaken) : 0;
    for (size_t from = std::min(seen, size);;)
    {
        const NextUnit next = FindUnit(input, available, size, from);
        if (next.begin >= size)
        {
            if (m_largerSetSeen && m_unitsBeforeSliceAt != UINT64_MAX)
            {
                // The slice after the units is not in sight: they wait at
                // the front for it while the caller can add bytes.
                const size_t held = unitsBeforeSlice(size);
                if (held > 0 || (canGrow && size == available))
                    return waitAt(held);
                m_unitsBeforeSliceAt = UINT64_MAX;  // no slice within reach: go on
            }
            m_lookedAheadTo = std::max<uint64_t>(m_lookedAheadTo, m_bytesTaken + size);
            return InputStep::Feed;
        }
        if (next.type < 0)
        {
            if (!canGrow)
                return InputStep::Feed;
            return waitAt(m_largerSetSeen ? unitsBeforeSlice(next.begin) : next.begin);
        }
        const uint8_t* payload = input + next.code + 4;
        const bool isSlice = next.type == kNalSlice || next.type == kNalIdrSlice;
        if (!isSlice && m_unitsBeforeSliceAt == UINT64_MAX)
            m_unitsBeforeSliceAt = m_bytesTaken + next.begin;

        if (next.type == kNalSequenceSet)
        {
            const size_t spanEnd = std::min(available, next.code + kMaxSequenceSetBytes);
            const size_t end = FindStartCode(input, spanEnd, next.code + 4);
            if (end == available && canGrow && available < next.code + kMaxSequenceSetBytes)
                return waitAt(m_largerSetSeen ? unitsBeforeSlice(next.begin) : next.begin);
            AvcSequence sequence;
            const SpsResult parsed = ParseSequenceParameterSet(payload, end - next.code - 4, sequence);
            if (parsed == SpsResult::Ok)
                m_reorderDepth = sequence.maxNumReorderFrames;
            if (parsed != SpsResult::Invalid && sequence.id < m_sequenceSize.size())
            {
                const mfxFrameInfo& surfaces = m_params.mfx.FrameInfo;
                const bool larger =
                    sequence.widthInMbs * 16 > surfaces.Width || sequence.heightInMbs * 16 > surfaces.Height;
                m_sequenceSize[sequence.id] = larger ? SetSize::Larger : SetSize::Fits;
                m_largerSetSeen = m_largerSetSeen || larger;
            }
        }
        else if (next.type == kNalPictureSet)
        {
            uint32_t pictureSet = 0, sequenceSet = 0;
            const size_t readable = std::min(available - std::min(available, next.code + 4), kLeadingSyntaxBytes);
            if (ReadPictureSetIds(payload, readable, pictureSet, sequenceSet))
                m_sequenceOfPicture[pictureSet] = static_cast<int16_t>(sequenceSet);
            else if (canGrow && readable < kLeadingSyntaxBytes)
                return waitAt(m_largerSetSeen ? unitsBeforeSlice(next.begin) : next.begin);
        }
        else if (isSlice)
        {
            const size_t held = unitsBeforeSlice(next.begin);
            m_unitsBeforeSliceAt = UINT64_MAX;
            if (m_largerSetSeen)
            {
                uint32_t pictureSet = 0;
                const size_t readable = std::min(available - std::min(available, next.code + 4), kLeadingSyntaxBytes);
                if (ReadSlicePictureSet(payload, readable, pictureSet))
                {
                    const int16_t sequenceSet = m_sequenceOfPicture[pictureSet];
                    const uint64_t heldAt = m_bytesTaken + held;
                    // Never the same answer twice at one place, nor at once
                    // after a re-initialisation that already got it there:
                    // an application that re-initialises as asked always
                    // moves on.
                    const bool refusedBefore =
                        heldAt == m_refusedSequenceAt || (heldAt == 0 && m_refusedWithNothingTaken);
                    if (sequenceSet >= 0 && m_sequenceSize[sequenceSet] == SetSize::Larger && !refusedBefore)
                    {
                        if (held == 0)
                            return InputStep::LargerSequence;
                        return feedUpTo(held);
                    }
                }
                else if (canGrow && readable < kLeadingSyntaxBytes)
                {
                    m_unitsBeforeSliceAt = m_bytesTaken + held;
                    return waitAt(held);
                }
            }
        }
        from = next.code + 3;
    }
}

mfxStatus AvcDecoder::Deliver(mfxFrameSurface1& work)
{
    const AVFrame& frame = *m_res->frame;
    const mfxFrameInfo& limits = m_params.mfx.FrameInfo;
    const bool gray = frame.format == AV_PIX_FMT_GRAY8;
    if (!gray && frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;  // a new sequence with another sampling
    if (frame.width <= 0 || frame.height <= 0 || frame.width > limits.Width || frame.height > limits.Height)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;  // larger than the surfaces

    const int width = frame.width;
    const int height = frame.height;
    const int pitch = static_cast<int>(SurfacePitch(work.Data));  // at most INT_MAX: CheckWorkSurface
    const size_t chromaWidth = static_cast<size_t>(width + 1) / 2 * 2;
    const size_t chromaRows = static_cast<size_t>(height + 1) / 2;
    ExpectClientRows(work.Data.Y, static_cast<size_t>(pitch), static_cast<size_t>(width),
                     static_cast<size_t>(height), Access::Write);
    ExpectClientRows(work.Data.UV, static_cast<size_t>(pitch), chromaWidth, chromaRows, Access::Write);
    if (gray)
    {
        libyuv::CopyPlane(frame.data[0], frame.linesize[0], work.Data.Y, pitch, width, height);
        libyuv::SetPlane(work.Data.UV, pitch, static_cast<int>(chromaWidth), static_cast<int>(chromaRows), 128);
    }
    else
    {
        libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                           frame.linesize[2], work.Data.Y, pitch, work.Data.UV, pitch, width, height);
    }

    size_t crop[4] = {frame.crop_left, frame.crop_top, frame.crop_right, frame.crop_bottom};
    if (crop[0] + crop[2] >= static_cast<size_t>(width) || crop[1] + crop[3] >= static_cast<size_t>(height))
        std::fill(std::begin(crop), std::end(crop), 0);
    mfxFrameInfo& info = work.Info;
    info.CropX = static_cast<mfxU16>(crop[0]);
    info.CropY = static_cast<mfxU16>(crop[1]);
    info.CropW = static_cast<mfxU16>(width - crop[0] - crop[2]);
    info.CropH = static_cast<mfxU16>(height - crop[1] - crop[3]);
    if (frame.interlaced_frame)
        info.PicStruct = frame.top_field_first ? MFX_PICSTRUCT_FIELD_TFF : MFX_PICSTRUCT_FIELD_BFF;
    else
        info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    info.FrameRateExtN = limits.FrameRateExtN;
    info.FrameRateExtD = limits.FrameRateExtD;
    work.Data.TimeStamp = frame.pts == AV_NOPTS_VALUE ? static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)
                                                      : static_cast<mfxU64>(frame.pts);
    work.Data.FrameOrder = m_framesOut;
    DeliverSequence(frame.reordered_opaque);
    work.Data.Corrupted = (frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags ? MFX_CORRUPTION_MINOR : 0;
    // A concealed picture is damage found in the stream, as a skipped one is.
    if (work.Data.Corrupted != 0)
        ++m_errors;
    ++m_framesOut;

    // Repeated identical parameter sets change nothing; a new geometry that
    // still fits the surfaces, or a move to or from monochrome (which the
    // surfaces show as grey chroma; libavcodec gives such pictures as 4:2:0
    // too, so the sequence tells), is reported once, with its frame.
    const bool monochrome = gray || m_delivered.sequence.chromaFormatIdc == 0;
    const bool changed = m_haveGeometry &&
                         (width != m_lastWidth || height != m_lastHeight || monochrome != m_lastMonochrome ||
                          !std::equal(std::begin(crop), std::end(crop), std::begin(m_lastCrop)));
    m_haveGeometry = true;
    m_lastWidth = width;
    m_lastHeight = height;
    m_lastMonochrome = monochrome;
    std::copy(std::begin(crop), std::end(crop), std::begin(m_lastCrop));
    if (changed)
    {
        mfxFrameInfo& current = m_params.mfx.FrameInfo;
        current.CropX = info.CropX;
        current.CropY = info.CropY;
        current.CropW = info.CropW;
        current.CropH = info.CropH;
        current.ChromaFormat = monochrome ? MFX_CHROMAFORMAT_MONOCHROME : MFX_CHROMAFORMAT_YUV420;
        return MFX_WRN_VIDEO_PARAM_CHANGED;
    }
    return MFX_ERR_NONE;
}

mfxStatus AvcDecoder::GetVideoParam(mfxVideoParam& par) const
{
    ParameterSetUnits units;
    units.sequence = m_delivered.sequenceUnit.data();
    units.sequenceSize = m_delivered.sequenceUnit.size();
    units.picture = m_delivered.pictureUnit.data();
    units.pictureSize = m_delivered.pictureUnit.size();
    units.pictureSetId = m_delivered.pictureSetId;
    // Nothing is written when a buffer is refused.
    if (const mfxStatus status = ReportParameterSets(m_delivered.sequence, units, par); status != MFX_ERR_NONE)
        return status;
    CopyParamsKeepingExtBuffers(m_params, par);
    return MFX_ERR_NONE;
}

void AvcDecoder::GetStat(mfxDecodeStat& stat) const
{
    std::memset(&stat, 0, sizeof stat);
    stat.NumFrame = m_framesOut;
    stat.NumError = m_errors;
    // A drained decoder holds nothing, whatever libavcodec left out (the
    // leading pictures of a stream cut at a recovery point).
    if (m_inputEnd != InputEnd::Drained && m_picturesIn > m_framesOut)
        stat.NumCachedFrame = m_picturesIn - m_framesOut;
}

}  // namespace mfx_cpu
