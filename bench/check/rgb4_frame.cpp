/*
 * Finds where the crop rectangle of an RGB4 surface in system memory lies, copies it into a packed
 * Bgra8Frame, and writes such a frame as a PNG through libpng's simplified API. FindRgb4Rows is
 * the step shared by the copy and by the picture digest.
 */
#include "bench/check/rgb4_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

bool FindRgb4Rows(const mfxFrameSurface1& surface, Rgb4Rows& rows)
{
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    if (info.FourCC != MFX_FOURCC_RGB4 || !data.B || info.CropW == 0 || info.CropH == 0)
        return false;

    // The pitch is stored in two halves joined by a 16-bit shift: PitchHigh 1 and PitchLow 256
    // give 65792 bytes.
    const size_t pitch = (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
    const size_t rowBytes = static_cast<size_t>(info.CropW) * 4;
    // A row must fit in the pitch from its crop offset: CropX 8 and CropW 1920 need at least 32 +
    // 7680 = 7712 bytes.
    if (pitch < static_cast<size_t>(info.CropX) * 4 + rowBytes)
        return false;
    rows.first = data.B + static_cast<size_t>(info.CropY) * pitch + static_cast<size_t>(info.CropX) * 4;
    rows.pitch = pitch;
    rows.rowBytes = rowBytes;
    rows.width = info.CropW;
    rows.height = info.CropH;
    return true;
}

bool CopyRgb4SurfaceToBgra8(const mfxFrameSurface1& surface, Bgra8Frame& frame)
{
    // The frame is cleared first, so it is left empty on every false.
    frame = Bgra8Frame{};
    Rgb4Rows rows;
    if (!FindRgb4Rows(surface, rows))
        return false;
    frame.width = rows.width;
    frame.height = rows.height;
    frame.pixels.resize(rows.rowBytes * rows.height);
    for (size_t y = 0; y < rows.height; ++y)
        std::memcpy(frame.pixels.data() + y * rows.rowBytes, rows.first + y * rows.pitch, rows.rowBytes);
    return true;
}

bool WriteBgra8FrameAsPng(const Bgra8Frame& frame, const std::string& path, std::string& error)
{
    // The product is taken in size_t so that two 32-bit dimensions do not wrap before the size
    // check.
    const size_t pixelCount = static_cast<size_t>(frame.width) * frame.height;
    if (pixelCount == 0 || frame.pixels.size() < pixelCount * 4)
    {
        error = "no frame to write";
        return false;
    }

    std::vector<uint8_t> bgr(pixelCount * 3);
    // Only the first three bytes (B, G, R) of each pixel are copied, and PNG_FORMAT_BGR tells
    // libpng that order.
    for (size_t i = 0; i < pixelCount; ++i)
        std::memcpy(&bgr[i * 3], &frame.pixels[i * 4], 3);

    // Opened without blocking and truncated only once it is known to be a
    // regular file: a FIFO without a reader would hold the bench for ever,
    // and a device or a FIFO is no place for a picture.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    // From here the FILE owns the descriptor, and the unique_ptr's fclose closes it on every early
    // return. Only a failed fdopen needs the explicit close.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "wb"), &std::fclose);
    if (!file)
    {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = "not a regular file";
        return false;
    }
    // Truncation comes only after the regular-file check, so a special file is never emptied.
    if (::ftruncate(fd, 0) != 0)
    {
        error = std::strerror(errno);
        return false;
    }

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = frame.width;
    image.height = frame.height;
    image.format = PNG_FORMAT_BGR;
    // A row stride of 0 tells libpng the rows are packed at width times 3 bytes.
    const bool written = png_image_write_to_stdio(&image, file.get(), 0, bgr.data(), 0, nullptr);
    if (!written)
        error = image.message;
    png_image_free(&image);
    // fclose is called explicitly so an error in flushing buffered data is reported. release keeps
    // the unique_ptr from closing the file a second time.
    if (written && std::fclose(file.release()) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    return written;
}
