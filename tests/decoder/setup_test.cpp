// Setup and teardown of a pass: every failure site with its exact line, the
// refill rules, the pools' geometry and what the teardown frees.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <map>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_tracker.h"
#include "case_name.h"
#include "decoder/pipeline_geometry.h"
#include "sdk_standin.h"
#include "test_support.h"

namespace
{
using namespace decoder_test;
using sdk_standin::Call;
using sdk_standin::Fn;
using sdk_standin::Frame;
using sdk_standin::Locking;
using sdk_standin::Reply;
using sdk_standin::Status;

// The bitstream buffer's size: the first checked allocation and the first amount asked of the
// source.
constexpr size_t kMiB = 1048576;
// With the defaults, the decoder pool's pixel buffer is 8 × 3133440 bytes and the output pool's is
// 4 × 8355840 bytes.
constexpr size_t kDecoderSurface = sdk_standin::kDefaultDecoderSurface;
constexpr size_t kOutputSurface = sdk_standin::kDefaultOutputSurface;

// The pass's own checks for an exhausted heap meet a failing allocation.
void FailNextCheckedAllocation(size_t bytes)
{
    // The byte counts used by the sites pick which checked allocation fails: kMiB for the
    // bitstream buffer, and 8 or 4 pointers for a pool's pointer array, as listed in
    // CheckedAllocationsComeInOrder.
    alloc_tracker::FailNextNothrowAllocation(bytes);
}

// A named arrangement made before a pass, together with the exact console text expected from it.
struct Site
{
    const char* name;
    // Takes the source by reference so that an arrangement can replace it or force its answers.
    std::function<void(FakeSource&, H264DecoderThread&)> arrange;
    std::string expected;
};

// The location of the error line that ends the pass, 0 for a pass that
// completes.
int32_t EndingLocation(const Site& site)
{
    // std::stoi reads the digits after the last '(' and stops at the first non-digit; text without
    // '(', such as kStartLine alone, gives 0.
    const size_t open = site.expected.rfind('(');
    return open == std::string::npos ? 0 : std::stoi(site.expected.substr(open + 1));
}

using testing_support::operator<<;

const std::vector<Site>& Sites()
{
    // A function-local static, built once and shared by SiteTest and SitesBeforeThePools.
    static const std::vector<Site> sites = {
        {"Session420", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::Init, Status(MFX_ERR_UNSUPPORTED)); },
         ErrorLine(site::kSessionInit, "Unsupported feature/library load error") +
             ErrorLine(site::kOpenSession, "Unsupported feature/library load error")},
        {"Allocator426", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::SetFrameAllocator, Status(MFX_ERR_INVALID_HANDLE)); },
         ErrorLine(site::kSetFrameAllocator, "Invalid handle") + ErrorLine(site::kOpenSession, "Invalid handle")},
        {"AllocatorWarning426", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::SetFrameAllocator, Status(MFX_WRN_IN_EXECUTION)); },
         ErrorLine(site::kSetFrameAllocator, "Unknown error!") + ErrorLine(site::kOpenSession, "Unknown error!")},
        {"BitstreamBuffer577", [](FakeSource&, H264DecoderThread&) { FailNextCheckedAllocation(kMiB); },
         kStartLine + ErrorLine(site::kBitstreamBuffer, "Could not allocate memory")},
        {"EmptyStream589", [](FakeSource& s, H264DecoderThread&) { s = FakeSource({}, true); },
         kStartLine + ErrorLine(site::kHeaderRefill, "More input data expected")},
        {"SourceAnswersZero589", [](FakeSource& s, H264DecoderThread&) { s.forcedAnswers = {0}; },
         kStartLine + ErrorLine(site::kHeaderRefill, "More input data expected")},
        {"SourceAnswersError589", [](FakeSource& s, H264DecoderThread&) { s.forcedAnswers = {MFX_ERR_UNKNOWN}; },
         kStartLine + ErrorLine(site::kHeaderRefill, "More input data expected")},
        {"HeaderError607", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::DecodeHeader, Status(MFX_ERR_UNSUPPORTED)); },
         kStartLine + ErrorLine(site::kDecodeHeader, "Unsupported feature/library load error")},
        {"HeaderWarning607", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::DecodeHeader, Status(MFX_WRN_PARTIAL_ACCELERATION)); },
         kStartLine + ErrorLine(site::kDecodeHeader, "Unknown error!")},
        {"DecoderQueryIOSurf667", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::DecodeQueryIOSurf, Status(MFX_ERR_INVALID_VIDEO_PARAM)); },
         kStartLine + ErrorLine(site::kDecoderQueryIOSurf, "Invalid video parameters")},
        {"ProcessingQueryIOSurf672", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::VppQueryIOSurf, Status(MFX_ERR_UNSUPPORTED)); },
         kStartLine + ErrorLine(site::kProcessingQueryIOSurf, "Unsupported feature/library load error")},
        {"DecoderPoolArray687", [](FakeSource&, H264DecoderThread&) { FailNextCheckedAllocation(8 * sizeof(void*)); },
         kStartLine + ErrorLine(site::kDecoderPool, "Could not allocate memory")},
        {"OutputPoolArray709", [](FakeSource&, H264DecoderThread&) { FailNextCheckedAllocation(4 * sizeof(void*)); },
         kStartLine + ErrorLine(site::kOutputPool, "Could not allocate memory")},
        {"DecoderInit729", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::DecodeInit, Status(MFX_ERR_INVALID_VIDEO_PARAM)); },
         kStartLine + ErrorLine(site::kDecoderInit, "Invalid video parameters")},
        {"ProcessingInit733", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::VppInit, Status(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM)); },
         kStartLine + ErrorLine(site::kProcessingInit, "Incompatible video parameters")},
        {"NoFreeDecoderSurface762", [](FakeSource&, H264DecoderThread&) {
             // Every work surface stays locked while the decoder asks for another.
             sdk_standin::Script(Fn::DecodeFrameAsync, Locking(Status(MFX_ERR_MORE_SURFACE)), 8);
         },
         kStartLine + ErrorLine(site::kMainLoopNoDecoderSurface, "Could not allocate memory")},
        {"NoFreeOutputSurface775", [](FakeSource&, H264DecoderThread&) {
             // Five decoded frames reach processing; each of the first four processing calls locks
             // one of the four output surfaces, so the fifth frame finds none free.
             sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 5);
             sdk_standin::Script(Fn::RunFrameVPPAsync, Locking(Status(MFX_ERR_NONE, true)), 4);
         },
         kStartLine + ErrorLine(site::kMainLoopNoOutputSurface, "Could not allocate memory")},
        {"DecoderError826", [](FakeSource&, H264DecoderThread&) { sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_DEVICE_FAILED)); },
         kStartLine + ErrorLine(site::kMainLoopEnd, "Device operation failure")},
        {"SyncError826", [](FakeSource&, H264DecoderThread&) {
             // One frame with a sync point, whose SyncOperation then fails.
             sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
             sdk_standin::Script(Fn::SyncOperation, Status(MFX_ERR_DEVICE_LOST));
         },
         kStartLine + ErrorLine(site::kMainLoopEnd, "Hardware device lost")},
        {"NoFreeDecoderSurface837", [](FakeSource&, H264DecoderThread&) {
             sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));  // main loop
             // The eight decode calls of the drain lock all eight decoder surfaces and ask for
             // another, so the ninth lookup fails.
             sdk_standin::Script(Fn::DecodeFrameAsync, Locking(Status(MFX_ERR_MORE_SURFACE)), 8);
         },
         kStartLine + ErrorLine(site::kDecoderDrainNoDecoderSurface, "Could not allocate memory")},
        {"NoFreeOutputSurface849", [](FakeSource&, H264DecoderThread&) {
             // As in the main-loop case, but the first MORE_DATA moves the pass into the decoder
             // drain before the five frames arrive.
             sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
             sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 5);
             sdk_standin::Script(Fn::RunFrameVPPAsync, Locking(Status(MFX_ERR_NONE, true)), 4);
         },
         kStartLine + ErrorLine(site::kDecoderDrainNoOutputSurface, "Could not allocate memory")},
        {"DecoderDrainError900", [](FakeSource&, H264DecoderThread&) {
             // The main loop ends on MORE_DATA, and the decoder drain's first call fails.
             sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
             sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_UNDEFINED_BEHAVIOR));
         },
         kStartLine + ErrorLine(site::kDecoderDrainEnd, "Undefined behaviour")},
        {"NoFreeOutputSurface907", [](FakeSource&, H264DecoderThread&) {
             // No decode replies are scripted, so decoding answers MORE_DATA from its fallback;
             // the scripted replies then take precedence over the drain default and lock all four
             // output surfaces.
             sdk_standin::Script(Fn::RunFrameVPPAsync, Locking(Status(MFX_ERR_NONE, true)), 4);
         },
         kStartLine + ErrorLine(site::kProcessingDrainNoOutputSurface, "Could not allocate memory")},
        {"ProcessingDrainSync913", [](FakeSource&, H264DecoderThread&) {
             // One converted frame with a sync point, whose sync is then aborted.
             sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true));
             sdk_standin::Script(Fn::SyncOperation, Status(MFX_ERR_ABORTED));
         },
         kStartLine + ErrorLine(site::kProcessingDrainSync, "Operation aborted")},
        {"ProcessingDrainError921", [](FakeSource&, H264DecoderThread&) {
             // The first processing call fails.
             sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_INVALID_HANDLE));
         },
         kStartLine + ErrorLine(site::kProcessingDrainEnd, "Invalid handle")},
        {"CompletePass", [](FakeSource&, H264DecoderThread&) {}, kStartLine},
    };
    return sites;
}

class SiteTest : public ::testing::TestWithParam<Site>
{
};

TEST_P(SiteTest, PrintsItsLineAndEndsThePass)
{
    // Clears the scripts and counts that the previous parameter left behind.
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000));
    const Site& site = GetParam();
    const std::string output = RunPass(source, [&](H264DecoderThread& worker) { site.arrange(source, worker); });
    alloc_tracker::FailNextNothrowAllocation(0);
    EXPECT_EQ(output, site.expected);

    // Whatever the site, each stage is closed by the teardown (if it ran) and
    // by its wrapper, and the session once.
    EXPECT_EQ(sdk_standin::CountCalls(Fn::Close), 1u);
}

// Test names come from Site::name, so each name must be a valid gtest identifier and unique.
INSTANTIATE_TEST_SUITE_P(EverySite, SiteTest, ::testing::ValuesIn(Sites()),
                         [](const ::testing::TestParamInfo<Site>& info) { return std::string(info.param.name); });

// Keeps the order of the close calls; the record log keeps the first kMaxRecords calls, which is
// enough for these short passes.
std::vector<Fn> CloseCalls()
{
    std::vector<Fn> closes;
    for (const Call& call : sdk_standin::Calls())
    {
        if (call.fn == Fn::DecodeClose || call.fn == Fn::VppClose || call.fn == Fn::Close)
            closes.push_back(call.fn);
    }
    return closes;
}

TEST(Setup, SessionFailureSkipsTheTeardownAndClosesTheSessionOnly)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::Init, Status(MFX_ERR_UNSUPPORTED));
    FakeSource source(StreamBytes(10));
    RunPass(source);
    // A failed Init skips the stage closes; only the session's Close remains.
    EXPECT_EQ(CloseCalls(), std::vector<Fn>{Fn::Close});
}

TEST(Setup, AsksForAnyImplementationAtVersion1_0WithoutAllocator)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(10));
    RunPass(source);
    const auto init = sdk_standin::Calls(Fn::Init);
    ASSERT_EQ(init.size(), 1u);
    // The pass asks for any implementation, version 1.0, and passes a null frame allocator; the
    // source is started once.
    EXPECT_EQ(init[0].impl, static_cast<mfxIMPL>(MFX_IMPL_AUTO_ANY));
    EXPECT_EQ(init[0].version.Major, 1);
    EXPECT_EQ(init[0].version.Minor, 0);
    const auto allocator = sdk_standin::Calls(Fn::SetFrameAllocator);
    ASSERT_EQ(allocator.size(), 1u);
    EXPECT_EQ(allocator[0].allocator, nullptr);
    EXPECT_EQ(source.runStarts, 1);
}

TEST(Setup, CheckedAllocationsComeInOrder)
{
    // The bitstream buffer, then each pool's pixels and its pointer array:
    // the allocations that answer null instead of throwing, so that the pass
    // can report them.
    sdk_standin::Reset();
    FakeSource source(StreamBytes(10));
    source.trackAllocations = true;
    RunPass(source);
    std::vector<size_t> checked;
    for (const alloc_tracker::Event& e : alloc_tracker::Events())
    {
        if (e.kind == alloc_tracker::Kind::Alloc && e.nothrow)
            checked.push_back(e.bytes);
    }
    // The order: bitstream buffer, decoder pixels (8 surfaces), decoder pointer array, output
    // pixels (4 surfaces), output pointer array.
    EXPECT_EQ(checked, (std::vector<size_t>{kMiB, 8 * kDecoderSurface, 8 * sizeof(void*), 4 * kOutputSurface,
                                            4 * sizeof(void*)}));
}

TEST(Setup, PartialAccelerationIsSuccessAndOtherWarningsPass)
{
    sdk_standin::Reset();
    // A warning from a surface query or an Init does not end the pass; only the start line is
    // printed.
    sdk_standin::Script(Fn::DecodeQueryIOSurf, Status(MFX_WRN_PARTIAL_ACCELERATION));
    sdk_standin::Script(Fn::VppQueryIOSurf, Status(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM));
    sdk_standin::Script(Fn::DecodeInit, Status(MFX_WRN_PARTIAL_ACCELERATION));
    sdk_standin::Script(Fn::VppInit, Status(MFX_WRN_PARTIAL_ACCELERATION));
    FakeSource source(StreamBytes(10));
    EXPECT_EQ(RunPass(source), kStartLine);
}

TEST(Setup, ProcessingInitWarningEntersThePumpWithoutARefill)
{
    // A warning left by setup is neither success nor a request for input: the
    // first decode still gets the header's bytes, on the pool's first
    // surface, and the frame counts.
    for (mfxStatus warning : {MFX_WRN_VALUE_NOT_CHANGED, MFX_WRN_DEVICE_BUSY})
    {
        // Labels failures with the warning being tested, since the loop runs the same checks
        // twice.
        SCOPED_TRACE(warning);
        sdk_standin::Reset();
        sdk_standin::Script(Fn::VppInit, Status(warning));
        sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
        FakeSource source(StreamBytes(10));
        std::vector<uint32_t> frames;
        RunPass(source, [&](H264DecoderThread& worker) {
            worker.SetFrameObserver([&](uint32_t n, const mfxFrameSurface1&) { frames.push_back(n); });
        });
        EXPECT_EQ(frames, std::vector<uint32_t>{1});
        EXPECT_EQ(source.requested.size(), 2u);  // header read, then the end of the stream, drained
        const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
        ASSERT_FALSE(decodes.empty());
        EXPECT_EQ(decodes[0].dataLength, 10u);
        EXPECT_EQ(decodes[0].surface, decodes.back().surface);  // entry 0, as the drain's lookup picks
    }
}

TEST(Setup, ProcessingInitWarningWithAnEmptyDecoderPoolReports762)
{
    // The warning would offer entry 0 of the pool again, which does not exist.
    sdk_standin::Config config = sdk_standin::DefaultConfig();
    // With 0 + 0, the decoder pool has no entries, so the first surface lookup fails at 762 before
    // any decode call.
    config.decoderSuggested = 0;
    config.processingInSuggested = 0;
    sdk_standin::Reset(config);
    sdk_standin::Script(Fn::VppInit, Status(MFX_WRN_VALUE_NOT_CHANGED));
    FakeSource source(StreamBytes(10));
    EXPECT_EQ(RunPass(source), kStartLine + ErrorLine(site::kMainLoopNoDecoderSurface, "Could not allocate memory"));
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeFrameAsync), 0u);
}

// ---- ReadBitstream ----

TEST(Refill, MovesUnconsumedBytesToTheFrontThenAppends)
{
    sdk_standin::Reset();
    Reply partial = Status(MFX_ERR_MORE_DATA);
    // Each header call takes 600 bytes and asks for more, so 400 are left to move.
    partial.consume = 600;
    sdk_standin::Script(Fn::DecodeHeader, partial);
    sdk_standin::Script(Fn::DecodeHeader, partial);
    // The third header parse falls back to success with consume 0, so decoding starts; its
    // scripted error ends a pass whose looping source would never run dry.
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_UNKNOWN));  // ends the endless source
    const std::vector<uint8_t> bytes = StreamBytes(1000);
    FakeSource source(bytes, true);
    RunPass(source);

    const auto header = sdk_standin::Calls(Fn::DecodeHeader);
    ASSERT_EQ(header.size(), 3u);
    EXPECT_EQ(header[0].dataOffset, 0u);
    EXPECT_EQ(header[0].dataLength, 1000u);
    // 400 left over, moved to the front, then the looping source's next 1000.
    std::vector<uint8_t> second(bytes.begin() + 600, bytes.end());
    second.insert(second.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(header[1].dataOffset, 0u);
    EXPECT_EQ(header[1].data, second);
    std::vector<uint8_t> third(second.begin() + 600, second.end());
    third.insert(third.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(header[2].dataOffset, 0u);
    EXPECT_EQ(header[2].dataLength, 1800u);
    EXPECT_EQ(header[2].data, third);
    // Each refill asks for the buffer's free space: the whole MiB, then kMiB − 400 with 400 kept,
    // then kMiB − 800 with 800 kept, since 1400 − 600 = 800. The source gives its 1000 bytes each
    // time.
    EXPECT_EQ(source.requested, (std::vector<int32_t>{int32_t(kMiB), int32_t(kMiB - 400), int32_t(kMiB - 800)}));
}

TEST(Refill, FullBufferAsksTheSourceForNothing)
{
    sdk_standin::Reset();
    Reply keep = Status(MFX_ERR_MORE_DATA);
    // consume 0 keeps every byte, so the buffer only grows.
    keep.consume = 0;
    sdk_standin::Script(Fn::DecodeHeader, keep, 10);
    FakeSource source(StreamBytes(700000), true);
    const std::string output = RunPass(source);
    EXPECT_EQ(output, kStartLine + ErrorLine(site::kHeaderRefill, "More input data expected"));
    // The first read gives 700000 bytes and the second fills the rest; once the buffer is full,
    // later refills ask for 0 and the pass ends at the header refill site.
    EXPECT_EQ(source.requested, (std::vector<int32_t>{int32_t(kMiB), int32_t(kMiB - 700000), 0, 0}));
}

// Mended fault: a read that ended exactly at the end of the file leaves the
// looping source rewound, and its next answer is MFX_ERR_MORE_DATA once.
// Taken as the end of input, it drained the pump and ended the pass while
// the program looked alive.
TEST(Refill, ReadsAgainAfterTheSourceRewound)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(kMiB), true);  // the first read ends exactly at the end
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        worker.Start(DecoderSettings{});
        // The decoder takes everything and asks for more every time.
        EXPECT_TRUE(sdk_standin::WaitForCalls(Fn::DecodeFrameAsync, 5, std::chrono::seconds(20)));
        // The pass loops for as long as the source keeps feeding it, so the test stops it after
        // five decode calls.
        worker.Halt();
    }
    EXPECT_EQ(capture.Wide(), kStartLine + HaltLines(site::kMainLoopEnd));
    for (const Call& call : sdk_standin::Calls(Fn::DecodeFrameAsync))
        EXPECT_TRUE(call.hasBitstream);
}

TEST(Refill, SourceMoreDataOnceThenBytesIsNoEnd)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(100));
    // A single MORE_DATA from the source, followed by bytes, still leads to one successful header
    // parse and a complete pass.
    source.forcedAnswers = {MFX_ERR_MORE_DATA};
    EXPECT_EQ(RunPass(source), kStartLine);
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeHeader), 1u);
}

// ---- Pools ----

TEST(Pools, DecoderPoolGeometryFollowsTheDecoderRequest)
{
    sdk_standin::Reset();
    // Every work surface is taken in turn, so the stand-in sees all eight.
    sdk_standin::Script(Fn::DecodeFrameAsync, Locking(Status(MFX_ERR_MORE_SURFACE)), 8);
    FakeSource source(StreamBytes(100));
    const std::string output = RunPass(source);
    EXPECT_EQ(output, kStartLine + ErrorLine(site::kMainLoopNoDecoderSurface, "Could not allocate memory"));

    const auto calls = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_EQ(calls.size(), 8u);
    // The pool's surfaces are consecutive slices of one buffer, kDecoderSurface bytes apart. In
    // each slice, U follows the 1920 × 1088 luma plane and V = U + 1 (interleaved NV12 chroma).
    const mfxU8* y0 = calls[0].surfaceCopy.Data.Y;
    const mfxFrameInfo header = sdk_standin::DefaultConfig().header;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        const mfxFrameSurface1& s = calls[i].surfaceCopy;
        EXPECT_EQ(static_cast<size_t>(s.Data.Y - y0), i * kDecoderSurface);
        EXPECT_EQ(static_cast<size_t>(s.Data.U - s.Data.Y), sdk_standin::kDefaultLumaBytes);
        EXPECT_EQ(s.Data.V - s.Data.U, 1);
        EXPECT_EQ(s.Data.Pitch, 1920);
        EXPECT_EQ(s.Data.PitchHigh, 0);
        EXPECT_EQ(s.Data.Locked, 0);
        EXPECT_EQ(s.Data.A, nullptr);
        EXPECT_EQ(std::memcmp(&s.Info, &header, sizeof header), 0);
    }
}

TEST(Pools, OutputPoolGeometryFollowsTheOutputCrop)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 5);
    sdk_standin::Script(Fn::RunFrameVPPAsync, Locking(Status(MFX_ERR_NONE, true)), 4);
    FakeSource source(StreamBytes(100));
    std::vector<const mfxFrameSurface1*> delivered;
    const std::string output = RunPass(source, [&](H264DecoderThread& worker) {
        worker.SetFrameObserver([&](uint32_t, const mfxFrameSurface1& s) { delivered.push_back(&s); });
    });
    EXPECT_EQ(output, kStartLine + ErrorLine(site::kMainLoopNoOutputSurface, "Could not allocate memory"));

    const auto params = sdk_standin::Calls(Fn::VppQueryIOSurf).at(0).params;
    const auto calls = sdk_standin::Calls(Fn::RunFrameVPPAsync);
    ASSERT_EQ(calls.size(), 4u);
    ASSERT_EQ(delivered.size(), 4u);
    // Output surfaces step by kOutputSurface through one buffer, the pitch is 1920 × 4, and each
    // delivered frame is the surface the processing call wrote.
    const mfxU8* b0 = calls[0].surfaceCopy.Data.B;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        const mfxFrameSurface1& s = calls[i].surfaceCopy;
        EXPECT_EQ(calls[i].surface, delivered[i]);
        EXPECT_EQ(static_cast<size_t>(s.Data.B - b0), i * kOutputSurface);
        EXPECT_EQ(s.Data.Pitch, sdk_standin::kDefaultOutputPitch);
        EXPECT_EQ(std::memcmp(&s.Info, &params.vpp.Out, sizeof s.Info), 0);
    }
}

TEST(Pools, PoolSizesAreTheSuggestions)
{
    sdk_standin::Config config = sdk_standin::DefaultConfig();
    // Pools of 2 + 1 = 3 decoder surfaces and 1 output surface: three locking decode calls use up
    // the decoder pool.
    config.decoderSuggested = 2;
    config.processingInSuggested = 1;
    config.processingOutSuggested = 1;
    sdk_standin::Reset(config);
    sdk_standin::Script(Fn::DecodeFrameAsync, Locking(Status(MFX_ERR_MORE_SURFACE)), 3);
    FakeSource source(StreamBytes(100));
    EXPECT_EQ(RunPass(source), kStartLine + ErrorLine(site::kMainLoopNoDecoderSurface, "Could not allocate memory"));
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeFrameAsync), 3u);
}

TEST(Pools, ParametersDescribeTheConversion)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(100));
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        DecoderSettings settings;
        // The same rate is passed to DescribeProcessing below, so the expected parameters match
        // the settings.
        settings.frameRate = 5;
        worker.Start(settings);
        WaitUntilFinished(worker);
    }
    const mfxVideoParam decoder = sdk_standin::Calls(Fn::DecodeInit).at(0).params;
    EXPECT_EQ(decoder.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
    EXPECT_EQ(decoder.IOPattern, MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    // Decode goes to system memory with AsyncDepth 0.
    EXPECT_EQ(decoder.AsyncDepth, 0);

    // What the description holds is pipeline_geometry_test's business; here,
    // that both of the stage's calls get it for the header and the settings.
    const mfxVideoParam expected =
        pipeline_geometry::DescribeProcessing(sdk_standin::DefaultConfig().header, 5).params;
    for (Fn fn : {Fn::VppQueryIOSurf, Fn::VppInit})
    {
        const mfxVideoParam vpp = sdk_standin::Calls(fn).at(0).params;
        EXPECT_EQ(std::memcmp(&vpp, &expected, sizeof vpp), 0) << sdk_standin::Name(fn);
    }
}

// A pool that cannot be built, whether its plan does not fit the SDK's
// 16-bit fields or its pixels cannot be allocated, ends the pass at the
// pool's own site before any stage is initialised. Which sizes fit is the
// plans' business (pipeline_geometry_test).
struct Unbuildable
{
    const char* name;
    std::function<void(sdk_standin::Config&)> configure;
    // The expected failure site for this case.
    int site;
};

class UnbuildablePoolTest : public ::testing::TestWithParam<Unbuildable>
{
};

TEST_P(UnbuildablePoolTest, ReportsAtThePoolSite)
{
    sdk_standin::Config config = sdk_standin::DefaultConfig();
    GetParam().configure(config);
    sdk_standin::Reset(config);
    FakeSource source(StreamBytes(100));
    EXPECT_EQ(RunPass(source), kStartLine + ErrorLine(GetParam().site, "Could not allocate memory"));
    // No DecodeInit shows that the pool failed before any stage was initialised.
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeInit), 0u);
}

const Unbuildable kUnbuildable[] = {
    {"DecoderPlanDoesNotFit",
     [](sdk_standin::Config& c) {
         // The decoder pool is then planned from decoderRequestInfo rather than from the decode
         // parameters' FrameInfo.
         c.overrideDecoderRequestInfo = true;
         c.decoderRequestInfo = c.header;
         c.decoderRequestInfo.Width = 65520;
     },
     site::kDecoderPool},
    {"DecoderPixelsCannotBeAllocated",
     [](sdk_standin::Config& c) {
         c.overrideDecoderRequestInfo = true;
         c.decoderRequestInfo = c.header;
         c.decoderRequestInfo.Width = 65504;
         c.decoderRequestInfo.Height = 65504;
         c.decoderSuggested = 60000;
     },
     site::kDecoderPool},
    {"OutputPlanDoesNotFit",
     [](sdk_standin::Config& c) {
         // Only the header changes; the expected site shows that the decoder pool still builds, so
         // the failure comes from the output pool.
         c.header.Width = 16384;
         c.header.CropW = 16384;
         c.header.Height = 64;
         c.header.CropH = 64;
     },
     site::kOutputPool},
};

INSTANTIATE_TEST_SUITE_P(Mended, UnbuildablePoolTest, ::testing::ValuesIn(kUnbuildable),
                         [](const ::testing::TestParamInfo<Unbuildable>& info) { return std::string(info.param.name); });

// ---- Teardown ----

// The heap events of the worker between two stand-in calls.
std::vector<alloc_tracker::Event> EventsBetween(Fn from, Fn to)
{
    // Collects events after the first mark of `from` and stops at the next mark of `to`; with from
    // == to, the slice lies between the first two such calls. Marks of other calls are skipped and
    // do not end the slice; if `to` never comes, the slice runs to the end.
    std::vector<alloc_tracker::Event> slice;
    bool inside = false;
    for (const alloc_tracker::Event& e : alloc_tracker::Events())
    {
        if (e.kind == alloc_tracker::Kind::Mark)
        {
            if (!inside && e.mark == static_cast<int>(from))
                inside = true;
            else if (inside && e.mark == static_cast<int>(to))
                return slice;
            continue;
        }
        if (inside)
            slice.push_back(e);
    }
    return slice;
}

std::vector<size_t> FreedSizes(const std::vector<alloc_tracker::Event>& events)
{
    std::vector<size_t> sizes;
    for (const alloc_tracker::Event& e : events)
    {
        if (e.kind == alloc_tracker::Kind::Free)
            sizes.push_back(e.bytes);
    }
    return sizes;
}

bool IsPassObject(size_t bytes)
{
    // Recognises the pass's objects by size: one surface struct, the two pointer arrays, the two
    // pixel buffers and the bitstream buffer.
    return bytes == sizeof(mfxFrameSurface1) || bytes == 8 * sizeof(void*) || bytes == 4 * sizeof(void*) ||
           bytes == 8 * kDecoderSurface || bytes == 4 * kOutputSurface || bytes == kMiB;
}

// Every pass object allocated between the two calls is freed exactly once,
// and nothing is freed twice.
void ExpectBalanced(Fn from, Fn to)
{
    // Each allocation adds one to its pointer's balance and each free subtracts one; every balance
    // must end at 0.
    std::map<const void*, int> live;
    int allocations = 0;
    for (const alloc_tracker::Event& e : EventsBetween(from, to))
    {
        if (e.kind == alloc_tracker::Kind::Alloc && IsPassObject(e.bytes))
        {
            ++live[e.pointer];
            ++allocations;
        }
        else if (e.kind == alloc_tracker::Kind::Free && IsPassObject(e.bytes))
            --live[e.pointer];
    }
    // 12 surface structs (8 decoder and 4 output) plus the 5 buffers.
    EXPECT_EQ(allocations, 12 + 5);
    for (const auto& [pointer, balance] : live)
        EXPECT_EQ(balance, 0) << pointer;
}

TEST(Teardown, FreesEverythingOfThePassOnce)
{
    sdk_standin::Reset();
    // Three frames, after which decoding falls back to MORE_DATA and the pass completes.
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 3);
    FakeSource source(StreamBytes(100));
    source.trackAllocations = true;
    EXPECT_EQ(RunPass(source), kStartLine);

    // The teardown closes the decoder and then processing; the wrappers close processing and then
    // the decoder, and finally the session.
    EXPECT_EQ(CloseCalls(), (std::vector<Fn>{Fn::DecodeClose, Fn::VppClose, Fn::VppClose, Fn::DecodeClose, Fn::Close}));

    // Between the teardown's two closes and the wrappers' closes: the
    // surfaces, the pointer arrays, the pixel buffers, the bitstream buffer.
    std::vector<size_t> expected(12, sizeof(mfxFrameSurface1));
    expected.insert(expected.end(),
                    {8 * sizeof(void*), 4 * sizeof(void*), 8 * kDecoderSurface, 4 * kOutputSurface, kMiB});
    // The slice between the teardown's VppClose and the wrapper's; it is sorted because the order
    // of the frees is not checked.
    std::vector<size_t> freed = FreedSizes(EventsBetween(Fn::VppClose, Fn::VppClose));
    std::sort(expected.begin(), expected.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, expected);

    ExpectBalanced(Fn::SetFrameAllocator, Fn::Close);
}

TEST(Teardown, SurfacesLieOneSizeApartFromTheStartOfTheirBuffer)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Locking(Status(MFX_ERR_MORE_SURFACE)), 8);
    FakeSource source(StreamBytes(100));
    source.trackAllocations = true;
    RunPass(source);
    const void* decoderPixels = nullptr;
    // The last allocation of the decoder pool's size is kept.
    for (const alloc_tracker::Event& e : alloc_tracker::Events())
    {
        if (e.kind == alloc_tracker::Kind::Alloc && e.bytes == 8 * kDecoderSurface)
            decoderPixels = e.pointer;
    }
    ASSERT_NE(decoderPixels, nullptr);
    // The first surface handed to the decoder starts at the pool buffer's first byte.
    EXPECT_EQ(sdk_standin::Calls(Fn::DecodeFrameAsync).at(0).surfaceCopy.Data.Y, decoderPixels);
}

class EarlyTeardownTest : public ::testing::TestWithParam<Site>
{
};

TEST_P(EarlyTeardownTest, FreesOnlyTheBitstreamBuffer)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000));
    EXPECT_EQ(RunPass(source,
                      [&](H264DecoderThread& worker) {
                          GetParam().arrange(source, worker);
                          source.trackAllocations = true;
                      }),
              GetParam().expected);
    EXPECT_EQ(CloseCalls(), (std::vector<Fn>{Fn::DecodeClose, Fn::VppClose, Fn::VppClose, Fn::DecodeClose, Fn::Close}));
    // Failures before the pools are built leave only the bitstream buffer to free, while the same
    // five closes still run.
    EXPECT_EQ(FreedSizes(EventsBetween(Fn::VppClose, Fn::VppClose)), std::vector<size_t>{kMiB});
}

// Every failure from the header's first refill to the processing stage's
// surface query.
std::vector<Site> SitesBeforeThePools()
{
    std::vector<Site> sites;
    for (const Site& site : Sites())
    {
        // Compares site numbers inclusively; a completed pass gives 0 and falls outside the range.
        const int32_t location = EndingLocation(site);
        if (location >= site::kHeaderRefill && location <= site::kProcessingQueryIOSurf)
            sites.push_back(site);
    }
    return sites;
}

INSTANTIATE_TEST_SUITE_P(BeforeThePools, EarlyTeardownTest, ::testing::ValuesIn(SitesBeforeThePools()),
                         [](const ::testing::TestParamInfo<Site>& info) { return std::string(info.param.name); });

TEST(Teardown, AnExceptionFreesEverythingAfterTheStagesClose)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    FakeSource source(StreamBytes(100));
    source.trackAllocations = true;
    std::string narrow;
    const std::string output = RunPass(source,
                                       [](H264DecoderThread& worker) {
                                           worker.SetFrameObserver([](uint32_t, const mfxFrameSurface1&) {
                                               throw std::runtime_error("observer failed");
                                           });
                                       },
                                       &narrow);
    // The observer's exception ends the pass with only the start line on the console and its
    // message on the narrow stream; the teardown's own closes do not run, only the wrappers'
    // closes do.
    EXPECT_EQ(output, kStartLine);
    EXPECT_EQ(narrow, "observer failed\n");
    EXPECT_EQ(CloseCalls(), (std::vector<Fn>{Fn::VppClose, Fn::DecodeClose, Fn::Close}));

    ExpectBalanced(Fn::SetFrameAllocator, Fn::Close);
    // The pass's buffers go only once both stages are closed.
    std::vector<size_t> freed = FreedSizes(EventsBetween(Fn::DecodeClose, Fn::Close));
    freed.erase(std::remove_if(freed.begin(), freed.end(), [](size_t b) { return !IsPassObject(b); }), freed.end());
    EXPECT_EQ(freed.size(), 12u + 5u);
}

}  // namespace
