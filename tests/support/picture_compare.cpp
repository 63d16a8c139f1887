/*
 * Compares a converted BGRA picture with a reference over the B, G and R bytes. Each measure walks
 * the pixels through ForColourBytes, which steps rows by each picture's own pitch, so padded and
 * packed pictures compare alike. It skips every alpha byte, and NonOpaquePixels alone reads alpha.
 * The sizes come from got, so want must have at least got's width and height.
 */
#include "picture_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testing_support {
namespace {

// Calls `visit(got, want)` for every B, G and R byte of rows [y0, y1) and
// columns [x0, x1).
template <typename Visit>
void ForColourBytes(const BgraPicture& got, const BgraPicture& want, uint32_t x0, uint32_t x1, uint32_t y0,
                    uint32_t y1, Visit visit)
{
    for (uint32_t y = y0; y < y1; ++y)
    {
        const uint8_t* g = got.bgra + y * got.pitch;
        const uint8_t* w = want.bgra + y * want.pitch;
        // x counts bytes, not pixels: pixel 2 spans bytes 8 to 11, and byte 11, its alpha, is
        // skipped.
        for (uint32_t x = x0 * 4; x < x1 * 4; ++x)
            if (x % 4 != 3)
                visit(int{g[x]}, int{w[x]});
    }
}

}  // namespace

BgraPicture Packed(const uint8_t* bgra, const BgraPicture& like)
{
    // Widening to size_t before multiplying keeps width * 4 from wrapping in 32 bits. A pitch of
    // exactly width * 4 means rows carry no padding.
    return BgraPicture{bgra, size_t{like.width} * 4, like.width, like.height};
}

double Psnr(const BgraPicture& got, const BgraPicture& want)
{
    uint64_t sum = 0;
    ForColourBytes(got, want, 0, got.width, 0, got.height, [&](int g, int w) {
        sum += static_cast<uint64_t>((g - w) * (g - w));
    });
    // Identical pictures would give an MSE of 0 and an infinite log, so 99 stands in.
    if (sum == 0)
        return 99.0;
    // A 2x1 picture with one byte off by 10 gives MSE 100 / 6 ≈ 16.7, so PSNR ≈ 10·log10(65025 /
    // 16.7) ≈ 35.9.
    const double mse = static_cast<double>(sum) / (3.0 * got.width * got.height);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int MaxDifference(const BgraPicture& got, const BgraPicture& want)
{
    int worst = 0;
    ForColourBytes(got, want, 0, got.width, 0, got.height,
                   [&](int g, int w) { worst = std::max(worst, std::abs(g - w)); });
    return worst;
}

double WorstBlockDifference(const BgraPicture& got, const BgraPicture& want, uint32_t block)
{
    double worst = 0;
    for (uint32_t by = 0; by < got.height; by += block)
        for (uint32_t bx = 0; bx < got.width; bx += block)
        {
            // Edge blocks are clipped: width 10 with block 8 gives a second column of blocks only
            // 2 wide. Dividing by the clipped w * h keeps their mean comparable.
            const uint32_t h = std::min(block, got.height - by);
            const uint32_t w = std::min(block, got.width - bx);
            uint64_t sum = 0;
            ForColourBytes(got, want, bx, bx + w, by, by + h,
                           [&](int g, int r) { sum += static_cast<uint64_t>(std::abs(g - r)); });
            worst = std::max(worst, static_cast<double>(sum) / (3.0 * w * h));
        }
    return worst;
}

size_t NonOpaquePixels(const BgraPicture& picture)
{
    size_t count = 0;
    for (uint32_t y = 0; y < picture.height; ++y)
    {
        const uint8_t* row = picture.bgra + y * picture.pitch;
        for (uint32_t x = 0; x < picture.width; ++x)
            count += row[x * 4 + 3] != 255;
    }
    return count;
}

}  // namespace testing_support
