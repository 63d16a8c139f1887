// The real decode pass (worker thread, looping file source, dispatcher and
// CPU runtime) on the committed sample: frames keep flowing across the seam of
// the looping file and each matches FFmpeg's decode of the same file frame.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "pass_runner.h"
#include "stream_files.h"

namespace conformance {
namespace {

struct Observed
{
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t lastNumber = 0;
    uint32_t outOfOrder = 0;
    FrameTally tally;
    std::string firstFault;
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
        std::lock_guard<std::mutex> lock(seen.mutex);
        const std::string fault = seen.tally.Add(FrameOf(number, surface), ref, (number - 1) % ref.frames, kColourPsnr);
        if (seen.firstFault.empty())
            seen.firstFault = fault;
        seen.outOfOrder += number != seen.lastNumber + 1;
        seen.lastNumber = number;
        seen.changed.notify_all();
    });

    DecoderSettings settings;
    decoder.Start(settings);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.tally.frames >= target; });
    }
    EXPECT_TRUE(decoder.IsRunning()) << "the looping pass ended by itself";
    decoder.Halt();
    EXPECT_FALSE(decoder.IsRunning());

    std::lock_guard<std::mutex> lock(seen.mutex);
    std::printf("decode pass: %s\n", seen.tally.Summary().c_str());
    EXPECT_GE(seen.tally.frames, target);
    EXPECT_EQ(seen.outOfOrder, 0u) << "frame numbers must run 1, 2, 3, ...";
    EXPECT_TRUE(seen.tally.Clean()) << seen.tally.badSize << " of another size, " << seen.tally.badAlpha
                                    << " not opaque, " << seen.tally.outOfBounds << " beyond the bounds; "
                                    << seen.firstFault;
}

} // namespace
} // namespace conformance
