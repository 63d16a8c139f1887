// DecodeHeader against the sequence parameter set as FFmpeg reads it
// (trace_headers and ffprobe), and the formats the runtime must refuse.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "case_name.h"
#include "console_contract.h"
#include "decode_params.h"
#include "mfx_session.h"
#include "nal_units.h"
#include "pass_runner.h"
#include "stream_files.h"
#include "unsupported_streams.h"

namespace conformance {
namespace {

namespace site = console_contract::site;

using Session = testing_support::MfxSession;
using testing_support::AvcDecodeParams;
using testing_support::FindNal;
using testing_support::StartsNal;

// Expected mfxVideoParam fields derived from the stream's own syntax.
struct Expected
{
    uint16_t width, height;
    uint16_t cropX, cropY, cropW, cropH;
    uint64_t rateNum, rateDen; // frames per second as a ratio
    long sarW, sarH;
    int profileIdc;
    unsigned constraintBits; // MFX_PROFILE_AVC_CONSTRAINT_SETn
    int level;
    int chromaFormatIdc;
    bool frameMbsOnly;
    std::string fieldOrder;
};

Expected FromStream(const std::string& name)
{
    const Fields sps = ReadFields(StreamPath(name, ".sps"));
    const Fields probe = ReadFields(StreamPath(name, ".probe"));
    Expected e{};
    e.chromaFormatIdc = sps.count("chroma_format_idc") ? static_cast<int>(FieldInt(sps, "chroma_format_idc")) : 1;
    e.frameMbsOnly = FieldInt(sps, "frame_mbs_only_flag") != 0;
    const long mbsHigh = e.frameMbsOnly ? 1 : 2;
    e.width = static_cast<uint16_t>(16 * (FieldInt(sps, "pic_width_in_mbs_minus1") + 1));
    e.height = static_cast<uint16_t>(16 * mbsHigh * (FieldInt(sps, "pic_height_in_map_units_minus1") + 1));
    // Crop units of the H.264 syntax: 2x2 (4:2:0) or 1x1 (4:0:0) samples,
    // doubled vertically when fields may be coded.
    const long unitX = e.chromaFormatIdc == 0 ? 1 : 2;
    const long unitY = (e.chromaFormatIdc == 0 ? 1 : 2) * mbsHigh;
    long left = 0, right = 0, top = 0, bottom = 0;
    if (FieldInt(sps, "frame_cropping_flag")) {
        left = FieldInt(sps, "frame_crop_left_offset");
        right = FieldInt(sps, "frame_crop_right_offset");
        top = FieldInt(sps, "frame_crop_top_offset");
        bottom = FieldInt(sps, "frame_crop_bottom_offset");
    }
    e.cropX = static_cast<uint16_t>(unitX * left);
    e.cropY = static_cast<uint16_t>(unitY * top);
    e.cropW = static_cast<uint16_t>(e.width - unitX * (left + right));
    e.cropH = static_cast<uint16_t>(e.height - unitY * (top + bottom));
    // Cross-check the crop arithmetic with ffprobe's displayed size.
    EXPECT_EQ(e.cropW, FieldInt(probe, "width")) << name;
    EXPECT_EQ(e.cropH, FieldInt(probe, "height")) << name;

    // VUI timing counts fields: a frame lasts two ticks.
    e.rateNum = static_cast<uint64_t>(FieldInt(sps, "time_scale"));
    e.rateDen = 2 * static_cast<uint64_t>(FieldInt(sps, "num_units_in_tick"));
    unsigned long pn = 0, pd = 0;
    EXPECT_EQ(std::sscanf(probe.at("r_frame_rate").c_str(), "%lu/%lu", &pn, &pd), 2);
    EXPECT_EQ(e.rateNum * pd, e.rateDen * pn) << name << ": SPS timing against ffprobe";

    EXPECT_EQ(std::sscanf(probe.at("sample_aspect_ratio").c_str(), "%ld:%ld", &e.sarW, &e.sarH), 2)
        << name;
    e.profileIdc = static_cast<int>(FieldInt(sps, "profile_idc"));
    for (unsigned i = 0; i < 6; ++i)
        if (FieldInt(sps, "constraint_set" + std::to_string(i) + "_flag"))
            e.constraintBits |= 0x100u << i;
    e.level = static_cast<int>(FieldInt(sps, "level_idc"));
    if (e.level == 11 && (e.constraintBits & MFX_PROFILE_AVC_CONSTRAINT_SET3) &&
        (e.profileIdc == 66 || e.profileIdc == 77 || e.profileIdc == 88))
        e.level = MFX_LEVEL_AVC_1b;
    e.fieldOrder = probe.at("field_order");
    return e;
}

// The whole input in one bitstream buffer.
struct WholeBitstream
{
    explicit WholeBitstream(std::vector<uint8_t> bytes) : data(std::move(bytes))
    {
        bs.Data = data.data();
        bs.DataLength = static_cast<mfxU32>(data.size());
        bs.MaxLength = static_cast<mfxU32>(data.size());
    }
    std::vector<uint8_t> data;
    mfxBitstream bs{};
};

class HeaderTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(HeaderTest, FieldsMatchTheParameterSet)
{
    const std::string name = GetParam();
    const Expected e = FromStream(name);
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(LoadStream(name));
    mfxVideoParam par = AvcDecodeParams();

    // Exactly MFX_ERR_NONE: the application takes a warning as a failure.
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);

    // The header is left in the buffer for the decoder, from its first
    // sequence parameter set on (a delimiter before it may be skipped).
    const size_t sps = FindNal(in.data, 7);
    EXPECT_TRUE(in.bs.DataOffset == sps || in.bs.DataOffset == sps + 1)
        << "DataOffset " << in.bs.DataOffset << ", parameter set at " << sps;
    EXPECT_TRUE(StartsNal(in.data, in.bs.DataOffset, 7)) << "DataOffset " << in.bs.DataOffset;
    EXPECT_EQ(in.bs.DataOffset + in.bs.DataLength, in.data.size());

    const mfxFrameInfo& fi = par.mfx.FrameInfo;
    EXPECT_EQ(par.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
    EXPECT_EQ(fi.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    if (e.chromaFormatIdc == 0) // decoded into NV12 with neutral chroma either way
        EXPECT_TRUE(fi.ChromaFormat == MFX_CHROMAFORMAT_MONOCHROME ||
                    fi.ChromaFormat == MFX_CHROMAFORMAT_YUV420)
            << fi.ChromaFormat;
    else
        EXPECT_EQ(fi.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
    EXPECT_EQ(fi.Width, e.width);
    EXPECT_EQ(fi.Height, e.height);
    EXPECT_EQ(fi.Width % 16, 0);
    EXPECT_EQ(fi.Height % (e.frameMbsOnly ? 16 : 32), 0);
    EXPECT_EQ(fi.CropX, e.cropX);
    EXPECT_EQ(fi.CropY, e.cropY);
    EXPECT_EQ(fi.CropW, e.cropW);
    EXPECT_EQ(fi.CropH, e.cropH);
    ASSERT_NE(fi.FrameRateExtD, 0u);
    EXPECT_EQ(uint64_t{fi.FrameRateExtN} * e.rateDen, uint64_t{fi.FrameRateExtD} * e.rateNum)
        << fi.FrameRateExtN << "/" << fi.FrameRateExtD << " against " << e.rateNum << "/" << e.rateDen;
    ASSERT_NE(fi.AspectRatioH, 0u) << "every stream here signals its sample aspect ratio";
    EXPECT_EQ(long{fi.AspectRatioW} * e.sarH, long{fi.AspectRatioH} * e.sarW)
        << fi.AspectRatioW << ":" << fi.AspectRatioH << " against " << e.sarW << ":" << e.sarH;
    // profile_idc alone, constraint flags or not: a constrained-baseline
    // stream must compare equal to MFX_PROFILE_AVC_BASELINE.
    EXPECT_EQ(par.mfx.CodecProfile, e.profileIdc);
    EXPECT_EQ(par.mfx.CodecLevel, e.level);
    if (e.frameMbsOnly) {
        EXPECT_EQ(fi.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
    } else {
        // Frames and field pairs may alternate: the sequence is field coded,
        // its order as the stream gives it, or left open.
        const mfxU16 order = e.fieldOrder == "bb" ? MFX_PICSTRUCT_FIELD_BFF : MFX_PICSTRUCT_FIELD_TFF;
        EXPECT_TRUE(fi.PicStruct == order || fi.PicStruct == MFX_PICSTRUCT_UNKNOWN)
            << "PicStruct " << fi.PicStruct << " for field order " << e.fieldOrder;
    }
}

// The buffers an application attaches to learn the stream's parameter sets
// and signal type, their memory filled with a byte no answer contains.
constexpr uint8_t kFiller = 0xCD;
struct HeaderBuffers
{
    explicit HeaderBuffers(mfxVideoParam& par, size_t spsCapacity = 1024, size_t ppsCapacity = 1024)
        : sps(spsCapacity, kFiller), pps(ppsCapacity, kFiller)
    {
        units.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
        units.Header.BufferSz = sizeof units;
        units.SPSBuffer = sps.data();
        units.SPSBufSize = static_cast<mfxU16>(sps.size());
        units.PPSBuffer = pps.data();
        units.PPSBufSize = static_cast<mfxU16>(pps.size());
        units.SPSId = units.PPSId = 0xEEEE;
        std::memset(&signal, 0xEE, sizeof signal);
        signal.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
        signal.Header.BufferSz = sizeof signal;
        par.ExtParam = list;
        par.NumExtParam = 2;
    }
    HeaderBuffers(const HeaderBuffers&) = delete;
    HeaderBuffers& operator=(const HeaderBuffers&) = delete;

    std::vector<uint8_t> sps, pps;
    mfxExtCodingOptionSPSPPS units{};
    mfxExtVideoSignalInfo signal{};
    mfxExtBuffer* list[2] = {&units.Header, &signal.Header};
};

// The bytes of the last unit of `type` before the first slice, as the
// stream carries them: from its start code (with the zero_byte of a 4-byte
// one) to the next unit's, trailing zero bytes left out.
std::vector<uint8_t> UnitBeforeFirstSlice(const std::vector<uint8_t>& stream, int type)
{
    const std::vector<testing_support::NalUnit> units = testing_support::NalUnits(stream);
    std::vector<uint8_t> found;
    for (size_t i = 0; i < units.size() && !units[i].IsSlice(); ++i)
        if (units[i].type == type) {
            size_t end = i + 1 < units.size() ? units[i + 1].begin : stream.size();
            while (end > units[i].header && stream[end - 1] == 0)
                --end;
            found.assign(stream.begin() + static_cast<std::ptrdiff_t>(units[i].begin),
                         stream.begin() + static_cast<std::ptrdiff_t>(end));
        }
    return found;
}

// The sequence and picture parameter sets the first picture uses, whole and
// byte for byte, with their ids, and the VUI's video signal type as
// FFmpeg's trace reads it (the standard's inferred values when absent).
// What the buffers must hold for the first picture of `stream` (FFmpeg's
// trace of it in `name`.sps).
void ExpectSetsOfFirstPicture(const std::string& name, const std::vector<uint8_t>& stream,
                              const HeaderBuffers& buffers)
{
    const Fields fields = ReadFields(StreamPath(name, ".sps"));
    const std::vector<uint8_t> sps = UnitBeforeFirstSlice(stream, 7);
    const std::vector<uint8_t> pps = UnitBeforeFirstSlice(stream, 8);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    ASSERT_EQ(buffers.units.SPSBufSize, sps.size());
    ASSERT_EQ(buffers.units.PPSBufSize, pps.size());
    EXPECT_TRUE(std::equal(sps.begin(), sps.end(), buffers.sps.begin())) << "sequence parameter set bytes";
    EXPECT_TRUE(std::equal(pps.begin(), pps.end(), buffers.pps.begin())) << "picture parameter set bytes";
    EXPECT_EQ(buffers.sps[sps.size()], kFiller) << "written past the unit";
    EXPECT_EQ(buffers.pps[pps.size()], kFiller) << "written past the unit";
    EXPECT_EQ(buffers.units.SPSId, FieldInt(fields, "seq_parameter_set_id"));
    EXPECT_EQ(buffers.units.PPSId, 0) << "x264 numbers its one picture parameter set 0";

    const bool signalType = fields.count("video_signal_type_present_flag") != 0 &&
                            FieldInt(fields, "video_signal_type_present_flag") != 0;
    const bool description = signalType && FieldInt(fields, "colour_description_present_flag") != 0;
    const mfxExtVideoSignalInfo& signal = buffers.signal;
    EXPECT_EQ(signal.VideoFormat, signalType ? FieldInt(fields, "video_format") : 5);
    EXPECT_EQ(signal.VideoFullRange, signalType ? FieldInt(fields, "video_full_range_flag") : 0);
    EXPECT_EQ(signal.ColourDescriptionPresent, description ? 1 : 0);
    EXPECT_EQ(signal.ColourPrimaries, description ? FieldInt(fields, "colour_primaries") : 2);
    EXPECT_EQ(signal.TransferCharacteristics, description ? FieldInt(fields, "transfer_characteristics") : 2);
    EXPECT_EQ(signal.MatrixCoefficients, description ? FieldInt(fields, "matrix_coefficients") : 2);
    if (name == "fullrange709") {
        // What this stream is here for: it must not read as limited BT.601.
        EXPECT_EQ(signal.VideoFullRange, 1);
        EXPECT_EQ(signal.MatrixCoefficients, 1);
    }
}

// The sequence and picture parameter sets the first picture uses, whole and
// byte for byte, with their ids, and the VUI's video signal type as
// FFmpeg's trace reads it (the standard's inferred values when absent).
TEST_P(HeaderTest, ExtensionBuffersCarryTheParameterSetsAndSignalType)
{
    const std::string name = GetParam();
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(LoadStream(name));
    mfxVideoParam par = AvcDecodeParams();
    HeaderBuffers buffers(par);
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    ExpectSetsOfFirstPicture(name, in.data, buffers);
}

// Decodes the rest of `bs` into one surface, drains, and answers the status
// of every call that gave a picture; `onPicture` runs after each.
std::vector<mfxStatus> DecodeToEnd(mfxSession session, mfxBitstream& bs, const mfxFrameInfo& info,
                                   const std::function<void()>& onPicture = {})
{
    const size_t pitch = (info.Width + 31u) & ~size_t{31};
    std::vector<uint8_t> pixels(pitch * info.Height * 3 / 2);
    mfxFrameSurface1 work{};
    work.Info = info;
    work.Data.Y = pixels.data();
    work.Data.UV = pixels.data() + pitch * info.Height;
    work.Data.Pitch = static_cast<mfxU16>(pitch);
    std::vector<mfxStatus> pictures;
    bool draining = false;
    for (int calls = 0; calls < 100000; ++calls) {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(session, draining ? nullptr : &bs, &work, &out, &sync);
        if (status == MFX_ERR_MORE_DATA && !draining) {
            draining = true;
            continue;
        }
        if (status < MFX_ERR_NONE || sync == nullptr)
            break;
        EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 60000), MFX_ERR_NONE);
        pictures.push_back(status);
        if (onPicture)
            onPicture();
    }
    return pictures;
}

// GetVideoParam answers the same buffers as DecodeHeader, for the sets of
// the pictures being decoded: after an Init given DecodeHeader's answer, and
// after the whole stream. A buffer too short for its unit gets nothing.
TEST_P(HeaderTest, GetVideoParamCarriesTheSetsInUse)
{
    const std::string name = GetParam();
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(LoadStream(name));
    mfxVideoParam par = AvcDecodeParams();
    HeaderBuffers header(par);
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(session.Get(), &par), MFX_ERR_NONE);
    {
        SCOPED_TRACE("after Init");
        mfxVideoParam got{};
        HeaderBuffers buffers(got);
        ASSERT_EQ(MFXVideoDECODE_GetVideoParam(session.Get(), &got), MFX_ERR_NONE);
        ExpectSetsOfFirstPicture(name, in.data, buffers);
    }
    EXPECT_FALSE(DecodeToEnd(session.Get(), in.bs, par.mfx.FrameInfo).empty());
    {
        SCOPED_TRACE("after the stream");
        mfxVideoParam got{};
        HeaderBuffers buffers(got);
        ASSERT_EQ(MFXVideoDECODE_GetVideoParam(session.Get(), &got), MFX_ERR_NONE);
        ExpectSetsOfFirstPicture(name, in.data, buffers);
    }
    const size_t spsSize = UnitBeforeFirstSlice(in.data, 7).size();
    mfxVideoParam got{};
    HeaderBuffers buffers(got, spsSize - 1);
    EXPECT_EQ(MFXVideoDECODE_GetVideoParam(session.Get(), &got), MFX_ERR_NOT_ENOUGH_BUFFER);
    EXPECT_EQ(buffers.units.SPSBufSize, spsSize - 1);
    EXPECT_EQ(buffers.units.SPSId, 0xEEEE);
    EXPECT_TRUE(std::all_of(buffers.sps.begin(), buffers.sps.end(), [](uint8_t b) { return b == kFiller; }));
    EXPECT_EQ(buffers.signal.VideoFormat, 0xEEEE);
    EXPECT_EQ(got.mfx.FrameInfo.Width, 0) << "the description was written";
    EXPECT_EQ(MFXVideoDECODE_Close(session.Get()), MFX_ERR_NONE);
}

// The bytes of the `index`th unit of `type` (0 first, -1 last), as
// UnitBeforeFirstSlice takes them.
std::vector<uint8_t> UnitOfType(const std::vector<uint8_t>& stream, int type, int index)
{
    const std::vector<testing_support::NalUnit> units = testing_support::NalUnits(stream);
    std::vector<size_t> ofType;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].type == type)
            ofType.push_back(i);
    if (ofType.empty())
        return {};
    const size_t i = ofType[index < 0 ? ofType.size() - 1 : static_cast<size_t>(index)];
    size_t end = i + 1 < units.size() ? units[i + 1].begin : stream.size();
    while (end > units[i].header && stream[end - 1] == 0)
        --end;
    return {stream.begin() + static_cast<std::ptrdiff_t>(units[i].begin),
            stream.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A stream that moves to a smaller sequence (Main 352x288, then High
// 176x144): from the picture that reports the change on, GetVideoParam
// answers the new sets, profile and level, read here from the stream's
// own bytes; before it, the first sequence's.
TEST(GetVideoParamOfSmallerSequence, FollowsThePicturesDelivered)
{
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(LoadStream("shrinks"));
    const std::vector<uint8_t> firstSps = UnitOfType(in.data, 7, 0);
    const std::vector<uint8_t> lastSps = UnitOfType(in.data, 7, -1);
    const std::vector<uint8_t> lastPps = UnitOfType(in.data, 8, -1);
    ASSERT_NE(firstSps, lastSps);
    mfxVideoParam par = AvcDecodeParams();
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoDECODE_Init(session.Get(), &par), MFX_ERR_NONE);

    // profile_idc and level_idc: the first and third bytes after the header.
    const auto profileAndLevel = [](const std::vector<uint8_t>& sps) {
        const size_t header = sps[2] == 1 ? 3 : 4;
        return std::pair<int, int>{sps[header + 1], sps[header + 3]};
    };
    ASSERT_NE(profileAndLevel(firstSps), profileAndLevel(lastSps));
    std::vector<std::vector<uint8_t>> setsSeen;
    std::vector<std::pair<int, int>> profileLevelSeen;
    const std::vector<mfxStatus> pictures = DecodeToEnd(session.Get(), in.bs, par.mfx.FrameInfo, [&] {
        mfxVideoParam got{};
        HeaderBuffers buffers(got);
        ASSERT_EQ(MFXVideoDECODE_GetVideoParam(session.Get(), &got), MFX_ERR_NONE);
        setsSeen.emplace_back(buffers.sps.begin(), buffers.sps.begin() + buffers.units.SPSBufSize);
        profileLevelSeen.emplace_back(got.mfx.CodecProfile, got.mfx.CodecLevel);
        if (setsSeen.back() == lastSps) {
            EXPECT_TRUE(std::equal(lastPps.begin(), lastPps.end(), buffers.pps.begin()));
            EXPECT_EQ(buffers.units.PPSBufSize, lastPps.size());
        }
    });
    const auto change = std::find(pictures.begin(), pictures.end(), MFX_WRN_VIDEO_PARAM_CHANGED);
    ASSERT_NE(change, pictures.end());
    const size_t firstSmall = static_cast<size_t>(change - pictures.begin());
    ASSERT_EQ(setsSeen.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(setsSeen[i], i < firstSmall ? firstSps : lastSps);
        EXPECT_EQ(profileLevelSeen[i], profileAndLevel(i < firstSmall ? firstSps : lastSps));
    }
    EXPECT_EQ(MFXVideoDECODE_Close(session.Get()), MFX_ERR_NONE);
}

// A stream whose sequence turns monochrome at the same size (Baseline 4:2:0,
// then 4:0:0 High): the first monochrome picture reports the change, once,
// and the description then says monochrome.
TEST(GetVideoParamOfSmallerSequence, MonochromeAtTheSameSizeIsAChange)
{
    std::vector<uint8_t> stream = LoadStream("baseline");
    const std::vector<uint8_t> mono = LoadStream("mono");
    const size_t colourPictures = testing_support::PicturesStartingBefore(stream, stream.size());
    stream.insert(stream.end(), mono.begin(), mono.end());
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(stream);
    mfxVideoParam par = AvcDecodeParams();
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    ASSERT_EQ(par.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
    ASSERT_EQ(MFXVideoDECODE_Init(session.Get(), &par), MFX_ERR_NONE);
    const std::vector<mfxStatus> pictures = DecodeToEnd(session.Get(), in.bs, par.mfx.FrameInfo);
    ASSERT_GT(pictures.size(), colourPictures);
    for (size_t i = 0; i < pictures.size(); ++i)
        EXPECT_EQ(pictures[i], i == colourPictures ? MFX_WRN_VIDEO_PARAM_CHANGED : MFX_ERR_NONE) << "picture " << i;
    mfxVideoParam got{};
    ASSERT_EQ(MFXVideoDECODE_GetVideoParam(session.Get(), &got), MFX_ERR_NONE);
    EXPECT_EQ(got.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_MONOCHROME);
    EXPECT_EQ(MFXVideoDECODE_Close(session.Get()), MFX_ERR_NONE);
}

INSTANTIATE_TEST_SUITE_P(Streams, HeaderTest,
                         ::testing::Values("sample", "baseline", "main", "high", "slices", "mbaff",
                                           "mono", "crop", "repeated", "cropwindow", "fullrange709"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Junk before the header: consumed while scanning, and the header found at
// its start, whether it arrives in the same buffer or, its start code split,
// in a later refill. The junk has no zero byte, so only the stream's own
// start code can begin one.
struct JunkCase
{
    const char* name;
    const char* stream;
    size_t junk;
    uint32_t seed;
    // Bytes of the stream in the first buffer, the rest in a refill after it;
    // 0: the whole stream at once.
    size_t firstPart;
    // Where the header may be found past the stream's first byte: 1 when a
    // 4-byte start code may be reported from its second zero.
    size_t offsetSlack;
    uint16_t cropW, cropH;
};

using testing_support::operator<<;

class JunkBeforeHeaderTest : public ::testing::TestWithParam<JunkCase>
{
};

TEST_P(JunkBeforeHeaderTest, IsConsumedAndTheHeaderFoundAtItsStart)
{
    const JunkCase& c = GetParam();
    const std::vector<uint8_t> stream = LoadStream(c.stream);
    ASSERT_TRUE(StartsNal(stream, 0, 7)) << c.stream << " does not start with its sequence parameter set";
    std::vector<uint8_t> bytes = Garbage(c.junk, c.seed);
    const size_t first = c.firstPart == 0 ? stream.size() : c.firstPart;
    bytes.insert(bytes.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(first));

    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    std::vector<uint8_t> buffer(bytes);
    buffer.resize(c.junk + stream.size());
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.DataLength = static_cast<mfxU32>(bytes.size());
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    mfxVideoParam par = AvcDecodeParams();
    size_t streamStart = c.junk;  // where the stream's first byte is in the buffer
    if (c.firstPart != 0) {
        // The junk alone, ending in what may begin a start code: at most
        // those three bytes may stay, and the ones that are there must.
        EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &bs, &par), MFX_ERR_MORE_DATA);
        EXPECT_LE(bs.DataLength, 3u);
        ASSERT_GE(bs.DataLength, first) << "the 00 00 that may begin a start code was dropped";
        EXPECT_EQ(bs.DataOffset + bs.DataLength, bytes.size());
        // The refill, as a client makes it: what was kept moved to the front.
        const size_t kept = bs.DataLength;
        std::memmove(bs.Data, bs.Data + bs.DataOffset, kept);
        std::memcpy(bs.Data + kept, stream.data() + first, stream.size() - first);
        bs.DataOffset = 0;
        bs.DataLength = static_cast<mfxU32>(kept + stream.size() - first);
        streamStart = kept - first;
    }
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &bs, &par), MFX_ERR_NONE);
    EXPECT_GE(bs.DataOffset, streamStart);
    EXPECT_LE(bs.DataOffset, streamStart + c.offsetSlack);
    EXPECT_TRUE(StartsNal(buffer, bs.DataOffset, 7)) << "DataOffset " << bs.DataOffset;
    EXPECT_EQ(bs.DataOffset + bs.DataLength, streamStart + stream.size());
    EXPECT_EQ(par.mfx.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(par.mfx.FrameInfo.Width, (c.cropW + 15) / 16 * 16);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, c.cropW);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, c.cropH);
}

const JunkCase kJunk[] = {
    {"InTheSameBuffer", "high", 5001, 99, 0, 1, 320, 240},
    // The stream's 00 00 after the junk, the rest of its start code later.
    {"StartCodeSplitByARefill", "sample", 5000, 7, 2, 0, 352, 288},
    {"StartCodeSplitAfter64KiB", "sample", 64 * 1024, 7, 2, 0, 352, 288},
};

INSTANTIATE_TEST_SUITE_P(HeaderAfterGarbage, JunkBeforeHeaderTest, ::testing::ValuesIn(kJunk),
                         [](const ::testing::TestParamInfo<JunkCase>& info) { return std::string(info.param.name); });

// A stale pair of parameter sets (320x240 Baseline, id 0) that the stream
// replaces with its own (1280x720 High, also id 0) before the first picture:
// the header describes what the pictures use, and decoding still starts at
// the first byte of the stale pair, whole buffer or byte by byte.
TEST(HeaderOfReplacedSets, DescribesWhatTheFirstPictureUses)
{
    const std::vector<uint8_t> stream = LoadStream("straysets");
    ASSERT_EQ(FindNal(stream, 7), 0u);
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(stream);
    mfxVideoParam par = AvcDecodeParams();
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    EXPECT_EQ(in.bs.DataOffset, 0u) << "bytes before the pictures' own sets were skipped";
    EXPECT_EQ(par.mfx.FrameInfo.Width, 1280);
    EXPECT_EQ(par.mfx.FrameInfo.Height, 720);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 1280);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, 720);
    EXPECT_EQ(par.mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);

    const Reference reference = LoadReference("straysets");
    ASSERT_EQ(reference.width, 1280u);
    for (size_t readSize : {size_t{0}, size_t{1}, size_t{997}})
    {
        SCOPED_TRACE("refills of " + std::to_string(readSize) + " bytes");
        PassOptions options;
        options.readSize = readSize;
        size_t badSize = 0;
        const PassResult result = DecodeOnce(stream, options, [&](const RgbFrame& frame) {
            badSize += frame.width != reference.width || frame.height != reference.height;
        });
        EXPECT_TRUE(result.Completed()) << result.Describe();
        EXPECT_EQ(result.frames, reference.frames);
        EXPECT_EQ(badSize, 0u);
    }
}

// The parameter sets answered are the replacing pair the pictures use, not
// the stale one at the start of the buffer.
TEST(HeaderOfReplacedSets, ExtensionBuffersCarryTheSetsThePicturesUse)
{
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(LoadStream("straysets"));
    mfxVideoParam par = AvcDecodeParams();
    HeaderBuffers buffers(par);
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    const std::vector<uint8_t> sps = UnitBeforeFirstSlice(in.data, 7);
    ASSERT_NE(FindNal(in.data, 7) + sps.size(), in.data.size());
    ASSERT_EQ(buffers.units.SPSBufSize, sps.size());
    EXPECT_TRUE(std::equal(sps.begin(), sps.end(), buffers.sps.begin()));
    const std::vector<uint8_t> pps = UnitBeforeFirstSlice(in.data, 8);
    ASSERT_EQ(buffers.units.PPSBufSize, pps.size());
    EXPECT_TRUE(std::equal(pps.begin(), pps.end(), buffers.pps.begin()));
}

// A buffer one byte short of its unit answers MFX_ERR_NOT_ENOUGH_BUFFER and
// nothing is written to either, the bitstream still at the header, so the
// application can retry with larger ones; a null buffer asks for nothing,
// and one whose BufferSz is short is refused.
TEST(HeaderBuffers, ShortBuffersAreRefusedAndNullOnesSkipped)
{
    const std::vector<uint8_t> stream = LoadStream("sample");
    const size_t spsSize = UnitBeforeFirstSlice(stream, 7).size();
    const size_t ppsSize = UnitBeforeFirstSlice(stream, 8).size();
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(stream);
    for (const auto& [spsCapacity, ppsCapacity] : {std::pair{spsSize - 1, ppsSize}, std::pair{spsSize, ppsSize - 1}}) {
        mfxVideoParam par = AvcDecodeParams();
        HeaderBuffers buffers(par, spsCapacity, ppsCapacity);
        EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NOT_ENOUGH_BUFFER)
            << spsCapacity << " bytes for a " << spsSize << "-byte set, " << ppsCapacity << " for " << ppsSize;
        EXPECT_EQ(buffers.units.SPSBufSize, spsCapacity);
        EXPECT_EQ(buffers.units.PPSBufSize, ppsCapacity);
        EXPECT_TRUE(std::all_of(buffers.sps.begin(), buffers.sps.end(), [](uint8_t b) { return b == kFiller; }));
        EXPECT_TRUE(std::all_of(buffers.pps.begin(), buffers.pps.end(), [](uint8_t b) { return b == kFiller; }));
    }
    {
        mfxVideoParam par = AvcDecodeParams();
        HeaderBuffers buffers(par, spsSize, ppsSize);
        ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
        EXPECT_EQ(buffers.units.SPSBufSize, spsSize);
        EXPECT_EQ(buffers.units.PPSBufSize, ppsSize);
        EXPECT_EQ(in.bs.DataOffset, FindNal(stream, 7));
    }
    // A buffer declared smaller than its structure cannot be written safely.
    for (const bool signal : {false, true}) {
        mfxVideoParam par = AvcDecodeParams();
        HeaderBuffers buffers(par);
        (signal ? buffers.signal.Header : buffers.units.Header).BufferSz -= 2;
        EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_INVALID_VIDEO_PARAM);
        EXPECT_EQ(buffers.sps[0], kFiller);
        EXPECT_EQ(buffers.signal.VideoFormat, 0xEEEE);
    }
    {
        mfxVideoParam par = AvcDecodeParams();
        HeaderBuffers buffers(par, 1, ppsSize);
        buffers.units.SPSBuffer = nullptr;
        ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
        EXPECT_EQ(buffers.units.SPSBufSize, 1) << "a null buffer's size is the caller's";
        EXPECT_EQ(buffers.units.PPSBufSize, ppsSize);
        EXPECT_EQ(buffers.sps[0], kFiller);
    }
}

// Without a picture in the buffer, a client whose data is all there (its
// buffer full, or marked complete) gets the latest pair at once; one that
// can still add bytes is asked for them, since a later set may replace it.
TEST(HeaderOfReplacedSets, WithoutAPictureTheLatestPairAnswersOnlyWhenNoMoreCanCome)
{
    std::vector<uint8_t> sets = LoadStream("straysets");
    sets.resize(FindNal(sets, 9));  // the stale pair alone, up to the first delimiter
    ASSERT_GT(sets.size(), 0u);
    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);

    WholeBitstream full(sets);
    mfxVideoParam par = AvcDecodeParams();
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &full.bs, &par), MFX_ERR_NONE);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 320);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, 240);

    std::vector<uint8_t> room = sets;
    room.resize(sets.size() + 4096);
    mfxBitstream open{};
    open.Data = room.data();
    open.DataLength = static_cast<mfxU32>(sets.size());
    open.MaxLength = static_cast<mfxU32>(room.size());
    mfxVideoParam waiting = AvcDecodeParams();
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &open, &waiting), MFX_ERR_MORE_DATA);
    EXPECT_EQ(open.DataOffset, 0u) << "the parameter sets were consumed while waiting for a picture";
    open.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    EXPECT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &open, &waiting), MFX_ERR_NONE);
    EXPECT_EQ(waiting.mfx.FrameInfo.CropW, 320);
}

// A stale sequence parameter set with no partner, then other units, then
// the stream's own sequence parameter set just inside 64 KiB of the stale
// one and its picture parameter set just outside: the search must not run
// past the stream's own sets because the stale one began its reach.
TEST(HeaderOfReplacedSets, AStaleSetFarAheadDoesNotHideTheStreamsOwn)
{
    const std::vector<uint8_t> stray = LoadStream("straysets");
    const size_t stalePps = FindNal(stray, 8);
    const size_t ownStart = FindNal(stray, 9);
    ASSERT_LT(stalePps, ownStart);
    const std::vector<uint8_t> own(stray.begin() + static_cast<std::ptrdiff_t>(ownStart), stray.end());
    const size_t ownSps = FindNal(own, 7);
    const size_t ownPps = FindNal(own, 8);
    ASSERT_LT(ownSps, ownPps);
    std::vector<uint8_t> bytes(stray.begin(), stray.begin() + static_cast<std::ptrdiff_t>(stalePps));
    // An SEI unit whose payload holds no zero byte, so no start code, sized
    // to put the stream's own sequence parameter set 16 bytes inside 64 KiB
    // of the stale one, its picture parameter set beyond.
    const std::vector<uint8_t> sei = {0, 0, 0, 1, 6};
    bytes.insert(bytes.end(), sei.begin(), sei.end());
    const size_t filler = 65536 - 16 - bytes.size() - ownSps;
    ASSERT_GT(ownPps - ownSps, 16u + 4u);
    bytes.insert(bytes.end(), filler, 0xFF);
    bytes.insert(bytes.end(), own.begin(), own.end());

    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    WholeBitstream in(bytes);
    mfxVideoParam par = AvcDecodeParams();
    ASSERT_EQ(MFXVideoDECODE_DecodeHeader(session.Get(), &in.bs, &par), MFX_ERR_NONE);
    EXPECT_EQ(in.bs.DataOffset, 0u);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 1280);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, 720);
    const PassResult result = DecodeOnce(bytes, PassOptions{}, nullptr);
    EXPECT_TRUE(result.Completed()) << result.Describe();
    EXPECT_EQ(result.frames, LoadReference("straysets").frames);
}

// A client buffer smaller than what stands between a sequence parameter set
// and its partner: once the buffer is full, the search must let bytes go
// rather than wait for ever for room it will never have, and a header that
// fits the buffer is still found after the damage.
TEST(HeaderOfReplacedSets, AFullBufferAlwaysLetsBytesGo)
{
    std::vector<uint8_t> damaged = {0, 0, 1, 0x67};
    damaged.insert(damaged.end(), 6000, 0x5A);
    const std::vector<uint8_t> stream = LoadStream("baseline");
    damaged.insert(damaged.end(), stream.begin(), stream.end());

    Session session;
    ASSERT_EQ(session.InitStatus(), MFX_ERR_NONE);
    std::vector<uint8_t> buffer(4096);
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = static_cast<mfxU32>(buffer.size());
    mfxVideoParam par = AvcDecodeParams();
    size_t fed = 0;
    mfxStatus status = MFX_ERR_MORE_DATA;
    for (int call = 0; call < 1000 && status == MFX_ERR_MORE_DATA; ++call)
    {
        std::memmove(buffer.data(), buffer.data() + bs.DataOffset, bs.DataLength);
        bs.DataOffset = 0;
        const size_t take = std::min(buffer.size() - bs.DataLength, damaged.size() - fed);
        if (take == 0 && bs.DataLength == buffer.size())
            FAIL() << "the header search took nothing from a full buffer";
        std::memcpy(buffer.data() + bs.DataLength, damaged.data() + fed, take);
        fed += take;
        bs.DataLength += static_cast<mfxU32>(take);
        status = MFXVideoDECODE_DecodeHeader(session.Get(), &bs, &par);
    }
    ASSERT_EQ(status, MFX_ERR_NONE);
    EXPECT_EQ(par.mfx.FrameInfo.CropW, 176);
    EXPECT_EQ(par.mfx.FrameInfo.CropH, 144);
}

// 10-bit and 4:2:2/4:4:4 streams cannot go into 8-bit NV12 surfaces: one
// clear MFX_ERR_UNSUPPORTED during setup, and no frame.
class UnsupportedFormatTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(UnsupportedFormatTest, SetupAnswersUnsupported)
{
    const std::string name = GetParam();
    const Fields sps = ReadFields(StreamPath(name, ".sps"));
    ASSERT_TRUE(FieldInt(sps, "bit_depth_luma_minus8") > 0 || FieldInt(sps, "chroma_format_idc") > 1)
        << name << " is not what this test is about";

    const PassResult result = DecodeOnce(LoadStream(name), PassOptions{}, nullptr);
    const std::string unsupported = "Unsupported feature/library load error";
    EXPECT_TRUE(result.EndedWith(site::kDecodeHeader, unsupported) ||
                result.EndedWith(site::kDecoderQueryIOSurf, unsupported) ||
                result.EndedWith(site::kDecoderInit, unsupported))
        << result.Describe();
    EXPECT_EQ(result.frames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, UnsupportedFormatTest,
                         ::testing::ValuesIn(testing_support::kUnsupportedStreams),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace conformance
