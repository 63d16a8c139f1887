#include "runtime/nv12_to_bgra.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>

namespace mfx_cpu {
namespace {

struct Nv12Picture
{
    size_t width, height, pitch;
    std::vector<uint8_t> luma, chroma;
    Nv12Picture(size_t w, size_t h, size_t p)
        : width(w), height(h), pitch(p), luma(p * h), chroma(p * ((h + 1) / 2))
    {
    }
};

// libyuv's own conversion, the one the runtime's kernels stand in for.
// `column` is the window's first luma byte; its chroma pair starts on the
// even byte at or before it.
std::vector<uint8_t> LibyuvBgra(const Nv12Picture& picture, size_t column, size_t width, size_t outPitch)
{
    std::vector<uint8_t> out(outPitch * picture.height, 0xAB);
    libyuv::NV12ToARGBMatrix(picture.luma.data() + column, static_cast<int>(picture.pitch),
                             picture.chroma.data() + (column & ~size_t{1}), static_cast<int>(picture.pitch), out.data(),
                             static_cast<int>(outPitch), &libyuv::kYuvI601Constants, static_cast<int>(width),
                             static_cast<int>(picture.height));
    return out;
}

// The kernel's output, written from `lineOffset` bytes past a 64-byte
// boundary (streaming stores write whole 64-byte lines).
std::vector<uint8_t> KernelBgra(Nv12Kernel kernel, const Nv12Picture& picture, size_t column, size_t width,
                                size_t outPitch, size_t lineOffset = 0)
{
    const size_t size = outPitch * picture.height;
    std::vector<uint8_t> buffer(size + 128, 0xAB);
    uint8_t* const out =
        buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64 + lineOffset;
    Nv12ToBgra(kernel, YuvMatrix::Bt601Limited, picture.luma.data() + column, picture.pitch,
               picture.chroma.data() + (column & ~size_t{1}), picture.pitch, out, outPitch, width, picture.height);
    return std::vector<uint8_t>(out, out + size);
}

// The first byte where two conversions differ, as "row, pixel, channel".
std::string FirstDifference(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, size_t pitch)
{
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            return "row " + std::to_string(i / pitch) + " pixel " + std::to_string(i % pitch / 4) + " channel " +
                   std::to_string(i % 4) + ": libyuv " + std::to_string(want[i]) + ", kernel " +
                   std::to_string(got[i]);
    return "";
}

class Nv12KernelTest : public ::testing::TestWithParam<Nv12Kernel>
{
protected:
    void SetUp() override
    {
        if (!CanRun(GetParam()))
            GTEST_SKIP() << "this CPU cannot run the kernel";
    }
};

// Every Y with every (U, V): each chroma pair covers a 2x2 block of luma,
// 64 blocks of a pair give its four pixels all 256 luma values.
TEST_P(Nv12KernelTest, EqualsLibyuvForEveryLumaAndChromaValue)
{
    constexpr size_t kSide = 4096;  // 2048 x 2048 chroma pairs = 65536 pairs x 64 blocks
    Nv12Picture picture(kSide, kSide, kSide);
    for (size_t cy = 0; cy < kSide / 2; ++cy)
        for (size_t cx = 0; cx < kSide / 2; ++cx)
        {
            const size_t k = cy * (kSide / 2) + cx;
            picture.chroma[cy * kSide + 2 * cx] = static_cast<uint8_t>(k);            // U
            picture.chroma[cy * kSide + 2 * cx + 1] = static_cast<uint8_t>(k >> 8);   // V
            const uint8_t base = static_cast<uint8_t>((k >> 16) * 4);
            picture.luma[2 * cy * kSide + 2 * cx] = base;
            picture.luma[2 * cy * kSide + 2 * cx + 1] = static_cast<uint8_t>(base + 1);
            picture.luma[(2 * cy + 1) * kSide + 2 * cx] = static_cast<uint8_t>(base + 2);
            picture.luma[(2 * cy + 1) * kSide + 2 * cx + 1] = static_cast<uint8_t>(base + 3);
        }
    const size_t outPitch = 4 * kSide;
    const std::vector<uint8_t> want = LibyuvBgra(picture, 0, kSide, outPitch);
    const std::vector<uint8_t> got = KernelBgra(GetParam(), picture, 0, kSide, outPitch);
    ASSERT_TRUE(want == got) << FirstDifference(want, got, outPitch);
}

// Widths around the kernel's step, windows starting at odd bytes, odd
// heights, padded output rows starting on and off 64-byte boundaries: the
// pixels written equal libyuv's, and the padding after each row and the
// rows' ends stay untouched.
TEST_P(Nv12KernelTest, EqualsLibyuvAtEveryWidthAndOffset)
{
    std::mt19937 random(23);
    for (const size_t width : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 127u, 130u, 1919u})
        for (const size_t column : {0u, 1u, 2u, 7u})
            for (const size_t height : {1u, 2u, 5u})
            {
                Nv12Picture picture(column + width + 1, height, column + width + 3);
                for (uint8_t& byte : picture.luma)
                    byte = static_cast<uint8_t>(random());
                for (uint8_t& byte : picture.chroma)
                    byte = static_cast<uint8_t>(random());
                for (const size_t outPitch : {4 * width + 12, (4 * width + 64) / 64 * 64})
                    for (const size_t lineOffset : {0u, 4u, 8u, 48u})
                    {
                        const std::vector<uint8_t> want = LibyuvBgra(picture, column, width, outPitch);
                        const std::vector<uint8_t> got =
                            KernelBgra(GetParam(), picture, column, width, outPitch, lineOffset);
                        ASSERT_TRUE(want == got)
                            << "width " << width << " column " << column << " height " << height << " output pitch "
                            << outPitch << " from " << lineOffset << " bytes into a line: "
                            << FirstDifference(want, got, outPitch);
                    }
            }
}

// Every kernel that stands in for libyuv's; each is skipped on CPUs that
// cannot run it.
INSTANTIATE_TEST_SUITE_P(Kernels, Nv12KernelTest,
                         ::testing::Values(Nv12Kernel::Avx512, Nv12Kernel::Avx512PastCaches),
                         [](const ::testing::TestParamInfo<Nv12Kernel>& info) {
                             return std::string(info.param == Nv12Kernel::Avx512 ? "Avx512" : "Avx512PastCaches");
                         });

// Pictures that fit in one core's cache stay there for whoever reads them
// next; larger ones go past it.
TEST(Nv12KernelChoice, PicksAKernelThisCpuRunsBySize)
{
    const size_t small = 640 * 4 * 360;       // under any core's cache
    const size_t large = size_t{3840} * 4 * 2160;  // over any core's cache
    for (const size_t bytes : {small, large})
        EXPECT_TRUE(CanRun(BestNv12Kernel(bytes)));
    if (CanRun(Nv12Kernel::Avx512))
    {
        EXPECT_EQ(BestNv12Kernel(small), Nv12Kernel::Avx512);
        EXPECT_EQ(BestNv12Kernel(large), Nv12Kernel::Avx512PastCaches);
    }
}

}  // namespace
}  // namespace mfx_cpu
