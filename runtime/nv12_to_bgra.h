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
};

// The fastest kernel this CPU runs, chosen once.
Nv12Kernel BestNv12Kernel();
bool CanRun(Nv12Kernel kernel);

void Nv12ToBgra601(Nv12Kernel kernel, const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch,
                   uint8_t* bgra, size_t bgraPitch, size_t width, size_t height);

}  // namespace mfx_cpu
