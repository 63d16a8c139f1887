// The pipeline's shapes as the pass computes them: the video-processing
// description, the two pool plans and the planes of a surface.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "decoder/pipeline_geometry.h"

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

TEST(Pools, DecoderPoolServesBothStagesAtTheRequestAlignedTo32)
{
    const PoolPlan plan = PlanDecoderPool(Request(5, 1920, 1088), Request(3));
    ASSERT_TRUE(plan.fits);
    EXPECT_EQ(plan.count, 8);
    EXPECT_EQ(plan.pitch, 1920);
    EXPECT_EQ(plan.rows, 1088u);
    EXPECT_EQ(plan.surfaceBytes, 3133440u);  // 1920 x 1088 x 12 / 8
    EXPECT_EQ(plan.totalBytes, 8 * plan.surfaceBytes);

    const PoolPlan odd = PlanDecoderPool(Request(1, 1000, 500), Request(0));
    EXPECT_EQ(odd.pitch, 1024);
    EXPECT_EQ(odd.rows, 512u);
}

TEST(Pools, OutputPoolFollowsTheOutputCropNotTheRequest)
{
    const ProcessingDescription processing = DescribeProcessing(Crop(1920, 1080), 5);
    const PoolPlan plan = PlanOutputPool(processing, Request(4, 64, 64));
    ASSERT_TRUE(plan.fits);
    EXPECT_EQ(plan.count, 4);
    EXPECT_EQ(plan.pitch, 7680);
    EXPECT_EQ(plan.rows, 1088u);
    EXPECT_EQ(plan.surfaceBytes, 8355840u);  // 1920 x 1088 x 4
    EXPECT_EQ(plan.totalBytes, 4 * plan.surfaceBytes);
}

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

void PrintTo(const PlanCase& c, std::ostream* os)
{
    *os << c.name;
}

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
    EXPECT_EQ(data.U - data.Y, 2088960);  // 1920 x 1088
    EXPECT_EQ(data.V - data.U, 1);
    EXPECT_EQ(data.Pitch, 1920);
    EXPECT_EQ(data.PitchHigh, 0);
}

// Mended fault: RGB4 lies in memory as B, G, R, A. With R at +1 and G at +2
// a reader of the channel pointers swaps red and green.
TEST(Planes, Rgb4ChannelPointersFollowTheByteOrder)
{
    uint8_t pixels[4] = {};
    mfxFrameData data{};
    LayOutRgb4(data, pixels, 7680);
    EXPECT_EQ(data.B, pixels);
    EXPECT_EQ(data.G, pixels + 1);
    EXPECT_EQ(data.R, pixels + 2);
    EXPECT_EQ(data.A, pixels + 3);
    EXPECT_EQ(data.Pitch, 7680);
}

}  // namespace
