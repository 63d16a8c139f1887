#include "runtime/avc_header.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

#include "runtime/bit_reader.h"
#include "runtime/surface_size.h"

namespace mfx_cpu {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

// Bytes from a sequence parameter set's start code to the end of the picture
// parameter set that completes it. A real one with every scaling list is
// under 2 KB, and the picture parameter set follows at once or after a few
// small units; the cap keeps garbage that merely looks like the start of one
// from holding the caller's buffer, which could then never take new bytes.
constexpr size_t kMaxHeaderSpan = 64 * 1024;

bool HasChromaFormatSyntax(uint8_t profileIdc)
{
    switch (profileIdc)
    {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void SkipScalingList(BitReader& reader, int size)
{
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size && reader.Ok(); ++j)
    {
        if (next != 0)
        {
            const int32_t delta = reader.Se();
            if (delta < -128 || delta > 127)
            {
                reader.Skip(SIZE_MAX);  // marks the overrun: out of range
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Table E-1 of the H.264 standard, indexed by aspect_ratio_idc.
constexpr uint16_t kSampleAspect[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

void SkipHrdParameters(BitReader& reader)
{
    const uint32_t count = reader.Ue() + 1;  // cpb_cnt_minus1
    reader.Skip(8);                          // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && i < 32 && reader.Ok(); ++i)
    {
        reader.Ue();  // bit_rate_value_minus1
        reader.Ue();  // cpb_size_value_minus1
        reader.Skip(1);
    }
    reader.Skip(20);  // four 5-bit lengths and delays
}

void ParseVui(BitReader& reader, AvcSequence& sequence)
{
    AvcSequence vui = sequence;
    if (reader.Flag())  // aspect_ratio_info_present_flag
    {
        const uint32_t idc = reader.Bits(8);
        if (idc == 255)
        {
            vui.sarWidth = static_cast<uint16_t>(reader.Bits(16));
            vui.sarHeight = static_cast<uint16_t>(reader.Bits(16));
        }
        else if (idc < 17)
        {
            vui.sarWidth = kSampleAspect[idc][0];
            vui.sarHeight = kSampleAspect[idc][1];
        }
    }
    if (reader.Flag())  // overscan_info_present_flag
        reader.Skip(1);
    if (reader.Flag())  // video_signal_type_present_flag
    {
        vui.videoFormat = static_cast<uint8_t>(reader.Bits(3));
        vui.videoFullRange = reader.Flag();
        vui.colourDescriptionPresent = reader.Flag();
        if (vui.colourDescriptionPresent)
        {
            vui.colourPrimaries = static_cast<uint8_t>(reader.Bits(8));
            vui.transferCharacteristics = static_cast<uint8_t>(reader.Bits(8));
            vui.matrixCoefficients = static_cast<uint8_t>(reader.Bits(8));
        }
    }
    if (reader.Flag())  // chroma_loc_info_present_flag
    {
        reader.Ue();
        reader.Ue();
    }
    if (reader.Flag())  // timing_info_present_flag
    {
        vui.numUnitsInTick = reader.Bits(32);
        vui.timeScale = reader.Bits(32);
        reader.Skip(1);  // fixed_frame_rate_flag
    }
    // A truncated VUI leaves the picture description intact; only its
    // optional fields are dropped.
    if (!reader.Ok())
        return;
    sequence = vui;
    const bool nalHrd = reader.Flag();
    if (nalHrd)
        SkipHrdParameters(reader);
    const bool vclHrd = reader.Flag();
    if (vclHrd)
        SkipHrdParameters(reader);
    if (nalHrd || vclHrd)
        reader.Skip(1);  // low_delay_hrd_flag
    reader.Skip(1);      // pic_struct_present_flag
    if (reader.Flag())   // bitstream_restriction_flag
    {
        reader.Skip(1);  // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 4; ++i)
            reader.Ue();  // max_bytes_per_pic_denom .. log2_max_mv_length_vertical
        const uint32_t reorder = reader.Ue();
        reader.Ue();  // max_dec_frame_buffering
        if (reader.Ok() && reorder <= 16)
            sequence.maxNumReorderFrames = static_cast<int32_t>(reorder);
    }
}

}  // namespace

SpsResult ParseSequenceParameterSet(const uint8_t* payload, size_t size, AvcSequence& sequence)
{
    std::vector<uint8_t> rbsp;
    UnescapeNalPayload(payload, size, rbsp);
    BitReader reader(rbsp.data(), rbsp.size());

    AvcSequence sps;
    sps.profileIdc = static_cast<uint8_t>(reader.Bits(8));
    sps.constraintFlags = static_cast<uint8_t>(reader.Bits(8));
    sps.levelIdc = static_cast<uint8_t>(reader.Bits(8));
    sps.id = reader.Ue();  // seq_parameter_set_id
    if (sps.id > 31)
        return SpsResult::Invalid;

    if (HasChromaFormatSyntax(sps.profileIdc))
    {
        sps.chromaFormatIdc = reader.Ue();
        if (sps.chromaFormatIdc > 3)
            return SpsResult::Invalid;
        if (sps.chromaFormatIdc == 3)
            reader.Skip(1);  // separate_colour_plane_flag
        sps.bitDepthLuma = reader.Ue() + 8;
        sps.bitDepthChroma = reader.Ue() + 8;
        if (sps.bitDepthLuma > 14 || sps.bitDepthChroma > 14)
            return SpsResult::Invalid;
        reader.Skip(1);      // qpprime_y_zero_transform_bypass_flag
        if (reader.Flag())   // seq_scaling_matrix_present_flag
        {
            const int lists = sps.chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && reader.Ok(); ++i)
                if (reader.Flag())
                    SkipScalingList(reader, i < 6 ? 16 : 64);
        }
    }

    if (reader.Ue() > 12)  // log2_max_frame_num_minus4
        return SpsResult::Invalid;
    const uint32_t pocType = reader.Ue();
    if (pocType == 0)
    {
        if (reader.Ue() > 12)  // log2_max_pic_order_cnt_lsb_minus4
            return SpsResult::Invalid;
    }
    else if (pocType == 1)
    {
        reader.Skip(1);
        reader.Se();
        reader.Se();
        const uint32_t cycle = reader.Ue();
        if (cycle > 255)
            return SpsResult::Invalid;
        for (uint32_t i = 0; i < cycle && reader.Ok(); ++i)
            reader.Se();
    }
    else if (pocType != 2)
    {
        return SpsResult::Invalid;
    }

    reader.Ue();      // max_num_ref_frames
    reader.Skip(1);   // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbsMinus1 = reader.Ue();
    const uint32_t heightMapUnitsMinus1 = reader.Ue();
    sps.frameMbsOnly = reader.Flag();
    if (!sps.frameMbsOnly)
        reader.Skip(1);  // mb_adaptive_frame_field_flag
    reader.Skip(1);      // direct_8x8_inference_flag
    if (!reader.Ok() || widthMbsMinus1 >= kMaxPictureSide / 16 || heightMapUnitsMinus1 >= kMaxPictureSide / 16)
        return SpsResult::Invalid;
    sps.widthInMbs = widthMbsMinus1 + 1;
    sps.heightInMbs = (heightMapUnitsMinus1 + 1) * (sps.frameMbsOnly ? 1 : 2);
    if (sps.heightInMbs * 16 > kMaxPictureSide)
        return SpsResult::Invalid;

    uint32_t cropUnitX = 1;
    uint32_t cropUnitY = sps.frameMbsOnly ? 1 : 2;
    if (sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2)
        cropUnitX = 2;
    if (sps.chromaFormatIdc == 1)
        cropUnitY *= 2;
    if (reader.Flag())  // frame_cropping_flag
    {
        uint32_t offsets[4];
        for (uint32_t& offset : offsets)
        {
            offset = reader.Ue();
            if (offset > kMaxPictureSide)
                return SpsResult::Invalid;
        }
        sps.cropLeft = offsets[0] * cropUnitX;
        sps.cropRight = offsets[1] * cropUnitX;
        sps.cropTop = offsets[2] * cropUnitY;
        sps.cropBottom = offsets[3] * cropUnitY;
        if (sps.cropLeft + sps.cropRight >= sps.widthInMbs * 16 ||
            sps.cropTop + sps.cropBottom >= sps.heightInMbs * 16)
            return SpsResult::Invalid;
    }
    if (!reader.Ok())
        return SpsResult::Invalid;
    if (reader.Flag())  // vui_parameters_present_flag
        ParseVui(reader, sps);

    if (sps.chromaFormatIdc > 1 || sps.bitDepthLuma != 8 || sps.bitDepthChroma != 8)
    {
        sequence = sps;
        return SpsResult::Unsupported;
    }
    sequence = sps;
    return SpsResult::Ok;
}

void DescribeSequence(const AvcSequence& sps, mfxInfoMFX& mfx)
{
    mfxFrameInfo& info = mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = sps.chromaFormatIdc == 0 ? MFX_CHROMAFORMAT_MONOCHROME : MFX_CHROMAFORMAT_YUV420;
    info.BitDepthLuma = 8;
    info.BitDepthChroma = 8;
    info.Shift = 0;
    const uint32_t codedWidth = sps.widthInMbs * 16;
    const uint32_t codedHeight = sps.heightInMbs * 16;
    info.Width = static_cast<mfxU16>(codedWidth);
    // Field-coded sequences need whole macroblock pairs; the frame height is
    // already a multiple of 32 for them.
    info.Height = static_cast<mfxU16>(sps.frameMbsOnly ? codedHeight : (codedHeight + 31) & ~31u);
    info.CropX = static_cast<mfxU16>(sps.cropLeft);
    info.CropY = static_cast<mfxU16>(sps.cropTop);
    info.CropW = static_cast<mfxU16>(codedWidth - sps.cropLeft - sps.cropRight);
    info.CropH = static_cast<mfxU16>(codedHeight - sps.cropTop - sps.cropBottom);
    // Field order is a property of each picture, not of the sequence: the
    // decoded surfaces carry their own.
    info.PicStruct = sps.frameMbsOnly ? MFX_PICSTRUCT_PROGRESSIVE : MFX_PICSTRUCT_UNKNOWN;
    info.AspectRatioW = sps.sarWidth;
    info.AspectRatioH = sps.sarHeight;

    // A frame lasts two ticks of the VUI clock.
    uint64_t rateN = sps.timeScale;
    uint64_t rateD = uint64_t{2} * sps.numUnitsInTick;
    if (rateN == 0 || rateD == 0)
    {
        rateN = 0;
        rateD = 0;
    }
    else
    {
        const uint64_t divisor = std::gcd(rateN, rateD);
        rateN /= divisor;
        rateD /= divisor;
        while (rateD > UINT32_MAX)
        {
            rateN >>= 1;
            rateD >>= 1;
        }
    }
    info.FrameRateExtN = static_cast<mfxU32>(rateN);
    info.FrameRateExtD = static_cast<mfxU32>(rateD);

    mfx.CodecId = MFX_CODEC_AVC;
    // profile_idc alone: callers compare with MFX_PROFILE_AVC_BASELINE and
    // friends, which a constraint bit would break (constrained Baseline is 66).
    mfx.CodecProfile = sps.profileIdc;
    // Level 1b is coded as 11 with constraint_set3 in the Baseline, Main and
    // Extended profiles.
    const bool level1b = sps.levelIdc == 9 ||
                         (sps.levelIdc == 11 && (sps.constraintFlags & 0x10) &&
                          (sps.profileIdc == 66 || sps.profileIdc == 77 || sps.profileIdc == 88));
    mfx.CodecLevel = level1b ? static_cast<mfxU16>(MFX_LEVEL_AVC_1b) : sps.levelIdc;
}

namespace {

// The caller's buffer of `id`, or null when none is attached. One whose
// BufferSz cannot hold the structure is answered as found, to be refused:
// writing it would overrun the caller's memory.
mfxExtBuffer* AttachedBuffer(const mfxVideoParam& par, mfxU32 id)
{
    if (par.ExtParam == nullptr)
        return nullptr;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
        if (par.ExtParam[i] != nullptr && par.ExtParam[i]->BufferId == id)
            return par.ExtParam[i];
    return nullptr;
}

}  // namespace

mfxStatus ReportHeaderBuffers(const uint8_t* data, const HeaderScan& scan, mfxVideoParam& par)
{
    ParameterSetUnits units;
    units.sequence = data + scan.sequenceUnit.begin;
    units.sequenceSize = scan.sequenceUnit.Size();
    units.picture = data + scan.pictureUnit.begin;
    units.pictureSize = scan.pictureUnit.Size();
    units.pictureSetId = scan.pictureSetId;
    return ReportParameterSets(scan.sequence, units, par);
}

mfxStatus ReportParameterSets(const AvcSequence& sequence, const ParameterSetUnits& units, mfxVideoParam& par)
{
    mfxExtBuffer* const setsBuffer = AttachedBuffer(par, MFX_EXTBUFF_CODING_OPTION_SPSPPS);
    mfxExtBuffer* const signal = AttachedBuffer(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
    if ((setsBuffer != nullptr && setsBuffer->BufferSz < sizeof(mfxExtCodingOptionSPSPPS)) ||
        (signal != nullptr && signal->BufferSz < sizeof(mfxExtVideoSignalInfo)))
        return MFX_ERR_INVALID_VIDEO_PARAM;

    if (setsBuffer != nullptr)
    {
        auto& sets = *reinterpret_cast<mfxExtCodingOptionSPSPPS*>(setsBuffer);
        // A null buffer asks for nothing of its unit; a short one gets
        // nothing at all, so that no half-written set can pass for whole.
        if ((sets.SPSBuffer != nullptr && sets.SPSBufSize < units.sequenceSize) ||
            (sets.PPSBuffer != nullptr && sets.PPSBufSize < units.pictureSize))
            return MFX_ERR_NOT_ENOUGH_BUFFER;
        if (sets.SPSBuffer != nullptr)
        {
            if (units.sequenceSize > 0)
                std::memcpy(sets.SPSBuffer, units.sequence, units.sequenceSize);
            sets.SPSBufSize = static_cast<mfxU16>(units.sequenceSize);
        }
        if (sets.PPSBuffer != nullptr)
        {
            if (units.pictureSize > 0)
                std::memcpy(sets.PPSBuffer, units.picture, units.pictureSize);
            sets.PPSBufSize = static_cast<mfxU16>(units.pictureSize);
        }
        sets.SPSId = static_cast<mfxU16>(sequence.id);
        sets.PPSId = static_cast<mfxU16>(units.pictureSetId);
    }
    if (signal != nullptr)
    {
        auto& info = *reinterpret_cast<mfxExtVideoSignalInfo*>(signal);
        info.VideoFormat = sequence.videoFormat;
        info.VideoFullRange = sequence.videoFullRange ? 1 : 0;
        info.ColourDescriptionPresent = sequence.colourDescriptionPresent ? 1 : 0;
        info.ColourPrimaries = sequence.colourPrimaries;
        info.TransferCharacteristics = sequence.transferCharacteristics;
        info.MatrixCoefficients = sequence.matrixCoefficients;
    }
    return MFX_ERR_NONE;
}

size_t FindStartCode(const uint8_t* data, size_t size, size_t from)
{
    while (size >= 3 && from <= size - 3)
    {
        const void* one = std::memchr(data + from + 2, 1, size - from - 2);
        if (one == nullptr)
            return size;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - data) - 2;
        if (data[at] == 0 && data[at + 1] == 0)
            return at;
        from = at + 1;
    }
    return size;
}

namespace {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint32_t kMaxSequenceSets = 32;
constexpr uint32_t kMaxPictureSets = 256;
// The syntax read from a picture parameter set or a slice header (a few
// exp-Golomb codes) lies within this many bytes of the NAL header.
constexpr size_t kLeadingSyntaxBytes = 32;

// Reads the leading exp-Golomb codes of a NAL unit's payload into `values`.
// False when they do not all lie within the bytes given.
template <size_t N>
bool ReadLeadingCodes(const uint8_t* payload, size_t size, uint32_t (&values)[N])
{
    std::vector<uint8_t> rbsp;
    UnescapeNalPayload(payload, std::min(size, kLeadingSyntaxBytes), rbsp);
    BitReader reader(rbsp.data(), rbsp.size());
    for (uint32_t& value : values)
        value = reader.Ue();
    return reader.Ok();
}

// The parameter sets seen so far, by id: a set with the id of an earlier one
// replaces it, as in the decoder.
struct ParameterSets
{
    struct Sequence
    {
        bool present = false;
        SpsResult result = SpsResult::Invalid;
        AvcSequence sequence;
        ByteSpan unit;
    };
    Sequence sequences[kMaxSequenceSets];
    int32_t sequenceOfPicture[kMaxPictureSets];
    ByteSpan pictureUnits[kMaxPictureSets];
    int32_t lastPicture = -1;

    ParameterSets() { std::fill(std::begin(sequenceOfPicture), std::end(sequenceOfPicture), -1); }

    const Sequence* ForPicture(uint32_t pictureSet) const
    {
        if (pictureSet >= kMaxPictureSets || sequenceOfPicture[pictureSet] < 0)
            return nullptr;
        const Sequence& sequence = sequences[sequenceOfPicture[pictureSet]];
        return sequence.present ? &sequence : nullptr;
    }
};

HeaderScan Described(size_t start, const ParameterSets& sets, uint32_t pictureSet)
{
    const ParameterSets::Sequence& sequence = *sets.ForPicture(pictureSet);
    HeaderScan scan;
    scan.result = sequence.result == SpsResult::Unsupported ? HeaderScan::Unsupported : HeaderScan::Found;
    scan.start = start;
    scan.sequence = sequence.sequence;
    scan.sequenceUnit = sequence.unit;
    scan.pictureUnit = sets.pictureUnits[pictureSet];
    scan.pictureSetId = pictureSet;
    return scan;
}

}  // namespace

bool ReadPictureSetIds(const uint8_t* payload, size_t size, uint32_t& pictureSet, uint32_t& sequenceSet)
{
    uint32_t ids[2];  // pic_parameter_set_id, seq_parameter_set_id
    if (!ReadLeadingCodes(payload, size, ids) || ids[0] >= kMaxPictureSets || ids[1] >= kMaxSequenceSets)
        return false;
    pictureSet = ids[0];
    sequenceSet = ids[1];
    return true;
}

bool ReadSlicePictureSet(const uint8_t* payload, size_t size, uint32_t& pictureSet)
{
    uint32_t fields[3];  // first_mb_in_slice, slice_type, pic_parameter_set_id
    if (!ReadLeadingCodes(payload, size, fields) || fields[2] >= kMaxPictureSets)
        return false;
    pictureSet = fields[2];
    return true;
}

HeaderScan ScanForHeader(const uint8_t* data, size_t size, HeaderInputEnd inputEnd)
{
    // No more bytes will come before an answer: what is here describes the
    // stream as far as it can.
    const bool final = inputEnd.markedComplete || inputEnd.bufferFull;
    HeaderScan scan;
    const auto unitStart = [data](size_t startCode) {
        return startCode > 0 && data[startCode - 1] == 0 ? startCode - 1 : startCode;
    };
    const auto keepTail = [&scan, size]() {
        scan.result = HeaderScan::NeedMore;
        scan.start = size > 3 ? size - 3 : 0;
        return scan;
    };
    const auto waitFrom = [&scan](size_t start) {
        scan.result = HeaderScan::NeedMore;
        scan.start = start;
        return scan;
    };
    // A unit from its start code to the next one: the zero bytes before
    // that belong to the next start code or are trailing padding. The last
    // byte of a parameter set holds its stop bit, so it is never zero.
    const auto unitSpan = [data, &unitStart](size_t startCode, size_t nextStartCode) {
        size_t end = nextStartCode;
        while (end > startCode + 3 && data[end - 1] == 0)
            --end;
        return ByteSpan{unitStart(startCode), end};
    };

    size_t pos = 0;
    for (;;)
    {
        const size_t code = FindStartCode(data, size, pos);
        if (code == size)
            return keepTail();
        if (code + 3 >= size)
            return waitFrom(unitStart(code));
        const uint8_t header = data[code + 3];
        if ((header & 0x1F) != kNalSps || (header & 0x80))
        {
            pos = code + 3;
            continue;
        }

        const size_t spsStart = unitStart(code);
        const size_t spsEnd = FindStartCode(data, size, code + 4);
        if (spsEnd - code > kMaxHeaderSpan)
        {
            pos = code + 3;  // not a parameter set: too long
            continue;
        }
        if (spsEnd == size)
        {
            // A full buffer that cannot even hold this set's end would wait
            // for ever: what no byte can complete is garbage.
            if (inputEnd.bufferFull && spsStart == 0)
            {
                pos = code + 3;
                continue;
            }
            return waitFrom(spsStart);
        }
        ParameterSets sets;
        AvcSequence first;
        const SpsResult parsed = ParseSequenceParameterSet(data + code + 4, spsEnd - code - 4, first);
        if (parsed == SpsResult::Invalid)
        {
            pos = spsEnd;
            continue;
        }
        sets.sequences[first.id] = {true, parsed, first, unitSpan(code, spsEnd)};

        // The stream starts here, but what it describes is what its first
        // picture uses: a set may be replaced by one with the same id before
        // any slice refers to it (streams cut from a live source begin with
        // a stale pair). Without a picture in reach, the latest complete
        // pair stands for the stream. Reach is counted from the latest
        // sequence parameter set: a stale one far ahead of the stream's own
        // must not carry the search past them.
        const auto latestPair = [&sets]() { return sets.lastPicture < 0 ? nullptr : sets.ForPicture(sets.lastPicture); };
        const auto describeLatestPair = [&]() {
            return Described(spsStart, sets, static_cast<uint32_t>(sets.lastPicture));
        };
        size_t latestSequence = code;
        size_t next = spsEnd;
        bool dropFirst = false;
        for (;;)
        {
            if (next - latestSequence > kMaxHeaderSpan)
                break;
            if (next + 3 >= size)
            {
                if (final && latestPair() != nullptr)
                    return describeLatestPair();
                if (!inputEnd.bufferFull)
                    return waitFrom(spsStart);
                // The client cannot add a byte until some are taken: the
                // sets before the latest one go, or, with none before it,
                // this one, which no byte can complete.
                if (latestSequence != code)
                    return waitFrom(unitStart(latestSequence));
                dropFirst = true;
                break;
            }
            const uint8_t unitHeader = data[next + 3];
            const uint8_t type = unitHeader & 0x1F;
            const size_t end = FindStartCode(data, size, next + 3);
            const bool complete = end < size;
            const uint8_t* payload = data + next + 4;
            const size_t payloadSize = end > next + 4 ? end - next - 4 : 0;
            bool readable = true;
            if (unitHeader & 0x80)
            {
                // forbidden_zero_bit: not a unit of this stream
            }
            else if (type == kNalSps)
            {
                if (!complete && !final)
                    readable = false;
                else
                {
                    latestSequence = next;
                    AvcSequence sequence;
                    const SpsResult result = ParseSequenceParameterSet(payload, payloadSize, sequence);
                    if (result != SpsResult::Invalid)
                        sets.sequences[sequence.id] = {true, result, sequence, unitSpan(next, end)};
                }
            }
            else if (type == kNalPps)
            {
                uint32_t ids[2];  // pic_parameter_set_id, seq_parameter_set_id
                if (ReadLeadingCodes(payload, payloadSize, ids))
                {
                    if (ids[0] < kMaxPictureSets && ids[1] < kMaxSequenceSets)
                    {
                        sets.sequenceOfPicture[ids[0]] = static_cast<int32_t>(ids[1]);
                        sets.pictureUnits[ids[0]] = unitSpan(next, end);
                        sets.lastPicture = static_cast<int32_t>(ids[0]);
                    }
                }
                else if (!complete && payloadSize < kLeadingSyntaxBytes && !final)
                    readable = false;
            }
            else if (type == kNalSlice || type == kNalIdrSlice)
            {
                uint32_t fields[3];  // first_mb_in_slice, slice_type, pic_parameter_set_id
                if (ReadLeadingCodes(payload, payloadSize, fields))
                {
                    if (sets.ForPicture(fields[2]) != nullptr)
                        return Described(spsStart, sets, fields[2]);
                    // A slice whose sets are not known yet cannot be decoded
                    // either; the search goes on.
                }
                else if (!complete && payloadSize < kLeadingSyntaxBytes && !final)
                    readable = false;
            }
            if (!readable)
                return waitFrom(spsStart);
            next = end;
        }
        if (dropFirst)
        {
            pos = code + 3;
            continue;
        }
        // No picture within reach of the latest sequence: the latest pair,
        // or, with none complete, no partner for any of them.
        if (latestPair() != nullptr)
            return describeLatestPair();
        pos = next;
    }
}

}  // namespace mfx_cpu
