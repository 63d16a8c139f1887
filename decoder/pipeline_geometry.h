#pragma once

// The shapes of the decode pass's pipeline, computed from what the stream
// and the media SDK answer: the video-processing description, the two
// surface pools and where a surface's planes lie in its pool's pixels.
// Pure functions, so that the pass and every test that builds surfaces the
// way the pass does share one definition.

#include <cstddef>
#include <cstdint>

#include <mfxstructures.h>

namespace pipeline_geometry
{

// NV12 in, RGB4 out, both in system memory, of the same size and crop: the
// stage converts the colour format and neither scales nor crops.
struct ProcessingDescription
{
    mfxVideoParam params{};
    // False when the crop, aligned to 16, does not fit the 16-bit Width and
    // Height; they are then left 0 and the output pool, which derives from
    // the same crop, refuses to be built.
    bool fits = true;
};

ProcessingDescription DescribeProcessing(const mfxFrameInfo& stream, int32_t frameRate);

// How a pool is laid out: `count` surfaces of `surfaceBytes` each, one after
// another in one pixel buffer of `totalBytes`.
struct PoolPlan
{
    // False when a size does not fit the SDK's 16-bit fields or the total
    // does not fit size_t; the pass then reports the pool's site.
    bool fits = false;
    uint16_t count = 0;
    uint16_t pitch = 0;
    size_t rows = 0;
    size_t surfaceBytes = 0;
    size_t totalBytes = 0;
};

// The decoder's NV12 pool, which video processing reads as its input: the
// decoder's and processing's input suggestions together, sized by the
// decoder's request aligned to 32.
PoolPlan PlanDecoderPool(const mfxFrameAllocRequest& decoder, const mfxFrameAllocRequest& processingInput);

// The RGB4 pool video processing converts into: its output suggestion, sized
// by the output crop aligned to 32 (the request's own size is not looked at).
PoolPlan PlanOutputPool(const ProcessingDescription& processing, const mfxFrameAllocRequest& processingOutput);

// Luma at `pixels`, the interleaved chroma plane right after `rows` luma rows.
void LayOutNv12(mfxFrameData& data, uint8_t* pixels, const PoolPlan& plan);

// RGB4 keeps its bytes in the order B, G, R, A; each channel pointer names
// its own byte.
void LayOutRgb4(mfxFrameData& data, uint8_t* pixels, uint16_t pitch);

} // namespace pipeline_geometry
