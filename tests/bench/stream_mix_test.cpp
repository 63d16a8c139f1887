// Several streams: channel i of --channels or --realtime decodes stream i
// mod their count, each channel reported with its stream's name, size and
// frame rate (as ffprobe gives them for the conformance streams), and
// --realtime without a rate paces each channel at its own stream's rate.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

struct Outcome
{
    int code = -1;
    std::string output;
};

Outcome Bench(const std::vector<std::string>& args)
{
    ChildProcess bench(PELLMARK_BENCH_PATH, args);
    Outcome run;
    EXPECT_TRUE(bench.WaitForExit(120s)) << bench.Output();
    run.code = bench.ExitCode();
    run.output = bench.Output();
    return run;
}

class StreamMix : public testing::Test
{
protected:
    std::string Copy(const std::string& name)
    {
        const std::string path = m_dir.File(name + ".h264");
        fs::copy_file(fs::path(CONFORMANCE_STREAM_DIR) / (name + ".h264"), path);
        return path;
    }

    TempDir m_dir;
};

// sample: 352x288 at 25 fps, 75 pictures; high: 320x240 at 30000/1001, 30
// pictures (ffprobe).
TEST_F(StreamMix, ChannelIDecodesStreamIModTheirCount)
{
    const Outcome run = Bench({Copy("sample"), Copy("high"), "--channels", "3", "--once", "--quiet"});
    ASSERT_EQ(run.code, 0) << run.output;
    for (const std::string& line :
         {std::string("\nBench: channel 1: 75 frames, [0-9.]+ fps \\(sample.h264, 352x288, 25 fps\\)\n"),
          std::string("\nBench: channel 2: 30 frames, [0-9.]+ fps \\(high.h264, 320x240, 29.97 fps\\)\n"),
          std::string("\nBench: channel 3: 75 frames, [0-9.]+ fps \\(sample.h264, 352x288, 25 fps\\)\n"),
          std::string("\nBench: total: 180 frames, ")})
        EXPECT_TRUE(std::regex_search(run.output, std::regex(line))) << line << "\n" << run.output;
}

// Without a rate each channel keeps its own stream's: a channel's rate from
// its first picture is its stream's, far below what it could decode.
TEST_F(StreamMix, RealtimeWithoutARatePacesEachChannelAtItsStreamsRate)
{
    const Outcome run =
        Bench({Copy("sample"), Copy("high"), "--realtime", "--channels", "2", "--seconds", "3", "--quiet"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Bench: stream 1: sample.h264, 352x288, 25 fps\nBench: stream 2: high.h264, 320x240, "
                              "29.97 fps\n"),
              std::string::npos)
        << run.output;
    std::smatch trial;
    ASSERT_TRUE(std::regex_search(
        run.output, trial,
        std::regex("\nBench: trial: 2 channels at each stream's own rate for [0-9.]+ s: held \\(slowest channel "
                   "([0-9.]+) fps")))
        << run.output;
    // The slower stream's 25 fps; a channel paced at the other's, or not at
    // all, would show more.
    EXPECT_GT(std::stod(trial[1]), 23.0) << run.output;
    EXPECT_LT(std::stod(trial[1]), 27.0) << run.output;
    EXPECT_NE(run.output.find("Bench: channels that hold their streams' own rates: 2 (every count tried held it; "
                              "the limit is 2)"),
              std::string::npos)
        << run.output;
}

TEST_F(StreamMix, SeveralStreamsNeedChannels)
{
    const Outcome run = Bench({Copy("sample"), Copy("high"), "--seconds", "1"});
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("several streams are for --channels or --realtime"), std::string::npos) << run.output;
}

}  // namespace
