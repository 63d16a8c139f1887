// pellmark decoding for real: the system dispatcher, our CPU runtime, the
// looping file source and Ctrl+C, seen from outside through a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>

#include "child_process.h"
#include "console_contract.h"
#include "unsupported_streams.h"

using testing_support::ChildProcess;
using testing_support::CountOccurrences;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPellmark = PELLMARK_BINARY;
const std::string kObserved = OBSERVED_PELLMARK_BINARY;
const std::string kSample = std::string(PELLMARK_TEST_DATA) + "/sample.h264";
const std::string kStartLine = console_contract::kStartLine;
const std::string kQuitHint = console_contract::kQuitHint;
constexpr auto kTimeout = 60s;

namespace site = console_contract::site;
using console_contract::ErrorLine;

// The end of a long output, for a failure message.
std::string Tail(const std::string& out)
{
    return out.substr(out.size() - std::min<size_t>(out.size(), 600));
}

// After Ctrl+C: the halting lines around the worker's one error line, the
// stop it saw, and exit code 0.
void ExpectHaltedInOrder(const ChildProcess& pellmark)
{
    const std::string& out = pellmark.Output();
    EXPECT_TRUE(pellmark.Exited());
    EXPECT_EQ(pellmark.ExitCode(), 0);
    EXPECT_EQ(CountOccurrences(out, kStartLine), 1u) << Tail(out);
    const size_t halting = out.find(console_contract::kHalting);
    const size_t aborted = out.find(ErrorLine(site::kMainLoopEnd, console_contract::kOperationAborted));
    const size_t halted = out.find(console_contract::kHalted);
    ASSERT_NE(halting, std::string::npos) << Tail(out);
    ASSERT_NE(aborted, std::string::npos) << Tail(out);
    ASSERT_NE(halted, std::string::npos) << Tail(out);
    EXPECT_LT(halting, aborted);
    EXPECT_LT(aborted, halted);
    EXPECT_EQ(CountOccurrences(out, "Error: "), 1u) << Tail(out);
    EXPECT_EQ(CountOccurrences(out, "Decoder halt"), 2u) << Tail(out);
}

// The console contract as README.md tells it, one row per situation: the
// whole output once the quit hint (which the main thread prints while the
// worker starts, so it may come before or after the worker's first line) and
// the observer's frame lines are taken out, and the exit code. pellmark
// itself runs wherever no frame needs to be seen; the observed build where
// Ctrl+C or the emptying must come while frames flow.
struct ContractCase
{
    const char* name;
    enum class Stream { Sample, Emptied, Empty, Missing } stream;
    bool withoutRuntime;  // a copy of the binary away from its private runtime
    std::string output;
};

std::ostream& operator<<(std::ostream& out, const ContractCase& c) { return out << c.name; }

std::string WithoutQuitHintAndObserverLines(const std::string& out)
{
    std::string kept;
    size_t start = 0;
    while (start < out.size())
    {
        const size_t end = std::min(out.find('\n', start), out.size() - 1) + 1;
        const std::string line = out.substr(start, end - start);
        if (line != kQuitHint && line.rfind("observed frame ", 0) != 0)
            kept += line;
        start = end;
    }
    return kept;
}

class ConsoleContract : public ::testing::TestWithParam<ContractCase>
{
};

TEST_P(ConsoleContract, OutputAndExitCodeAreAsDocumented)
{
    const ContractCase& c = GetParam();
    const bool decodes =
        !c.withoutRuntime && (c.stream == ContractCase::Stream::Sample || c.stream == ContractCase::Stream::Emptied);
    TempDir dir;
    std::string program = decodes ? kObserved : kPellmark;
    if (c.withoutRuntime)
    {
        // A copy away from the private library directory finds no runtime on
        // a machine without a supported GPU.
        program = dir.File("pellmark");
        std::filesystem::copy_file(kPellmark, program);
    }
    const std::string stream = dir.File("stream.h264");
    if (c.stream == ContractCase::Stream::Empty)
        testing_support::WriteFile(stream, "");
    else if (c.stream != ContractCase::Stream::Missing)
        testing_support::CopyFile(kSample, stream);

    ChildProcess pellmark(program, {stream});
    if (c.stream == ContractCase::Stream::Missing)
    {
        // Nothing to wait for: no worker, no quit hint, the process ends by itself.
        ASSERT_TRUE(pellmark.WaitForExit(kTimeout)) << pellmark.Output();
        EXPECT_EQ(pellmark.Output(), c.output);
    }
    else
    {
        // Ctrl+C comes once the pass is seen decoding (the sample has 75
        // frames: frame 100 is in the second pass), or once the worker has
        // ended by itself.
        ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
        if (decodes)
        {
            ASSERT_TRUE(pellmark.WaitForOutput("observed frame 100 ", kTimeout)) << pellmark.Output();
            EXPECT_NE(pellmark.Output().find("observed frame 1 352x288\n"), std::string::npos) << pellmark.Output();
        }
        if (c.stream == ContractCase::Stream::Emptied)
        {
            ASSERT_EQ(::truncate(stream.c_str(), 0), 0);
        }
        if (!decodes || c.stream == ContractCase::Stream::Emptied)
        {
            ASSERT_TRUE(pellmark.WaitForMainThreadAlone(kTimeout)) << Tail(pellmark.Output());
        }
        pellmark.Signal(SIGINT);
        ASSERT_TRUE(pellmark.WaitForExit(kTimeout)) << Tail(pellmark.Output());
        EXPECT_EQ(CountOccurrences(pellmark.Output(), kQuitHint), 1u) << Tail(pellmark.Output());
        EXPECT_EQ(WithoutQuitHintAndObserverLines(pellmark.Output()), c.output);
    }
    ASSERT_TRUE(pellmark.Exited()) << "signal " << pellmark.TermSignal();
    EXPECT_EQ(pellmark.ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Readme, ConsoleContract,
    ::testing::Values(
        ContractCase{"CtrlCWhileDecoding", ContractCase::Stream::Sample, false,
                     " Decoder is running 1.0\n"
                     "Decoder halting\n"
                     "Error: decoder/h264decoder.cpp(826) Operation aborted\n"
                     "Decoder halted\n"},
        // Mended fault: the worker took a looping source's empty answers for
        // the end of the stream, drained and ended without a word, and
        // pellmark idled on. A source that has nothing is a failed pipeline.
        // (The lock pellmark holds is advisory: the file can still be cut.)
        ContractCase{"StreamEmptiedWhileDecoding", ContractCase::Stream::Emptied, false,
                     " Decoder is running 1.0\n"
                     "Error: decoder/h264decoder.cpp(826) More input data expected\n"},
        ContractCase{"EmptyFromTheStart", ContractCase::Stream::Empty, false,
                     " Decoder is running 1.0\n"
                     "Error: decoder/h264decoder.cpp(589) More input data expected\n"},
        ContractCase{"SessionCannotOpen", ContractCase::Stream::Sample, true,
                     "Error: decoder/h264decoder.cpp(420) Unsupported feature/library load error\n"
                     "Error: decoder/h264decoder.cpp(551) Unsupported feature/library load error\n"},
        ContractCase{"StreamCannotBeOpened", ContractCase::Stream::Missing, false,
                     "FileSource: bad open\n"}),
    [](const ::testing::TestParamInfo<ContractCase>& info) { return std::string(info.param.name); });

// A still scene: after the first picture every picture is a few bytes of
// skipped macroblocks. FFmpeg codes ten seconds of it once, and the file
// holds that as many times as one refill of the bitstream (1 MiB) takes:
// about 48,000 pictures. Empty when FFmpeg cannot make it.
std::string MakeStillSceneStream(const TempDir& dir)
{
    const std::string clipPath = dir.File("still-clip.h264");
    if (!testing_support::RunProgram("ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                                "color=c=gray:size=1280x720:rate=30", "-t", "10", "-c:v", "libx264",
                                                "-preset", "ultrafast", "-x264-params", "keyint=3000:bframes=0",
                                                clipPath})
             .Succeeded())
        return {};
    const std::string clip = testing_support::ReadFile(clipPath);
    if (clip.empty())
        return {};
    constexpr size_t kRefillBytes = 1024 * 1024;
    std::string bytes;
    while (bytes.size() + clip.size() <= kRefillBytes)
        bytes += clip;
    const std::string path = dir.File("still.h264");
    testing_support::WriteFile(path, bytes);
    return path;
}

// Mended fault: the worker saw Ctrl+C only when the decoder asked for more
// input, so on a still scene it decoded the rest of a refill first: pellmark
// printed "Decoder halting" at once and exited 81 to 106 s later (this
// stream, 2 CPUs under a load of 10; some 35 s at the speed the benchmark
// measures with less load). Now it stops within a picture: 0.04 to 0.31 s on
// that loaded machine.
TEST(PellmarkDecoding, CtrlCHaltsATinyPictureStreamWithinAPicture)
{
    TempDir dir;
    const std::string stream = MakeStillSceneStream(dir);
    if (stream.empty())
        GTEST_SKIP() << "ffmpeg could not make the still-scene stream";

    ChildProcess pellmark(kObserved, {stream});
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    // Early in the pictures of the first read, which took the whole file.
    ASSERT_TRUE(pellmark.WaitForOutput("observed frame 100 ", kTimeout)) << pellmark.Output();
    pellmark.Signal(SIGINT);
    constexpr auto kHaltBound = 5s;
    ASSERT_TRUE(pellmark.WaitForExit(kHaltBound))
        << "still running " << kHaltBound.count() << " s after Ctrl+C; output ends: " << Tail(pellmark.Output());
    ExpectHaltedInOrder(pellmark);
}

class UnsupportedStream : public ::testing::TestWithParam<const char*>
{
};

TEST_P(UnsupportedStream, GetsOneClearError)
{
    const std::string name = GetParam();
    TempDir dir;
    const std::string stream = dir.File(name + ".h264");
    testing_support::CopyFile(std::string(PELLMARK_TEST_DATA) + "/unsupported/" + name + ".h264", stream);

    ChildProcess pellmark(kPellmark, {stream});
    ASSERT_TRUE(pellmark.WaitForOutput(ErrorLine(site::kDecodeHeader, console_contract::kUnsupported), kTimeout))
        << pellmark.Output();
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    pellmark.Signal(SIGINT);
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
    EXPECT_TRUE(pellmark.Exited()) << "crashed with signal " << pellmark.TermSignal();
    EXPECT_EQ(pellmark.ExitCode(), 0);
    EXPECT_EQ(CountOccurrences(pellmark.Output(), "Error: "), 1u) << pellmark.Output();
}

INSTANTIATE_TEST_SUITE_P(BeyondNv12, UnsupportedStream, ::testing::ValuesIn(testing_support::kUnsupportedStreams),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
