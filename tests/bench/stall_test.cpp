// --stall: a pipeline that stops delivering pictures ends the run with a
// report of where it waited, for how long and what it last heard, and a
// non-zero exit, although its worker is still blocked. The pipeline really
// stops: a library preloaded into the bench (stall_preload.cpp) blocks the
// worker for good inside a read of the stream or inside a synchronisation,
// as a source that stops sending or a device that never signals would. The
// clock is the real one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::LastLine;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInterpreter = "/usr/bin/python3";
constexpr size_t kSamplePictures = 75;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The preload, and under AddressSanitizer leave for it to come before the
// sanitizer's runtime (it forwards to whatever comes next).
Environment Stalling(Environment settings)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.emplace_back("LD_PRELOAD", STALL_PRELOAD_PATH);
    settings.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    return settings;
}

struct Outcome
{
    int code = -1;
    std::string output;
    double seconds = 0;
};

// `interrupts`: Ctrl+C (SIGINT) this many times, once the pipeline has
// stalled (a second after the decoder said it runs), 0.3 s apart.
Outcome RunStalling(const std::string& program, const std::vector<std::string>& args, const Environment& settings,
                    int interrupts = 0, std::chrono::seconds patience = 120s)
{
    ChildProcess::Options options;
    options.environment = Stalling(settings);
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(program, args, options);
    if (interrupts > 0)
    {
        EXPECT_TRUE(child.WaitForOutput("Decoder is running", 30s)) << child.Output();
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < interrupts; ++i)
        {
            if (i > 0)
                std::this_thread::sleep_for(300ms);
            child.Signal(SIGINT);
        }
    }
    Outcome run;
    EXPECT_TRUE(child.WaitForExit(patience)) << "still running: the stall was waited on\n" << child.Output();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.code = child.Exited() ? child.ExitCode() : -1;
    run.output = child.Output();
    return run;
}

// The bench's stall sentence as a pattern, after its "Bench: " or the
// soak's words, for a limit of `limit` seconds (whole) and any time waited.
std::string StallSentence(const std::string& limit, const std::string& waitedFor)
{
    return "stalled: no picture for [0-9.]+ s \\(the limit is " + limit + " s\\) while waiting for " + waitedFor +
           "; the pipeline last reported: nothing";
}

class Stall : public testing::Test
{
protected:
    void SetUp() override { fs::copy_file(SAMPLE_STREAM_PATH, m_stream); }

    TempDir m_dir;
    const std::string m_stream = m_dir.File("sample.h264");
};

// A source that stops sending, in each phase of a run: the worker blocks in
// its read, and the run ends after the limit all the same, naming the
// picture it waited for.
TEST_F(Stall, ASourceThatStopsSendingIsReportedInEveryPhase)
{
    const std::string bytes = std::to_string(fs::file_size(m_stream));
    const std::string list = m_dir.File("sample.framemd5");
    const testing_support::ProgramRun made = testing_support::RunProgram(
        "ffmpeg", {"-v", "error", "-flags", "unaligned", "-i", m_stream, "-f", "framemd5", list});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    struct Case
    {
        std::vector<std::string> args;
        std::string readAfter;
        std::string waitedFor;
    };
    const std::vector<Case> cases = {
        // Three passes read, then the fourth read blocks: some pictures of
        // the run came, the decoder holding back a few.
        {{"--seconds", "100"}, std::to_string(3 * std::stoll(bytes)), "picture [0-9]+"},
        {{"--check-passes"}, "0", "picture 1 of the reference pass"},
        {{"--reference", list}, "0", "picture 1 of the direct decode"},
        // The header of each stream is read once before the channels start.
        {{"--channels", "2", "--seconds", "100"}, bytes, "picture 1 on channel [12] \\(.*sample.h264\\)"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {m_stream, "--stall", "2", "--quiet", "--json", m_dir.File("run.jsonl")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = RunStalling(PELLMARK_BENCH_PATH, args,
                                    {{"PELLMARK_STALL_READ_PATH", m_stream}, {"PELLMARK_STALL_READ_AFTER", c.readAfter}});
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                     std::regex("Bench: " + StallSentence("2", c.waitedFor))))
            << c.waitedFor << "\n" << run.output;
        EXPECT_LT(run.seconds, 60) << run.output;
    }
    const Outcome first = RunStalling(PELLMARK_BENCH_PATH, {m_stream, "--stall", "2", "--seconds", "100", "--quiet"},
                                  {{"PELLMARK_STALL_READ_PATH", m_stream},
                                   {"PELLMARK_STALL_READ_AFTER", std::to_string(3 * std::stoll(bytes))}});
    std::smatch waited;
    const std::string last = LastLine(first.output);
    ASSERT_TRUE(std::regex_search(last, waited, std::regex("waiting for picture ([0-9]+);"))) << first.output;
    // More than two passes of pictures came before the stall, fewer than three.
    EXPECT_GT(std::stoul(waited[1]), 2 * kSamplePictures - 20) << first.output;
    EXPECT_LE(std::stoul(waited[1]), 3 * kSamplePictures) << first.output;
}

// A device that never signals its sync point: the loop stops inside a pass,
// and the report names the pass and the picture of it. The pictures are
// counted: the reference pass synchronises once a picture, 75, then the
// loop 20 more.
TEST_F(Stall, ASyncThatNeverCompletesNamesThePassAndPicture)
{
    const Outcome run = RunStalling(PELLMARK_BENCH_PATH,
                                {m_stream, "--check-passes", "--stall", "1.5", "--quiet"},
                                {{"PELLMARK_STALL_SYNC_AFTER", std::to_string(kSamplePictures + 20)}});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                 std::regex("Bench: stalled: no picture for 1\\.[5-9] s \\(the limit is 1\\.5 s\\) while "
                                            "waiting for picture 21 of pass 1; the pipeline last reported: nothing")))
        << run.output;
}

// A stalled run ends without joining its pipelines, and so without the
// destructors that remove the private copy of a container's video: that copy
// goes all the same, or a soak that keeps stalling would fill /tmp.
TEST_F(Stall, AStalledRunOnAContainerLeavesNoCopyBehind)
{
    const std::string mp4 = m_dir.File("phone.mp4");
    const testing_support::ProgramRun made =
        testing_support::RunProgram("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                                        m_stream, "-c", "copy", mp4});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string scratch = m_dir.File("tmp");
    fs::create_directory(scratch);

    const Outcome run = RunStalling(PELLMARK_BENCH_PATH, {mp4, "--check-passes", "--stall", "1", "--quiet"},
                                    {{"PELLMARK_STALL_SYNC_AFTER", std::to_string(kSamplePictures + 20)},
                                     {"TMPDIR", scratch}});
    EXPECT_EQ(run.code, 1) << run.output;
    ASSERT_NE(run.output.find("extracted to a private raw copy"), std::string::npos) << run.output;
    EXPECT_NE(LastLine(run.output).find("Bench: stalled: "), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_empty(scratch)) << fs::directory_iterator(scratch)->path() << " outlived the run\n"
                                       << run.output;
}

// A pipeline stalled when the run ends, by its time limit or by Ctrl+C:
// the halt does not wait on it for ever. The stall watch goes on while the
// workers are halted, each given the whole limit to answer from the halt,
// and one that does not is reported as stalled like any other.
TEST_F(Stall, AStallTheHaltMeetsIsReportedNotWaitedOn)
{
    const std::string quarter = std::to_string(fs::file_size(m_stream) / 4);
    const std::string sync = "PELLMARK_STALL_SYNC_AFTER";
    struct Case
    {
        std::vector<std::string> args;
        Environment settings;
        int interrupts;
        std::string waitedFor;
    };
    const std::vector<Case> cases = {
        // The read blocks within the first pass, however fast the machine
        // decodes: the time limit comes before the stall limit, and the
        // halt meets the stall.
        {{"--seconds", "2"}, {{"PELLMARK_STALL_READ_PATH", m_stream}, {"PELLMARK_STALL_READ_AFTER", quarter}}, 0,
         "picture [0-9]+"},
        {{"--check-passes", "--seconds", "2"}, {{sync, std::to_string(kSamplePictures + 10)}}, 0,
         "picture 11 of pass 1"},
        {{"--channels", "2", "--seconds", "2"}, {{sync, "30"}}, 0, "picture [0-9]+ on channel [12] \\(.*sample.h264\\)"},
        {{"--seconds", "100"}, {{sync, "30"}}, 1, "picture 31"},
        {{"--check-passes"}, {{sync, "30"}}, 1, "picture 31 of the reference pass"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {m_stream, "--stall", "3", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = RunStalling(PELLMARK_BENCH_PATH, args, c.settings, c.interrupts, 40s);
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                     std::regex("Bench: " + StallSentence("3", c.waitedFor))))
            << c.waitedFor << "\n" << run.output;
        EXPECT_LT(run.seconds, 20) << run.output;
    }
}

// A second Ctrl+C while the first one's halt waits on a stalled pipeline
// ends the bench once the halt has waited a second, long before the stall
// limit.
TEST_F(Stall, ASecondCtrlCEndsAHaltThatWaits)
{
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--seconds", "100"},
                                                 std::vector<std::string>{"--channels", "2", "--seconds", "100"}})
    {
        std::vector<std::string> args = {m_stream, "--stall", "100", "--quiet"};
        args.insert(args.end(), mode.begin(), mode.end());
        const Outcome run = RunStalling(PELLMARK_BENCH_PATH, args, {{"PELLMARK_STALL_SYNC_AFTER", "30"}}, 2, 40s);
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                     std::regex("Bench: Ctrl\\+C again while halting: a pipeline had not stopped "
                                                "1\\.[0-9] s after the halt was asked for")))
            << run.output;
        EXPECT_LT(run.seconds, 30) << run.output;
    }
}

// The default limit is long, but a soak with --stall reports the stall as
// its failure, with the bench's own words.
TEST_F(Stall, SoakReportsTheStall)
{
    const Outcome run = RunStalling(kInterpreter,
                                {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", m_stream, "--in-place",
                                 "--seconds", "60", "--interval", "0.5", "--period", "1", "--stall", "2"},
                                {{"PELLMARK_STALL_SYNC_AFTER", std::to_string(kSamplePictures + 100)}});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_TRUE(std::regex_search(
        LastLine(run.output),
        std::regex("^soak: FAILED: pellmark-bench ended by itself after [0-9.]+ s with exit code 1: " +
                   StallSentence("2", "picture 26 of pass 2") + "$")))
        << run.output;
    EXPECT_LT(run.seconds, 50) << run.output;
}

// A pipeline stalled when the soak's SIGINT comes: the bench reports the
// stall while halting, and the soak fails with it rather than wait for the
// bench, kill it and report its figures.
TEST_F(Stall, SoakReportsAStallItsSigintMeets)
{
    const Outcome run = RunStalling(kInterpreter,
                                {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", m_stream, "--no-check",
                                 "--seconds", "2", "--interval", "0.5", "--stall", "4"},
                                {{"PELLMARK_STALL_SYNC_AFTER", "30"}});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_TRUE(std::regex_search(
        LastLine(run.output),
        std::regex("^soak: FAILED: pellmark-bench, halted by SIGINT, ended with exit code 1: " +
                   StallSentence("4", "picture 31") + "$")))
        << run.output;
    EXPECT_LT(run.seconds, 30) << run.output;
}

TEST(StallOption, RefusesATimeOutOfRange)
{
    for (const char* value : {"0", "-1", "x", "1e9"})
    {
        ChildProcess bench(PELLMARK_BENCH_PATH, {SAMPLE_STREAM_PATH, "--stall", value});
        ASSERT_TRUE(bench.WaitForExit(30s));
        EXPECT_EQ(bench.ExitCode(), 2) << value << "\n" << bench.Output();
        EXPECT_NE(bench.Output().find("--stall needs a number from 0.001 to 10000000"), std::string::npos)
            << bench.Output();
    }
}

}  // namespace
