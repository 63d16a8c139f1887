// Several streams: channel i of --channels or --realtime decodes stream i
// mod their count, each channel reported with its stream's name, size and
// frame rate (as ffprobe gives them for the conformance streams), and
// --realtime without a rate paces each channel at its own stream's rate,
// refusing a stream that states none. bench/soak runs such a mix too.

#include <gtest/gtest.h>

#include <algorithm>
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

Outcome RunChild(const std::string& program, const std::vector<std::string>& args)
{
    const testing_support::ProgramRun run = testing_support::RunProgram(program, args, 120s);
    EXPECT_TRUE(run.finished) << run.output;
    return {run.exitCode, run.output};
}

Outcome Bench(const std::vector<std::string>& args)
{
    return RunChild(PELLMARK_BENCH_PATH, args);
}

Outcome Shell(const std::string& command)
{
    return RunChild("/bin/sh", {"-c", command});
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
         {std::string("\nBench: channel 1: 75 frames, [0-9.]+ fps \\(sample.h264, 352x288, 25 fps\\) in [0-9.]+ s\n"),
          std::string("\nBench: channel 2: 30 frames, [0-9.]+ fps \\(high.h264, 320x240, 29.97 fps\\) in [0-9.]+ s\n"),
          std::string("\nBench: channel 3: 75 frames, [0-9.]+ fps \\(sample.h264, 352x288, 25 fps\\) in [0-9.]+ s\n"),
          std::string("\nBench: total: 180 frames, ")})
        EXPECT_TRUE(std::regex_search(run.output, std::regex(line))) << line << "\n" << run.output;
}

// With several channels each sample also counts every channel's frames
// (bench/soak judges each channel's speed from them): channel by channel
// they only grow, they add up to the sample's total, and at the end they
// stay within each channel's own figure.
TEST_F(StreamMix, SamplesCountEachChannel)
{
    const std::string json = m_dir.File("run.jsonl");
    const Outcome run = Bench({Copy("sample"), Copy("high"), "--channels", "3", "--seconds", "1.5", "--interval",
                               "0.25", "--quiet", "--json", json});
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string text = testing_support::ReadFile(json);
    const std::regex sample(R"re(\{"type": "sample", "seconds": [0-9.]+, "frames": ([0-9]+), .*"channel_frames": )re"
                            R"re(\[([0-9]+), ([0-9]+), ([0-9]+)\]\})re");
    std::vector<uint64_t> last(3, 0);
    size_t samples = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), sample), end; it != end; ++it, ++samples)
    {
        uint64_t sum = 0;
        for (size_t i = 0; i < 3; ++i)
        {
            const uint64_t frames = std::stoull((*it)[i + 2]);
            EXPECT_GE(frames, last[i]) << text;
            last[i] = frames;
            sum += frames;
        }
        EXPECT_EQ(sum, std::stoull((*it)[1])) << text;
    }
    EXPECT_GE(samples, 4u) << text;
    for (size_t i = 0; i < 3; ++i)
    {
        std::smatch channel;
        ASSERT_TRUE(std::regex_search(text, channel,
                                      std::regex("\"type\": \"channel\", \"channel\": " + std::to_string(i + 1)
                                                 + ", \"frames\": ([0-9]+)")))
            << text;
        EXPECT_GT(last[i], 0u) << text;
        EXPECT_LE(last[i], std::stoull(channel[1])) << text;
    }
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

// A stream whose parameter sets carry no timing information has no rate of
// its own to pace at: --realtime without a rate refuses it by name, before
// any trial; given a rate, the same mix runs.
TEST_F(StreamMix, RealtimeWithoutARateRefusesAStreamWithoutTiming)
{
    const std::string timed = Copy("high");
    const std::string untimed = m_dir.File("untimed.h264");
    const Outcome rewritten = RunChild(REWRITE_SPS_PATH, {"drop-timing", timed, untimed});
    ASSERT_EQ(rewritten.code, 0) << rewritten.output;
    // FFmpeg's reading of the rewritten stream: the flag cleared, the same
    // pictures as before.
    const Outcome trace = Shell("ffmpeg -v info -nostdin -i '" + untimed
                                + "' -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1");
    ASSERT_EQ(trace.code, 0) << trace.output;
    EXPECT_TRUE(std::regex_search(trace.output, std::regex(R"(timing_info_present_flag +[0-9]+ += 0\n)")))
        << trace.output;
    EXPECT_FALSE(std::regex_search(trace.output, std::regex(R"(timing_info_present_flag +[0-9]+ += 1\n)")))
        << trace.output;
    const std::string md5s = "' -f framemd5 - 2>/dev/null | grep -v '^#' | awk '{ print $NF }'";
    const Outcome before = Shell("ffmpeg -v error -nostdin -threads 1 -i '" + timed + md5s);
    const Outcome after = Shell("ffmpeg -v error -nostdin -threads 1 -i '" + untimed + md5s);
    ASSERT_EQ(std::count(before.output.begin(), before.output.end(), '\n'), 30) << before.output;
    ASSERT_EQ(after.output, before.output);

    const Outcome refused = Bench({timed, untimed, "--realtime", "--channels", "2", "--seconds", "2", "--quiet"});
    EXPECT_EQ(refused.code, 2) << refused.output;
    EXPECT_NE(refused.output.find("untimed.h264 gives no frame rate in its timing information (VUI): give the "
                                  "rate, --realtime R"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("Bench: trial:"), std::string::npos) << refused.output;

    const Outcome paced = Bench({timed, untimed, "--realtime", "10", "--channels", "2", "--seconds", "2", "--quiet"});
    EXPECT_EQ(paced.code, 0) << paced.output;
    EXPECT_NE(paced.output.find("Bench: stream 2: untimed.h264, 320x240, no frame rate\n"), std::string::npos)
        << paced.output;
    EXPECT_NE(paced.output.find("Bench: channels that hold 10 fps: 2 (every count tried held it; the limit is 2)"),
              std::string::npos)
        << paced.output;
}

// bench/soak over a mix: three channels of two streams at once, each
// channel reported with its stream and the bench's own figures for it, and
// whether its speed held; the pictures are not checked (the pass check is
// for one pipeline) and the soak says so.
TEST_F(StreamMix, SoakOverAMixReportsEachChannel)
{
    const Outcome soak = RunChild("/usr/bin/python3", {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", Copy("sample"),
                                                  "--stream", Copy("high"), "--channels", "3", "--seconds", "3",
                                                  "--interval", "0.5", "--period", "1"});
    ASSERT_EQ(soak.code, 0) << soak.output;
    const char* streams[] = {"sample.h264, 352x288, 25 fps", "high.h264, 320x240, 29.97 fps",
                             "sample.h264, 352x288, 25 fps"};
    for (int channel = 1; channel <= 3; ++channel)
    {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::string number = std::to_string(channel);
        std::smatch shown;
        ASSERT_TRUE(std::regex_search(soak.output, shown,
                                      std::regex("\n  channel " + number + ": +" + std::regex_replace(
                                                     streams[channel - 1], std::regex(R"([.()])"), R"(\$&)")
                                                 + ": ([0-9]+) frames, ([0-9.]+) fps\n +speed held: period [2-9]")))
            << soak.output;
        EXPECT_GT(std::stoul(shown[1]), 0u) << soak.output;
        // The same figures as the bench's own line for that channel.
        EXPECT_NE(soak.output.find("Bench: channel " + number + ": " + shown[1].str() + " frames, " + shown[2].str()
                                   + " fps (" + streams[channel - 1] + ")"),
                  std::string::npos)
            << soak.output;
    }
    EXPECT_NE(soak.output.find("  pictures:                not checked (pellmark-bench checks pictures pass "
                               "against pass on one pipeline)"),
              std::string::npos)
        << soak.output;
    EXPECT_NE(soak.output.find("Bench: stop reason: Ctrl+C"), std::string::npos) << soak.output;
}

TEST_F(StreamMix, SeveralStreamsNeedChannels)
{
    const Outcome run = Bench({Copy("sample"), Copy("high"), "--seconds", "1"});
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_NE(run.output.find("several streams are for --channels or --realtime"), std::string::npos) << run.output;
}

}  // namespace
