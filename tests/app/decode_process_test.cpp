// pellmark decoding for real: the system dispatcher, our CPU runtime, the
// looping file source and Ctrl+C, seen from outside through a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "decoder/report_sites.h"

using testing_support::ChildProcess;
using testing_support::CountOccurrences;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPellmark = PELLMARK_BINARY;
const std::string kObserved = OBSERVED_PELLMARK_BINARY;
const std::string kSample = std::string(PELLMARK_TEST_DATA) + "/sample.h264";
const std::string kStartLine = " Decoder is running 1.0\n";
const std::string kQuitHint = "Ctrl+C to quit ...\n";
constexpr auto kTimeout = 60s;

std::string ErrorLine(int location, const std::string& text)
{
    return "Error: decoder/h264decoder.cpp(" + std::to_string(location) + ") " + text + "\n";
}

TEST(PellmarkDecoding, FramesFlowAcrossPassesUntilCtrlC)
{
    TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(kSample, stream);

    ChildProcess pellmark(kObserved, {stream});
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    // The sample has 75 frames: frame 100 comes from the second pass.
    ASSERT_TRUE(pellmark.WaitForOutput("observed frame 100 ", kTimeout)) << pellmark.Output();
    EXPECT_NE(pellmark.Output().find("observed frame 1 352x288\n"), std::string::npos) << pellmark.Output();
    pellmark.Signal(SIGINT);
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));

    const std::string& out = pellmark.Output();
    EXPECT_TRUE(pellmark.Exited());
    EXPECT_EQ(pellmark.ExitCode(), 0);
    EXPECT_EQ(CountOccurrences(out, kStartLine), 1u) << out;
    const size_t halting = out.find("Decoder halting\n");
    const size_t aborted = out.find(ErrorLine(report_site::kMainLoopEnd, "Operation aborted"));
    const size_t halted = out.find("Decoder halted\n");
    ASSERT_NE(halting, std::string::npos) << out;
    ASSERT_NE(aborted, std::string::npos) << out;
    ASSERT_NE(halted, std::string::npos) << out;
    EXPECT_LT(halting, aborted);
    EXPECT_LT(aborted, halted);
    EXPECT_EQ(CountOccurrences(out, "Error: "), 1u) << out;
}

TEST(PellmarkDecoding, EmptyFileEndsThePassAtTheFirstRefill)
{
    TempDir dir;
    const std::string stream = dir.File("empty.h264");
    testing_support::WriteFile(stream, "");

    ChildProcess pellmark(kPellmark, {stream});
    ASSERT_TRUE(pellmark.WaitForOutput(ErrorLine(report_site::kHeaderRefill, "More input data expected"), kTimeout)) << pellmark.Output();
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    // The error line comes before the worker's teardown: Ctrl+C only once it is gone.
    ASSERT_TRUE(pellmark.WaitForMainThreadAlone(kTimeout)) << pellmark.Output();
    pellmark.Signal(SIGINT);
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
    // The worker had ended by itself, so there is nothing to halt.
    EXPECT_EQ(pellmark.Output().find("Decoder halt"), std::string::npos) << pellmark.Output();
    EXPECT_EQ(CountOccurrences(pellmark.Output(), kStartLine), 1u);
    EXPECT_EQ(pellmark.ExitCode(), 0);
}

TEST(PellmarkDecoding, StreamsBeyond8Bit420GetOneClearError)
{
    for (const char* name : {"high10.h264", "high422.h264"})
    {
        TempDir dir;
        const std::string stream = dir.File(name);
        testing_support::CopyFile(std::string(PELLMARK_TEST_DATA) + "/unsupported/" + name, stream);

        ChildProcess pellmark(kPellmark, {stream});
        ASSERT_TRUE(pellmark.WaitForOutput(ErrorLine(report_site::kDecodeHeader, "Unsupported feature/library load error"), kTimeout))
            << name << ": " << pellmark.Output();
        ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
        pellmark.Signal(SIGINT);
        ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
        EXPECT_TRUE(pellmark.Exited()) << name << " crashed with signal " << pellmark.TermSignal();
        EXPECT_EQ(pellmark.ExitCode(), 0);
        EXPECT_EQ(CountOccurrences(pellmark.Output(), "Error: "), 1u) << pellmark.Output();
    }
}

TEST(PellmarkDecoding, WithoutARuntimeTheSessionCannotOpen)
{
    // A copy of the binary away from its private library directory finds no
    // runtime on a machine without a supported GPU.
    TempDir dir;
    const std::string lonely = dir.File("pellmark");
    std::filesystem::copy_file(kPellmark, lonely);
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(kSample, stream);

    ChildProcess pellmark(lonely, {stream});
    ASSERT_TRUE(pellmark.WaitForOutput(ErrorLine(report_site::kOpenSession, "Unsupported feature/library load error"), kTimeout))
        << pellmark.Output();
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    ASSERT_TRUE(pellmark.WaitForMainThreadAlone(kTimeout)) << pellmark.Output();
    pellmark.Signal(SIGINT);
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));

    const std::string& out = pellmark.Output();
    const size_t first = out.find(ErrorLine(report_site::kSessionInit, "Unsupported feature/library load error"));
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, out.find(ErrorLine(report_site::kOpenSession, "Unsupported feature/library load error")));
    EXPECT_EQ(out.find("Decoder is running"), std::string::npos) << out;
    EXPECT_EQ(out.find("Decoder halt"), std::string::npos) << out;
    EXPECT_EQ(pellmark.ExitCode(), 0);
}

}  // namespace
