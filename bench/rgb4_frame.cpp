/*
 * Copies the visible crop of an RGB4 surface into a packed BGRA buffer, then writes such a buffer
 * as PNG by keeping three bytes of each pixel and handing libpng's simplified API a BGR image.
 */
#include "bench/rgb4_frame.h"

#include <cstring>

#include <png.h>

bool CopyRgb4SurfaceToBgra8(const mfxFrameSurface1& surface, Bgra8Frame& frame)
{
    // Reset first, so every false return leaves the frame empty.
    frame = Bgra8Frame{};
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    if (info.FourCC != MFX_FOURCC_RGB4 || !data.B || info.CropW == 0 || info.CropH == 0)
        return false;

    // The pitch is split into high and low 16-bit halves: PitchHigh 1 with PitchLow 1024 gives
    // 65536 + 1024 = 66560 bytes.
    const size_t pitch = (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
    const size_t rowBytes = static_cast<size_t>(info.CropW) * 4;
    // Each row must fit in the pitch: CropX 8 and CropW 1920 need at least 32 + 7680 = 7712 bytes.
    if (pitch < static_cast<size_t>(info.CropX) * 4 + rowBytes)
        return false;

    frame.width = info.CropW;
    frame.height = info.CropH;
    frame.pixels.resize(rowBytes * info.CropH);
    const uint8_t* origin = data.B + static_cast<size_t>(info.CropY) * pitch + static_cast<size_t>(info.CropX) * 4;
    for (size_t y = 0; y < info.CropH; ++y)
        std::memcpy(frame.pixels.data() + y * rowBytes, origin + y * pitch, rowBytes);
    return true;
}

bool WriteBgra8FrameAsPng(const Bgra8Frame& frame, const std::string& path, std::string& error)
{
    const size_t pixelCount = static_cast<size_t>(frame.width) * frame.height;
    if (pixelCount == 0 || frame.pixels.size() < pixelCount * 4)
    {
        error = "no frame to write";
        return false;
    }

    std::vector<uint8_t> bgr(pixelCount * 3);
    for (size_t i = 0; i < pixelCount; ++i)
        std::memcpy(&bgr[i * 3], &frame.pixels[i * 4], 3);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = frame.width;
    image.height = frame.height;
    image.format = PNG_FORMAT_BGR;
    // A row stride of 0 lets libpng derive it from width and format.
    if (!png_image_write_to_file(&image, path.c_str(), 0, bgr.data(), 0, nullptr))
    {
        error = image.message;
        // Freed on both paths.
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);
    return true;
}
