// Several streams: channel i of --channels or --realtime decodes stream i
// mod their count, each channel reported with its stream's name, size and
// frame rate (as ffprobe gives them for the conformance streams), and
// --realtime without a rate paces each channel at its own stream's rate,
// refusing a stream that states none. bench/soak runs such a mix too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_records.h"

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
          std::string("\nBench: channel 3: 75 frames, [0-9.]+ fps \\(sample.h264, 352x288, 25 fps\\) in [0-9.]+ s\n")})
        EXPECT_TRUE(std::regex_search(run.output, std::regex(line))) << line << "\n" << run.output;
}

// Pictures of different sizes do not add up to one rate: a mix's totals
// are each stream's pictures and fps over the channels that decoded it, and
// the whole mix's megapixels per second; one stream keeps its frames and
// fps. Every figure is checked against the frames and seconds printed.
TEST_F(StreamMix, TotalsOfAMixAreEachStreamsAndItsPixels)
{
    const std::string json = m_dir.File("mix.jsonl");
    const std::string sample = Copy("sample");
    const Outcome run = Bench({sample, Copy("high"), "--channels", "3", "--once", "--quiet", "--json", json});
    ASSERT_EQ(run.code, 0) << run.output;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(run.output, total,
                                  std::regex("\nBench: total: 180 frames of 2 streams, ([0-9.]+) megapixels per "
                                             "second in ([0-9.]+) s\nBench: CPU ms per megapixel: [0-9.]+ \\(")))
        << run.output;
    EXPECT_EQ(run.output.find("Bench: CPU ms per frame:"), std::string::npos) << run.output;
    const double seconds = std::stod(total[2]);
    ASSERT_GT(seconds, 0) << run.output;
    // Two decimals of a figure over a time printed to the millisecond.
    const auto rounding = [&](double figure) { return 0.005 + figure * 0.0005 / (seconds - 0.0005) + 1e-9; };
    const double megapixels = (150.0 * 352 * 288 + 30.0 * 320 * 240) / 1e6 / seconds;
    EXPECT_NEAR(std::stod(total[1]), megapixels, rounding(megapixels)) << run.output;
    const struct
    {
        const char* line;
        double frames;
    } streams[] = {
        {"\nBench: stream 1 total: 150 frames, ([0-9.]+) fps over 2 channels \\(sample.h264, 352x288, 25 fps\\)\n",
         150},
        {"\nBench: stream 2 total: 30 frames, ([0-9.]+) fps over 1 channel \\(high.h264, 320x240, 29.97 fps\\)\n",
         30},
    };
    std::vector<std::string> streamFps;
    for (const auto& stream : streams)
    {
        std::smatch shown;
        ASSERT_TRUE(std::regex_search(run.output, shown, std::regex(stream.line))) << stream.line << run.output;
        EXPECT_NEAR(std::stod(shown[1]), stream.frames / seconds, rounding(stream.frames / seconds)) << run.output;
        streamFps.push_back(shown[1]);
    }

    const auto records = testing_support::JsonRecords(testing_support::ReadFile(json), "channels");
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.at("frames"), "180");
    EXPECT_EQ(record.at("seconds"), total[2].str());
    EXPECT_EQ(record.at("megapixels_per_second"), total[1].str());
    EXPECT_EQ(record.at("stream_names"), "[\"sample.h264\", \"high.h264\"]");
    EXPECT_EQ(record.at("stream_channels"), "[2, 1]");
    EXPECT_EQ(record.at("stream_frames"), "[150, 30]");
    EXPECT_EQ(record.at("stream_fps"), "[" + streamFps[0] + ", " + streamFps[1] + "]");

    // One stream over two channels: its pictures are alike, and count.
    const Outcome one = Bench({sample, "--channels", "2", "--once", "--quiet"});
    ASSERT_EQ(one.code, 0) << one.output;
    EXPECT_TRUE(std::regex_search(one.output, std::regex("\nBench: total: 150 frames, [0-9.]+ fps in [0-9.]+ s\n"
                                                         "Bench: CPU ms per frame: ")))
        << one.output;
    EXPECT_EQ(one.output.find("Bench: stream 1 total:"), std::string::npos) << one.output;
    EXPECT_EQ(one.output.find("megapixels"), std::string::npos) << one.output;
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

// Without a rate each channel keeps its own stream's: in every trial, each
// channel's pictures by a sample's time are no more than its stream's rate
// allows (a channel paced at the other stream's rate, or not at all, shows
// more), and in a trial that held no fewer than its rate asks by the
// sample's time less the trial's worst lag (one paced at the slower rate
// shows fewer). Other processes may spoil a trial, which is then
// not judged and tried again; a trial judged not held fails the test.
TEST_F(StreamMix, RealtimeWithoutARatePacesEachChannelAtItsStreamsRate)
{
    const std::string json = m_dir.File("run.jsonl");
    const Outcome run = Bench({Copy("sample"), Copy("high"), "--realtime", "--channels", "2", "--seconds", "3",
                               "--interval", "0.5", "--quiet", "--json", json});
    const std::string text = testing_support::ReadFile(json);
    EXPECT_NE(run.output.find("Bench: stream 1: sample.h264, 352x288, 25 fps\nBench: stream 2: high.h264, 320x240, "
                              "29.97 fps\n"),
              std::string::npos)
        << run.output;
    const bool judged = text.find("\"type\": \"capacity\"") != std::string::npos
        && text.find("\"judged\": true") != std::string::npos;
    ASSERT_EQ(run.code, judged ? 0 : 1) << run.output;
    if (judged)
    {
        EXPECT_NE(run.output.find("Bench: channels that hold their streams' own rates: 2 (every count tried held it; "
                                  "the limit is 2)"),
                  std::string::npos)
            << run.output;
        // 352x288 at 25 fps and 320x240 at 30000/1001.
        EXPECT_NE(run.output.find("Bench: channels that held, by stream: 1 of sample.h264, 1 of high.h264 (4.84 "
                                  "megapixels per second)\n"),
                  std::string::npos)
            << run.output;
    }
    // A trial that held shows each stream's own rate: the slowest channel
    // of all, sample.h264's, would hide high.h264's.
    for (const auto& trial : testing_support::JsonRecords(text, "trial"))
    {
        if (trial.at("held") != "true")
            continue;
        EXPECT_EQ(trial.at("stream_slowest_fps"), trial.at("channels") == "1" ? "[25.00]" : "[25.00, 29.97]")
            << text;
        if (trial.at("channels") == "2")
        {
            EXPECT_NE(run.output.find("(slowest channel of sample.h264 25.00 fps, of high.h264 29.97 fps, in time"),
                      std::string::npos)
                << run.output;
        }
    }

    const double rates[] = {25, 30000.0 / 1001};
    const std::regex sampleRecord(R"re("type": "sample", "seconds": ([0-9.]+), "frames": ([0-9]+), .*?)re"
                                  R"re((?:"channel_frames": \[([0-9]+), ([0-9]+)\])?\})re");
    const std::regex trialRecord(
        R"re("type": "trial", "channels": ([0-9]+), .*"held": (true|false|null), .*"worst_lag_seconds": ([0-9.]+))re");
    // The last sample's seconds, frames and each channel's frames, as text.
    std::vector<std::string> last;
    size_t heldWithBoth = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch found;
        if (std::regex_search(line, found, sampleRecord))
        {
            last.assign(found.begin() + 1, found.end());
            continue;
        }
        if (!std::regex_search(line, found, trialRecord))
            continue;
        const std::string channels = found[1];
        const std::string held = found[2];
        const double worstLag = std::stod(found[3]);
        EXPECT_NE(held, "false") << "a trial judged not held\n" << text;
        ASSERT_FALSE(last.empty()) << "no sample in a trial\n" << text;
        const double seconds = std::stod(last[0]);
        std::vector<double> frames = {std::stod(last[channels == "1" ? 1 : 2])};
        if (channels == "2")
            frames.push_back(std::stod(last[3]));
        for (size_t i = 0; i < frames.size(); ++i)
        {
            SCOPED_TRACE("channel " + std::to_string(i + 1) + " at " + std::to_string(seconds) + " s");
            // Picture n is due (n - 1) / rate after the start; one more for
            // the sample's time, printed to the millisecond.
            EXPECT_LE(frames[i], std::floor(rates[i] * seconds) + 2) << text;
            if (held == "true")
            {
                EXPECT_GE(frames[i], std::floor(rates[i] * (seconds - worstLag)) - 1) << text;
            }
        }
        heldWithBoth += held == "true" && channels == "2" ? 1 : 0;
        last.clear();
    }
    if (heldWithBoth == 0)
        GTEST_SKIP() << "other processes' load left every trial of both streams not judged: the pacing of the "
                        "faster stream was checked only from above\n"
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
    // Two channels of 320x240 at 10 fps.
    EXPECT_NE(paced.output.find("Bench: channels that held, by stream: 1 of high.h264, 1 of untimed.h264 (1.54 "
                                "megapixels per second)\n"),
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
