#pragma once

#include <cstddef>
#include <cstdint>

namespace mfx_cpu {

// NV12 to B, G, R, A bytes (alpha 255), BT.601 limited range to full range,
// with the arithmetic of libyuv's NV12ToARGBMatrix(kYuvI601Constants):
// every output byte equals libyuv's. Each chroma pair serves two columns
// and two rows; an odd width reads the last pair whole. Pitches are bytes.
enum class Nv12Kernel
{
    Libyuv,
    Avx512,  // AVX-512BW, 32 pixels a step, masked at the row's end
    // The same, writing past the caches with streaming stores from each
    // row's first 64-byte boundary on: a picture larger than they are would
    // only evict the decoder's working set on its way to memory, and the
    // reads for ownership of ordinary stores double its traffic. Rows
    // whose start is not 8-byte aligned are written as Avx512 writes them.
    Avx512PastCaches,
};

// Used when the cache of one core cannot be read from the system.
constexpr size_t kAssumedCacheOfOneCore = size_t{1} << 20;

// The fastest kernel this CPU runs for a picture of `outputBytes` (from
// its first output byte to its last).
Nv12Kernel BestNv12Kernel(size_t outputBytes);
bool CanRun(Nv12Kernel kernel);

void Nv12ToBgra601(Nv12Kernel kernel, const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch,
                   uint8_t* bgra, size_t bgraPitch, size_t width, size_t height);

}  // namespace mfx_cpu
