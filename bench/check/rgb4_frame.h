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

// Where the visible rows of an RGB4 surface in system memory are.
struct Rgb4Rows
{
    const uint8_t* first = nullptr;  // the crop rectangle's top left pixel
    size_t pitch = 0;                // bytes from one row to the next
    size_t rowBytes = 0;             // visible bytes in a row
    uint32_t width = 0;
    uint32_t height = 0;
};

// Answers false for a surface without pixels, of another format, or whose
// pitch cannot hold its crop rectangle.
bool FindRgb4Rows(const mfxFrameSurface1& surface, Rgb4Rows& rows);

// Copies the crop rectangle of an RGB4 surface in system memory. Answers
// false, leaving `frame` empty, for a surface without pixels or of another
// format.
bool CopyRgb4SurfaceToBgra8(const mfxFrameSurface1& surface, Bgra8Frame& frame);

// Writes the frame as an 8-bit RGB PNG; the alpha byte is dropped, since a
// converter may leave it at 0. Answers false with libpng's message in `error`.
bool WriteBgra8FrameAsPng(const Bgra8Frame& frame, const std::string& path, std::string& error);
