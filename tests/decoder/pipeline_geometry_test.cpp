// The pipeline's shapes as the pass computes them: the video-processing
// description, the two pool plans and the planes of a surface.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "decoder/pipeline_geometry.h"
#include "sdk_standin.h"
#include "test_support.h"

namespace
{
using namespace pipeline_geometry;

mfxFrameInfo Crop(mfxU16 cropW, mfxU16 cropH)
{
    mfxFrameInfo info{};
    info.CropW = cropW;
    info.CropH = cropH;
    return info;
}

mfxFrameAllocRequest Request(mfxU16 suggested, mfxU16 width = 0, mfxU16 height = 0)
{
    mfxFrameAllocRequest request{};
    request.NumFrameSuggested = suggested;
    request.Info.Width = width;
    request.Info.Height = height;
    return request;
}

TEST(Processing, ConvertsNv12ToRgb4AtTheCropAlignedTo16)
{
    mfxFrameInfo stream = Crop(1920, 1080);
    stream.CropX = 8;  // the header's own offsets do not reach the stage
    stream.CropY = 4;
    const ProcessingDescription d = DescribeProcessing(stream, 5);
    EXPECT_TRUE(d.fits);
    EXPECT_EQ(d.params.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(d.params.AsyncDepth, 0);
    EXPECT_EQ(d.params.vpp.In.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(d.params.vpp.Out.FourCC, static_cast<mfxU32>(MFX_FOURCC_RGB4));
    for (const mfxFrameInfo& info : {d.params.vpp.In, d.params.vpp.Out})
    {
        EXPECT_EQ(info.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
        EXPECT_EQ(info.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
        EXPECT_EQ(info.CropX, 0);
        EXPECT_EQ(info.CropY, 0);
        EXPECT_EQ(info.CropW, 1920);
        EXPECT_EQ(info.CropH, 1080);
        EXPECT_EQ(info.Width, 1920);
        EXPECT_EQ(info.Height, 1088);
        EXPECT_EQ(info.FrameRateExtN, 5u);
        EXPECT_EQ(info.FrameRateExtD, 1u);
    }
}

TEST(Processing, CropThatAlignsPast16BitsLeavesTheSizesZero)
{
    for (const mfxFrameInfo& stream : {Crop(65535, 64), Crop(64, 65530)})
    {
        const ProcessingDescription d = DescribeProcessing(stream, 15);
        EXPECT_FALSE(d.fits);
        EXPECT_EQ(d.params.vpp.In.Width, 0);
        EXPECT_EQ(d.params.vpp.Out.Height, 0);
        EXPECT_EQ(d.params.vpp.Out.CropW, stream.CropW);
    }
    EXPECT_TRUE(DescribeProcessing(Crop(65520, 65520), 15).fits);
}

// Each plan's numbers as literals: the stand-in's default stream (1920x1080
// in a 1920x1088 request, the sizes the pass tests also expect of the pass)
// and a request that needs aligning.
struct PoolCase
{
    const char* name;
    PoolPlan (*plan)();
    mfxU16 count;
    mfxU16 pitch;
    size_t rows;
    size_t surfaceBytes;
};

using testing_support::operator<<;

class PoolPlanTest : public ::testing::TestWithParam<PoolCase>
{
};

TEST_P(PoolPlanTest, HasTheCountPitchRowsAndBytes)
{
    const PoolCase& c = GetParam();
    const PoolPlan plan = c.plan();
    ASSERT_TRUE(plan.fits);
    EXPECT_EQ(plan.count, c.count);
    EXPECT_EQ(plan.pitch, c.pitch);
    EXPECT_EQ(plan.rows, c.rows);
    EXPECT_EQ(plan.surfaceBytes, c.surfaceBytes);
    EXPECT_EQ(plan.totalBytes, c.count * c.surfaceBytes);
}

const PoolCase kPools[] = {
    // Both stages' suggestions, the decoder's request aligned to 32.
    {"DecoderPoolServesBothStages", [] { return PlanDecoderPool(Request(5, 1920, 1088), Request(3)); },
     sdk_standin::kDefaultDecoderPoolCount, 1920, 1088, sdk_standin::kDefaultDecoderSurface},
    {"DecoderPoolAlignsTheRequestTo32", [] { return PlanDecoderPool(Request(1, 1000, 500), Request(0)); }, 1, 1024,
     512, 786432},  // 1024 x 512 x 12 / 8
    // The output crop aligned to 32, whatever size the request names.
    {"OutputPoolFollowsTheOutputCropNotTheRequest",
     [] { return PlanOutputPool(DescribeProcessing(Crop(1920, 1080), 5), Request(4, 64, 64)); },
     sdk_standin::kDefaultOutputPoolCount, sdk_standin::kDefaultOutputPitch, 1088, sdk_standin::kDefaultOutputSurface},
};

INSTANTIATE_TEST_SUITE_P(Pools, PoolPlanTest, ::testing::ValuesIn(kPools),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// Mended fault: sizes that do not fit the SDK's 16-bit fields, or a total
// that wraps, made a short buffer that the SDK then overran.
struct PlanCase
{
    const char* name;
    mfxU16 requestWidth, requestHeight;  // the decoder's request
    mfxU16 decoderSuggested, processingInSuggested;
    mfxU16 cropW, cropH;                 // the header's crop
    bool decoderFits, outputFits;
};

class PlanLimitTest : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(PlanLimitTest, RefusesWhatDoesNotFit)
{
    const PlanCase& c = GetParam();
    const PoolPlan decoder =
        PlanDecoderPool(Request(c.decoderSuggested, c.requestWidth, c.requestHeight), Request(c.processingInSuggested));
    EXPECT_EQ(decoder.fits, c.decoderFits);
    const PoolPlan output = PlanOutputPool(DescribeProcessing(Crop(c.cropW, c.cropH), 5), Request(4));
    EXPECT_EQ(output.fits, c.outputFits);
    // A plan that fits describes buffers its own numbers can address.
    for (const PoolPlan& plan : {decoder, output})
    {
        if (plan.fits)
        {
            EXPECT_EQ(plan.totalBytes, size_t{plan.count} * plan.surfaceBytes);
        }
    }
}

const PlanCase kPlanLimits[] = {
    {"DecoderWidthAlignsPast16Bits", 65520, 64, 5, 3, 64, 64, false, true},
    {"DecoderHeightAlignsPast16Bits", 64, 65535, 5, 3, 64, 64, false, true},
    {"DecoderCountPast16Bits", 64, 64, 65535, 1, 64, 64, false, true},
    {"DecoderCountAt16Bits", 64, 64, 65534, 1, 64, 64, true, true},
    {"LargestDecoderSurface", 65504, 65504, 5, 3, 64, 64, true, true},
    {"OutputPitchPast16Bits", 64, 64, 5, 3, 16384, 64, true, false},
    // 16352 is the widest RGB4 row whose pitch still fits 16 bits.
    {"WidestOutputRow", 64, 64, 5, 3, 16352, 16, true, true},
    {"OutputWidthAlignsPast16Bits", 64, 64, 5, 3, 65520, 64, true, false},
    {"ProcessingWidthAlignsPast16Bits", 64, 64, 5, 3, 65535, 64, true, false},
    {"OutputHeightAlignsPast16Bits", 64, 64, 5, 3, 64, 65530, true, false},
};

INSTANTIATE_TEST_SUITE_P(Mended, PlanLimitTest, ::testing::ValuesIn(kPlanLimits),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(Pools, WidestOutputRowHasTheLargestPitch)
{
    const PoolPlan plan = PlanOutputPool(DescribeProcessing(Crop(16352, 16), 5), Request(4));
    ASSERT_TRUE(plan.fits);
    EXPECT_EQ(plan.pitch, 65408);
}

TEST(Planes, Nv12ChromaFollowsTheAlignedLuma)
{
    const PoolPlan plan = PlanDecoderPool(Request(5, 1920, 1088), Request(3));
    uint8_t pixels[1] = {};
    mfxFrameData data{};
    LayOutNv12(data, pixels, plan);
    EXPECT_EQ(data.Y, pixels);
    EXPECT_EQ(static_cast<size_t>(data.U - data.Y), sdk_standin::kDefaultLumaBytes);
    EXPECT_EQ(data.V - data.U, 1);
    EXPECT_EQ(data.Pitch, 1920);
    EXPECT_EQ(data.PitchHigh, 0);
}

// Mended fault: RGB4 lies in memory as B, G, R, A. With R at +1 and G at +2
// a reader of the channel pointers swaps red and green. Both where the
// layout is made and where the pass hands its surfaces to the observer.
struct Rgb4Source
{
    const char* name;
    // The surfaces' data and the pitch each should have.
    std::vector<std::pair<mfxFrameData, mfxU16>> (*surfaces)();
};

class Rgb4LayoutTest : public ::testing::TestWithParam<Rgb4Source>
{
};

TEST_P(Rgb4LayoutTest, ChannelPointersFollowTheByteOrder)
{
    const auto surfaces = GetParam().surfaces();
    ASSERT_FALSE(surfaces.empty());
    for (const auto& [d, pitch] : surfaces)
    {
        EXPECT_NE(d.B, nullptr);
        EXPECT_EQ(d.G, d.B + 1);
        EXPECT_EQ(d.R, d.B + 2);
        EXPECT_EQ(d.A, d.B + 3);
        EXPECT_EQ(d.Pitch, pitch);
    }
}

const Rgb4Source kRgb4Sources[] = {
    {"LayOutRgb4",
     [] {
         static uint8_t pixels[4];
         std::vector<std::pair<mfxFrameData, mfxU16>> out;
         for (const mfxU16 pitch : {mfxU16{4}, mfxU16{7680}, mfxU16{65408}})
         {
             mfxFrameData data{};
             LayOutRgb4(data, pixels, pitch);
             EXPECT_EQ(data.B, pixels);
             out.emplace_back(data, pitch);
         }
         return out;
     }},
    {"DeliveredByThePass",
     [] {
         sdk_standin::Reset();
         sdk_standin::Script(sdk_standin::Fn::DecodeFrameAsync, sdk_standin::Frame(), 3);
         decoder_test::FakeSource source(decoder_test::StreamBytes(100));
         std::vector<std::pair<mfxFrameData, mfxU16>> out;
         decoder_test::RunPass(source, [&](H264DecoderThread& worker) {
             worker.SetFrameObserver([&](uint32_t, const mfxFrameSurface1& s) {
                 out.emplace_back(s.Data, static_cast<mfxU16>(sdk_standin::kDefaultOutputPitch));
             });
         });
         return out;
     }},
};

INSTANTIATE_TEST_SUITE_P(Planes, Rgb4LayoutTest, ::testing::ValuesIn(kRgb4Sources),
                         [](const ::testing::TestParamInfo<Rgb4Source>& info) { return std::string(info.param.name); });

}  // namespace
