#pragma once

// Converted pictures (B, G, R, A bytes a pixel) against a reference picture:
// the measures the pixel tests judge the colour conversion by.

#include <cstddef>
#include <cstdint>

namespace testing_support {

// width x height pixels of B, G, R, A bytes, rows `pitch` bytes apart.
struct BgraPicture
{
    const uint8_t* bgra = nullptr;
    size_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A tightly packed picture of the same size as `like`.
BgraPicture Packed(const uint8_t* bgra, const BgraPicture& like);

// PSNR over B, G and R; 99 when identical.
double Psnr(const BgraPicture& got, const BgraPicture& want);

// Largest difference of one B, G or R byte.
int MaxDifference(const BgraPicture& got, const BgraPicture& want);

// Largest mean absolute difference over B, G and R of any `block` x `block`
// square (squares on a grid, the last ones clipped): a small patch gone wrong
// shows here though it hardly moves the picture's PSNR.
double WorstBlockDifference(const BgraPicture& got, const BgraPicture& want, uint32_t block);

// Pixels whose alpha byte is not 255.
size_t NonOpaquePixels(const BgraPicture& picture);

}  // namespace testing_support
