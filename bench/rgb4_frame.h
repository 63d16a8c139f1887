#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mfxstructures.h>

// The visible part of one RGB4 surface, rows of B, G, R, A bytes packed
// without padding.
struct Bgra8Frame
{
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Copies the crop rectangle of an RGB4 surface in system memory. Answers
// false, leaving `frame` empty, for a surface without pixels or of another
// format.
bool CopyRgb4SurfaceToBgra8(const mfxFrameSurface1& surface, Bgra8Frame& frame);

// Writes the frame as an 8-bit RGB PNG; the alpha byte is dropped, since a
// converter may leave it at 0. Answers false with libpng's message in `error`.
bool WriteBgra8FrameAsPng(const Bgra8Frame& frame, const std::string& path, std::string& error);
