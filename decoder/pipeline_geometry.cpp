/*
 * Turns the stream's frame description and the SDK's allocation requests into video processing's
 * parameters and the sizes of the two surface pools, then points a surface's planes into its
 * pool's pixels. DescribeProcessing's result feeds PlanOutputPool, while PlanDecoderPool sizes the
 * NV12 pool from the decoder's request plus processing's input request. Any count, side or pitch
 * beyond 16 bits, or a total that would wrap, yields a plan that Plan never marked as fitting, and
 * the callers then build no pool.
 */
#include "decoder/pipeline_geometry.h"

#include <initializer_list>
#include <limits>

namespace pipeline_geometry
{
namespace
{
constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

size_t AlignUp(size_t value, size_t multiple)
{
    // Rounds up to a multiple: AlignUp(1080, 16) is 1095 / 16 * 16 = 1088. `multiple` must not be
    // 0.
    return (value + multiple - 1) / multiple * multiple;
}

// Sizes already checked against the 16-bit fields. Frame sizes come from
// the stream; a total that wraps would size a buffer the SDK then overruns.
PoolPlan Plan(size_t count, size_t pitch, size_t rows, size_t surfaceBytes)
{
    PoolPlan plan;
    // A count of 0 skips the division and still fits, with a total of 0 bytes.
    if (count != 0 && surfaceBytes > std::numeric_limits<size_t>::max() / count)
        return plan;
    plan.fits = true;
    plan.count = static_cast<uint16_t>(count);
    plan.pitch = static_cast<uint16_t>(pitch);
    plan.rows = rows;
    plan.surfaceBytes = surfaceBytes;
    plan.totalBytes = count * surfaceBytes;
    return plan;
}
} // namespace

ProcessingDescription DescribeProcessing(const mfxFrameInfo& stream, int32_t frameRate)
{
    ProcessingDescription description;
    mfxVideoParam& params = description.params;
    const size_t width = AlignUp(stream.CropW, 16);
    const size_t height = AlignUp(stream.CropH, 16);
    // When a side is too wide, Width and Height are not written, and PlanOutputPool later refuses
    // the description.
    description.fits = width <= kMaxU16 && height <= kMaxU16;
    for (mfxFrameInfo* info : {&params.vpp.In, &params.vpp.Out})
    {
        info->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        info->CropX = 0;
        info->CropY = 0;
        info->CropW = stream.CropW;
        info->CropH = stream.CropH;
        info->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        info->FrameRateExtN = static_cast<mfxU32>(frameRate);
        info->FrameRateExtD = 1;
        if (description.fits)
        {
            info->Width = static_cast<mfxU16>(width);
            info->Height = static_cast<mfxU16>(height);
        }
    }
    params.vpp.In.FourCC = MFX_FOURCC_NV12;
    params.vpp.Out.FourCC = MFX_FOURCC_RGB4;
    params.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    return description;
}

PoolPlan PlanDecoderPool(const mfxFrameAllocRequest& decoder, const mfxFrameAllocRequest& processingInput)
{
    // Added in size_t, so two 16-bit suggestions cannot wrap before the check below.
    const size_t count = size_t{decoder.NumFrameSuggested} + processingInput.NumFrameSuggested;
    const size_t width = AlignUp(decoder.Info.Width, 32);
    const size_t height = AlignUp(decoder.Info.Height, 32);
    if (count > kMaxU16 || width > kMaxU16 || height > kMaxU16)
        return PoolPlan{};
    // Aligned to 32 in both directions, the luma size is even, so 12 bits a
    // pixel is an exact byte count.
    return Plan(count, width, height, width * height / 2 * 3);
}

PoolPlan PlanOutputPool(const ProcessingDescription& processing, const mfxFrameAllocRequest& processingOutput)
{
    const mfxFrameInfo& out = processing.params.vpp.Out;
    const size_t count = processingOutput.NumFrameSuggested;
    const size_t width = AlignUp(out.CropW, 32);
    const size_t height = AlignUp(out.CropH, 32);
    // Four bytes a pixel, so a 1920-wide frame has a 7680-byte pitch, and no side above 16383
    // passes.
    const size_t pitch = width * 4;
    if (!processing.fits || width > kMaxU16 || height > kMaxU16 || pitch > kMaxU16)
        return PoolPlan{};
    return Plan(count, pitch, height, pitch * height);
}

void LayOutNv12(mfxFrameData& data, uint8_t* pixels, const PoolPlan& plan)
{
    data.Y = pixels;
    // The interleaved chroma plane starts right after the luma rows, for example 1920 * 1088 bytes
    // in, with V one byte after U.
    data.U = pixels + size_t{plan.pitch} * plan.rows;
    data.V = data.U + 1;
    data.Pitch = plan.pitch;
}

void LayOutRgb4(mfxFrameData& data, uint8_t* pixels, uint16_t pitch)
{
    // The channels of each pixel lie in B, G, R, A byte order.
    data.B = pixels;
    data.G = pixels + 1;
    data.R = pixels + 2;
    data.A = pixels + 3;
    data.Pitch = pitch;
}

} // namespace pipeline_geometry
