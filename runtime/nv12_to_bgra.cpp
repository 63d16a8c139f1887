#include "runtime/nv12_to_bgra.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MFX_CPU_X86 1
#endif

namespace mfx_cpu {
namespace {

#ifdef MFX_CPU_X86

// libyuv's BT.601 limited-range constants for x86 (row_common.cc): the
// chroma weights in 1/64, luma scaled by 1.164 as y * 0x0101 * kYScale
// >> 16, and the bias -16 * 1.164 * 64 + 32 that also rounds the final
// shift by 6.
constexpr uint8_t kUToB = 128;  // 2.018 in 1/64, held below 129 as libyuv does
constexpr uint8_t kUToG = 25;
constexpr uint8_t kVToG = 52;
constexpr uint8_t kVToR = 102;
constexpr uint16_t kYScale = 18997;
constexpr int16_t kYBias = -1160;

// A sum in 1/64 to a byte's range, as libyuv's psraw by 6 and packuswb.
__attribute__((target("avx512bw,avx512vl"))) inline __m512i Narrow(__m512i value)
{
    return _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(value, 6), _mm512_setzero_si512()),
                            _mm512_set1_epi16(255));
}

// The 32 pixels from `y` and the 16 chroma pairs from `uv` under `pixels`
// (one bit a pixel) and `pairBytes` (one bit a chroma byte) into 32 B, G,
// R, A pixels at `out`. Same arithmetic as libyuv's AVX2 row: chroma
// products summed by pmaddubsw, luma by pmulhuw, saturating adds, an
// arithmetic shift by 6 and an unsigned saturating narrowing.
template <bool kPastCaches>
__attribute__((target("avx512bw,avx512vl"))) inline void Convert32(const uint8_t* y, const uint8_t* uv,
                                                                     uint8_t* out, __mmask32 pixels,
                                                                     __mmask32 pairBytes)
{
    const __m512i lumaScale = _mm512_set1_epi16(static_cast<short>(kYScale));
    const __m512i lumaBias = _mm512_set1_epi16(kYBias);
    const __m512i toB = _mm512_set1_epi16(static_cast<short>(kUToB));  // bytes U: 128, V: 0
    const __m512i toG = _mm512_set1_epi16(static_cast<short>(kUToG | (kVToG << 8)));
    const __m512i toR = _mm512_set1_epi16(static_cast<short>(kVToR << 8));
    // Word i of the chroma sums goes to pixels 2i and 2i + 1.
    const __m512i spread = _mm512_set_epi16(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6,
                                            6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    // Pixel i's B|G word from `bg` and R|A word from `ra`, one pixel a
    // double word: pixels 0-15 with `low`, 16-31 with `high`.
    const __m512i low = _mm512_set_epi16(47, 15, 46, 14, 45, 13, 44, 12, 43, 11, 42, 10, 41, 9, 40, 8, 39, 7, 38,
                                         6, 37, 5, 36, 4, 35, 3, 34, 2, 33, 1, 32, 0);
    const __m512i high = _mm512_add_epi16(low, _mm512_set1_epi16(16));

    const __m256i lumaBytes = _mm256_maskz_loadu_epi8(pixels, y);
    __m512i luma = _mm512_cvtepu8_epi16(lumaBytes);
    luma = _mm512_or_si512(luma, _mm512_slli_epi16(luma, 8));  // y * 0x0101
    luma = _mm512_add_epi16(_mm512_mulhi_epu16(luma, lumaScale), lumaBias);

    const __m256i chromaBytes =
        _mm256_xor_si256(_mm256_maskz_loadu_epi8(pairBytes, uv), _mm256_set1_epi8(static_cast<char>(0x80)));
    const __m512i chroma = _mm512_castsi256_si512(chromaBytes);  // signed u - 128, v - 128
    const __m512i b = _mm512_permutexvar_epi16(spread, _mm512_maddubs_epi16(toB, chroma));
    const __m512i g = _mm512_permutexvar_epi16(spread, _mm512_maddubs_epi16(toG, chroma));
    const __m512i r = _mm512_permutexvar_epi16(spread, _mm512_maddubs_epi16(toR, chroma));

    const __m512i blue = Narrow(_mm512_adds_epi16(luma, b));
    const __m512i green = Narrow(_mm512_subs_epi16(luma, g));
    const __m512i red = Narrow(_mm512_adds_epi16(luma, r));
    const __m512i bg = _mm512_or_si512(blue, _mm512_slli_epi16(green, 8));
    const __m512i ra = _mm512_or_si512(red, _mm512_set1_epi16(static_cast<short>(0xFF00)));
    const __m512i first = _mm512_permutex2var_epi16(bg, low, ra);
    const __m512i second = _mm512_permutex2var_epi16(bg, high, ra);
    const __mmask16 firstPixels = static_cast<__mmask16>(pixels);
    const __mmask16 secondPixels = static_cast<__mmask16>(pixels >> 16);
    if (kPastCaches)
    {
        // Whole steps only, `out` on a 64-byte boundary.
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out), first);
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64), second);
        return;
    }
    _mm512_mask_storeu_epi32(out, firstPixels, first);
    _mm512_mask_storeu_epi32(out + 64, secondPixels, second);
}

// Mask of the first `count` lanes, count <= 32.
inline __mmask32 FirstLanes(size_t count)
{
    return static_cast<__mmask32>((uint64_t{1} << count) - 1);
}

__attribute__((target("avx512bw,avx512vl"))) void Avx512Row(const uint8_t* luma, const uint8_t* chroma,
                                                              uint8_t* out, size_t width, bool pastCaches)
{
    size_t x = 0;
    if (pastCaches)
    {
        // Streaming stores take whole 64-byte lines: convert the pixels
        // before the row's first line boundary with ordinary stores. Their
        // count must be even, so that the steps after them still start on
        // a chroma pair; otherwise the row is written as usual.
        const size_t intoLine = reinterpret_cast<uintptr_t>(out) % 64;
        const size_t head = intoLine == 0 ? 0 : (64 - intoLine) / 4;
        pastCaches = intoLine % 8 == 0 && head + 32 <= width;
        if (pastCaches && head != 0)
        {
            Convert32<false>(luma, chroma, out, FirstLanes(head), FirstLanes(head));
            x = head;
        }
    }
    const size_t whole = x + (width - x) / 32 * 32;
    if (pastCaches)
        for (; x < whole; x += 32)
            Convert32<true>(luma + x, chroma + x, out + 4 * x, 0xFFFFFFFFu, 0xFFFFFFFFu);
    else
        for (; x < whole; x += 32)
            Convert32<false>(luma + x, chroma + x, out + 4 * x, 0xFFFFFFFFu, 0xFFFFFFFFu);
    // The pixels after the last whole step and the chroma bytes they read:
    // a pair for every two pixels, the last one whole.
    const size_t rest = width - whole;
    if (rest != 0)
        Convert32<false>(luma + whole, chroma + whole, out + 4 * whole, FirstLanes(rest),
                         FirstLanes((rest + 1) / 2 * 2));
}

__attribute__((target("avx512bw,avx512vl"))) void Avx512Rows(const uint8_t* y, size_t yPitch, const uint8_t* uv,
                                                               size_t uvPitch, uint8_t* bgra, size_t bgraPitch,
                                                               size_t width, size_t height, bool pastCaches)
{
    for (size_t row = 0; row < height; ++row)
        Avx512Row(y + row * yPitch, uv + row / 2 * uvPitch, bgra + row * bgraPitch, width, pastCaches);
    // Streaming stores are weakly ordered: make them visible before the
    // picture is handed on.
    if (pastCaches)
        _mm_sfence();
}

#endif  // MFX_CPU_X86

const libyuv::YuvConstants& LibyuvConstants(YuvMatrix matrix)
{
    switch (matrix)
    {
    case YuvMatrix::Bt601Limited:
        return libyuv::kYuvI601Constants;
    case YuvMatrix::Bt601Full:
        return libyuv::kYuvJPEGConstants;
    case YuvMatrix::Bt709Limited:
        return libyuv::kYuvH709Constants;
    case YuvMatrix::Bt709Full:
        return libyuv::kYuvF709Constants;
    }
    return libyuv::kYuvI601Constants;
}

// numerator / denominator rounded half away from zero.
constexpr int Rounded(int numerator, int denominator)
{
    return (2 * numerator + (numerator < 0 ? -denominator : denominator)) / (2 * denominator);
}

// Limited range to full range, rounded and clamped: luma 16-235 and chroma
// 16-240 to 0-255. Values outside those ranges clamp: luma footroom with
// strong chroma comes out up to 27 levels off FFmpeg's.
struct RangeExpansion
{
    uint8_t luma[256];
    uint8_t chroma[256];
    RangeExpansion()
    {
        for (int v = 0; v < 256; ++v)
        {
            luma[v] = static_cast<uint8_t>(std::clamp(Rounded((v - 16) * 255, 219), 0, 255));
            chroma[v] = static_cast<uint8_t>(std::clamp(128 + Rounded((v - 128) * 255, 224), 0, 255));
        }
    }
};

// libyuv's limited-range BT.709 constants hold the blue weight of U at 2.0
// (it is 2.112): measured against FFmpeg, blues came out up to 16 levels
// off (12 within the nominal range). Its full-range constants need no such
// cut, so limited-range pictures are expanded to full range a strip of rows
// at a time and converted with those: within the nominal ranges, as close
// to FFmpeg as the other matrices.
void ExpandedBt709Rows(const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch, uint8_t* bgra,
                       size_t bgraPitch, size_t width, size_t height)
{
    static const RangeExpansion expand;
    constexpr size_t kStripRows = 16;  // even: chroma rows stay with their luma
    const size_t chromaWidth = (width + 1) / 2 * 2;
    std::vector<uint8_t> luma(width * kStripRows);
    std::vector<uint8_t> chroma(chromaWidth * kStripRows / 2);
    for (size_t top = 0; top < height; top += kStripRows)
    {
        const size_t rows = std::min(kStripRows, height - top);
        for (size_t row = 0; row < rows; ++row)
        {
            const uint8_t* from = y + (top + row) * yPitch;
            std::transform(from, from + width, luma.data() + row * width, [](uint8_t v) { return expand.luma[v]; });
        }
        for (size_t row = 0; row < (rows + 1) / 2; ++row)
        {
            const uint8_t* from = uv + (top / 2 + row) * uvPitch;
            std::transform(from, from + chromaWidth, chroma.data() + row * chromaWidth,
                           [](uint8_t v) { return expand.chroma[v]; });
        }
        libyuv::NV12ToARGBMatrix(luma.data(), static_cast<int>(width), chroma.data(), static_cast<int>(chromaWidth),
                                 bgra + top * bgraPitch, static_cast<int>(bgraPitch), &libyuv::kYuvF709Constants,
                                 static_cast<int>(width), static_cast<int>(rows));
    }
}

void LibyuvRows(YuvMatrix matrix, const uint8_t* y, size_t yPitch, const uint8_t* uv, size_t uvPitch,
                uint8_t* bgra, size_t bgraPitch, size_t width, size_t height)
{
    if (matrix == YuvMatrix::Bt709Limited)
    {
        ExpandedBt709Rows(y, yPitch, uv, uvPitch, bgra, bgraPitch, width, height);
        return;
    }
    libyuv::NV12ToARGBMatrix(y, static_cast<int>(yPitch), uv, static_cast<int>(uvPitch), bgra,
                             static_cast<int>(bgraPitch), &LibyuvConstants(matrix), static_cast<int>(width),
                             static_cast<int>(height));
}

// The kernel the environment names, if it names one this CPU runs, with
// libyuv limited as it asks.
bool NamedKernel(Nv12Kernel& kernel)
{
    const char* const name = std::getenv(kNv12KernelVariable);
    int libyuvCpuMask = -1;
    if (name == nullptr || !ParseNv12Kernel(name, kernel, libyuvCpuMask) || !CanRun(kernel))
        return false;
    if (libyuvCpuMask != -1)
        libyuv::MaskCpuFlags(libyuvCpuMask);
    return true;
}

}  // namespace

bool ParseNv12Kernel(const char* name, Nv12Kernel& kernel, int& libyuvCpuMask)
{
    // SSSE3 rows and nothing above them: libyuv picks the widest rows the
    // mask leaves.
    constexpr int kUpToSsse3 = libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 |
                               libyuv::kCpuHasSSSE3 | libyuv::kCpuHasSSE41 | libyuv::kCpuHasSSE42;
    static const struct
    {
        const char* name;
        Nv12Kernel kernel;
        int libyuvCpuMask;
    } kNames[] = {{"libyuv", Nv12Kernel::Libyuv, -1},
                  {"libyuv-ssse3", Nv12Kernel::Libyuv, kUpToSsse3},
                  {"libyuv-c", Nv12Kernel::Libyuv, libyuv::kCpuInitialized},
                  {"avx512", Nv12Kernel::Avx512, -1},
                  {"avx512-past-caches", Nv12Kernel::Avx512PastCaches, -1}};
    for (const auto& entry : kNames)
        if (std::strcmp(name, entry.name) == 0)
        {
            kernel = entry.kernel;
            libyuvCpuMask = entry.libyuvCpuMask;
            return true;
        }
    return false;
}

bool Converts(Nv12Kernel kernel, YuvMatrix matrix)
{
    return kernel == Nv12Kernel::Libyuv || matrix == YuvMatrix::Bt601Limited;
}

bool CanRun(Nv12Kernel kernel)
{
    switch (kernel)
    {
    case Nv12Kernel::Libyuv:
        return true;
    case Nv12Kernel::Avx512:
    case Nv12Kernel::Avx512PastCaches:
#ifdef MFX_CPU_X86
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#else
        return false;
#endif
    }
    return false;
}

size_t LargestCacheOfOneCore()
{
    const long level2 = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
    return level2 > 0 ? static_cast<size_t>(level2) : kAssumedCacheOfOneCore;
}

Nv12Kernel BestNv12Kernel(size_t outputBytes, YuvMatrix matrix)
{
    static const bool avx512 = CanRun(Nv12Kernel::Avx512);
    static const size_t cache = LargestCacheOfOneCore();
    static Nv12Kernel named = Nv12Kernel::Libyuv;
    static const bool isNamed = NamedKernel(named);
    if (isNamed && Converts(named, matrix))
        return named;
    if (!avx512 || !Converts(Nv12Kernel::Avx512, matrix))
        return Nv12Kernel::Libyuv;
    return outputBytes > cache ? Nv12Kernel::Avx512PastCaches : Nv12Kernel::Avx512;
}

void Nv12ToBgra(Nv12Kernel kernel, YuvMatrix matrix, const uint8_t* y, size_t yPitch, const uint8_t* uv,
                size_t uvPitch, uint8_t* bgra, size_t bgraPitch, size_t width, size_t height)
{
    if (width == 0 || height == 0)
        return;
#ifdef MFX_CPU_X86
    if ((kernel == Nv12Kernel::Avx512 || kernel == Nv12Kernel::Avx512PastCaches) && Converts(kernel, matrix))
    {
        Avx512Rows(y, yPitch, uv, uvPitch, bgra, bgraPitch, width, height, kernel == Nv12Kernel::Avx512PastCaches);
        return;
    }
#endif
    (void)kernel;
    LibyuvRows(matrix, y, yPitch, uv, uvPitch, bgra, bgraPitch, width, height);
}

}  // namespace mfx_cpu
