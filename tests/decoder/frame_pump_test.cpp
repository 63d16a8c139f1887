// The frame pump: frame numbering, status rules of the three loops, and how
// a stop request reaches each of them.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "io/one_pass_source.h"
#include "sdk_standin.h"
#include "test_support.h"

namespace
{
using namespace decoder_test;
using sdk_standin::Call;
using sdk_standin::Fn;
using sdk_standin::Frame;
using sdk_standin::Reply;
using sdk_standin::Status;

struct Delivery
{
    uint32_t number;
    const mfxFrameSurface1* surface;
};

// Runs a pass over a short finite stream and records the frames delivered.
struct PumpRun
{
    std::string output;
    std::vector<Delivery> frames;
    FakeSource source{StreamBytes(100)};

    std::vector<uint32_t> Numbers() const
    {
        std::vector<uint32_t> numbers;
        for (const Delivery& d : frames)
            numbers.push_back(d.number);
        return numbers;
    }

    void Run()
    {
        output = RunPass(source, [this](H264DecoderThread& worker) {
            worker.SetFrameObserver(
                [this](uint32_t n, const mfxFrameSurface1& s) { frames.push_back({n, &s}); });
        });
    }
};

TEST(FramePump, NumbersFramesThroughAllThreeLoops)
{
    sdk_standin::Reset();
    // Main loop: two frames. Decoder drain: one. Processing drain: two, the
    // second reported as wanting another surface, which still counts.
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 2);
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true), 3);
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true));
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_MORE_SURFACE, true));
    PumpRun run;
    run.Run();

    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

    const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_EQ(decodes.size(), 5u);
    EXPECT_TRUE(decodes[0].hasBitstream);
    EXPECT_TRUE(decodes[2].hasBitstream);
    EXPECT_FALSE(decodes[3].hasBitstream);
    EXPECT_FALSE(decodes[4].hasBitstream);

    // Each delivered frame is the output surface of the conversion the pump
    // waited for, and each wait names that conversion's sync point.
    const auto converts = sdk_standin::Calls(Fn::RunFrameVPPAsync);
    const auto syncs = sdk_standin::Calls(Fn::SyncOperation);
    ASSERT_EQ(converts.size(), 6u);  // the last one, without input, answers no more data
    ASSERT_EQ(syncs.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(run.frames[i].surface, converts[i].surface);
        EXPECT_NE(syncs[i].syncPoint, nullptr);
        EXPECT_EQ(syncs[i].wait, 60000u);
    }
    EXPECT_NE(converts[0].input, nullptr);
    EXPECT_EQ(converts[0].input, decodes[0].surface);
    EXPECT_EQ(converts[3].input, nullptr);
    EXPECT_EQ(converts[5].input, nullptr);
}

TEST(FramePump, DecoderWarningWithSyncPointIsAFrame)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_WRN_VIDEO_PARAM_CHANGED, true, true));
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
}

TEST(FramePump, DecoderWarningWithoutSyncPointRepeatsWithTheSameSurface)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_WRN_DEVICE_BUSY));
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_WRN_IN_EXECUTION));
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    PumpRun run;
    run.Run();

    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_GE(decodes.size(), 3u);
    EXPECT_EQ(decodes[1].surface, decodes[0].surface);
    EXPECT_EQ(decodes[2].surface, decodes[0].surface);
    EXPECT_EQ(run.source.requested.size(), 1u + 1u);  // no refill before the frame; one finds the end
    // The busy answer was met with a sleep, the one in progress with none
    // needed (no upper bound: a loaded machine may pause the worker anywhere).
    EXPECT_GE(decodes[1].at - decodes[0].at, std::chrono::milliseconds(1));
}

TEST(FramePump, MoreSurfaceTakesANewSurfaceWithoutReading)
{
    sdk_standin::Reset();
    Reply wantsSurface = Status(MFX_ERR_MORE_SURFACE);
    wantsSurface.lock = true;
    wantsSurface.consume = 0;
    sdk_standin::Script(Fn::DecodeFrameAsync, wantsSurface);
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    PumpRun run;
    run.Run();
    const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_GE(decodes.size(), 2u);
    EXPECT_NE(decodes[1].surface, decodes[0].surface);
    EXPECT_EQ(decodes[1].dataLength, decodes[0].dataLength);  // the same bitstream again
    EXPECT_EQ(run.source.requested.size(), 1u + 1u);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
}

TEST(FramePump, ProcessingWantingInputRefillsBeforeTheNextDecode)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 2);
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_MORE_DATA));
    PumpRun run;
    std::vector<size_t> decodesAtRead;
    run.source.onRead = [&] { decodesAtRead.push_back(sdk_standin::CountCalls(Fn::DecodeFrameAsync)); };
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    // Header read; then, after the first decode's conversion asked for
    // input, a read before the second decode.
    EXPECT_EQ(decodesAtRead, (std::vector<size_t>{0u, 1u}));
    // The refill found the end of the stream, so the main loop ended; the
    // second decode came from the drain.
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    EXPECT_FALSE(sdk_standin::Calls(Fn::DecodeFrameAsync).at(1).hasBitstream);
}

TEST(FramePump, ProcessingWantingInputInTheDecoderDrainEndsThatDrain)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 2);
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_MORE_DATA));
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true));  // processing drain
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeFrameAsync), 2u);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    EXPECT_EQ(sdk_standin::Calls(Fn::RunFrameVPPAsync).at(1).input, nullptr);
}

struct MoreSurfaceCase
{
    const char* name;
    std::vector<Reply> decodes;
    std::string expected;
    std::vector<uint32_t> frames;
};

using testing_support::operator<<;

class ProcessingMoreSurfaceTest : public ::testing::TestWithParam<MoreSurfaceCase>
{
};

TEST_P(ProcessingMoreSurfaceTest, EndsTheLoopOrCounts)
{
    sdk_standin::Reset();
    for (const Reply& r : GetParam().decodes)
        sdk_standin::Script(Fn::DecodeFrameAsync, r);
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_MORE_SURFACE, true));
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, GetParam().expected);
    EXPECT_EQ(run.Numbers(), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    EachLoop, ProcessingMoreSurfaceTest,
    ::testing::Values(
        MoreSurfaceCase{"MainLoop", {Frame()}, kStartLine + ErrorLine(site::kMainLoopEnd, "More output surfaces expected"), {}},
        MoreSurfaceCase{"DecoderDrain",
                        {Status(MFX_ERR_MORE_DATA), Frame()},
                        kStartLine + ErrorLine(site::kDecoderDrainEnd, "More output surfaces expected"),
                        {}},
        MoreSurfaceCase{"ProcessingDrain", {}, kStartLine, {1}}),
    [](const ::testing::TestParamInfo<MoreSurfaceCase>& info) { return std::string(info.param.name); });

TEST(FramePump, SyncWarningLeavesTheFrameUndeliveredAndReusesTheWorkSurface)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 2);
    sdk_standin::Script(Fn::SyncOperation, Status(MFX_WRN_IN_EXECUTION));
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_GE(decodes.size(), 2u);
    EXPECT_EQ(decodes[1].surface, decodes[0].surface);
    EXPECT_EQ(run.frames[0].surface, sdk_standin::Calls(Fn::RunFrameVPPAsync).at(1).surface);
}

TEST(FramePump, ProcessingWarningWithoutSyncPointRepeatsTheConversion)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_WRN_DEVICE_BUSY));
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_WRN_IN_EXECUTION));
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_WRN_IN_EXECUTION, true));  // a warning with a frame is one
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    const auto converts = sdk_standin::Calls(Fn::RunFrameVPPAsync);
    ASSERT_GE(converts.size(), 3u);
    EXPECT_EQ(converts[1].surface, converts[0].surface);
    EXPECT_EQ(converts[2].surface, converts[0].surface);
    EXPECT_EQ(converts[2].input, converts[0].input);
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeFrameAsync), 3u);  // frame, then no data, then the drain's
}

TEST(FramePump, ProcessingDrainEndsQuietlyOnAWarning)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true));
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_WRN_DEVICE_BUSY));
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), std::vector<uint32_t>{1});
    EXPECT_EQ(sdk_standin::CountCalls(Fn::RunFrameVPPAsync), 2u);
}

TEST(FramePump, ProcessingDrainDeliversOnASyncWarning)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::RunFrameVPPAsync, Status(MFX_ERR_NONE, true), 2);
    sdk_standin::Script(Fn::SyncOperation, Status(MFX_WRN_IN_EXECUTION));
    PumpRun run;
    run.Run();
    EXPECT_EQ(run.output, kStartLine);
    EXPECT_EQ(run.Numbers(), (std::vector<uint32_t>{1, 2}));
}

TEST(FramePump, FreeSurfaceIsTheLowestUnlockedOne)
{
    sdk_standin::Reset();
    Reply locks = Frame();
    locks.lock = true;
    Reply unlocks = Frame();
    unlocks.unlockAll = true;
    sdk_standin::Script(Fn::DecodeFrameAsync, locks, 3);
    sdk_standin::Script(Fn::DecodeFrameAsync, unlocks);
    PumpRun run;
    run.Run();
    const auto decodes = sdk_standin::Calls(Fn::DecodeFrameAsync);
    ASSERT_GE(decodes.size(), 5u);
    const mfxU8* y0 = decodes[0].surfaceCopy.Data.Y;
    const auto surface = static_cast<ptrdiff_t>(sdk_standin::kDefaultDecoderSurface);
    EXPECT_EQ(decodes[1].surfaceCopy.Data.Y - y0, surface);
    EXPECT_EQ(decodes[2].surfaceCopy.Data.Y - y0, 2 * surface);
    EXPECT_EQ(decodes[3].surfaceCopy.Data.Y - y0, 3 * surface);
    EXPECT_EQ(decodes[4].surface, decodes[0].surface);  // all free again: the first
}

// ---- A refill that gets no byte ----

// Mended fault: the main loop took every refill without a byte for the end
// of the stream, drained and completed silently, so a stream file emptied
// under the running program stopped the decoding without an error line.
// Only a source that says its stream has ended is drained now.
struct EmptyRefillCase
{
    const char* name;
    bool looping;
    std::function<void(FakeSource&)> atFirstFrame;  // what becomes of the source meanwhile
    std::string expected;
    std::vector<uint32_t> frames;
    size_t reads;
    bool drained;
};

class EmptyRefillTest : public ::testing::TestWithParam<EmptyRefillCase>
{
};

TEST_P(EmptyRefillTest, DrainsOnlyTheEndOfTheStream)
{
    const EmptyRefillCase& c = GetParam();
    sdk_standin::Reset();
    // A frame, a request for input, then a frame for a drain to take.
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    FakeSource source(StreamBytes(100), c.looping);
    std::vector<uint32_t> frames;
    const std::string output = RunPass(source, [&](H264DecoderThread& worker) {
        worker.SetFrameObserver([&](uint32_t n, const mfxFrameSurface1&) {
            frames.push_back(n);
            if (n == 1)
                c.atFirstFrame(source);
        });
    });
    EXPECT_EQ(output, c.expected);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(source.requested.size(), c.reads);
    bool drained = false;
    for (const Call& call : sdk_standin::Calls(Fn::DecodeFrameAsync))
        drained = drained || !call.hasBitstream;
    EXPECT_EQ(drained, c.drained);
}

INSTANTIATE_TEST_SUITE_P(
    SourceKinds, EmptyRefillTest,
    ::testing::Values(
        EmptyRefillCase{"FiniteStreamEnds", false, [](FakeSource&) {}, kStartLine, {1, 2}, 1 + 1, true},
        // Asked once more after its MFX_ERR_MORE_DATA, as after a rewind.
        EmptyRefillCase{"LoopingSourceEmptied", true, [](FakeSource& s) { s.Truncate(); },
                        kStartLine + ErrorLine(site::kMainLoopEnd, "More input data expected"), {1}, 1 + 2, false},
        EmptyRefillCase{"SourceFails", true, [](FakeSource& s) { s.forcedAnswers = {MFX_ERR_UNKNOWN}; },
                        kStartLine + ErrorLine(site::kMainLoopEnd, "More input data expected"), {1}, 1 + 1, false}),
    [](const ::testing::TestParamInfo<EmptyRefillCase>& info) { return std::string(info.param.name); });

// What pellmark-bench --once and the conformance passes read through: the
// end of one pass over the file is the end of the stream.
TEST(EmptyRefill, OnePassSourceEndsTheStreamAndThePassCompletes)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA));
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame());
    FakeSource file(StreamBytes(100), true);
    OnePassSource once(file, nullptr);
    std::vector<uint32_t> frames;
    const std::string output = RunPass(once, [&](H264DecoderThread& worker) {
        worker.SetFrameObserver([&](uint32_t n, const mfxFrameSurface1&) { frames.push_back(n); });
    });
    EXPECT_EQ(output, kStartLine);
    EXPECT_EQ(frames, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(sdk_standin::Calls(Fn::DecodeFrameAsync).at(2).hasBitstream);
}

// ---- Stop requests ----

// Runs a pass, halts it once `ready` calls of `fn` were made, and answers
// the whole console output.
std::string HaltAfter(Fn fn, size_t ready, bool endlessStream = true)
{
    FakeSource source(StreamBytes(1000), endlessStream);
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        worker.Start(DecoderSettings{});
        EXPECT_TRUE(sdk_standin::WaitForCalls(fn, ready, std::chrono::seconds(20)));
        worker.Halt();
    }
    return capture.Wide();
}

TEST(StopRequest, DuringDecodingEndsAt826WithoutDrains)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 3);
    EXPECT_EQ(HaltAfter(Fn::DecodeFrameAsync, 20),
              kStartLine + HaltLines(site::kMainLoopEnd));
    for (const Call& call : sdk_standin::Calls(Fn::DecodeFrameAsync))
        EXPECT_TRUE(call.hasBitstream);
}

// Mended fault: the main loop saw a stop request only at a refill, and one
// refill can hold tens of thousands of pictures of a still scene, a few
// bytes each: a halted worker decoded on for a minute or two. The stand-in
// gives up after the scripted pictures with an error, so the unmended pump
// shows as "Unknown error" after all of them.
TEST(StopRequest, BetweenPicturesThatAskForNoInputEndsWithinAPicture)
{
    sdk_standin::Reset();
    constexpr uint32_t kStopAt = 10;
    sdk_standin::Script(Fn::DecodeFrameAsync, Frame(), 1000);
    sdk_standin::Script(Fn::DecodeFrameAsync, Status(MFX_ERR_UNKNOWN));
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    uint32_t delivered = 0;
    {
        H264DecoderThread worker(&source, 0);
        std::atomic<bool> stopDue{false};
        worker.SetFrameObserver([&](uint32_t n, const mfxFrameSurface1&) {
            delivered = n;
            // The stop comes while this picture is in hand.
            if (n == kStopAt)
            {
                stopDue = true;
                WaitForStopRequest(worker);
            }
        });
        worker.Start(DecoderSettings{});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopDue && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(stopDue);
        worker.Halt();
    }
    EXPECT_EQ(capture.Wide(), kStartLine + HaltLines(site::kMainLoopEnd));
    EXPECT_GE(delivered, kStopAt);
    EXPECT_LE(delivered, kStopAt + 1);  // at most the picture already on its way
    EXPECT_EQ(source.requested.size(), 1u);  // the header's read alone
    for (const Call& call : sdk_standin::Calls(Fn::DecodeFrameAsync))
        EXPECT_TRUE(call.hasBitstream);
}

// Mended fault: loops that never refill looked at the stop flag nowhere, so
// a decoder or converter that kept answering a warning without a sync point
// (or a decoder that kept asking for surfaces) held the join for ever. The
// stand-in gives up with an error after spinning for longer than any halt
// takes on a loaded machine, so the unmended pump shows as "Unknown error"
// instead of hanging the test.
struct SpinCase
{
    const char* name;
    Fn spinning;
    std::vector<std::pair<Fn, Reply>> before;
    Reply spin;
    int site;
};

class SpinningStopTest : public ::testing::TestWithParam<SpinCase>
{
};

TEST_P(SpinningStopTest, EndsWithOperationAborted)
{
    const SpinCase& c = GetParam();
    sdk_standin::Reset();
    for (const auto& [fn, reply] : c.before)
        sdk_standin::Script(fn, reply);
    sdk_standin::ScriptFor(c.spinning, c.spin, std::chrono::seconds(30));
    sdk_standin::Script(c.spinning, Status(MFX_ERR_UNKNOWN));
    const size_t already = c.spinning == Fn::DecodeFrameAsync ? c.before.size() : 0;
    EXPECT_EQ(HaltAfter(c.spinning, already + 50, c.site == site::kMainLoopEnd),
              kStartLine + HaltLines(c.site));
}

INSTANTIATE_TEST_SUITE_P(
    Mended, SpinningStopTest,
    ::testing::Values(
        SpinCase{"DecoderWarningInMainLoop", Fn::DecodeFrameAsync, {}, Status(MFX_WRN_IN_EXECUTION), site::kMainLoopEnd},
        SpinCase{"DecoderBusyInMainLoop", Fn::DecodeFrameAsync, {}, Status(MFX_WRN_DEVICE_BUSY), site::kMainLoopEnd},
        SpinCase{"DecoderMoreSurfaceInMainLoop", Fn::DecodeFrameAsync, {}, Status(MFX_ERR_MORE_SURFACE), site::kMainLoopEnd},
        SpinCase{"ProcessingWarningInMainLoop",
                 Fn::RunFrameVPPAsync,
                 {{Fn::DecodeFrameAsync, Frame()}},
                 Status(MFX_WRN_IN_EXECUTION),
                 site::kMainLoopEnd},
        SpinCase{"DecoderWarningInDrain",
                 Fn::DecodeFrameAsync,
                 {{Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA)}},
                 Status(MFX_WRN_IN_EXECUTION),
                 site::kDecoderDrainEnd},
        SpinCase{"DecoderMoreSurfaceInDrain",
                 Fn::DecodeFrameAsync,
                 {{Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA)}},
                 Status(MFX_ERR_MORE_SURFACE),
                 site::kDecoderDrainEnd},
        SpinCase{"ProcessingWarningInDrain",
                 Fn::RunFrameVPPAsync,
                 {{Fn::DecodeFrameAsync, Status(MFX_ERR_MORE_DATA)}, {Fn::DecodeFrameAsync, Frame()}},
                 Status(MFX_WRN_IN_EXECUTION),
                 site::kDecoderDrainEnd}),
    [](const ::testing::TestParamInfo<SpinCase>& info) { return std::string(info.param.name); });

}  // namespace
