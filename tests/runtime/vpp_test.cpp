// Video processing through the dispatcher: what the decode pass sends is
// accepted, colours follow BT.601 limited range or the matrix and range the
// application asks for, and nothing is written outside the surfaces' own
// description.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "case_name.h"
#include "child_process.h"
#include "decoder/pipeline_geometry.h"
#include "picture_compare.h"
#include "runtime_fixture.h"
#include "scratch.h"

namespace runtime_test {
namespace {

uint16_t Align(uint16_t value, uint16_t to) { return static_cast<uint16_t>((value + to - 1) / to * to); }

// The parameters the decode pass builds from a decoder crop.
mfxVideoParam PassParams(uint16_t cropW, uint16_t cropH)
{
    mfxFrameInfo stream{};
    stream.CropW = cropW;
    stream.CropH = cropH;
    return pipeline_geometry::DescribeProcessing(stream, 5).params;
}

// The row pitch of the pass's output surfaces for these parameters.
size_t PassOutputPitch(const mfxVideoParam& par)
{
    pipeline_geometry::ProcessingDescription description;
    description.params = par;
    const pipeline_geometry::PoolPlan plan = pipeline_geometry::PlanOutputPool(description, mfxFrameAllocRequest{});
    EXPECT_TRUE(plan.fits);
    return plan.pitch;
}

// A decoded surface as the decoder describes it: its own aligned size, the
// stream's crop, picture structure and chroma format.
mfxFrameInfo DecodedInfo(uint16_t width, uint16_t height, uint16_t cropW, uint16_t cropH, uint16_t picStruct,
                         uint16_t chroma)
{
    mfxFrameInfo info{};
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = chroma;
    info.Width = width;
    info.Height = height;
    info.CropW = cropW;
    info.CropH = cropH;
    info.PicStruct = picStruct;
    return info;
}

struct Yuv
{
    uint8_t y, u, v;
};

// BT.601 limited range to full-range RGB, from the standard's equations.
void Reference(Yuv c, double rgb[3])
{
    const double y = 1.164 * (c.y - 16);
    const double r = y + 1.596 * (c.v - 128);
    const double g = y - 0.813 * (c.v - 128) - 0.391 * (c.u - 128);
    const double b = y + 2.018 * (c.u - 128);
    rgb[0] = std::clamp(r, 0.0, 255.0);
    rgb[1] = std::clamp(g, 0.0, 255.0);
    rgb[2] = std::clamp(b, 0.0, 255.0);
}

void Fill(Nv12Surface& s, Yuv c)
{
    std::memset(s.Y(), c.y, s.Pitch() * s.Rows());
    for (size_t i = 0; i < s.Pitch() * s.Rows() / 2; i += 2)
    {
        s.UV()[i] = c.u;
        s.UV()[i + 1] = c.v;
    }
}

// A picture where every position has its own colour: luma and both chroma
// planes follow different slopes, so a window taken from the wrong place, a
// wrong row pitch, chroma rows taken at the luma row (CropY in place of
// CropY / 2) or U and V swapped all change the colours that come out.
// Monochrome keeps neutral chroma, as the decoder gives it.
uint8_t PatternY(size_t x, size_t y) { return static_cast<uint8_t>(16 + (x * 7 + y * 13) % 220); }
uint8_t PatternU(size_t cx, size_t cy) { return static_cast<uint8_t>(16 + (cx * 11 + cy * 5) % 225); }
uint8_t PatternV(size_t cx, size_t cy) { return static_cast<uint8_t>(16 + (cx * 3 + cy * 17 + 100) % 225); }

void FillPattern(Nv12Surface& s, bool monochrome)
{
    for (size_t y = 0; y < s.Rows(); ++y)
        for (size_t x = 0; x < s.Pitch(); ++x)
            s.Y()[y * s.Pitch() + x] = PatternY(x, y);
    for (size_t cy = 0; cy < s.Rows() / 2; ++cy)
        for (size_t cx = 0; cx < s.Pitch() / 2; ++cx)
        {
            s.UV()[cy * s.Pitch() + 2 * cx] = monochrome ? 128 : PatternU(cx, cy);
            s.UV()[cy * s.Pitch() + 2 * cx + 1] = monochrome ? 128 : PatternV(cx, cy);
        }
}

// Checks every pixel of the output's window against the BT.601 equations
// applied to the pattern at the input's window; answers the number of
// pixels off by more than the fixed-point rounding (libyuv's 6-bit
// coefficients: 2 levels, and 1 more for the clamp's edge).
size_t PatternMismatches(const mfxFrameSurface1& in, const Rgb4Surface& out, bool monochrome)
{
    size_t wrong = 0;
    for (size_t y = 0; y < in.Info.CropH; ++y)
        for (size_t x = 0; x < in.Info.CropW; ++x)
        {
            const size_t sx = in.Info.CropX + x;
            const size_t sy = in.Info.CropY + y;
            const Yuv c{PatternY(sx, sy), monochrome ? uint8_t{128} : PatternU(sx / 2, sy / 2),
                        monochrome ? uint8_t{128} : PatternV(sx / 2, sy / 2)};
            double rgb[3];
            Reference(c, rgb);
            const uint8_t* p = out.Pixel(x, y);
            bool off = p[3] != 255;
            for (int ch = 0; ch < 3; ++ch)
                off = off || std::abs(p[2 - ch] - rgb[ch]) > 3.0;
            if (off && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": BGRA " << int{p[0]} << " " << int{p[1]} << " "
                              << int{p[2]} << " " << int{p[3]} << ", expected RGB " << rgb[0] << " " << rgb[1]
                              << " " << rgb[2];
        }
    return wrong;
}

class Processing : public SessionTest
{
protected:
    mfxStatus Run(mfxFrameSurface1* in, mfxFrameSurface1* out)
    {
        mfxSyncPoint sync = reinterpret_cast<mfxSyncPoint>(0x99);
        const mfxStatus status = MFXVideoVPP_RunFrameVPPAsync(session, in, out, nullptr, &sync);
        if (status == MFX_ERR_NONE)
        {
            EXPECT_NE(sync, nullptr);
            EXPECT_EQ(MFXVideoCORE_SyncOperation(session, sync, 60000), MFX_ERR_NONE);
        }
        else
        {
            EXPECT_EQ(sync, nullptr);
        }
        return status;
    }
};

struct PassCase
{
    const char* name;
    uint16_t cropW, cropH;
    uint16_t surfaceHeight;  // the decoder's, aligned to 32 for field coding
    uint16_t picStruct;
    uint16_t chroma;
};

using testing_support::operator<<;

class ProcessingPass : public Processing, public ::testing::WithParamInterface<PassCase>
{
};

TEST_P(ProcessingPass, AcceptsWhatThePassSendsAndConvertsTheCropWindow)
{
    const PassCase& c = GetParam();
    mfxVideoParam par = PassParams(c.cropW, c.cropH);
    mfxFrameAllocRequest request[2] = {};
    ASSERT_EQ(MFXVideoVPP_QueryIOSurf(session, &par, request), MFX_ERR_NONE);
    EXPECT_GE(request[0].NumFrameSuggested, 1);
    EXPECT_GE(request[1].NumFrameSuggested, 1);
    EXPECT_EQ(request[1].Info.FourCC, static_cast<mfxU32>(MFX_FOURCC_RGB4));
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);

    Nv12Surface in(DecodedInfo(Align(c.cropW, 16), c.surfaceHeight, c.cropW, c.cropH, c.picStruct, c.chroma));
    const bool monochrome = c.chroma == 0;
    FillPattern(in, monochrome);
    mfxFrameInfo outInfo = par.vpp.Out;
    Rgb4Surface out(outInfo, PassOutputPitch(par));
    ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
    EXPECT_EQ(PatternMismatches(in.surface, out, monochrome), 0u);
    EXPECT_TRUE(out.GuardsIntact());
    EXPECT_TRUE(in.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Runtime, ProcessingPass,
                         ::testing::Values(PassCase{"sample", 352, 288, 288, MFX_PICSTRUCT_PROGRESSIVE, 1},
                                           PassCase{"cropped", 350, 270, 272, MFX_PICSTRUCT_PROGRESSIVE, 1},
                                           PassCase{"mbaff1080", 1920, 1080, 1088, MFX_PICSTRUCT_FIELD_TFF, 1},
                                           PassCase{"interlacedUnknown", 720, 576, 576, MFX_PICSTRUCT_UNKNOWN, 1},
                                           PassCase{"monochrome", 96, 64, 64, MFX_PICSTRUCT_PROGRESSIVE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Processing, FlatColoursComeOutAsBgraWithOpaqueAlpha)
{
    mfxVideoParam par = PassParams(64, 32);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    const Yuv colours[] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {170, 166, 16}};
    // The pass sets R before G; other clients set the channels in memory
    // order. Either is one packed pixel, written from its lowest pointer.
    for (const bool memoryOrder : {false, true})
    for (const Yuv colour : colours)
    {
        SCOPED_TRACE(memoryOrder ? "channels set in B, G, R, A order" : "channels set as the pass sets them");
        Nv12Surface in(DecodedInfo(64, 32, 64, 32, MFX_PICSTRUCT_PROGRESSIVE, 1));
        Fill(in, colour);
        Rgb4Surface out(par.vpp.Out, 64 * 4);
        if (memoryOrder)
        {
            mfxFrameData& data = out.surface.Data;
            data.G = data.B + 1;
            data.R = data.B + 2;
            data.A = data.B + 3;
        }
        ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
        double rgb[3];
        Reference(colour, rgb);
        for (size_t y = 0; y < 32; ++y)
            for (size_t x = 0; x < 64; ++x)
            {
                const uint8_t* p = out.Pixel(x, y);
                ASSERT_NEAR(p[0], rgb[2], 2.0) << "B of Y" << int(colour.y);
                ASSERT_NEAR(p[1], rgb[1], 2.0) << "G of Y" << int(colour.y);
                ASSERT_NEAR(p[2], rgb[0], 2.0) << "R of Y" << int(colour.y);
                ASSERT_EQ(p[3], 255);
            }
    }
}

// What the decoder says of a picture (its time, its order, whether it
// concealed damage) reaches the converted picture, including a clean mark
// over a surface that last held a damaged one.
TEST_F(Processing, PictureMarksPassThroughTheConversion)
{
    mfxVideoParam par = PassParams(64, 32);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface in(DecodedInfo(64, 32, 64, 32, MFX_PICSTRUCT_PROGRESSIVE, 1));
    Fill(in, {81, 90, 240});
    Rgb4Surface out(par.vpp.Out, 64 * 4);
    for (const mfxU16 corrupted : {mfxU16{MFX_CORRUPTION_MINOR}, mfxU16{0}})
    {
        in.surface.Data.TimeStamp = 900000 + corrupted;
        in.surface.Data.FrameOrder = 7u + corrupted;
        in.surface.Data.Corrupted = corrupted;
        ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
        EXPECT_EQ(out.surface.Data.TimeStamp, in.surface.Data.TimeStamp);
        EXPECT_EQ(out.surface.Data.FrameOrder, in.surface.Data.FrameOrder);
        EXPECT_EQ(out.surface.Data.Corrupted, corrupted);
    }
}

TEST_F(Processing, CropWindowOfTheInputSurfaceLandsAtTheOutputOrigin)
{
    mfxVideoParam par = PassParams(32, 16);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    // The window at (16, 8) of a 64x32 picture, its rows 32 bytes in from a
    // pitch with room to spare: the colours tell where they were taken from.
    Nv12Surface in(DecodedInfo(64, 32, 32, 16, MFX_PICSTRUCT_PROGRESSIVE, 1), 32);
    FillPattern(in, false);
    in.surface.Info.CropX = 16;
    in.surface.Info.CropY = 8;
    Rgb4Surface out(par.vpp.Out, 64 * 4);
    ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
    EXPECT_EQ(PatternMismatches(in.surface, out, false), 0u);
    for (size_t y = 0; y < 32; ++y)
        for (size_t x = 0; x < 64; ++x)
        {
            if (x >= 32 || y >= 16)
            {
                ASSERT_EQ(out.Pixel(x, y)[1], kGuardValue) << "written outside the window at " << x << "," << y;
            }
        }
}

TEST_F(Processing, SurfacesThatCannotHoldTheWindowAreRefusedUntouched)
{
    mfxVideoParam par = PassParams(352, 288);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface in(DecodedInfo(352, 288, 352, 288, MFX_PICSTRUCT_PROGRESSIVE, 1));
    Fill(in, {235, 128, 128});

    struct Damage
    {
        const char* what;
        void (*apply)(mfxFrameSurface1& in, mfxFrameSurface1& out);
        mfxStatus expected;
    };
    const Damage cases[] = {
        {"output smaller than the window", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Info.Height = 144; },
         MFX_ERR_INCOMPATIBLE_VIDEO_PARAM},
        {"output crop origin pushes past its width", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Info.CropX = 16; },
         MFX_ERR_INCOMPATIBLE_VIDEO_PARAM},
        {"output pitch below four bytes a pixel", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Data.Pitch = 352 * 3; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"output without planes", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Data.B = o.Data.G = o.Data.R = nullptr; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"output not RGB4", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Info.FourCC = MFX_FOURCC_NV12; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"input crop outside its frame", [](mfxFrameSurface1& i, mfxFrameSurface1&) { i.Info.CropY = 8; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"input pitch below its width", [](mfxFrameSurface1& i, mfxFrameSurface1&) { i.Data.Pitch = 320; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"input without chroma plane", [](mfxFrameSurface1& i, mfxFrameSurface1&) { i.Data.UV = nullptr; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        // Chroma where a buffer sized for a 168-row crop window puts it.
        {"input chroma inside the luma rows",
         [](mfxFrameSurface1& i, mfxFrameSurface1&) { i.Data.UV = i.Data.Y + 192 * i.Data.Pitch; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"output channel outside the pixel",
         [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Data.G = o.Data.B + 8; }, MFX_ERR_UNDEFINED_BEHAVIOR},
        {"output channels on one byte", [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Data.R = o.Data.B; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        {"output alpha before the pixel",
         [](mfxFrameSurface1&, mfxFrameSurface1& o) { o.Data.A = o.Data.B - 1; }, MFX_ERR_UNDEFINED_BEHAVIOR},
        // The last chroma pair would be read past a row of this pitch.
        {"input of odd width",
         [](mfxFrameSurface1& i, mfxFrameSurface1&) {
             i.Info.Width = i.Info.CropW = 351;
             i.Data.Pitch = 351;
         },
         MFX_ERR_UNDEFINED_BEHAVIOR},
        // ... and past the chroma plane's last row.
        {"input of odd height", [](mfxFrameSurface1& i, mfxFrameSurface1&) { i.Info.Height = i.Info.CropH = 287; },
         MFX_ERR_UNDEFINED_BEHAVIOR},
    };
    for (const Damage& damage : cases)
    {
        mfxFrameSurface1 input = in.surface;
        Rgb4Surface out(par.vpp.Out, PassOutputPitch(par));
        const uint8_t* const body = out.Pixel(0, 0);
        damage.apply(input, out.surface);
        EXPECT_EQ(Run(&input, &out.surface), damage.expected) << damage.what;
        EXPECT_TRUE(out.GuardsIntact()) << damage.what;
        EXPECT_TRUE(std::all_of(body, body + out.Bytes(), [](uint8_t b) { return b == kGuardValue; }))
            << damage.what << ": written although refused";
    }
}

// A window at an odd offset starts in the middle of a chroma pair: each
// pixel still takes the chroma of its own position in the picture, as the
// BT.601 equations at that position say, and exactly what the conversion of
// the whole picture gives there.
TEST_F(Processing, OddCropOffsetsTakeChromaFromTheirOwnPosition)
{
    struct Offset
    {
        uint16_t x, y;
    };
    for (const Offset offset : {Offset{1, 0}, Offset{0, 1}, Offset{1, 1}, Offset{3, 5}, Offset{17, 2}})
    {
        SCOPED_TRACE("crop at " + std::to_string(offset.x) + "," + std::to_string(offset.y));
        mfxVideoParam par = PassParams(32, 16);
        ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
        Nv12Surface in(DecodedInfo(64, 32, 64, 32, MFX_PICSTRUCT_PROGRESSIVE, 1));
        FillPattern(in, false);
        mfxFrameInfo wholeInfo = par.vpp.Out;
        wholeInfo.Width = wholeInfo.CropW = 64;
        wholeInfo.Height = wholeInfo.CropH = 32;
        Rgb4Surface whole(wholeInfo, 64 * 4);
        ASSERT_EQ(Run(&in.surface, &whole.surface), MFX_ERR_NONE);

        in.surface.Info.CropX = offset.x;
        in.surface.Info.CropY = offset.y;
        in.surface.Info.CropW = 32;
        in.surface.Info.CropH = 16;
        Rgb4Surface out(par.vpp.Out, 64 * 4);
        ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
        EXPECT_EQ(PatternMismatches(in.surface, out, false), 0u);
        size_t differing = 0;
        for (size_t y = 0; y < 16; ++y)
            for (size_t x = 0; x < 32; ++x)
                differing += std::memcmp(out.Pixel(x, y), whole.Pixel(x + offset.x, y + offset.y), 4) != 0;
        EXPECT_EQ(differing, 0u) << "pixels unlike the whole picture's conversion at the same place";
        EXPECT_TRUE(out.GuardsIntact());
        for (size_t y = 0; y < 32; ++y)
            for (size_t x = 0; x < 64; ++x)
            {
                if (x >= 32 || y >= 16)
                {
                    ASSERT_EQ(out.Pixel(x, y)[1], kGuardValue) << "written outside the window at " << x << "," << y;
                }
            }
        ASSERT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    }
}

// The picture structure passes through: the converter changes neither field
// order nor interlacing. A description asking for a change between two
// known structures is a request to deinterlace (or interlace), refused; an
// unknown structure on either side asks for nothing, and the decode pass's
// own description (progressive on both sides, interlaced surfaces) stays
// accepted.
TEST_F(Processing, PicStructChangesAreRefusedAsDeinterlacing)
{
    struct Case
    {
        mfxU16 in, out;
        mfxStatus expected;
    };
    const Case cases[] = {
        {MFX_PICSTRUCT_FIELD_TFF, MFX_PICSTRUCT_PROGRESSIVE, MFX_ERR_UNSUPPORTED},
        {MFX_PICSTRUCT_FIELD_BFF, MFX_PICSTRUCT_PROGRESSIVE, MFX_ERR_UNSUPPORTED},
        {MFX_PICSTRUCT_PROGRESSIVE, MFX_PICSTRUCT_FIELD_TFF, MFX_ERR_UNSUPPORTED},
        {MFX_PICSTRUCT_FIELD_TFF, MFX_PICSTRUCT_FIELD_BFF, MFX_ERR_UNSUPPORTED},
        {MFX_PICSTRUCT_PROGRESSIVE, MFX_PICSTRUCT_PROGRESSIVE, MFX_ERR_NONE},
        {MFX_PICSTRUCT_FIELD_TFF, MFX_PICSTRUCT_FIELD_TFF, MFX_ERR_NONE},
        {MFX_PICSTRUCT_UNKNOWN, MFX_PICSTRUCT_PROGRESSIVE, MFX_ERR_NONE},
        {MFX_PICSTRUCT_FIELD_BFF, MFX_PICSTRUCT_UNKNOWN, MFX_ERR_NONE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("PicStruct " + std::to_string(c.in) + " to " + std::to_string(c.out));
        mfxVideoParam par = PassParams(352, 288);
        par.vpp.In.PicStruct = c.in;
        par.vpp.Out.PicStruct = c.out;
        mfxVideoParam out{};
        EXPECT_EQ(MFXVideoVPP_Query(session, &par, &out), c.expected);
        if (c.expected != MFX_ERR_NONE)
        {
            EXPECT_EQ(out.vpp.Out.PicStruct, 0) << "Query left the change asked for in `out`";
            mfxFrameAllocRequest request[2] = {};
            EXPECT_EQ(MFXVideoVPP_QueryIOSurf(session, &par, request), MFX_ERR_UNSUPPORTED);
            EXPECT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_UNSUPPORTED);
            continue;
        }
        ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
        ASSERT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    }
}

// An application that copies the decoder's description of a monochrome
// stream into video processing gets the pipeline the decoder's NV12 output
// (chroma 128) allows.
TEST_F(Processing, DecodersMonochromeDescriptionIsTaken)
{
    mfxVideoParam par = PassParams(96, 64);
    par.vpp.In.ChromaFormat = MFX_CHROMAFORMAT_MONOCHROME;
    mfxVideoParam out{};
    EXPECT_EQ(MFXVideoVPP_Query(session, &par, &out), MFX_ERR_NONE);
    EXPECT_EQ(out.vpp.In.ChromaFormat, MFX_CHROMAFORMAT_MONOCHROME);
    mfxFrameAllocRequest request[2] = {};
    EXPECT_EQ(MFXVideoVPP_QueryIOSurf(session, &par, request), MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    Nv12Surface in(DecodedInfo(96, 64, 96, 64, MFX_PICSTRUCT_PROGRESSIVE, MFX_CHROMAFORMAT_MONOCHROME));
    FillPattern(in, true);
    Rgb4Surface rgb(par.vpp.Out, PassOutputPitch(par));
    ASSERT_EQ(Run(&in.surface, &rgb.surface), MFX_ERR_NONE);
    EXPECT_EQ(PatternMismatches(in.surface, rgb, true), 0u);
}

// A picture of every luma and chroma value, 0 and 255 included (full range
// uses them). Luma changes from pixel to pixel; chroma runs from 0 to 255
// smoothly, U across and V down, since swscale interpolates chroma between
// pairs where libyuv repeats each pair: on a picture whose chroma jumps from
// pair to pair the two differ by 27 dB whatever the matrix.
// `nominal`: luma 16-235 and chroma 16-240 only, the limited range's
// nominal values.
void FillFullSwing(Nv12Surface& s, size_t width, size_t height, bool nominal)
{
    const size_t low = nominal ? 16 : 0;
    const size_t lumaSpan = nominal ? 220 : 256;
    const size_t chromaTop = nominal ? 240 : 255;
    for (size_t y = 0; y < s.Rows(); ++y)
        for (size_t x = 0; x < s.Pitch(); ++x)
            s.Y()[y * s.Pitch() + x] = static_cast<uint8_t>(low + (x * 7 + y * 13) % lumaSpan);
    const size_t lastPair = width / 2 - 1;
    const size_t lastRow = height / 2 - 1;
    for (size_t cy = 0; cy < s.Rows() / 2; ++cy)
        for (size_t cx = 0; cx < s.Pitch() / 2; ++cx)
        {
            s.UV()[cy * s.Pitch() + 2 * cx] =
                static_cast<uint8_t>(low + std::min(cx, lastPair) * (chromaTop - low) / lastPair);
            s.UV()[cy * s.Pitch() + 2 * cx + 1] =
                static_cast<uint8_t>(low + std::min(cy, lastRow) * (chromaTop - low) / lastRow);
        }
}

// What FFmpeg makes of the surface's picture as full-range B, G, R, A with
// the given input matrix ("bt601", "bt709") and range ("tv", "pc"); empty
// when it cannot run.
std::vector<uint8_t> FFmpegBgra(Nv12Surface& s, size_t width, size_t height, const std::string& matrix,
                                const std::string& range)
{
    std::vector<uint8_t> nv12;
    for (size_t y = 0; y < height; ++y)
        nv12.insert(nv12.end(), s.Y() + y * s.Pitch(), s.Y() + y * s.Pitch() + width);
    for (size_t y = 0; y < height / 2; ++y)
        nv12.insert(nv12.end(), s.UV() + y * s.Pitch(), s.UV() + y * s.Pitch() + width);
    const std::string base = testing_support::TestScratchDir() + "/picture";
    testing_support::WriteBytes(base + ".nv12", nv12);
    const testing_support::ProgramRun ffmpeg = testing_support::RunProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                   std::to_string(width) + "x" + std::to_string(height), "-i", base + ".nv12", "-vf",
                   "scale=in_color_matrix=" + matrix + ":in_range=" + range + ":out_range=pc,format=bgra", "-f",
                   "rawvideo", base + ".bgra"});
    if (!ffmpeg.Succeeded())
    {
        ADD_FAILURE() << "ffmpeg could not convert: " << ffmpeg.output;
        return {};
    }
    return testing_support::ReadBytes(base + ".bgra");
}

// Bounds of a conversion against FFmpeg's in the same matrix and range:
// libyuv's 6-bit coefficients against swscale's own. Measured over the
// cases below, on every kernel: worst byte 4, worst 8x8 mean 1.34, PSNR
// 48.9 dB or more. The test below also makes sure that FFmpeg's conversion
// in any other matrix or range falls outside them.
constexpr double kMinPsnr = 40.0;
constexpr int kMaxByteDifference = 6;
constexpr double kMaxBlockMean = 3.0;

bool WithinBounds(const testing_support::BgraPicture& got, const testing_support::BgraPicture& want)
{
    return testing_support::Psnr(got, want) >= kMinPsnr &&
           testing_support::MaxDifference(got, want) <= kMaxByteDifference &&
           testing_support::WorstBlockDifference(got, want, 8) <= kMaxBlockMean;
}

struct SignalCase
{
    const char* name;
    bool attach;              // whether the application attaches mfxExtVPPVideoSignalInfo
    mfxU16 transferMatrix;    // In.TransferMatrix
    mfxU16 nominalRange;      // In.NominalRange
    uint16_t width, height;
    int expected;             // the FFmpeg conversion it must match, an index of kConversions
    // Only the limited range's nominal values: limited-range BT.709 clamps
    // luma below 16 and chroma outside 16-240 (see the runtime's README).
    bool nominal = false;
};

struct Conversion
{
    const char* matrix;
    const char* range;
};
const Conversion kConversions[] = {{"bt601", "tv"}, {"bt601", "pc"}, {"bt709", "tv"}, {"bt709", "pc"}};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ProcessingSignalInfo : public Processing, public ::testing::WithParamInterface<SignalCase>
{
};

// Every pixel against FFmpeg's conversion of the same picture in the matrix
// and range asked for at Init, and again when asked at Reset after an Init
// without them; and farther from FFmpeg's conversion in each other matrix
// and range than the bounds allow, so that no wrong one could pass.
TEST_P(ProcessingSignalInfo, EveryPixelMatchesFFmpegInTheMatrixAndRangeAskedFor)
{
    const SignalCase& c = GetParam();
    Nv12Surface in(DecodedInfo(c.width, c.height, c.width, c.height, MFX_PICSTRUCT_PROGRESSIVE, 1));
    FillFullSwing(in, c.width, c.height, c.nominal);
    std::vector<std::vector<uint8_t>> references;
    for (const Conversion& conversion : kConversions)
    {
        references.push_back(FFmpegBgra(in, c.width, c.height, conversion.matrix, conversion.range));
        ASSERT_EQ(references.back().size(), size_t{4} * c.width * c.height);
    }

    mfxExtVPPVideoSignalInfo signal{};
    signal.Header.BufferId = MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO;
    signal.Header.BufferSz = sizeof signal;
    signal.In.TransferMatrix = c.transferMatrix;
    signal.In.NominalRange = c.nominalRange;
    signal.Out.NominalRange = MFX_NOMINALRANGE_0_255;
    mfxExtBuffer* list[] = {&signal.Header};
    mfxVideoParam plain = PassParams(c.width, c.height);
    mfxVideoParam asked = plain;
    if (c.attach)
    {
        asked.ExtParam = list;
        asked.NumExtParam = 1;
    }

    for (const bool atReset : {false, true})
    {
        SCOPED_TRACE(atReset ? "asked for at Reset" : "asked for at Init");
        if (atReset)
        {
            ASSERT_EQ(MFXVideoVPP_Init(session, &plain), MFX_ERR_NONE);
            ASSERT_EQ(MFXVideoVPP_Reset(session, &asked), MFX_ERR_NONE);
        }
        else
        {
            mfxVideoParam answer = plain;
            ASSERT_EQ(MFXVideoVPP_Query(session, &asked, &answer), MFX_ERR_NONE);
            ASSERT_EQ(MFXVideoVPP_Init(session, &asked), MFX_ERR_NONE);
        }
        Rgb4Surface out(plain.vpp.Out, PassOutputPitch(plain));
        ASSERT_EQ(Run(&in.surface, &out.surface), MFX_ERR_NONE);
        EXPECT_TRUE(out.GuardsIntact());
        const testing_support::BgraPicture got{out.Pixel(0, 0), out.surface.Data.Pitch, c.width, c.height};
        for (size_t i = 0; i < references.size(); ++i)
        {
            const testing_support::BgraPicture want = testing_support::Packed(references[i].data(), got);
            const bool within = WithinBounds(got, want);
            EXPECT_EQ(within, static_cast<int>(i) == c.expected)
                << "against FFmpeg's " << kConversions[i].matrix << " " << kConversions[i].range << ": PSNR "
                << testing_support::Psnr(got, want) << " dB, worst byte "
                << testing_support::MaxDifference(got, want) << ", worst 8x8 mean "
                << testing_support::WorstBlockDifference(got, want, 8);
        }
        EXPECT_EQ(testing_support::NonOpaquePixels(got), 0u);

        // GetVideoParam names the matrix and range in use.
        mfxExtVPPVideoSignalInfo inUse{};
        inUse.Header = signal.Header;
        mfxExtBuffer* inUseList[] = {&inUse.Header};
        mfxVideoParam current{};
        current.ExtParam = inUseList;
        current.NumExtParam = 1;
        ASSERT_EQ(MFXVideoVPP_GetVideoParam(session, &current), MFX_ERR_NONE);
        const bool bt709 = std::string(kConversions[c.expected].matrix) == "bt709";
        const bool full = std::string(kConversions[c.expected].range) == "pc";
        EXPECT_EQ(inUse.In.TransferMatrix, bt709 ? MFX_TRANSFERMATRIX_BT709 : MFX_TRANSFERMATRIX_BT601);
        EXPECT_EQ(inUse.In.NominalRange, full ? MFX_NOMINALRANGE_0_255 : MFX_NOMINALRANGE_16_235);
        EXPECT_EQ(inUse.Out.NominalRange, MFX_NOMINALRANGE_0_255);
        ASSERT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    }
}

// Without the buffer, or with it saying unknown, the conversion stays BT.601
// limited range; a picture larger than a core's cache takes the streaming
// kernel on CPUs that have it.
INSTANTIATE_TEST_SUITE_P(
    Runtime, ProcessingSignalInfo,
    ::testing::Values(SignalCase{"withoutBuffer", false, 0, 0, 352, 288, 0},
                      SignalCase{"withoutBufferLarge", false, 0, 0, 1280, 720, 0},
                      SignalCase{"unknown", true, MFX_TRANSFERMATRIX_UNKNOWN, MFX_NOMINALRANGE_UNKNOWN, 352, 288, 0},
                      SignalCase{"bt601Limited", true, MFX_TRANSFERMATRIX_BT601, MFX_NOMINALRANGE_16_235, 352, 288, 0},
                      SignalCase{"bt601Full", true, MFX_TRANSFERMATRIX_BT601, MFX_NOMINALRANGE_0_255, 352, 288, 1},
                      SignalCase{"bt709Limited", true, MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_16_235, 352, 288, 2,
                                 true},
                      SignalCase{"bt709LimitedLarge", true, MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_16_235, 1280,
                                 720, 2, true},
                      SignalCase{"bt709Full", true, MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_0_255, 352, 288, 3},
                      SignalCase{"bt709FullLarge", true, MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_0_255, 1280, 720, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Values the conversion does not know, and an RGB output in studio range,
// are refused by Query (which zeroes them in its answer), Init and Reset.
TEST_F(Processing, SignalInfoItCannotHonourIsRefused)
{
    struct Refused
    {
        const char* what;
        mfxU16 inMatrix, inRange, outMatrix, outRange;
    };
    const Refused cases[] = {
        {"input matrix 3", 3, MFX_NOMINALRANGE_16_235, 0, 0},
        {"input range 3", MFX_TRANSFERMATRIX_BT709, 3, 0, 0},
        {"output matrix 3", MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_16_235, 3, 0},
        {"output in studio range", MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_16_235, 0, MFX_NOMINALRANGE_16_235},
    };
    for (const Refused& c : cases)
    {
        SCOPED_TRACE(c.what);
        mfxExtVPPVideoSignalInfo signal{};
        signal.Header.BufferId = MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO;
        signal.Header.BufferSz = sizeof signal;
        signal.In.TransferMatrix = c.inMatrix;
        signal.In.NominalRange = c.inRange;
        signal.Out.TransferMatrix = c.outMatrix;
        signal.Out.NominalRange = c.outRange;
        mfxExtBuffer* list[] = {&signal.Header};
        mfxVideoParam par = PassParams(64, 32);
        const mfxVideoParam plain = par;
        par.ExtParam = list;
        par.NumExtParam = 1;

        mfxExtVPPVideoSignalInfo answered{};
        answered.Header = signal.Header;
        mfxExtBuffer* answerList[] = {&answered.Header};
        mfxVideoParam answer{};
        answer.ExtParam = answerList;
        answer.NumExtParam = 1;
        EXPECT_EQ(MFXVideoVPP_Query(session, &par, &answer), MFX_ERR_UNSUPPORTED);
        const bool inMatrixKnown = c.inMatrix <= MFX_TRANSFERMATRIX_BT601;
        EXPECT_EQ(answered.In.TransferMatrix, inMatrixKnown ? c.inMatrix : 0);
        EXPECT_EQ(answered.In.NominalRange, c.inRange <= MFX_NOMINALRANGE_16_235 ? c.inRange : 0);
        EXPECT_EQ(answered.Out.TransferMatrix, c.outMatrix <= MFX_TRANSFERMATRIX_BT601 ? c.outMatrix : 0);
        EXPECT_EQ(answered.Out.NominalRange, c.outRange <= MFX_NOMINALRANGE_0_255 ? c.outRange : 0);

        EXPECT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_UNSUPPORTED);
        mfxVideoParam start = plain;
        ASSERT_EQ(MFXVideoVPP_Init(session, &start), MFX_ERR_NONE);
        EXPECT_EQ(MFXVideoVPP_Reset(session, &par), MFX_ERR_UNSUPPORTED);
        ASSERT_EQ(MFXVideoVPP_Close(session), MFX_ERR_NONE);
    }
}

TEST_F(Processing, NullInputAnswersMoreDataWhenNothingIsPending)
{
    mfxVideoParam par = PassParams(352, 288);
    ASSERT_EQ(MFXVideoVPP_Init(session, &par), MFX_ERR_NONE);
    Rgb4Surface out(par.vpp.Out, 352 * 4);
    EXPECT_EQ(Run(nullptr, &out.surface), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(out.GuardsIntact());
}

}  // namespace
}  // namespace runtime_test
