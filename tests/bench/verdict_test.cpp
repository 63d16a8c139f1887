// pellmark-bench's verdicts against the figures they rest on: a trial of
// --realtime judged on the trial's clock, each channel's fps over its own
// time, what a pipeline last reported kept to that pipeline and that run,
// and a --json report that ends with its run's verdict or is not touched.
// A pipeline held up for a while, or for good, comes from the preloaded
// library of the stall tests (stall_preload.cpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "json_records.h"
#include "scratch.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::JsonRecords;
using testing_support::LastLine;
using testing_support::ProgramRun;
using testing_support::RunProgram;

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;
using Record = std::map<std::string, std::string>;

// The bench with the preload and `settings`; under AddressSanitizer the
// preload may come before the sanitizer's runtime.
ProgramRun RunBench(const std::vector<std::string>& args, Environment settings = {})
{
    ChildProcess::Options options;
    if (!settings.empty())
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        settings.emplace_back("LD_PRELOAD", STALL_PRELOAD_PATH);
        settings.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        options.environment = settings;
    }
    return RunProgram(PELLMARK_BENCH_PATH, args, std::chrono::minutes(3), options);
}

double Field(const Record& record, const std::string& name)
{
    const auto found = record.find(name);
    return found == record.end() ? -1 : std::stod(found->second);
}

class Verdict : public testing::Test
{
protected:
    void SetUp() override { fs::copy_file(SAMPLE_STREAM_PATH, m_stream); }

    std::string InDir(const std::string& name) const { return m_dir.File(name); }

    testing_support::TempDir m_dir;
    const std::string m_stream = m_dir.File("sample.h264");
    const std::string m_json = m_dir.File("report.jsonl");
};

// A channel whose first picture comes 1.5 s into a trial is 1.5 s late,
// however fast it catches up: the trial does not hold, its lag says so,
// and the channel's rate is below the one asked for.
TEST_F(Verdict, RealtimeJudgesAChannelFromTheTrialsStart)
{
    const ProgramRun run = RunBench({m_stream, "--realtime", "10", "--channels", "1", "--seconds", "3", "--json", m_json},
                                    {{"PELLMARK_DELAY_SYNC_AT", "0"}, {"PELLMARK_DELAY_SYNC_MS", "1500"}});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
    ASSERT_EQ(trials.size(), 1u) << run.output;
    EXPECT_EQ(trials[0].at("held"), "false") << run.output;
    EXPECT_GE(Field(trials[0], "worst_lag_seconds"), 1.4) << run.output;
    EXPECT_LT(Field(trials[0], "slowest_fps"), 10) << run.output;
    EXPECT_NE(run.output.find("channels that hold 10 fps: 0 (of at most 1)"), std::string::npos) << run.output;
}

// No channel of a paced trial is faster than its pace, the picture still
// waiting for its time not counted as shown; a held trial's slowest channel
// shows the rate itself, and one below it does not hold.
TEST_F(Verdict, RealtimeSlowestChannelIsNeverFasterThanThePace)
{
    for (const char* rate : {"25", "30"})
    {
        SCOPED_TRACE(rate);
        const ProgramRun run =
            RunBench({m_stream, "--realtime", rate, "--channels", "2", "--seconds", "2", "--json", m_json});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
        ASSERT_FALSE(trials.empty()) << run.output;
        for (const Record& trial : trials)
        {
            EXPECT_LE(Field(trial, "slowest_fps"), std::stod(rate)) << run.output;
            if (trial.at("held") == "true")
                EXPECT_EQ(trial.at("slowest_fps"), std::string(rate) + ".00") << run.output;
            else
                EXPECT_LT(Field(trial, "slowest_fps"), std::stod(rate)) << run.output;
        }
    }
}

}  // namespace
