// The decoder as an application written to the API drives it: the re-init
// after MFX_ERR_INCOMPATIBLE_VIDEO_PARAM (drain, Close, DecodeHeader on the
// bytes still held, Init), pictures handed out as soon as they can be, the
// statistics after a drain and the field order of interlaced pictures.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "child_process.h"
#include "decode_params.h"
#include "nal_units.h"
#include "runtime_fixture.h"
#include "scratch.h"

namespace runtime_test {
namespace {

// x264 through FFmpeg: a testsrc2 clip of `frames` pictures; empty (and a
// failure) when it cannot be made.
std::vector<uint8_t> Encode(const std::string& name, const std::string& size, int frames,
                            const std::vector<std::string>& options)
{
    const std::string path = testing_support::TestScratchDir() + "/" + name + ".h264";
    std::vector<std::string> arguments = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames),
                                          "-pix_fmt", "yuv420p", "-c:v", "libx264"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-f", "h264", path});
    const testing_support::ProgramRun ffmpeg = testing_support::RunProgram("ffmpeg", arguments);
    if (!ffmpeg.Succeeded())
    {
        ADD_FAILURE() << "ffmpeg could not make " << name << ": " << ffmpeg.output;
        return {};
    }
    return testing_support::ReadBytes(path);
}

struct Picture
{
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> planes;  // I420, the crop window
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && planes == o.planes; }
};

// FFmpeg's own decode of `stream`, every picture at its own size
// (-autoscale 0), single-threaded.
std::vector<Picture> ReferenceDecode(const std::vector<uint8_t>& stream, const std::string& name)
{
    const std::string dir = testing_support::TestScratchDir();
    const std::string input = dir + "/" + name + ".ref.h264";
    testing_support::WriteBytes(input, stream);
    const testing_support::ProgramRun sizes = testing_support::RunProgram(
        "ffprobe", {"-v", "error", "-threads", "1", "-select_streams", "v:0", "-show_entries", "frame=width,height",
                    "-of", "csv=p=0", input});
    const testing_support::ProgramRun raw = testing_support::RunProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-y", "-threads", "1", "-i", input, "-fps_mode", "passthrough",
                   "-autoscale", "0", "-pix_fmt", "yuv420p", "-f", "rawvideo", dir + "/" + name + ".yuv"});
    if (!sizes.Succeeded() || !raw.Succeeded())
    {
        ADD_FAILURE() << "FFmpeg could not decode " << name << ": " << sizes.output << raw.output;
        return {};
    }
    const std::vector<uint8_t> bytes = testing_support::ReadBytes(dir + "/" + name + ".yuv");
    std::vector<Picture> pictures;
    size_t at = 0;
    size_t lineStart = 0;
    const std::string& text = sizes.output;
    while (lineStart < text.size())
    {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        unsigned width = 0, height = 0;
        // Frames with side data get an empty line of their own.
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        if (std::sscanf(line.c_str(), "%u,%u", &width, &height) == 2)
        {
            Picture p;
            p.width = width;
            p.height = height;
            const size_t count = size_t{width} * height + 2 * (size_t{(width + 1) / 2} * ((height + 1) / 2));
            if (at + count > bytes.size())
                break;
            p.planes.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + count));
            at += count;
            pictures.push_back(std::move(p));
        }
        lineStart = lineEnd + 1;
    }
    EXPECT_EQ(at, bytes.size()) << "FFmpeg's picture sizes do not add up to its raw output";
    return pictures;
}

Picture CropWindow(const mfxFrameSurface1& s)
{
    const mfxFrameInfo& info = s.Info;
    Picture p;
    p.width = info.CropW;
    p.height = info.CropH;
    const size_t pitch = s.Data.Pitch;
    for (size_t y = 0; y < info.CropH; ++y)
    {
        const uint8_t* row = s.Data.Y + (info.CropY + y) * pitch + info.CropX;
        p.planes.insert(p.planes.end(), row, row + info.CropW);
    }
    for (int plane = 0; plane < 2; ++plane)
        for (size_t y = 0; y < (info.CropH + 1u) / 2; ++y)
        {
            const uint8_t* row = s.Data.UV + (info.CropY / 2 + y) * pitch + info.CropX / 2 * 2;
            for (size_t x = 0; x < (info.CropW + 1u) / 2; ++x)
                p.planes.push_back(row[2 * x + plane]);
        }
    return p;
}

// What an application following the re-init protocol saw.
struct AppRun
{
    std::vector<Picture> pictures;
    std::vector<size_t> refusedAt;  // stream position of DataOffset at each MFX_ERR_INCOMPATIBLE_VIDEO_PARAM
    std::vector<mfxU16> initWidths;
    std::vector<mfxStatus> failures;
    std::vector<mfxU16> picStructs;
};

// Feeds `stream` through a 1 MiB application buffer, at most `chunk` bytes a
// refill (the first refill ends at `firstChunk` when it is not zero), and
// re-initialises on MFX_ERR_INCOMPATIBLE_VIDEO_PARAM as the API describes.
constexpr size_t kMaxInits = 16;

AppRun DecodeAsAnApplication(mfxSession session, const std::vector<uint8_t>& stream, size_t chunk,
                             size_t firstChunk = 0)
{
    AppRun run;
    std::vector<uint8_t> buffer(1 << 20);
    mfxBitstream bs = BitstreamOver(buffer, 0);
    size_t fed = 0;       // bytes of the stream copied into the buffer
    size_t discarded = 0;  // bytes of the stream moved out of the buffer
    auto refill = [&] {
        std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
        discarded += bs.DataOffset;
        bs.DataOffset = 0;
        size_t n = std::min({chunk, size_t{bs.MaxLength - bs.DataLength}, stream.size() - fed});
        if (fed == 0 && firstChunk != 0)
            n = std::min(firstChunk, stream.size());
        std::memcpy(bs.Data + bs.DataLength, stream.data() + fed, n);
        bs.DataLength += static_cast<mfxU32>(n);
        fed += n;
        return n > 0;
    };
    auto keep = [&](const mfxFrameSurface1* out) {
        run.pictures.push_back(CropWindow(*out));
        run.picStructs.push_back(out->Info.PicStruct);
    };

    for (;;)  // one pass per sequence
    {
        mfxVideoParam par = testing_support::AvcDecodeParams();
        mfxStatus status;
        while ((status = MFXVideoDECODE_DecodeHeader(session, &bs, &par)) == MFX_ERR_MORE_DATA)
            if (!refill())
                return run;
        if (status != MFX_ERR_NONE)
        {
            run.failures.push_back(status);
            return run;
        }
        if ((status = MFXVideoDECODE_Init(session, &par)) != MFX_ERR_NONE)
        {
            run.failures.push_back(status);
            return run;
        }
        run.initWidths.push_back(par.mfx.FrameInfo.Width);
        // A runtime that asks for a re-init and then again at the same place
        // would keep the application here for ever.
        if (run.initWidths.size() > kMaxInits)
        {
            ADD_FAILURE() << "re-initialised " << kMaxInits << " times at " << discarded + bs.DataOffset;
            MFXVideoDECODE_Close(session);
            return run;
        }
        Nv12Surface work(par.mfx.FrameInfo);
        bool ended = false;
        bool reinit = false;
        status = MFX_ERR_NONE;
        while (!reinit)
        {
            mfxFrameSurface1* out = nullptr;
            mfxSyncPoint sync = nullptr;
            status = MFXVideoDECODE_DecodeFrameAsync(session, ended ? nullptr : &bs, &work.surface, &out, &sync);
            if (status == MFX_ERR_MORE_DATA)
            {
                if (ended)
                    break;
                ended = !refill();
                continue;
            }
            if (status == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM && !ended)
            {
                run.refusedAt.push_back(discarded + bs.DataOffset);
                // The application's drain, then a new start on what it holds.
                for (;;)
                {
                    status = MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync);
                    if (status < MFX_ERR_NONE || out == nullptr)
                        break;
                    keep(out);
                }
                if (status != MFX_ERR_MORE_DATA)
                    run.failures.push_back(status);
                reinit = true;
                continue;
            }
            if (status < MFX_ERR_NONE || out == nullptr || sync == nullptr)
            {
                run.failures.push_back(status);
                break;
            }
            if (status != MFX_ERR_NONE && status != MFX_WRN_VIDEO_PARAM_CHANGED)
                run.failures.push_back(status);
            keep(out);
        }
        EXPECT_TRUE(work.GuardsIntact());
        MFXVideoDECODE_Close(session);
        if (!reinit)
            return run;
    }
}

class Reinit : public SessionTest
{
};

void ExpectSamePictures(const AppRun& run, const std::vector<Picture>& want, const std::vector<size_t>& unchecked = {})
{
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(run.pictures.size(), want.size());
    size_t differing = 0;
    for (size_t i = 0; i < std::min(run.pictures.size(), want.size()); ++i)
    {
        if (std::find(unchecked.begin(), unchecked.end(), i) != unchecked.end() || run.pictures[i] == want[i])
            continue;
        if (++differing <= 3)
            ADD_FAILURE() << "picture " << i << " (" << run.pictures[i].width << "x" << run.pictures[i].height
                          << ") differs from FFmpeg's (" << want[i].width << "x" << want[i].height << ")";
    }
    EXPECT_EQ(differing, 0u);
}

// 176x144 then 352x288, B-frames on both sides. Whole, in small refills and
// with a refill boundary at every byte around the seam: the answer leaves
// the new sequence's first byte in the buffer, and every picture of both
// sequences comes out as FFmpeg decodes them.
TEST_F(Reinit, GrowingSequenceLosesNoPicture)
{
    const std::vector<uint8_t> small = Encode("small", "176x144", 20, {"-bf", "2", "-g", "10"});
    const std::vector<uint8_t> large = Encode("large", "352x288", 15, {"-bf", "3", "-g", "8"});
    ASSERT_FALSE(small.empty() || large.empty());
    std::vector<uint8_t> stream = small;
    stream.insert(stream.end(), large.begin(), large.end());
    const std::vector<Picture> want = ReferenceDecode(stream, "grows");
    ASSERT_EQ(want.size(), 35u);

    struct Feed
    {
        size_t chunk, first;
    };
    std::vector<Feed> feeds = {{1 << 20, 0}, {1, 0}, {7, 0}, {4096, 0}};
    for (size_t k = small.size() - 3; k <= small.size() + 6; ++k)
        feeds.push_back({1 << 20, k});
    for (const Feed& feed : feeds)
    {
        SCOPED_TRACE("refills of " + std::to_string(feed.chunk) + " bytes, the first " + std::to_string(feed.first));
        const AppRun run = DecodeAsAnApplication(session, stream, feed.chunk, feed.first);
        EXPECT_TRUE(run.failures.empty()) << run.failures.size() << " failures, the first " << run.failures[0];
        EXPECT_EQ(run.refusedAt, std::vector<size_t>{small.size()});
        EXPECT_EQ(run.initWidths, (std::vector<mfxU16>{176, 352}));
        ExpectSamePictures(run, want);
    }
}

// Small, large, small, large, the first small part cut inside its last
// picture: one re-init (the second large part fits the surfaces of the
// first), every picture as FFmpeg decodes it but the damaged one.
TEST_F(Reinit, GrowShrinkGrowInADamagedStream)
{
    const std::vector<uint8_t> small = Encode("small", "176x144", 12, {"-bf", "0", "-g", "6"});
    const std::vector<uint8_t> large = Encode("large", "352x288", 10, {"-bf", "2", "-g", "5"});
    ASSERT_FALSE(small.empty() || large.empty());
    const std::vector<testing_support::NalUnit> units = testing_support::NalUnits(small);
    ASSERT_FALSE(units.empty());
    const size_t cut = (units.back().begin + small.size()) / 2;  // inside the last slice
    std::vector<uint8_t> stream(small.begin(), small.begin() + static_cast<long>(cut));
    for (const std::vector<uint8_t>* part : {&large, &small, &large})
        stream.insert(stream.end(), part->begin(), part->end());
    const std::vector<Picture> want = ReferenceDecode(stream, "damaged");
    ASSERT_EQ(want.size(), 44u);

    for (size_t chunk : {size_t{1} << 20, size_t{5}, size_t{1000}})
    {
        SCOPED_TRACE("refills of " + std::to_string(chunk) + " bytes");
        const AppRun run = DecodeAsAnApplication(session, stream, chunk);
        EXPECT_TRUE(run.failures.empty());
        EXPECT_EQ(run.refusedAt, std::vector<size_t>{cut});
        EXPECT_EQ(run.initWidths, (std::vector<mfxU16>{176, 352}));
        // How libavcodec conceals the cut picture depends on its threads.
        ExpectSamePictures(run, want, {11});
    }
}

// A stream that carries the larger sequence's parameter sets (id 1) before
// the smaller sequence (id 0) runs: at the head of the stream, or between
// the smaller pair and its first slice (as an MP4 whose header holds both
// becomes in Annex B). The larger sequence begins where its first slice
// activates it, not where its sets were first sent: one re-init there, with
// its own parameter sets in the buffer, and every picture of both.
TEST_F(Reinit, ParameterSetsSentAheadOfTheirSequence)
{
    const std::vector<uint8_t> small = Encode("small", "176x144", 20, {"-bf", "2", "-g", "10"});
    const std::vector<uint8_t> large =
        Encode("large_id1", "352x288", 15, {"-bf", "3", "-g", "8", "-x264-params", "sps-id=1"});
    ASSERT_FALSE(small.empty() || large.empty());
    const size_t largeSets = testing_support::FindNal(large, 7);
    const size_t largeSetsEnd = testing_support::FindNal(large, 6);  // x264's SEI follows its sets
    const size_t smallSetsEnd = testing_support::FindNal(small, 6);
    ASSERT_LT(largeSets, largeSetsEnd);
    ASSERT_LT(testing_support::FindNal(small, 8), smallSetsEnd);
    const std::vector<uint8_t> sets(large.begin() + static_cast<long>(largeSets),
                                    large.begin() + static_cast<long>(largeSetsEnd));

    struct Shape
    {
        const char* name;
        size_t insertAt;  // where in the smaller sequence the larger one's sets go
    };
    for (const Shape& shape : {Shape{"sets at the head", 0}, Shape{"both pairs before the first slice", smallSetsEnd}})
    {
        SCOPED_TRACE(shape.name);
        std::vector<uint8_t> stream(small.begin(), small.begin() + static_cast<long>(shape.insertAt));
        stream.insert(stream.end(), sets.begin(), sets.end());
        stream.insert(stream.end(), small.begin() + static_cast<long>(shape.insertAt), small.end());
        const size_t largeBegins = stream.size();
        stream.insert(stream.end(), large.begin(), large.end());
        const std::vector<Picture> want = ReferenceDecode(stream, "ahead");
        ASSERT_EQ(want.size(), 35u);
        for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}})
        {
            SCOPED_TRACE("refills of " + std::to_string(chunk) + " bytes");
            const AppRun run = DecodeAsAnApplication(session, stream, chunk);
            EXPECT_TRUE(run.failures.empty());
            EXPECT_EQ(run.refusedAt, std::vector<size_t>{largeBegins});
            EXPECT_EQ(run.initWidths, (std::vector<mfxU16>{176, 352}));
            ExpectSamePictures(run, want);
        }
    }
}

// One call per access unit: the index of the call that gave each picture.
struct Latency
{
    std::vector<int> givenAt;  // per picture, in output order
    int pictures = 0;
    std::vector<Picture> given;
};

// `unitsPerCall` access units in each buffer (the last one may hold fewer).
Latency DecodeUnitByUnit(mfxSession session, const std::vector<uint8_t>& stream, mfxU16 asyncDepth, mfxU16 dataFlag,
                         size_t unitsPerCall = 1)
{
    Latency latency;
    std::vector<size_t> starts;
    for (const testing_support::NalUnit& unit : testing_support::NalUnits(stream))
        if (unit.IsSlice() && unit.header + 1 < stream.size() && (stream[unit.header + 1] & 0x80) != 0)
            starts.push_back(unit.begin);
    // Each unit begins with the parameter sets or delimiters before its first slice.
    std::vector<size_t> cuts = {0};
    for (size_t i = 1; i < starts.size(); ++i)
    {
        size_t at = starts[i];
        for (const testing_support::NalUnit& unit : testing_support::NalUnits(stream))
            if (unit.begin > starts[i - 1] && unit.begin < starts[i] && !unit.IsSlice())
            {
                at = unit.begin;
                break;
            }
        cuts.push_back(at);
    }
    cuts.push_back(stream.size());

    mfxVideoParam par = DecodeParamsFor(session, stream);
    par.AsyncDepth = asyncDepth;
    EXPECT_EQ(MFXVideoDECODE_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface work(par.mfx.FrameInfo);
    std::vector<uint8_t> buffer(stream.size());
    for (size_t unit = 0; unit + 1 < cuts.size(); unit += unitsPerCall)
    {
        const size_t end = cuts[std::min(unit + unitsPerCall, cuts.size() - 1)];
        std::copy(stream.begin() + static_cast<long>(cuts[unit]), stream.begin() + static_cast<long>(end),
                  buffer.begin());
        mfxBitstream bs = BitstreamOver(buffer, end - cuts[unit]);
        bs.DataFlag = dataFlag;
        for (;;)
        {
            mfxFrameSurface1* out = nullptr;
            mfxSyncPoint sync = nullptr;
            const mfxStatus status = MFXVideoDECODE_DecodeFrameAsync(session, &bs, &work.surface, &out, &sync);
            if (status == MFX_ERR_MORE_DATA)
                break;
            EXPECT_EQ(status, MFX_ERR_NONE);
            if (status < MFX_ERR_NONE)
                return latency;
            latency.givenAt.push_back(static_cast<int>(unit));
            latency.given.push_back(CropWindow(*out));
        }
        EXPECT_EQ(bs.DataLength, 0u);
    }
    for (;;)
    {
        mfxFrameSurface1* out = nullptr;
        mfxSyncPoint sync = nullptr;
        if (MFXVideoDECODE_DecodeFrameAsync(session, nullptr, &work.surface, &out, &sync) != MFX_ERR_NONE)
            break;
        latency.givenAt.push_back(static_cast<int>(cuts.size()) - 1);  // the drain, after the last unit
        latency.given.push_back(CropWindow(*out));
    }
    latency.pictures = static_cast<int>(cuts.size()) - 1;
    MFXVideoDECODE_Close(session);
    return latency;
}

// Delay in pictures: how many calls after its own unit each picture came.
int MaxDelay(const Latency& latency)
{
    int delay = 0;
    for (size_t i = 0; i < latency.givenAt.size(); ++i)
        delay = std::max(delay, latency.givenAt[i] - static_cast<int>(i));
    return delay;
}

// A stream without reordering fed one access unit a call: with AsyncDepth 1
// and whole units each picture comes from its own call, with whole units
// alone too (the stream says it needs no reordering), with AsyncDepth 1
// alone one unit later (the end of a unit shows only when the next begins).
TEST_F(Reinit, LowLatencyGivesEachPictureFromTheCallThatCompletesIt)
{
    const std::vector<uint8_t> stream = Encode("nob", "176x144", 12, {"-bf", "0", "-g", "6"});
    ASSERT_FALSE(stream.empty());
    struct Case
    {
        mfxU16 asyncDepth, flag;
        int delay;
    };
    for (const Case& c : {Case{1, MFX_BITSTREAM_COMPLETE_FRAME, 0}, Case{0, MFX_BITSTREAM_COMPLETE_FRAME, 0},
                          Case{4, MFX_BITSTREAM_COMPLETE_FRAME, 0}, Case{1, 0, 1}})
    {
        SCOPED_TRACE("AsyncDepth " + std::to_string(c.asyncDepth) + ", DataFlag " + std::to_string(c.flag));
        const Latency latency = DecodeUnitByUnit(session, stream, c.asyncDepth, c.flag);
        EXPECT_EQ(latency.givenAt.size(), 12u);
        EXPECT_EQ(latency.pictures, 12);
        EXPECT_EQ(MaxDelay(latency), c.delay);
    }
}

// A stream with B-frames still comes out whole and in order from whole units.
TEST_F(Reinit, CompleteUnitsOfAReorderedStreamGiveEveryPicture)
{
    const std::vector<uint8_t> stream = Encode("withb", "176x144", 15, {"-bf", "3", "-g", "8"});
    ASSERT_FALSE(stream.empty());
    const Latency latency = DecodeUnitByUnit(session, stream, 0, MFX_BITSTREAM_COMPLETE_FRAME);
    EXPECT_EQ(latency.givenAt.size(), 15u);
}

// A buffer marked complete that holds several access units: each of them
// is decoded, none dropped, whatever the count in one buffer.
TEST_F(Reinit, CompleteBufferOfSeveralUnitsGivesEveryPicture)
{
    const std::vector<uint8_t> stream = Encode("several", "176x144", 30, {"-bf", "2", "-g", "12"});
    ASSERT_FALSE(stream.empty());
    const std::vector<Picture> want = ReferenceDecode(stream, "several");
    ASSERT_EQ(want.size(), 30u);
    for (size_t unitsPerCall : {size_t{2}, size_t{3}, size_t{30}})
    {
        SCOPED_TRACE(std::to_string(unitsPerCall) + " units a buffer");
        const Latency latency = DecodeUnitByUnit(session, stream, 0, MFX_BITSTREAM_COMPLETE_FRAME, unitsPerCall);
        ASSERT_EQ(latency.given.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(latency.given[i] == want[i]) << "picture " << i << " differs from FFmpeg's";
    }
}

// After a full drain nothing is cached, on a field-coded stream (two units a
// picture) and on an open-GOP stream cut at its recovery point (its
// leading pictures never come out).
TEST_F(Reinit, NothingCachedAfterADrain)
{
    const std::vector<uint8_t> fields =
        Encode("fields", "176x144", 12, {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1:fake-interlaced=0"});
    const std::vector<uint8_t> open = Encode("opengop", "176x144", 30, {"-bf", "3", "-g", "10", "-flags", "-cgop", "-x264-params", "open-gop=1:keyint=10:min-keyint=10:scenecut=0"});
    ASSERT_FALSE(fields.empty() || open.empty());
    // The open-GOP stream from its second key picture on, leading B-frames and all.
    const std::vector<testing_support::NalUnit> units = testing_support::NalUnits(open);
    size_t keys = 0, cut = 0;
    for (const testing_support::NalUnit& unit : units)
        if (unit.type == 7 && ++keys == 2)
            cut = unit.begin;
    const std::vector<uint8_t> recovery(open.begin() + static_cast<long>(cut), open.end());
    for (const std::vector<uint8_t>* stream : {&fields, &recovery})
    {
        const DecodeRun run = DecodeStream(session, *stream, 4096, 1 << 20);
        EXPECT_GT(run.frames, 0);
        mfxDecodeStat stat{};
        ASSERT_EQ(MFXVideoDECODE_GetDecodeStat(session, &stat), MFX_ERR_NONE);
        EXPECT_EQ(stat.NumCachedFrame, 0u);
        EXPECT_EQ(stat.NumFrame, static_cast<mfxU32>(run.frames));
        MFXVideoDECODE_Close(session);
    }
}

// Interlaced pictures carry the field order the stream gives them: the x264
// CLI's --bff and --tff (FFmpeg reads them as bottom and top field first).
TEST_F(Reinit, InterlacedPicturesCarryTheStreamsFieldOrder)
{
    struct Case
    {
        const char* option;
        mfxU16 picStruct;
    };
    for (const Case& c : {Case{"--bff", MFX_PICSTRUCT_FIELD_BFF}, Case{"--tff", MFX_PICSTRUCT_FIELD_TFF}})
    {
        SCOPED_TRACE(c.option);
        const std::string path = testing_support::TestScratchDir() + "/fields" + c.option + ".h264";
        const testing_support::ProgramRun made = testing_support::RunProgram(
            "sh", {"-c", std::string("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 8 "
                                     "-pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --threads 1 --demuxer y4m ") +
                             c.option + " --bframes 2 -o " + path + " -"});
        ASSERT_TRUE(made.Succeeded()) << made.output;
        const AppRun run = DecodeAsAnApplication(session, testing_support::ReadBytes(path), 1 << 20);
        EXPECT_TRUE(run.failures.empty());
        ASSERT_EQ(run.picStructs.size(), 8u);
        EXPECT_EQ(std::count(run.picStructs.begin(), run.picStructs.end(), c.picStruct), 8);
    }
}

}  // namespace
}  // namespace runtime_test
