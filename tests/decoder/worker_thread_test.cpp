// The worker object: Start and Halt, the exception barrier of the thread,
// and how a stop request reaches the header loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "case_name.h"
#include "sdk_standin.h"
#include "test_support.h"

namespace
{
using namespace decoder_test;
using sdk_standin::Fn;

using console_contract::kHalted;
using console_contract::kHalting;

// Halt on a worker that never started must print nothing and never reach OnRunStart.
TEST(Worker, HaltWithoutStartWritesNothing)
{
    ConsoleCapture capture;
    FakeSource source;
    {
        H264DecoderThread worker(&source, 0);
        worker.Halt();
        EXPECT_FALSE(worker.IsRunning());
    }
    EXPECT_EQ(capture.Wide(), "");
    EXPECT_EQ(capture.Narrow(), "");
    EXPECT_EQ(source.runStarts, 0);
}

TEST(Worker, SecondStartThrowsAndTheRunKeepsItsSettings)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        DecoderSettings first;
        first.frameRate = 5;
        worker.Start(first);
        // Three frame calls show the first run is decoding before the second Start is tried.
        ASSERT_TRUE(sdk_standin::WaitForCalls(Fn::DecodeFrameAsync, 3, std::chrono::seconds(20)));
        DecoderSettings second;
        second.frameRate = 9;
        const char* thrown = nullptr;
        // Start reports a running worker by throwing a C string, so it is caught as const char*.
        try
        {
            worker.Start(second);
        }
        catch (const char* e)
        {
            thrown = e;
        }
        ASSERT_NE(thrown, nullptr);
        EXPECT_STREQ(thrown, "thread is already running");
        EXPECT_TRUE(worker.IsRunning());
        worker.Halt();
        worker.Halt();  // a second halt finds nothing running and writes nothing
    }
    // One start line and one set of halt lines: the rejected Start and the second Halt printed
    // nothing.
    EXPECT_EQ(capture.Wide(), kStartLine + HaltLines(site::kMainLoopEnd));
    // Frame rate 5 reached VppInit, so the rejected settings did not replace the first.
    EXPECT_EQ(sdk_standin::Calls(Fn::VppInit).at(0).params.vpp.In.FrameRateExtN, 5u);
    EXPECT_EQ(source.runStarts, 1);
}

// A value to throw, the name used in the test id, and the narrow text the thread's barrier must
// print for it.
struct Escape
{
    const char* name;
    std::function<void()> toss;
    std::string printed;
};

using testing_support::operator<<;

class BarrierTest : public ::testing::TestWithParam<Escape>
{
};

TEST_P(BarrierTest, RunPrintsWhatEscapesAndFinishes)
{
    sdk_standin::Reset();
    sdk_standin::Script(Fn::DecodeFrameAsync, {MFX_ERR_NONE, true, true});
    FakeSource source(StreamBytes(100));
    std::string narrow;
    const std::string wide = RunPass(
        source,
        [&](H264DecoderThread& worker) {
            // The observer runs on the worker thread, so each thrown value escapes from inside the
            // pass.
            worker.SetFrameObserver([&](uint32_t, const mfxFrameSurface1&) { GetParam().toss(); });
        },
        &narrow);
    // The barrier's message goes to the narrow stream; a null C string prints as "<nullptr>".
    EXPECT_EQ(narrow, GetParam().printed);
    // The escape skips the error report and the halting path, so the wide stream keeps only the
    // start line.
    EXPECT_EQ(wide, kStartLine);  // no error line, no halting lines
}

INSTANTIATE_TEST_SUITE_P(
    ThreeClauses, BarrierTest,
    ::testing::Values(Escape{"Text", [] { throw "bad frame"; }, "bad frame\n"},
                      Escape{"NullText", [] { throw static_cast<const char*>(nullptr); }, "<nullptr>\n"},
                      Escape{"StandardException", [] { throw std::length_error("too long"); }, "too long\n"},
                      Escape{"Other", [] { throw 42; }, "Unknown exception ...\n"}),
    [](const ::testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

// Starts a pass and waits until it is decoding: three more frame calls.
::testing::AssertionResult StartAndSeeItDecode(H264DecoderThread& worker)
{
    // Counting from the current total lets a second pass in the same test wait for three new
    // calls.
    const size_t before = sdk_standin::CountCalls(Fn::DecodeFrameAsync);
    worker.Start(DecoderSettings{});
    if (sdk_standin::WaitForCalls(Fn::DecodeFrameAsync, before + 3, std::chrono::seconds(20)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pass made " << sdk_standin::CountCalls(Fn::DecodeFrameAsync) - before
                                         << " DecodeFrameAsync calls in 20 s, not 3";
}

TEST(Worker, DestroyingARunningWorkerHaltsIt)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        ASSERT_TRUE(StartAndSeeItDecode(worker));
    }
    // Both lines come from the destructor, and the worker's report lies
    // between them: it was joined before the destructor returned.
    EXPECT_EQ(capture.Wide(), kStartLine + HaltLines(site::kMainLoopEnd));
}

TEST(Worker, WithoutASourceThePassSeesAnEmptyStream)
{
    sdk_standin::Reset();
    ConsoleCapture capture;
    {
        H264DecoderThread worker(nullptr, 0);
        worker.Start(DecoderSettings{});
        ASSERT_TRUE(WaitUntilFinished(worker));
    }
    // With no source the refill fails with "More input data expected", as an empty stream would.
    EXPECT_EQ(capture.Wide(), kStartLine + ErrorLine(site::kHeaderRefill, "More input data expected"));
}

TEST(Worker, ARunThatEndedByItselfIsJoinedSilentlyAndCanStartAgain)
{
    sdk_standin::Reset();
    // Init fails, so the pass ends by itself with two error lines and no start line.
    sdk_standin::Script(Fn::Init, {MFX_ERR_UNSUPPORTED});
    FakeSource source(StreamBytes(100));
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        worker.Start(DecoderSettings{});
        ASSERT_TRUE(WaitUntilFinished(worker));
        // Halt on a thread that already ended only joins it; no halting lines appear.
        worker.Halt();
        EXPECT_EQ(capture.Wide(), ErrorLine(site::kSessionInit, "Unsupported feature/library load error") +
                                      ErrorLine(site::kOpenSession, "Unsupported feature/library load error"));
        // A new pass, on a new thread, from nothing.
        worker.Start(DecoderSettings{});
        ASSERT_TRUE(WaitUntilFinished(worker));
    }
    EXPECT_EQ(source.runStarts, 2);
    // One Init per pass: the second Start built its session again rather than reusing the first.
    EXPECT_EQ(sdk_standin::CountCalls(Fn::Init), 2u);
    EXPECT_EQ(capture.Wide(), ErrorLine(site::kSessionInit, "Unsupported feature/library load error") +
                                  ErrorLine(site::kOpenSession, "Unsupported feature/library load error") + kStartLine);
}

TEST(Worker, ANewPassStartsFromNothingAfterAHalt)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        ASSERT_TRUE(StartAndSeeItDecode(worker));
        worker.Halt();
        ASSERT_TRUE(StartAndSeeItDecode(worker));
        worker.Halt();
    }
    // Each pass prints its own start and halt lines; one Close and one DecodeHeader per pass show
    // nothing carried over.
    const std::string pass = kStartLine + HaltLines(site::kMainLoopEnd);
    EXPECT_EQ(capture.Wide(), pass + pass);
    EXPECT_EQ(sdk_standin::CountCalls(Fn::Close), 2u);
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeHeader), 2u);
}

// Runs a pass whose first read waits until the main thread has begun to halt.
void HaltDuringTheFirstRead(FakeSource& source)
{
    // Set by the worker's hook, so the main thread halts only once the read has begun.
    std::atomic<bool> reading{false};
    H264DecoderThread worker(&source, 0);
    source.onRead = [&] {
        reading = true;
        // Holds the worker inside Read until Halt has set the stop flag.
        WaitForStopRequest(worker);
    };
    worker.Start(DecoderSettings{});
    while (!reading)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.Halt();
    source.onRead = nullptr;  // it refers to this frame
}

TEST(Worker, StopBeforeTheHeaderLoopSkipsReadingAndSetupGoesOn)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    // Records how many VppInit calls had happened at each read.
    std::vector<size_t> processingInitsAtRead;
    source.onRead = [&] { processingInitsAtRead.push_back(sdk_standin::CountCalls(Fn::VppInit)); };
    {
        H264DecoderThread worker(&source, 0);
        // The worker waits in OnRunStart until Halt sets the flag, so the stop is already set
        // before the header loop.
        source.onRunStart = [&] { WaitForStopRequest(worker); };
        worker.Start(DecoderSettings{});
        worker.Halt();
    }
    // Setup went on with an empty frame description; the pump's first
    // refill then saw the stop.
    EXPECT_EQ(capture.Wide(), std::string(kHalting) + kStartLine + ErrorLine(site::kMainLoopEnd, "Operation aborted") + kHalted);
    // No header was decoded, so the frame description handed on stays empty: the widths below are
    // all 0.
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeHeader), 0u);
    // A single read, made after one VppInit: setup finished before the pump's first refill.
    EXPECT_EQ(processingInitsAtRead, std::vector<size_t>{1});
    const mfxVideoParam decoder = sdk_standin::Calls(Fn::DecodeQueryIOSurf).at(0).params;
    EXPECT_EQ(decoder.mfx.FrameInfo.Width, 0);
    EXPECT_EQ(decoder.mfx.FrameInfo.CropW, 0);
    EXPECT_EQ(sdk_standin::Calls(Fn::VppInit).at(0).params.vpp.Out.Width, 0);
}

TEST(Worker, StopSeenInsideARefillEndsTheHeaderLoopAt589)
{
    sdk_standin::Reset();
    FakeSource source(StreamBytes(1000), true);
    ConsoleCapture capture;
    HaltDuringTheFirstRead(source);
    EXPECT_EQ(capture.Wide(), kStartLine + HaltLines(site::kHeaderRefill));
    EXPECT_EQ(sdk_standin::CountCalls(Fn::DecodeHeader), 0u);
    // Only one read was requested: the stop seen after it ended the header loop.
    EXPECT_EQ(source.requested.size(), 1u);
}

TEST(Worker, SourceWithoutBytesAnswersMoreDataEvenAfterAStop)
{
    // The stop flag is looked at only after a read that delivered bytes.
    sdk_standin::Reset();
    FakeSource source;
    ConsoleCapture capture;
    HaltDuringTheFirstRead(source);
    // Here the halting line comes first: the read was held until Halt began, and only then was the
    // empty refill reported.
    EXPECT_EQ(capture.Wide(), kStartLine + kHalting + ErrorLine(site::kHeaderRefill, "More input data expected") + kHalted);
}

}  // namespace
