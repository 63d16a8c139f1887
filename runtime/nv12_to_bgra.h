#pragma once

#include <cstddef>
#include <cstdint>

namespace mfx_cpu {

// NV12 to full-range B, G, R, A bytes (alpha 255), with the arithmetic of
// libyuv's NV12ToARGBMatrix: every output byte equals libyuv's. Each chroma
// pair serves two columns and two rows; an odd width reads the last pair
// whole. Pitches are bytes.

// The matrix and range of the Y'CbCr input, as libyuv's constants name them.
enum class YuvMatrix
{
    Bt601Limited,  // kYuvI601Constants, what an NV12 picture is without other word
    Bt601Full,     // kYuvJPEGConstants
    Bt709Limited,  // kYuvH709Constants
    Bt709Full,     // kYuvF709Constants
};

enum class Nv12Kernel
{
    Libyuv,  // every matrix
    Avx512,  // AVX-512BW, 32 pixels a step, masked at the row's end; BT.601 limited range only
    // The same, writing past the caches with streaming stores from each
    // row's first 64-byte boundary on: a picture larger than they are would
    // only evict the decoder's working set on its way to memory, and the
    // reads for ownership of ordinary stores double its traffic. Rows
    // whose start is not 8-byte aligned are written as Avx512 writes them.
    Avx512PastCaches,
};

// Used when the cache of one core cannot be read from the system.
constexpr size_t kAssumedCacheOfOneCore = size_t{1} << 20;

// Names the kernel that BestNv12Kernel picks whenever this CPU runs it and
// it converts the matrix asked for, whatever the picture's size: "libyuv",
// "avx512" or "avx512-past-caches"; "libyuv-ssse3" and "libyuv-c" take
// libyuv with its rows limited to SSSE3 or to portable C (libyuv's CPU mask
// is process-wide: the process's other libyuv calls are limited too). Read
// once, at the first conversion. It lets every path this CPU can execute be
// checked against an outside reference, not only the one its size and CPU
// would pick.
constexpr const char* kNv12KernelVariable = "MFX_CPU_NV12_KERNEL";

// The fastest kernel this CPU runs for a picture of `outputBytes` (from
// its first output byte to its last) in `matrix`, or the one the variable
// above names.
Nv12Kernel BestNv12Kernel(size_t outputBytes, YuvMatrix matrix = YuvMatrix::Bt601Limited);
bool CanRun(Nv12Kernel kernel);
bool Converts(Nv12Kernel kernel, YuvMatrix matrix);
// The kernel a value of the variable above names, and the libyuv CPU mask
// it asks for (-1: all that libyuv finds); false for any other text.
bool ParseNv12Kernel(const char* name, Nv12Kernel& kernel, int& libyuvCpuMask);

// A kernel that does not convert `matrix` leaves the picture to libyuv.
void Nv12ToBgra(Nv12Kernel kernel, YuvMatrix matrix, const uint8_t* y, size_t yPitch, const uint8_t* uv,
                size_t uvPitch, uint8_t* bgra, size_t bgraPitch, size_t width, size_t height);

}  // namespace mfx_cpu
