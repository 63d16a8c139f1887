// The real decode pass (worker thread, looping file source, dispatcher and
// CPU runtime) on the committed sample: frames keep flowing across the seam of
// the looping file and each matches FFmpeg's decode of the same file frame.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "stream_files.h"

namespace conformance {
namespace {

// Same conversion difference as in the pixel test (libyuv against
// swscale): 47.3 dB worst measured on the sample, 26 dB and less for a wrong
// matrix, range or frame.
constexpr double kMinPsnr = 42.0;

struct Observed
{
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t frames = 0;
    uint32_t lastNumber = 0;
    uint32_t outOfOrder = 0;
    uint32_t badSize = 0;
    uint32_t badAlpha = 0;
    uint32_t belowBound = 0;
    double worst = 99.0;
    uint32_t worstNumber = 0;
};

TEST(DecodePass, LoopsOverTheFileWithMatchingPixelsUntilHalted)
{
    const Reference ref = LoadReference("sample");
    ASSERT_GT(ref.frames, 0u);
    const std::string path = PrivateCopy("sample");
    FileSource source(std::wstring(path.begin(), path.end()));

    // Two whole passes of the file and a few frames into the third.
    const uint32_t target = static_cast<uint32_t>(ref.frames * 2 + 5);
    Observed seen;
    H264DecoderThread decoder(&source, 0);
    decoder.SetFrameObserver([&](uint32_t number, const mfxFrameSurface1& surface) {
        RgbFrame frame;
        frame.bgra = std::min({surface.Data.B, surface.Data.G, surface.Data.R});
        frame.pitch = surface.Data.Pitch;
        frame.width = surface.Info.CropW;
        frame.height = surface.Info.CropH;
        bool sizeOk = frame.width == ref.width && frame.height == ref.height;
        double psnr = 0.0;
        size_t transparent = 0;
        if (sizeOk) {
            psnr = Psnr(frame, ref.Frame((number - 1) % ref.frames));
            transparent = NonOpaquePixels(frame);
        }
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.outOfOrder += number != seen.lastNumber + 1;
        seen.lastNumber = number;
        ++seen.frames;
        seen.badSize += !sizeOk;
        seen.badAlpha += transparent != 0;
        if (sizeOk && psnr < kMinPsnr)
            ++seen.belowBound;
        if (sizeOk && psnr < seen.worst) {
            seen.worst = psnr;
            seen.worstNumber = number;
        }
        seen.changed.notify_all();
    });

    DecoderSettings settings;
    decoder.Start(settings);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.frames >= target; });
    }
    EXPECT_TRUE(decoder.IsRunning()) << "the looping pass ended by itself";
    decoder.Halt();
    EXPECT_FALSE(decoder.IsRunning());

    std::lock_guard<std::mutex> lock(seen.mutex);
    std::printf("decode pass: %u frames, worst PSNR %.2f dB at frame %u\n", seen.frames, seen.worst,
                seen.worstNumber);
    EXPECT_GE(seen.frames, target);
    EXPECT_EQ(seen.outOfOrder, 0u) << "frame numbers must run 1, 2, 3, ...";
    EXPECT_EQ(seen.badSize, 0u);
    EXPECT_EQ(seen.badAlpha, 0u);
    EXPECT_EQ(seen.belowBound, 0u) << "worst " << seen.worst << " dB at frame " << seen.worstNumber;
}

} // namespace
} // namespace conformance
