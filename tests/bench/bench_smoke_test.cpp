// Smoke test of pellmark-bench: runs the real executable (worker, decode pass,
// dispatcher and our CPU runtime) on the sample stream for a few seconds and
// checks that it reports its figures, stops where it is told to, and that the
// frame it saves as a PNG is the right picture, judged against FFmpeg's own
// decode of the same frame. Speed itself is not judged here: bench/compare
// does that.

#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json_records.h"
#include "picture_compare.h"
#include "scratch.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::JsonRecords;
using testing_support::LastLine;
using testing_support::ProgramRun;
using testing_support::RunProgram;

namespace {

// Facts about tests/data/sample.h264, as ffprobe reports them.
constexpr uint32_t kSampleWidth = 352;
constexpr uint32_t kSampleHeight = 288;
constexpr long kSampleFrames = 75;

ProgramRun RunBench(const std::vector<std::string>& args)
{
    return RunProgram(PELLMARK_BENCH_PATH, args);
}

// A case's command line for a failure message: "args: A B C".
std::string ArgsShown(const std::vector<std::string>& args)
{
    std::string shown = "args:";
    for (const std::string& arg : args)
        shown += " " + arg;
    return shown;
}

// The value of a "Bench: <label>: <value>" line, or empty when it is missing.
std::string Figure(const std::string& output, const std::string& label)
{
    const std::string key = "Bench: " + label + ": ";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1))
    {
        if (at != 0 && output[at - 1] != '\n')
            continue;
        size_t begin = at + key.size();
        return output.substr(begin, output.find('\n', begin) - begin);
    }
    return std::string();
}

double Number(const std::string& figure)
{
    return figure.empty() ? -1 : std::stod(figure);
}

struct BgraImage
{
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

bool ReadPngAsBgra(const std::string& path, BgraImage& out, std::string& error)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
    {
        error = image.message;
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

bool HaveFfmpeg()
{
    return RunProgram("ffmpeg", {"-version"}).Succeeded();
}

class BenchSmoke : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test decodes its own copy: the bench holds its stream file
        // exclusively, and ctest runs tests side by side.
        fs::copy_file(SAMPLE_STREAM_PATH, m_stream);
    }

    std::string InDir(const std::string& name) const { return m_dir.File(name); }

    testing_support::TempDir m_dir;
    const std::string m_stream = m_dir.File("sample.h264");
};

// The run the benchmark is for: a frame count, every figure reported, and
// one frame saved as a PNG of the stream's size.
TEST_F(BenchSmoke, StopsAtFrameCountPrintsFiguresAndWritesThePng)
{
    const std::string png = InDir("frame12.png");
    ProgramRun run = RunBench({m_stream, "--frames", "30", "--png", "12", png});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    EXPECT_EQ(Figure(run.output, "stop reason"), "frame count reached") << run.output;
    // The pass only looks at the halt request when it refills its input,
    // so frames beyond 30 may arrive; they are counted, not hidden.
    EXPECT_GE(Number(Figure(run.output, "frames delivered")), 30) << run.output;
    EXPECT_GT(Number(Figure(run.output, "wall seconds")), 0) << run.output;
    EXPECT_GT(Number(Figure(run.output, "frames per second")), 0) << run.output;
    EXPECT_GT(Number(Figure(run.output, "CPU ms per frame")), 0) << run.output;
    EXPECT_GT(Number(Figure(run.output, "peak resident memory")), 1) << run.output;

    BgraImage image;
    std::string error;
    ASSERT_TRUE(ReadPngAsBgra(png, image, error)) << error << "\n" << run.output;
    EXPECT_EQ(image.width, kSampleWidth);
    EXPECT_EQ(image.height, kSampleHeight);

    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is missing: the PNG's picture was not compared";

    // FFmpeg's frames 11, 12 and 13 with the conversion the pipeline
    // promises (BT.601, limited range in, full range out), in the byte order
    // the PNG is read in: the measure takes B, G and R and leaves alpha out.
    const std::string reference = InDir("reference.bgra");
    ProgramRun ffmpeg = RunProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-i", m_stream, "-vf",
                   "scale=in_color_matrix=bt601:in_range=tv:out_range=pc,format=bgra", "-frames:v", "13", "-f",
                   "rawvideo", "-y", reference});
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.output;
    const std::vector<uint8_t> frames = testing_support::ReadBytes(reference);
    const testing_support::BgraPicture saved{image.pixels.data(), size_t{kSampleWidth} * 4, kSampleWidth,
                                             kSampleHeight};
    const size_t frameBytes = saved.pitch * kSampleHeight;
    ASSERT_EQ(frames.size(), 13 * frameBytes);
    ASSERT_EQ(image.pixels.size(), frameBytes);
    const auto ffmpegFrame = [&](size_t index) { return testing_support::Packed(&frames[index * frameBytes], saved); };

    const double previous = testing_support::Psnr(saved, ffmpegFrame(10));
    const double same = testing_support::Psnr(saved, ffmpegFrame(11));
    const double next = testing_support::Psnr(saved, ffmpegFrame(12));
    // Neighbouring frames of the sample differ by about 20 dB, so a frame
    // off by one, a wrong pitch or swapped channels all fail here.
    EXPECT_GT(same, 30.0) << "frame 11: " << previous << " dB, 13: " << next << " dB";
    EXPECT_GT(same, previous + 5);
    EXPECT_GT(same, next + 5);
}

// bench/compare relies on this mode to decode exactly the frames FFmpeg
// decodes from the same file.
TEST_F(BenchSmoke, OnePassDeliversEveryFrameOfTheFileOnce)
{
    ProgramRun run = RunBench({m_stream, "--once"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Figure(run.output, "stop reason"), "end of the stream") << run.output;
    EXPECT_EQ(Number(Figure(run.output, "frames delivered")), static_cast<double>(kSampleFrames)) << run.output;
    // The pass ran to its end: no halt, so no error line either.
    EXPECT_EQ(run.output.find("Error:"), std::string::npos) << run.output;
}

TEST_F(BenchSmoke, StopsAtTimeLimit)
{
    ProgramRun run = RunBench({m_stream, "--seconds", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Figure(run.output, "stop reason"), "time limit") << run.output;
    EXPECT_GE(Number(Figure(run.output, "wall seconds")), 1.0) << run.output;
    EXPECT_GT(Number(Figure(run.output, "frames delivered")), 0) << run.output;
}

// Every channel reads the file on its own: each gets the whole stream from
// its first picture, and the total is their sum. The stream file is held
// exclusively by the bench's own one-pipeline open: channels share it.
TEST_F(BenchSmoke, ChannelsEachDecodeTheWholeStream)
{
    ProgramRun run = RunBench({m_stream, "--channels", "3", "--once"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Figure(run.output, "channels"), "3") << run.output;
    EXPECT_EQ(Figure(run.output, "stop reason"), "end of the stream") << run.output;
    for (const char* channel : {"channel 1", "channel 2", "channel 3"})
        EXPECT_EQ(Figure(run.output, channel).rfind(std::to_string(kSampleFrames) + " frames, ", 0), 0u)
            << channel << "\n" << run.output;
    EXPECT_EQ(Figure(run.output, "total").rfind(std::to_string(3 * kSampleFrames) + " frames, ", 0), 0u)
        << run.output;
    EXPECT_EQ(Figure(run.output, "channel 4"), "") << run.output;
}

// The search's answer at both ends: a rate any channel holds is held by
// every count up to the cap, one no channel holds by none.
TEST_F(BenchSmoke, RealtimeFindsHowManyChannelsHoldTheRate)
{
    // Five pictures a second fit any machine: no trial is judged not held.
    // Other processes that take the CPUs may spoil trials, which are then
    // not judged and tried again; only when every retry was spoiled too does
    // the run end without the count, and say why.
    ProgramRun easy = RunBench({m_stream, "--realtime", "5", "--channels", "3", "--seconds", "2"});
    EXPECT_EQ(easy.output.find(": NOT held"), std::string::npos) << easy.output;
    if (easy.output.find("Bench: the capacity could not be judged on a busy machine") == std::string::npos)
    {
        ASSERT_EQ(easy.exitCode, 0) << easy.output;
        EXPECT_EQ(Figure(easy.output, "channels that hold 5 fps"), "3 (every count tried held it; the limit is 3)")
            << easy.output;
        EXPECT_TRUE(
            std::regex_search(easy.output, std::regex("\nBench: trial: 2 channels at 5 fps for [0-9.]+ s: held")))
            << easy.output;
    }
    else
    {
        EXPECT_EQ(easy.exitCode, 1) << easy.output;
    }

    // Several times what one unpaced channel of this stream delivers, for
    // long enough that falling behind shows as more than the allowed lag.
    ProgramRun impossible = RunBench({m_stream, "--realtime", "20000", "--seconds", "3"});
    ASSERT_EQ(impossible.exitCode, 0) << impossible.output;
    EXPECT_EQ(Figure(impossible.output, "channels that hold 20000 fps"), "0 (of at most 256)") << impossible.output;
    // The trial's own measured length: its halt may take a little longer
    // than asked on a busy machine.
    EXPECT_TRUE(std::regex_search(impossible.output,
                                  std::regex("\nBench: trial: 1 channel at 20000 fps for 3\\.[0-4] s: NOT held")))
        << impossible.output;
}

// Lag is judged by the clock, not only when a picture comes: a channel
// whose pictures stop (the file's 75 pictures, then a sparse run of zero
// bytes the decoder reads for a long while) falls behind all the same. A
// rate far beyond any channel is never held, and a trial too short to see
// a channel fall behind is refused. The stalled channel is judged on a
// machine the bench sees as quiet (a /proc/stat of the test's whose busy
// time never grows): on a busy one, a decoder spending CPU time on zeros is
// not told apart from one starved of it, and its trial is not judged.
TEST_F(BenchSmoke, RealtimeJudgesLagByTheClock)
{
    const std::string stalls = InDir("stalls.h264");
    fs::copy_file(m_stream, stalls);
    fs::resize_file(stalls, 50ull << 30);
    const std::string quiet = InDir("stat");
    testing_support::WriteFile(quiet, "cpu  1000 0 1000 100000 0 0 0 0 0 0\n");
    testing_support::ChildProcess::Options onQuietMachine;
    onQuietMachine.environment = {{"PELLMARK_BENCH_PROC_STAT", quiet}};
    ProgramRun stalled = RunProgram(PELLMARK_BENCH_PATH, {stalls, "--realtime", "30", "--channels", "1", "--seconds", "5"},
                                    std::chrono::minutes(3), onQuietMachine);
    EXPECT_EQ(stalled.exitCode, 0) << stalled.output;
    EXPECT_EQ(Figure(stalled.output, "channels that hold 30 fps"), "0 (of at most 1)") << stalled.output;
    EXPECT_TRUE(std::regex_search(stalled.output,
                                  std::regex("\nBench: trial: 1 channel at 30 fps for 5\\.[0-4] s: NOT held")))
        << stalled.output;

    ProgramRun tooFast = RunBench({m_stream, "--realtime", "1e7", "--channels", "2", "--seconds", "2"});
    EXPECT_EQ(tooFast.exitCode, 0) << tooFast.output;
    EXPECT_EQ(Figure(tooFast.output, "channels that hold 1e+07 fps"), "0 (of at most 2)") << tooFast.output;

    for (const std::vector<std::string>& args : {std::vector<std::string>{m_stream, "--realtime", "500", "--seconds", "0.5"},
                                                 std::vector<std::string>{m_stream, "--realtime", "2", "--seconds", "3"},
                                                 std::vector<std::string>{m_stream, "--realtime", "0.02"}})
    {
        ProgramRun refused = RunBench(args);
        EXPECT_EQ(refused.exitCode, 2) << refused.output;
        EXPECT_NE(refused.output.find("--realtime trials need at least 2 s and 10 pictures"), std::string::npos)
            << refused.output;
    }
}

// A paced channel waiting for its next picture's time wakes for the halt:
// Ctrl+C ends a trial of a slow rate at once, not when the picture is due.
TEST_F(BenchSmoke, CtrlCWakesAPacedChannel)
{
    ChildProcess bench(PELLMARK_BENCH_PATH, {m_stream, "--realtime", "0.02", "--seconds", "1000"});
    // The first picture comes at once, the second is due after 50 s.
    bench.WaitForOutput("never printed", std::chrono::seconds(3));
    bench.Signal(SIGINT);
    ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(25))) << bench.Output();
    EXPECT_EQ(bench.ExitCode(), 1) << bench.Output();
    EXPECT_EQ(LastLine(bench.Output()), "Bench: Ctrl+C during the trial") << bench.Output();
}

// Ctrl+C in the middle of a capacity search: the trial it cut short is
// neither held nor not, and the channels that held before it are a lower
// bound, not the machine's capacity.
TEST_F(BenchSmoke, CtrlCCutsTheCapacitySearchShort)
{
    const std::string json = InDir("cut.jsonl");
    ChildProcess bench(PELLMARK_BENCH_PATH, {m_stream, "--realtime", "5", "--seconds", "1000", "--json", json});
    bench.WaitForOutput("never printed", std::chrono::seconds(3));
    bench.Signal(SIGINT);
    ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(25))) << bench.Output();
    const std::string output = bench.Output();
    EXPECT_EQ(bench.ExitCode(), 1) << output;
    EXPECT_NE(output.find(" s: cut short: Ctrl+C (slowest channel"), std::string::npos) << output;
    EXPECT_EQ(output.find("NOT held"), std::string::npos) << output;
    EXPECT_EQ(Figure(output, "channels that hold 5 fps"), "at least 0 (the search was cut short; the limit is 256)")
        << output;
    const std::string records = testing_support::ReadFile(json);
    EXPECT_NE(records.find("\"interrupted\": true"), std::string::npos) << records;
    EXPECT_NE(records.find("\"complete\": false"), std::string::npos) << records;
}

// Whether process `pid` catches SIGINT within `timeout`.
bool CatchesSigintWithin(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!testing_support::CatchesSigint(pid))
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A stream's header is sought before the run and its Ctrl+C handling start,
// and a stream without one is read to its end: a sparse terabyte of zero
// bytes takes minutes. Ctrl+C ends that reading at once, in each mode that
// reads a header first, and the last line says what it cut short; a short
// file without a header still ends by itself, saying it has none.
TEST_F(BenchSmoke, CtrlCEndsTheSearchForAHeaderInAStreamWithoutOne)
{
    const std::string zeros = InDir("zeros.h264");
    std::ofstream(zeros, std::ios::binary).close();
    fs::resize_file(zeros, 1ull << 40);
    const std::string list = InDir("list.framemd5");
    testing_support::WriteFile(list, "#format: frame checksums\n#hash: MD5\n"
                                     "0, 0, 0, 1, 152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n");
    struct Case
    {
        std::vector<std::string> args;
        std::string lastLine;
    };
    const std::string headers = "Bench: Ctrl+C during the read of the stream headers, at " + zeros;
    const std::vector<Case> cases = {
        {{zeros, "--channels", "2"}, headers},
        {{zeros, "--realtime"}, headers},
        {{zeros, "--realtime", "25", "--channels", "4"}, headers},
        {{zeros, "--reference", list}, "Bench: Ctrl+C during the check against the reference list"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ArgsShown(c.args));
        ChildProcess bench(PELLMARK_BENCH_PATH, c.args);
        // Before its handler is in place, Ctrl+C ends the bench as any
        // program; a loaded machine may take seconds to get that far.
        ASSERT_TRUE(CatchesSigintWithin(bench.Pid(), std::chrono::seconds(60))) << bench.Output();
        bench.WaitForOutput("never printed", std::chrono::seconds(1));
        bench.Signal(SIGINT);
        const auto interrupted = std::chrono::steady_clock::now();
        ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(20))) << bench.Output();
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5)) << bench.Output();
        EXPECT_EQ(bench.ExitCode(), 1) << bench.Output();
        EXPECT_EQ(LastLine(bench.Output()), c.lastLine) << bench.Output();
        EXPECT_EQ(bench.Output().find("Decoder is running"), std::string::npos) << bench.Output();
    }

    fs::resize_file(zeros, 64ull << 20);
    ProgramRun headerless = RunBench({zeros, "--channels", "2"});
    EXPECT_EQ(headerless.exitCode, 1) << headerless.output;
    EXPECT_EQ(LastLine(headerless.output), "pellmark-bench: " + zeros + ": no H.264 sequence header in the stream")
        << headerless.output;
}

// Halted before its first picture (a time limit far inside the start-up),
// the run says so; the pass's answer to that halt is no failure of the pass.
TEST_F(BenchSmoke, TimeLimitBeforeTheFirstPicture)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{m_stream, "--seconds", "0.001", "--quiet"},
                                                 std::vector<std::string>{m_stream, "--channels", "2", "--seconds",
                                                                          "0.001", "--quiet"}})
    {
        ProgramRun run = RunBench(args);
        if (run.output.find("Bench: frames delivered: 0\n") == std::string::npos
            && run.output.find(" 0 frames, ") == std::string::npos)
            continue;  // a picture came within the limit (the halt itself can take that long on a loaded machine)
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(LastLine(run.output).find("no picture before the time limit"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("the decode pass failed"), std::string::npos) << run.output;
    }
}

// A bench that measured nothing must not look like a successful one.
TEST_F(BenchSmoke, FailsWhenNoFrameArrives)
{
    const std::string noise = InDir("no-start-code.h264");
    {
        std::ofstream out(noise, std::ios::binary);
        // No 00 00 01 anywhere: the decoder never finds a unit to parse.
        std::vector<char> bytes(200000, 0x5a);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ProgramRun run = RunBench({noise, "--seconds", "1", "--png", "1", InDir("never.png")});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(Figure(run.output, "frames delivered"), "0") << run.output;
    EXPECT_NE(run.output.find("no frames were delivered"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(InDir("never.png")));
}

// Started with a standard descriptor closed, the bench must not print its
// figures into the stream it opened in that descriptor's place.
TEST_F(BenchSmoke, ClosedStandardDescriptorLeavesTheStreamUntouched)
{
    const std::string original = testing_support::ReadFile(m_stream);
    for (int closed : {0, 1, 2})
    {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::string stream = InDir("closed-" + std::to_string(closed) + ".h264");
        fs::copy_file(m_stream, stream);
        ChildProcess::Options options;
        options.closedDescriptor = closed;
        ChildProcess bench(PELLMARK_BENCH_PATH, {stream, "--once"}, options);
        ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(60))) << bench.Output();
        EXPECT_EQ(bench.ExitCode(), 0) << bench.Output();
        if (closed != STDOUT_FILENO)
        {
            EXPECT_EQ(Figure(bench.Output(), "frames delivered"), std::to_string(kSampleFrames)) << bench.Output();
        }
        EXPECT_TRUE(testing_support::ReadFile(stream) == original) << "the stream file was written to";
    }
}

// A run that failed must not pass for a measurement: a pass that ends with
// an error line (a stream that turns 10-bit part way: the pass reports
// incompatible parameters), or fewer frames than --frames asked for.
TEST_F(BenchSmoke, FailsWhenThePassFailsOrFallsShort)
{
    const std::string turnsHigh10 = InDir("turns-high10.h264");
    testing_support::WriteFile(turnsHigh10,
                               testing_support::ReadFile(m_stream) + testing_support::ReadFile(HIGH10_STREAM_PATH));
    struct Case
    {
        std::vector<std::string> args;
        const char* lastLineStart;
        const char* alsoSays;
    };
    const char* passFailed = "Bench: the decode pass failed: Error: decoder/h264decoder.cpp(";
    const std::vector<Case> cases = {
        // Every frame before the 10-bit part is still counted.
        {{turnsHigh10, "--once"}, passFailed, "Bench: frames delivered: 75\n"},
        {{turnsHigh10, "--frames", "500", "--quiet"}, passFailed, " of the 500 frames asked for were delivered\n"},
        {{m_stream, "--frames", "1000000", "--seconds", "1", "--quiet"}, "Bench: only ", "stop reason: time limit\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ArgsShown(c.args));
        ProgramRun run = RunBench(c.args);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_EQ(LastLine(run.output).rfind(c.lastLineStart, 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.alsoSays), std::string::npos) << run.output;
        EXPECT_GT(Number(Figure(run.output, "frames delivered")), 0) << run.output;
    }
}

// The same figures and the same reading of the options under a locale with
// a decimal comma. The locale is built for the test from Debian's locale
// sources, since a fresh machine has none but C and POSIX generated.
TEST_F(BenchSmoke, NumbersReadAndPrintTheSameInEveryLocale)
{
    const std::string locales = InDir("locales");
    fs::create_directories(locales);
    ProgramRun made = RunProgram("localedef", {"-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"});
    if (made.exitCode != 0)
        GTEST_SKIP() << "cannot build the de_DE.UTF-8 locale (Debian package locales): " << made.output;
    ChildProcess::Options inGerman;
    inGerman.environment = {{"LOCPATH", locales}, {"LC_ALL", "de_DE.UTF-8"}};
    constexpr std::chrono::minutes kPatience(5);
    // Proof that the locale is live and writes a decimal comma.
    ProgramRun probe = RunProgram("/usr/bin/printf", {"%.1f", "1.5"}, kPatience, inGerman);
    ASSERT_EQ(probe.output, "1,5") << "the built locale does not write a decimal comma";

    ProgramRun run = RunProgram(PELLMARK_BENCH_PATH, {m_stream, "--seconds", "1.5", "--quiet"}, kPatience, inGerman);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Figure(run.output, "stop reason"), "time limit") << run.output;
    const std::regex decimalPoint("[0-9]+\\.[0-9]+.*");
    for (const char* figure : {"wall seconds", "frames per second", "CPU ms per frame", "peak resident memory"})
        EXPECT_TRUE(std::regex_match(Figure(run.output, figure), decimalPoint)) << figure << "\n" << run.output;
    EXPECT_GE(Number(Figure(run.output, "wall seconds")), 1.5) << run.output;

    ProgramRun comma = RunProgram(PELLMARK_BENCH_PATH, {m_stream, "--seconds", "1,5"}, kPatience, inGerman);
    EXPECT_EQ(comma.exitCode, 2) << comma.output;
}

// On a terminal the progress line is rewritten in place; a line the decode
// pass prints meanwhile must start on a line of its own. The stream grows a
// 10-bit tail once progress shows, so the looping pass fails while the
// progress line is open, however fast the machine decodes.
TEST_F(BenchSmoke, ErrorLineNeverLandsInsideTheProgressLine)
{
    ChildProcess::Options onTerminal;
    onTerminal.onTerminal = true;
    ChildProcess bench(PELLMARK_BENCH_PATH, {m_stream, "--seconds", "60"}, onTerminal);
    ASSERT_TRUE(bench.WaitForOutput(" fps", std::chrono::seconds(30))) << bench.Output();
    {
        std::ofstream append(m_stream, std::ios::binary | std::ios::app);
        append << testing_support::ReadFile(HIGH10_STREAM_PATH);
    }
    ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(60))) << bench.Output();
    const std::string& out = bench.Output();
    EXPECT_EQ(bench.ExitCode(), 1) << out;
    const size_t error = out.find("Error: ");
    ASSERT_NE(error, std::string::npos) << out;
    EXPECT_EQ(out[error - 1], '\n') << out;
    EXPECT_EQ(LastLine(out).rfind("Bench: the decode pass failed: ", 0), 0u) << out;
}

// --json holds the figures the console shows, the same digits, one record
// a line, the console's text unchanged beside it.
TEST_F(BenchSmoke, JsonRecordsHoldTheFiguresPrinted)
{
    const std::string json = InDir("run.jsonl");
    ProgramRun run = RunBench({m_stream, "--check-passes", "--seconds", "3", "--interval", "0.5", "--quiet",
                               "--json", json});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string text = testing_support::ReadFile(json);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_EQ(line.rfind("{\"type\": \"", 0), 0u) << line;

    const auto results = JsonRecords(text, "result");
    ASSERT_EQ(results.size(), 1u) << text;
    const auto& result = results.front();
    EXPECT_EQ(result.at("frames"), Figure(run.output, "frames delivered")) << text;
    EXPECT_EQ(result.at("wall_seconds"), Figure(run.output, "wall seconds")) << text;
    EXPECT_EQ(result.at("fps"), Figure(run.output, "frames per second")) << text;
    EXPECT_EQ(result.at("stop_reason"), "\"time_limit\"") << text;
    EXPECT_EQ(result.at("peak_resident_mib") + " MiB", Figure(run.output, "peak resident memory")) << text;

    // Every sample and every pass the console shows, in order.
    const auto samples = JsonRecords(text, "sample");
    const auto passes = JsonRecords(text, "pass");
    std::string shown;
    for (const auto& sample : samples)
        shown += "Bench: sample: " + sample.at("seconds") + " s, " + sample.at("frames") + " frames, "
            + sample.at("resident_kib") + " KiB resident, " + sample.at("cpu_seconds") + " s CPU, other processes "
            + sample.at("other_cpus") + " CPUs\n";
    std::string printed;
    size_t passLines = 0;
    const std::regex sampleLine("Bench: sample: .*\n");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), sampleLine), end; it != end; ++it)
        printed += it->str();
    const std::regex passLine("\nBench: pass [0-9]+: ");
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), passLine), end; it != end; ++it)
        ++passLines;
    EXPECT_GE(samples.size(), 4u) << text;
    EXPECT_EQ(shown, printed);
    ASSERT_GE(passes.size(), 2u) << text;
    EXPECT_EQ(passes.size(), passLines);
    for (const auto& pass : passes)
    {
        const std::string figure = Figure(run.output, "pass " + pass.at("pass"));
        EXPECT_EQ(figure, pass.at("pictures") + " pictures, digest " + pass.at("digest").substr(1, 16) + ", "
                      + pass.at("fps") + " fps, identical")
            << text;
        EXPECT_EQ(pass.at("identical"), "true");
    }

    const auto checks = JsonRecords(text, "check");
    ASSERT_EQ(checks.size(), 1u) << text;
    EXPECT_EQ(checks.front().at("outcome"), "\"identical\"");
    EXPECT_EQ("passes identical: " + Figure(run.output, "passes identical"),
              checks.front().at("text").substr(1, checks.front().at("text").size() - 2));
    const auto verdicts = JsonRecords(text, "verdict");
    ASSERT_EQ(verdicts.size(), 1u) << text;
    EXPECT_EQ(verdicts.front().at("exit_code"), "0");
    EXPECT_EQ(verdicts.front().at("failures"), "[]");
    EXPECT_EQ(text.rfind("{\"type\": \"verdict\""), text.rfind("\n{") + 1) << "the verdict comes last";
}

// A record's number, as the bench wrote it.
double Field(const std::map<std::string, std::string>& record, const std::string& name)
{
    const auto found = record.find(name);
    return found == record.end() ? -1 : std::stod(found->second);
}

// fps as printed (two decimals) from a time printed to the millisecond: the
// rounding of both, and no more, between it and frames / seconds.
void ExpectFpsOfTheWindow(double fps, double frames, double seconds, const std::string& what)
{
    const double rounding = 0.005 + frames * 0.0005 / (seconds * (seconds - 0.0005)) + 1e-9;
    EXPECT_NEAR(fps, frames / seconds, rounding) << what;
}

size_t CpusOfThisProcess()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 0;
}

// The figures of one pipeline agree with each other and with the clock:
// fps is the frames over the wall seconds, which lie between the time limit
// and the process's life; CPU per frame at that rate is the cores busy; the
// samples come on their grid and only grow; each pass's fps is its pictures
// over its own time, and the passes' times add up to the run's.
TEST_F(BenchSmoke, OnePipelinesFiguresAgreeWithFramesAndSeconds)
{
    constexpr double kSeconds = 3;
    const std::string json = InDir("run.jsonl");
    const auto begin = std::chrono::steady_clock::now();
    ProgramRun run = RunBench({m_stream, "--check-passes", "--seconds", "3", "--interval", "0.5", "--quiet",
                               "--json", json});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string text = testing_support::ReadFile(json);

    const auto results = JsonRecords(text, "result");
    ASSERT_EQ(results.size(), 1u) << text;
    const auto& result = results.front();
    const double frames = Field(result, "frames");
    const double wall = Field(result, "wall_seconds");
    EXPECT_GE(wall, kSeconds) << text;
    EXPECT_LE(wall, took) << text;
    ASSERT_GT(frames, 0) << text;
    ExpectFpsOfTheWindow(Field(result, "fps"), frames, wall, "the result");
    const double cpuSeconds = Field(result, "cpu_ms_per_frame") * frames / 1000;
    EXPECT_NEAR(Field(result, "cores_busy"), cpuSeconds / wall, 0.006 + 0.0051 * frames / 1000 / wall) << text;

    // A sample every 0.5 s on the grid from the start, never early.
    const auto samples = JsonRecords(text, "sample");
    ASSERT_GE(samples.size(), 4u) << text;
    double lastFrames = 0, lastCpu = 0;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        const auto& sample = samples[i];
        EXPECT_GE(Field(sample, "seconds"), 0.5 * static_cast<double>(i + 1)) << text;
        EXPECT_LE(Field(sample, "seconds"), wall) << text;
        EXPECT_GE(Field(sample, "frames"), lastFrames) << text;
        EXPECT_GE(Field(sample, "cpu_seconds"), lastCpu) << text;
        lastFrames = Field(sample, "frames");
        lastCpu = Field(sample, "cpu_seconds");
    }
    EXPECT_LE(lastFrames, frames) << text;
    EXPECT_LE(lastCpu, cpuSeconds + 0.01 + 0.005 * frames / 1000) << text;

    // Each pass of 75 pictures took 75 / fps; they follow each other from the
    // start, so their times add up to no more than the run, and to no less
    // than the run less the pass under way and the halt.
    const auto passes = JsonRecords(text, "pass");
    ASSERT_GE(passes.size(), 2u) << text;
    double passSeconds = 0, longest = 0;
    for (const auto& pass : passes)
    {
        EXPECT_EQ(Field(pass, "pictures"), static_cast<double>(kSampleFrames)) << text;
        const double seconds = kSampleFrames / Field(pass, "fps");
        passSeconds += seconds;
        longest = std::max(longest, seconds);
    }
    EXPECT_EQ(static_cast<double>(passes.size()), std::floor(frames / kSampleFrames))
        << "every complete pass is reported\n" << text;
    EXPECT_LE(passSeconds, wall * 1.01) << text;
    EXPECT_GE(passSeconds, wall - longest - 1.0) << text;
}

// Many channels of a 1080p stream that takes long to decode a picture: at
// the end every channel is asked to stop at once and then joined, so the run
// ends soon after its time limit. Halted and joined one at a time, the
// others would decode on, unpaced, while each is joined (16 channels once
// took 21 s for 3 s): the console would show each channel halted before the
// next is asked. Every figure covers the same window, up to the end of the
// run, before the halts: each channel's fps is its frames over the run's
// seconds, and the CPU time of the window is no more than the last sample
// had plus what the CPUs could do after it, nor, per second, more than the
// CPUs the process had. On a busy machine (or under the sanitizers) some
// channels may show no picture in the window: the bench then fails the run
// for them, and rightly, but the halts and the window are judged all the
// same, from the figures of the channels that did.
TEST_F(BenchSmoke, ChannelsHaltTogetherAndEveryFigureCoversOneWindow)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is missing: no 1080p stream to decode";
    // Noise at a low quantiser: several MB and tens of CPU ms a picture.
    const std::string hd = InDir("hd.h264");
    ProgramRun made = RunProgram("ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                            "testsrc2=size=1920x1080:rate=25", "-vf", "noise=alls=40:allf=t+u",
                                            "-frames:v", "8", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "16",
                                            "-x264-params", "threads=1", "-f", "h264", "-y", hd});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    constexpr size_t kChannels = 16;
    const std::string json = InDir("run.jsonl");
    // A window in which no channel showed a picture shows nothing of the
    // window's figures: so loaded a machine gets a longer one.
    double kSeconds = 0;
    double took = 0;
    int exitCode = -1;
    std::string output, text;
    std::vector<std::map<std::string, std::string>> totals, channels, verdicts;
    std::set<std::string> withoutPicture;
    for (const double window : {5.0, 20.0})
    {
        kSeconds = window;
        const auto begin = std::chrono::steady_clock::now();
        ChildProcess bench(PELLMARK_BENCH_PATH, {hd, "--channels", std::to_string(kChannels), "--seconds",
                                                 std::to_string(static_cast<int>(window)), "--interval", "0.1",
                                                 "--quiet", "--json", json});
        ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(100))) << bench.Output();
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        output = bench.Output();
        exitCode = bench.ExitCode();
        text = testing_support::ReadFile(json);
        totals = JsonRecords(text, "channels");
        channels = JsonRecords(text, "channel");
        verdicts = JsonRecords(text, "verdict");
        ASSERT_EQ(verdicts.size(), 1u) << text;
        // The only failure allowed: channels without a picture in the
        // window, each named.
        withoutPicture.clear();
        const std::string failures = verdicts.front().at("failures");
        const std::regex failure(R"re("((?:[^"\\]|\\.)*)")re");
        for (std::sregex_iterator it(failures.begin(), failures.end(), failure), end; it != end; ++it)
        {
            std::smatch channel;
            const std::string reason = (*it)[1];
            ASSERT_TRUE(std::regex_match(reason, channel,
                                         std::regex("channel ([0-9]+): no picture before the time limit")))
                << output;
            withoutPicture.insert(channel[1]);
        }
        if (withoutPicture.size() < kChannels)
            break;
    }
    ASSERT_LT(withoutPicture.size(), kChannels) << "no channel showed a picture: nothing to judge the window by\n"
                                                << output;
    EXPECT_EQ(exitCode, withoutPicture.empty() ? 0 : 1) << output;
    ASSERT_EQ(totals.size(), 1u) << text;
    ASSERT_EQ(channels.size(), kChannels) << text;
    for (const auto& channel : channels)
        EXPECT_EQ(Field(channel, "frames") == 0, withoutPicture.count(channel.at("channel")) == 1) << text;
    // Each channel's worker prints "Decoder halting" when asked to stop and
    // "Decoder halted" once joined: asked together, hardly any has stopped
    // before the last is asked; one at a time, all but one have.
    const size_t lastAsked = output.rfind("Decoder halting\n");
    ASSERT_NE(lastAsked, std::string::npos) << output;
    EXPECT_EQ(testing_support::CountOccurrences(output, "Decoder halting\n"), kChannels) << output;
    EXPECT_LE(testing_support::CountOccurrences(output.substr(0, lastAsked), "Decoder halted\n"), kChannels / 2)
        << "channels were halted one after another\n" << output;

    const auto& total = totals.front();
    EXPECT_EQ(total.at("stop_reason"), "\"time_limit\"") << text;
    // The window ends when the run does, before the halts: at the time
    // limit, or as soon after it as the main thread got to look.
    const double seconds = Field(total, "seconds");
    EXPECT_GE(seconds, kSeconds) << text;
    EXPECT_LT(seconds, kSeconds + 2) << text;

    double frames = 0;
    for (const auto& channel : channels)
    {
        const double channelFrames = Field(channel, "frames");
        ExpectFpsOfTheWindow(Field(channel, "fps"), channelFrames, seconds, "channel " + channel.at("channel"));
        frames += channelFrames;
    }
    EXPECT_EQ(Field(total, "frames"), frames) << text;
    ExpectFpsOfTheWindow(Field(total, "fps"), frames, seconds, "the total");
    // Halted together, the channels each finish the picture they are on:
    // about one picture's time of a channel at the window's own pace, which
    // a loaded machine stretches as it stretched the window. Halted one
    // after another, the others decode on while each is joined: many times
    // that. The bench's start-up and exit are in the time as well.
    const double pictureSeconds = seconds * static_cast<double>(kChannels) / frames;
    EXPECT_LT(took, kSeconds + 8 + 4 * pictureSeconds)
        << "the halts took far longer than the run (a picture of a channel took " << pictureSeconds << " s)\n"
        << output;

    // The window's CPU time, from CPU milliseconds per frame: at least what
    // the last sample inside the window had, and no more than that plus
    // what the process's CPUs could do in the rest of the window, plus the
    // rounding of the figures and 0.1 CPU s for the moments between reading
    // the clock and the CPU time. Halting 16 channels after the window takes
    // about 0.4 CPU s here: each finishes the picture it is on.
    const size_t cpus = CpusOfThisProcess();
    ASSERT_GT(cpus, 0u);
    const double cpuSeconds = Field(total, "cpu_ms_per_frame") * frames / 1000;
    const double rounding = 0.005 * frames / 1000 + 0.01 + 0.1;
    const auto samples = JsonRecords(text, "sample");
    ASSERT_FALSE(samples.empty()) << text;
    const auto& last = samples.back();
    EXPECT_LE(Field(last, "seconds"), seconds) << text;
    EXPECT_GE(cpuSeconds, Field(last, "cpu_seconds") - rounding) << text;
    EXPECT_LE(cpuSeconds, Field(last, "cpu_seconds") + (seconds - Field(last, "seconds")) * static_cast<double>(cpus)
                              + rounding)
        << cpus << " CPUs\n" << text;
    // CPU milliseconds per frame times frames per second: the cores busy over
    // the window, within what the process could use.
    const double cores = Field(total, "cpu_ms_per_frame") * Field(total, "fps") / 1000;
    EXPECT_GT(cores, 0) << text;
    EXPECT_LE(cores, static_cast<double>(cpus) * 1.1 + 0.1) << cpus << " CPUs\n" << text;
    EXPECT_NEAR(Field(total, "cores_busy"), cores, 0.01 + cores * 0.01) << text;
}

// A failed run: its reason is the console's last line and the verdict's.
TEST_F(BenchSmoke, JsonVerdictGivesTheReason)
{
    const std::string json = InDir("run.jsonl");
    ProgramRun run = RunBench({m_stream, "--once", "--frames", "1000", "--quiet", "--json", json});
    ASSERT_EQ(run.exitCode, 1) << run.output;
    const auto verdicts = JsonRecords(testing_support::ReadFile(json), "verdict");
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts.front().at("exit_code"), "1");
    EXPECT_EQ("\"" + LastLine(run.output).substr(std::string("Bench: ").size()) + "\"", verdicts.front().at("reason"));
}

// A file name need not be UTF-8, and every record must still be JSON from
// which a reader gets the name back byte for byte (Python's surrogateescape).
TEST_F(BenchSmoke, JsonKeepsANameThatIsNotUtf8)
{
    const std::string odd = InDir("bad\xff\xc3(name).h264");
    fs::copy_file(m_stream, odd);
    const std::string json = InDir("run.jsonl");
    ProgramRun run = RunBench({odd, "--frames", "5", "--quiet", "--json", json});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string check =
        "import json, os, sys\n"
        "records = [json.loads(line) for line in open(sys.argv[1], encoding='utf-8')]\n"
        "names = [r['stream'] for r in records if 'stream' in r]\n"
        "assert names, 'no record names the stream'\n"
        "assert all(os.fsencode(n).endswith(os.fsencode(sys.argv[2])) for n in names), names\n";
    ProgramRun parsed = RunProgram("python3", {"-c", check, json, odd});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
}

TEST_F(BenchSmoke, RefusesBadUsage)
{
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::string missing = InDir("missing.h264");
    const std::vector<Case> cases = {
        {{}, 2, "no stream path given"},
        {{m_stream, "--frames", "0"}, 2, "--frames needs"},
        {{m_stream, "--frames", "12x"}, 2, "--frames needs"},
        {{m_stream, "--seconds", "-1"}, 2, "--seconds needs"},
        // Beyond the limit, or so small that a schedule built on it rounds
        // to nothing on the clock.
        {{m_stream, "--seconds", "1e8"}, 2, "--seconds needs a number from 0.001 to 10000000"},
        {{m_stream, "--seconds", "1e-300"}, 2, "--seconds needs a number from 0.001 to 10000000"},
        {{m_stream, "--interval", "1e-300", "--seconds", "1"}, 2, "--interval needs a number from 0.001"},
        {{m_stream, "--realtime", "1e300", "--seconds", "2"}, 2, "--realtime needs a frame rate above 0"},
        // Not a file a picture can be written to; a FIFO must not block.
        {{m_stream, "--png", "1", InDir("fifo")}, 2, "--png needs a regular file"},
        {{m_stream, "--png", "1", m_dir.Path()}, 2, "--png needs a regular file"},
        {{m_stream, "--png", "3"}, 2, "--png needs"},
        {{m_stream, "--frames", "10", "--png", "11", InDir("x.png")}, 2, "--png asks for a frame after"},
        {{m_stream, "--fast"}, 2, "unknown option --fast"},
        {{m_stream, "--channels", "0"}, 2, "--channels needs"},
        {{m_stream, "--channels", "257"}, 2, "--channels needs"},
        {{m_stream, "--realtime", "0"}, 2, "--realtime needs"},
        {{m_stream, "--interval", "x"}, 2, "--interval needs"},
        {{m_stream, "--check-passes", "--once"}, 2, "--check-passes needs one looping pipeline"},
        {{m_stream, "--check-passes", "--channels", "2"}, 2, "--check-passes needs one looping pipeline"},
        {{m_stream, "--channels", "2", "--png", "1", InDir("c.png")}, 2, "--png is for one pipeline"},
        {{m_stream, "--realtime", "30", "--frames", "10"}, 2, "--realtime trials run for a time"},
        {{m_stream, m_stream}, 2, "several streams are for --channels or --realtime"},
        // Channel i decodes stream i mod their count: every stream needs one.
        {{m_stream, InDir("hard.h264"), "--channels", "1"}, 2, "2 streams need at least as many channels, not 1"},
        {{m_stream, InDir("hard.h264"), "--realtime", "25", "--channels", "1"}, 2,
         "2 streams need at least as many channels, not 1"},
        {{m_stream, "--channels", "2", "--reference", m_stream}, 2, "--reference is for one pipeline"},
        {{missing, "--frames", "5"}, 1, "FileSource: bad open"},
        // Too large to count: refused, not taken as the largest count.
        // (--seconds ends the run should it be taken.)
        {{m_stream, "--frames", "99999999999999999999999", "--seconds", "1"}, 2, "--frames needs"},
        {{m_stream, "--png", "99999999999999999999999", InDir("big.png"), "--seconds", "1"}, 2, "--png needs"},
        // The PNG may not replace the stream, under any of its names.
        {{m_stream, "--png", "1", m_stream}, 2, "--png would overwrite the input stream"},
        {{m_stream, "--png", "1", InDir("link.h264")}, 2, "--png would overwrite the input stream"},
        {{m_stream, "--png", "1", InDir("hard.h264")}, 2, "--png would overwrite the input stream"},
        {{m_stream, "--png", "1", InDir("../" + fs::path(m_dir.Path()).filename().string() + "/sample.h264")},
         2, "--png would overwrite the input stream"},
        // The JSON records, likewise.
        {{m_stream, "--json"}, 2, "--json needs a file"},
        {{m_stream, "--json", InDir("link.h264")}, 2, "--json would overwrite the input stream"},
        {{m_stream, "--json", InDir("hard.h264")}, 2, "--json would overwrite the input stream"},
        {{m_stream, "--json", InDir("fifo")}, 2, "--json needs a regular file"},
        {{m_stream, "--json", InDir("same"), "--png", "1", InDir("same")}, 2, "--json and --png name the same file"},
        // Two names of one file that neither exists yet.
        {{m_stream, "--json", InDir("later"), "--png", "1", InDir("./later")}, 2, "--json and --png name the same file"},
        // Nor the --reference list, an input too, under any of its names.
        {{m_stream, "--reference", InDir("list.md5"), "--json", InDir("list.md5"), "--once"}, 2,
         "--json would overwrite the --reference list"},
        {{m_stream, "--reference", InDir("list.md5"), "--png", "1", InDir("list-link.md5")}, 2,
         "--png would overwrite the --reference list"},
    };
    fs::create_symlink("sample.h264", InDir("link.h264"));
    fs::create_hard_link(m_stream, InDir("hard.h264"));
    testing_support::WriteFile(InDir("list.md5"), "#format: frame checksums\n");
    fs::create_symlink("list.md5", InDir("list-link.md5"));
    ASSERT_EQ(mkfifo(InDir("fifo").c_str(), 0600), 0);
    const std::string original = testing_support::ReadFile(m_stream);
    for (const Case& c : cases)
    {
        ProgramRun run = RunBench(c.args);
        const std::string shown = ArgsShown(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << shown << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << shown << "\n" << run.output;
        EXPECT_EQ(run.output.find("Bench: frames delivered"), std::string::npos) << shown;
    }
    EXPECT_TRUE(testing_support::ReadFile(m_stream) == original) << "the stream file was written to";
    EXPECT_EQ(testing_support::ReadFile(InDir("list.md5")), "#format: frame checksums\n") << "the list was written to";
}

}  // namespace
