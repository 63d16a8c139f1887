// pellmark-bench's verdicts against the figures they rest on: a trial of
// --realtime judged on the trial's clock, each channel's fps over its own
// time, what a pipeline last reported kept to that pipeline and that run,
// and a --json report that ends with its run's verdict or is not touched.
// A pipeline held up for a while, or for good, comes from the preloaded
// library of the stall tests (stall_preload.cpp).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/options.h"
#include "bench/run/capacity_search.h"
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

// A /proc/stat for the bench (PELLMARK_BENCH_PROC_STAT) that says the
// machine's CPUs were busy a given share of the time since it was made,
// rewritten every few milliseconds while it lives: the bench takes the
// others' CPUs from it as from the real one, whatever the machine does.
class MachineLoad
{
public:
    // `cpuShares`, when given, is each CPU's own share, written as the
    // cpuN lines beside the whole machine's.
    MachineLoad(std::string path, double busyShare, std::vector<double> cpuShares = {})
        : m_path(std::move(path)), m_busyShare(busyShare), m_cpuShares(std::move(cpuShares)),
          m_writer([this] { Write(); })
    {
    }
    ~MachineLoad()
    {
        m_stop = true;
        m_writer.join();
    }
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    std::pair<std::string, std::string> Setting() const { return {"PELLMARK_BENCH_PROC_STAT", m_path}; }

private:
    void Write()
    {
        const auto start = std::chrono::steady_clock::now();
        const double ticksPerCpu = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double cpus = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
        const std::string next = m_path + ".next";
        do
        {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            auto line = [elapsed, ticksPerCpu](const std::string& name, double share, double count) {
                const auto busy = static_cast<unsigned long long>(1e6 + elapsed * ticksPerCpu * count * share);
                const auto idle = static_cast<unsigned long long>(1e6 + elapsed * ticksPerCpu * count * (1 - share));
                return name + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
            };
            std::string text = line("cpu ", m_busyShare, cpus);
            for (size_t i = 0; i < m_cpuShares.size(); ++i)
                text += line("cpu" + std::to_string(i), m_cpuShares[i], 1);
            testing_support::WriteFile(next, text);
            std::rename(next.c_str(), m_path.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (!m_stop);
    }

    std::string m_path;
    double m_busyShare;
    std::vector<double> m_cpuShares;
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
};

// A run's exit code: 0, or 1 only when other processes' load left a
// --realtime capacity not judged, which the last line then says.
bool CompleteOrSpoiledByLoad(const ProgramRun& run)
{
    return run.exitCode == 0
        || (run.exitCode == 1
            && LastLine(run.output).rfind("Bench: the capacity could not be judged on a busy machine", 0) == 0);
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

// A channel is judged on the trial's clock, by what came within the trial.
// One whose first picture comes 1.5 s in is 1.5 s late, however fast it
// catches up: the trial does not hold, its lag says so, and its rate is below
// the one asked for. A picture held up past the trial's end, that comes
// while the workers halt, is no lag of it: at 10 fps picture 19 is due at
// 1.8 s of a 2 s trial, and its synchronisation returns 1.5 s late. The
// machine is quiet as the bench sees it, whatever else runs, so each trial
// is judged.
TEST_F(Verdict, RealtimeJudgesAChannelOnTheTrialsClock)
{
    struct Case
    {
        const char* name;
        const char* delayedSync;  // the synchronisations before the one held up
        const char* seconds;
        bool held;
    };
    const std::vector<Case> cases = {
        {"first picture late", "0", "3", false},
        {"a picture held up past the end", "18", "2", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const MachineLoad quiet(InDir("stat"), 0);
        const ProgramRun run =
            RunBench({m_stream, "--realtime", "10", "--channels", "1", "--seconds", c.seconds, "--json", m_json},
                     {{"PELLMARK_DELAY_SYNC_AT", c.delayedSync}, {"PELLMARK_DELAY_SYNC_MS", "1500"}, quiet.Setting()});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
        ASSERT_EQ(trials.size(), 1u) << run.output;
        EXPECT_EQ(trials[0].at("held"), c.held ? "true" : "false") << run.output;
        if (c.held)
        {
            EXPECT_LT(Field(trials[0], "worst_lag_seconds"), 0.5) << run.output;
            EXPECT_NE(run.output.find("channels that hold 10 fps: 1 "), std::string::npos) << run.output;
        }
        else
        {
            EXPECT_GE(Field(trials[0], "worst_lag_seconds"), 1.4) << run.output;
            EXPECT_LT(Field(trials[0], "slowest_fps"), 10) << run.output;
            EXPECT_NE(run.output.find("channels that hold 10 fps: 0 (of at most 1)"), std::string::npos)
                << run.output;
        }
    }
}

// Kept to one CPU (taskset), the bench counts only that CPU's load: others
// that take all of it leave a failed trial not judged, though the machine's
// other CPU stands idle.
TEST_F(Verdict, TheLoadCountedIsOnTheCpusTheBenchMayUse)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2 || !testing_support::OnPath("taskset"))
        GTEST_SKIP() << "needs two CPUs and taskset";
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<double> shares(static_cast<size_t>(cpus), 0.0);
    shares[0] = 1;
    const MachineLoad firstCpuBusy(InDir("stat"), 1.0 / static_cast<double>(cpus), shares);
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess::Options options;
    options.environment = {firstCpuBusy.Setting(),
                           {"PELLMARK_DELAY_EVERY_SYNC_MS", "200"},
                           {"LD_PRELOAD", STALL_PRELOAD_PATH},
                           {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    const ProgramRun run = RunProgram("taskset",
                                      {"-c", "0", PELLMARK_BENCH_PATH, m_stream, "--realtime", "10", "--channels",
                                       "1", "--seconds", "2", "--json", m_json},
                                      std::chrono::minutes(3), options);
    const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
    ASSERT_FALSE(trials.empty()) << run.output;
    EXPECT_EQ(trials[0].at("held"), "null") << run.output;
    EXPECT_TRUE(std::regex_search(
        run.output, std::regex("not judged: other processes took 0\\.9[0-9] of the 1 CPUs it may use, which could "
                               "account for it")))
        << run.output;
}


// A trial that failed while other processes took the machine is not
// judged, neither held nor not, and tried again; still spoiled after the
// retries, the capacity is not judged and the run does not pass. A trial
// that held despite the load held, one that asked more than the whole
// machine could give did not hold, load or none, and a quiet machine
// judges every trial.
TEST_F(Verdict, RealtimeTrialTheLoadAccountsForIsNotJudged)
{
    struct Case
    {
        const char* name;
        double busyShare;  // of the machine, as the bench sees it
        const char* rate;
        Environment settings;
        std::vector<const char*> trials;  // each trial's verdict, as the console says it
        int exitCode;
        const char* capacitySays;
    };
    // Trials of 3 s: the late start's first picture comes well before the
    // end however busy the machine, so that its trial shows pictures.
    const Environment lateStart = {{"PELLMARK_DELAY_SYNC_AT", "0"}, {"PELLMARK_DELAY_SYNC_MS", "1500"}};
    const Environment slow = {{"PELLMARK_DELAY_EVERY_SYNC_MS", "200"}};
    const char* notJudged = "not judged: other processes took ";
    const std::vector<Case> cases = {
        {"late once on a busy machine, then held", 1, "10", lateStart, {notJudged, "held ("}, 0,
         "channels that hold 10 fps: 1 (every count tried held it"},
        {"slow every time on a busy machine", 1, "10", slow, {notJudged, notJudged, notJudged, notJudged}, 1,
         "channels that hold 10 fps: at least 0 (not judged beyond"},
        {"slow on a quiet machine", 0, "10", slow, {"NOT held ("}, 0, "channels that hold 10 fps: 0 (of at most 1)"},
        {"held on a busy machine", 1, "10", {}, {"held ("}, 0, "channels that hold 10 fps: 1 (every count tried"},
        {"beyond the whole machine", 1, "50000", {}, {"NOT held ("}, 0,
         "channels that hold 50000 fps: 0 (of at most 1)"},
    };
    ASSERT_EQ(kNotJudgedRetries, 3u) << "the cases retry a spoiled trial three times";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const MachineLoad load(InDir("stat"), c.busyShare);
        Environment settings = c.settings;
        settings.push_back(load.Setting());
        const ProgramRun run = RunBench(
            {m_stream, "--channels", "1", "--seconds", "3", "--json", m_json, "--realtime", c.rate}, settings);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const std::string text = testing_support::ReadFile(m_json);
        const auto trials = JsonRecords(text, "trial");
        ASSERT_EQ(trials.size(), c.trials.size()) << run.output;
        size_t shown = 0;
        for (size_t i = 0; i < trials.size(); ++i)
        {
            const std::string says = c.trials[i];
            const bool spoiled = says == notJudged;
            EXPECT_EQ(Field(trials[i], "retry"), static_cast<double>(i)) << text;
            EXPECT_EQ(trials[i].at("held"), spoiled ? "null" : says == "held (" ? "true" : "false") << text;
            EXPECT_EQ(trials[i].at("not_judged") != "\"\"", spoiled) << text;
            shown = run.output.find(" s: " + says, shown);
            EXPECT_NE(shown, std::string::npos) << "trial " << i + 1 << "\n" << run.output;
            if (i > 0)
            {
                EXPECT_NE(run.output.find("Bench: trying 1 channel again (retry " + std::to_string(i)
                                          + " of 3): the last trial was not judged"),
                          std::string::npos)
                    << run.output;
            }
        }
        EXPECT_NE(run.output.find(c.capacitySays), std::string::npos) << run.output;
        const auto capacity = JsonRecords(text, "capacity");
        ASSERT_EQ(capacity.size(), 1u) << text;
        EXPECT_EQ(capacity[0].at("judged"), c.exitCode == 0 ? "true" : "false") << text;
        if (c.exitCode != 0)
        {
            EXPECT_EQ(LastLine(run.output).rfind("Bench: the capacity could not be judged on a busy machine: 4 trials "
                                                 "of 1 channel were not judged, the last as other processes took ",
                                                 0),
                      0u)
                << run.output;
        }
    }
}

// Each trial's line comes as the trial ends, not with the capacity at the
// end: the first is there while the second trial still runs.
TEST_F(Verdict, RealtimeTrialLineComesAsTheTrialEnds)
{
    ChildProcess bench(PELLMARK_BENCH_PATH, {m_stream, "--realtime", "5", "--channels", "2", "--seconds", "3"});
    ASSERT_TRUE(bench.WaitForOutput("Bench: trial: 1 channel at 5 fps", std::chrono::seconds(60))) << bench.Output();
    EXPECT_EQ(bench.Output().find("Bench: trial: 2 channels"), std::string::npos) << bench.Output();
    ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(120))) << bench.Output();
    // Unless other processes' load left the first count not judged.
    if (bench.Output().find("could not be judged on a busy machine: 4 trials of 1 channel") == std::string::npos)
    {
        EXPECT_NE(bench.Output().find("Bench: trial: 2 channels"), std::string::npos) << bench.Output();
    }
}

// Every pipeline answers the bench's own halt with an "Operation aborted"
// error line, once per channel and per trial: the console shows none of
// them but one line that counts them, as many as the JSON keeps, at least
// one a channel; a run whose pipeline failed on its own still shows that.
TEST_F(Verdict, HaltAnswersAreCountedNotShown)
{
    struct Case
    {
        std::vector<std::string> args;
        size_t leastAnswers;
    };
    const std::vector<Case> cases = {
        {{"--channels", "3", "--seconds", "1", "--quiet"}, 3},
        {{"--realtime", "10", "--channels", "2", "--seconds", "2"}, 3},
        {{"--check-passes", "--seconds", "1", "--quiet"}, 1},  // the reference pass drains; the loop is halted
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {m_stream, "--json", m_json};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const ProgramRun run = RunBench(args);
        EXPECT_TRUE(CompleteOrSpoiledByLoad(run)) << run.output;
        EXPECT_EQ(run.output.find("Operation aborted\n"), std::string::npos) << run.output;
        size_t answers = 0;
        for (const Record& line : JsonRecords(testing_support::ReadFile(m_json), "error_line"))
        {
            EXPECT_EQ(line.at("answers_halt"), "true") << run.output;
            EXPECT_NE(line.at("text").find("Operation aborted"), std::string::npos) << run.output;
            ++answers;
        }
        EXPECT_GE(answers, c.leastAnswers) << run.output;
        EXPECT_NE(run.output.find("\nBench: " + std::to_string(answers) + " \"Operation aborted\" line"
                                  + (answers == 1 ? "" : "s") + " not shown: "),
                  std::string::npos)
            << run.output;
    }
}

// A stream that will not open is named with the system's reason, not the
// source's bare "bad open": a file that is not there, a directory, and a
// file another process holds locked (as another pellmark does), in every
// mode that opens the stream.
TEST_F(Verdict, StreamThatWillNotOpenSaysWhy)
{
    const std::string missing = InDir("missing.h264");
    const std::string folder = InDir("folder");
    fs::create_directory(folder);
    const int held = open(m_stream.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Case
    {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string heldSays = m_stream + ": another process holds it locked";
    const std::vector<Case> cases = {
        {{missing, "--frames", "5"}, missing + ": No such file or directory (FileSource: bad open)"},
        {{folder, "--once"}, folder + ": it is a directory (FileSource: bad open)"},
        {{folder, "--channels", "2", "--seconds", "1"}, folder + ": it is a directory (FileSource: bad open)"},
        {{folder, "--realtime", "--seconds", "2"}, folder + ": it is a directory (FileSource: bad open)"},
        {{m_stream, "--once"}, heldSays},
        {{m_stream, "--channels", "2", "--seconds", "1"}, heldSays},
        {{m_stream, "--realtime", "10", "--seconds", "2"}, heldSays},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[1]);
        const ProgramRun run = RunBench(c.args);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("pellmark-bench: " + c.says), std::string::npos) << run.output;
    }
    close(held);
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
        ASSERT_TRUE(CompleteOrSpoiledByLoad(run)) << run.output;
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

namespace {

// Channels of a mix decoded once each: a short stream's channel ends long
// before a long one's, and its fps is its frames over its own time, not
// over the time the long one took.
TEST_F(Verdict, ChannelsFpsIsEachChannelsFramesOverItsOwnTime)
{
    // Twenty copies of the sample one after another: 1500 pictures.
    const std::string longStream = InDir("long.h264");
    const std::string sample = testing_support::ReadFile(m_stream);
    std::string copies;
    for (int i = 0; i < 20; ++i)
        copies += sample;
    testing_support::WriteFile(longStream, copies);
    const ProgramRun run = RunBench({longStream, m_stream, "--channels", "2", "--once", "--quiet", "--json", m_json});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string text = testing_support::ReadFile(m_json);
    const auto channels = JsonRecords(text, "channel");
    const auto totals = JsonRecords(text, "channels");
    ASSERT_EQ(channels.size(), 2u) << text;
    ASSERT_EQ(totals.size(), 1u) << text;
    EXPECT_EQ(channels[0].at("frames"), "1500") << text;
    EXPECT_EQ(channels[1].at("frames"), "75") << text;
    for (const Record& channel : channels)
    {
        ASSERT_GT(Field(channel, "seconds"), 0) << text;
        // fps to two decimals from a time printed to the millisecond: the
        // rounding of both, and no more, between it and frames / seconds.
        const double frames = Field(channel, "frames");
        const double seconds = Field(channel, "seconds");
        const double rounding = 0.005 + frames * 0.0005 / (seconds * (seconds - 0.0005)) + 1e-9;
        EXPECT_NEAR(Field(channel, "fps"), frames / seconds, rounding) << text;
        EXPECT_NE(run.output.find("Bench: channel " + channel.at("channel") + ": " + channel.at("frames") + " frames, "
                                  + channel.at("fps") + " fps (")
                      , std::string::npos)
            << run.output;
    }
    // The long channel's time is nearly the run's (which ends once every
    // worker has drained and stopped); the short one's a fraction of it.
    EXPECT_LE(Field(channels[0], "seconds"), Field(totals[0], "seconds")) << text;
    EXPECT_GT(Field(channels[0], "seconds"), 0.8 * Field(totals[0], "seconds")) << text;
    EXPECT_LT(Field(channels[1], "seconds"), 0.5 * Field(totals[0], "seconds")) << text;
}

}  // namespace

namespace {

// A pipeline that stalls in the second trial reported nothing in it: the
// halt the first trial ended with was answered by that trial's pipeline,
// and its answer is no part of the stall line, on the console or in JSON.
TEST_F(Verdict, StallBlamesOnlyWhatThatPipelineReportedInThatRun)
{
    // One channel at 25 fps makes about 50 synchronisations in its 2 s:
    // the first trial ends by its time, the second stalls.
    const ProgramRun run = RunBench({m_stream, "--realtime", "25", "--seconds", "2", "--stall", "1", "--json", m_json},
                                    {{"PELLMARK_STALL_SYNC_AFTER", "60"}});
    ASSERT_EQ(run.exitCode, 1) << run.output;
    ASSERT_NE(run.output.find("Bench: trial: 1 channel at 25 fps"), std::string::npos) << run.output;
    EXPECT_NE(testing_support::ReadFile(m_json).find("Operation aborted\", \"answers_halt\": true"),
              std::string::npos)
        << "the first trial's halt answer\n"
        << run.output;
    EXPECT_TRUE(std::regex_search(LastLine(run.output),
                                  std::regex("^Bench: stalled: .* on channel [12] .*; the pipeline last reported: "
                                             "nothing$")))
        << run.output;
    const auto stalls = JsonRecords(testing_support::ReadFile(m_json), "stall");
    ASSERT_EQ(stalls.size(), 1u) << run.output;
    EXPECT_EQ(stalls[0].at("last_report"), "\"\"") << run.output;
}

// A stall in a --realtime trial names the trial, its count of channels and
// its retry, and the channel counted from 1, with or without --channels: on
// the console and in the stall record. The retry comes from a trial that
// failed on a busy machine: synchronisations of 200 ms cannot keep 10 fps,
// and the first trial makes no more than about 16 of them, so the 25th,
// which blocks for good, comes in a retry.
TEST_F(Verdict, AStallInATrialNamesTheTrialAndTheChannel)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        Environment settings;
        double busyShare;
        bool inARetry;
    };
    const std::vector<Case> cases = {
        {"one channel without --channels", {"--realtime", "25", "--seconds", "2"},
         {{"PELLMARK_STALL_SYNC_AFTER", "20"}}, 0, false},
        {"a retry", {"--realtime", "10", "--channels", "1", "--seconds", "3"},
         {{"PELLMARK_DELAY_EVERY_SYNC_MS", "200"}, {"PELLMARK_STALL_SYNC_AFTER", "25"}}, 1, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const MachineLoad load(InDir("stat"), c.busyShare);
        Environment settings = c.settings;
        settings.push_back(load.Setting());
        std::vector<std::string> args = {m_stream, "--stall", "1", "--json", m_json};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun run = RunBench(args, settings);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const std::string text = testing_support::ReadFile(m_json);
        const auto stalls = JsonRecords(text, "stall");
        ASSERT_EQ(stalls.size(), 1u) << run.output;
        // The trial that stalled wrote no record of its own: those before
        // it are its count's earlier trials.
        const size_t retry = JsonRecords(text, "trial").size();
        EXPECT_EQ(stalls[0].at("phase"), "\"trial\"") << text;
        EXPECT_EQ(stalls[0].at("channel"), "1") << text;
        EXPECT_EQ(stalls[0].at("trial_channels"), "1") << text;
        EXPECT_EQ(stalls[0].at("retry"), std::to_string(retry)) << text;
        EXPECT_EQ(retry > 0, c.inARetry) << text;
        const std::string inTrial =
            "in the trial of 1 channel" + (retry > 0 ? " \\(retry " + std::to_string(retry) + " of 3\\)" : "");
        EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                     std::regex("Bench: stalled: no picture for [0-9.]+ s \\(the limit is 1 s\\) while "
                                                "waiting for picture [0-9]+ on channel 1 \\(.*sample\\.h264\\) "
                                                + inTrial + "; the pipeline last reported: nothing")))
            << run.output;
        EXPECT_EQ("\"" + LastLine(run.output).substr(std::string("Bench: ").size()) + "\"", stalls[0].at("text"))
            << text;
    }
}

// A trial cut short by a failed decode pass is neither held nor not: its
// figures up to the failure say nothing of the rate. The record says null
// and why, and so does the console line, before the failure's own line.
TEST_F(Verdict, ATrialCutShortByAFailedPassIsNeitherHeldNorNot)
{
    const MachineLoad quiet(InDir("stat"), 0);
    const ProgramRun run = RunBench({m_stream, "--realtime", "10", "--channels", "1", "--seconds", "3", "--json", m_json},
                                    {{"PELLMARK_FAIL_SYNC_AT", "5"}, quiet.Setting()});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
    ASSERT_EQ(trials.size(), 1u) << run.output;
    EXPECT_EQ(trials[0].at("held"), "null") << run.output;
    EXPECT_EQ(trials[0].at("interrupted"), "false") << run.output;
    const std::regex failed("the decode pass failed: Error: decoder/h264decoder\\.cpp\\([0-9]+\\) Device operation failure");
    EXPECT_TRUE(std::regex_search(trials[0].at("cut_short"), failed)) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("Bench: trial: 1 channel at 10 fps for [0-9.]+ s: cut short: "
                                                         "the decode pass failed: Error: [^\\n]* \\(slowest channel")))
        << run.output;
    EXPECT_EQ(run.output.find("NOT held"), std::string::npos) << run.output;
    EXPECT_TRUE(std::regex_match(LastLine(run.output), std::regex("Bench: " + std::string("the decode pass failed: .*"))))
        << run.output;
}

// A pipeline stalled while the run halts after another one's decode pass
// failed: the verdict lists both, the failure that started the halt first
// and the stall that ended the bench last, on the console and in JSON.
TEST_F(Verdict, AStallWhileHaltingAfterAFailedPassListsBoth)
{
    // The 41st synchronisation fails; the channel that makes it stops, and
    // the other blocks for good at its next one.
    const ProgramRun run = RunBench({m_stream, "--channels", "2", "--seconds", "100", "--stall", "2", "--quiet",
                                     "--json", m_json},
                                    {{"PELLMARK_FAIL_SYNC_AT", "40"}, {"PELLMARK_STALL_SYNC_AFTER", "41"}});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string failed = "the decode pass failed: Error: decoder/h264decoder.cpp(";
    const size_t failureLine = run.output.rfind("\nBench: " + failed);
    ASSERT_NE(failureLine, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Device operation failure\nBench: stalled: ", failureLine), std::string::npos)
        << run.output;
    EXPECT_TRUE(std::regex_match(LastLine(run.output),
                                 std::regex("Bench: stalled: .* on channel [12] \\(.*sample\\.h264\\); .*")))
        << run.output;
    const auto verdicts = JsonRecords(testing_support::ReadFile(m_json), "verdict");
    ASSERT_EQ(verdicts.size(), 1u) << run.output;
    const std::string& failures = verdicts[0].at("failures");
    EXPECT_EQ(failures.find("[\"" + failed), 0u) << failures;
    EXPECT_NE(failures.find("\", \"stalled: "), std::string::npos) << failures;
    EXPECT_EQ(verdicts[0].at("reason").find("\"stalled: "), 0u) << verdicts[0].at("reason");
}

}  // namespace

namespace {

// A refused run (exit code 2) never touches the --json file, whatever it
// is refused for and however late: a previous run's report stays exactly
// as it was, and a reader knows the run by its exit code. A --json file
// that cannot be made is a bad argument like the others.
TEST_F(Verdict, RefusedRunLeavesTheReportUntouched)
{
    const std::string previous = "{\"type\": \"verdict\", \"exit_code\": 0, \"failures\": [], \"reason\": \"\"}\n";
    struct Case
    {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--reference", InDir("missing.framemd5"), "--once"}, "--reference"},
        {{"--realtime", "3", "--seconds", "2"}, "--realtime trials need at least 2 s and 10 pictures"},
        // Refused only once the stream's own rate is known.
        {{"--realtime", "--seconds", "0.3"}, "--realtime trials need at least 2 s and 10 pictures"},
        {{"--realtime", "--seconds", "0.3", "--channels", "2"}, "0.3 s at 25 fps is too short"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {m_stream, "--json", m_json};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        testing_support::WriteFile(m_json, previous);
        const ProgramRun run = RunBench(args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(testing_support::ReadFile(m_json), previous) << run.output;
    }

    const std::string nowhere = InDir("no-such-folder/report.jsonl");
    const ProgramRun run = RunBench({m_stream, "--once", "--json", nowhere});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(LastLine(run.output).find("--json: cannot write " + nowhere), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(nowhere));
}

// Every run that writes the report ends it with its verdict, a run that
// fails before anything is decoded too.
TEST_F(Verdict, EveryReportWrittenEndsWithItsVerdict)
{
    const std::string noHeader = InDir("zeros.h264");
    testing_support::WriteFile(noHeader, std::string(4096, '\0'));
    const std::vector<std::vector<std::string>> cases = {
        {m_stream, "--frames", "5", "--quiet"},
        {InDir("missing.h264"), "--once"},
        {noHeader, "--realtime", "--seconds", "2"},
        {noHeader, "--realtime", "25", "--seconds", "2"},
        {noHeader, "--channels", "2", "--once"},
    };
    for (const std::vector<std::string>& c : cases)
    {
        std::vector<std::string> args = c;
        args.insert(args.end(), {"--json", m_json});
        SCOPED_TRACE(args[0] + " " + args[1]);
        fs::remove(m_json);
        const ProgramRun run = RunBench(args);
        const std::string text = testing_support::ReadFile(m_json);
        EXPECT_EQ(testing_support::LastRecordType(text), "verdict") << text << run.output;
        const auto verdicts = JsonRecords(text, "verdict");
        ASSERT_EQ(verdicts.size(), 1u) << text;
        EXPECT_EQ(verdicts[0].at("exit_code"), std::to_string(run.exitCode)) << text;
    }
}

}  // namespace

namespace {

// A trial cut short by Ctrl+C is neither held nor not held: its JSON
// record says "held": null, beside "interrupted": true and why.
TEST_F(Verdict, InterruptedTrialIsNeitherHeldNorNot)
{
    ChildProcess bench(PELLMARK_BENCH_PATH, {m_stream, "--realtime", "5", "--seconds", "1000", "--json", m_json});
    bench.WaitForOutput("never printed", std::chrono::seconds(2));
    bench.Signal(SIGINT);
    ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(25))) << bench.Output();
    EXPECT_EQ(bench.ExitCode(), 1) << bench.Output();
    const auto trials = JsonRecords(testing_support::ReadFile(m_json), "trial");
    ASSERT_EQ(trials.size(), 1u) << bench.Output();
    EXPECT_EQ(trials[0].at("interrupted"), "true");
    EXPECT_EQ(trials[0].at("held"), "null");
    EXPECT_EQ(trials[0].at("cut_short"), "\"Ctrl+C\"");
}

}  // namespace

namespace {

// What other processes took of the CPUs is measured beside each figure:
// with a busy loop on every CPU beside it, a trial and its samples say that
// others took most of the machine, in the console line and the record.
TEST_F(Verdict, OtherProcessesCpuIsMeasuredBesideEachTrialAndSample)
{
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<pid_t> loops;
    for (long i = 0; i < cpus; ++i)
    {
        const pid_t pid = fork();
        if (pid == 0)
            for (volatile unsigned long spin = 0;; spin = spin + 1)
            {
            }
        loops.push_back(pid);
    }
    const ProgramRun run = RunBench({m_stream, "--realtime", "5", "--channels", "1", "--seconds", "2", "--interval",
                                     "0.5", "--json", m_json});
    for (const pid_t pid : loops)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const std::string text = testing_support::ReadFile(m_json);
    const auto trials = JsonRecords(text, "trial");
    const auto samples = JsonRecords(text, "sample");
    // A trial the load spoiled is tried again: each is measured.
    ASSERT_FALSE(trials.empty()) << run.output;
    ASSERT_FALSE(samples.empty()) << run.output;
    // Every loop runs whenever the bench does not: others take well over
    // half of each CPU, and never more CPUs than there are.
    std::vector<Record> measured = trials;
    measured.push_back(samples.back());
    for (const Record& record : measured)
    {
        EXPECT_GT(Field(record, "other_cpus"), 0.5 * static_cast<double>(cpus)) << text;
        EXPECT_LE(Field(record, "other_cpus"), static_cast<double>(cpus)) << text;
    }
    EXPECT_NE(run.output.find("cores busy, other processes " + trials[0].at("other_cpus") + " CPUs)"),
              std::string::npos)
        << run.output;
}

}  // namespace

namespace {

std::string Shown(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The progress line gives how many times real time the pipeline decodes,
// its fps over the stream's 25 fps (over 25 for each channel of a run of
// several), to the tenth the figures printed allow.
TEST_F(Verdict, ProgressLineGivesTheRealTimeRatio)
{
    struct Case
    {
        std::vector<std::string> args;
        double perStream;
        const char* after;  // as a regular expression
    };
    const std::vector<Case> cases = {
        {{"--seconds", "1.5"}, 25, "x real time\\)"},
        {{"--channels", "2", "--seconds", "1.5"}, 50, "x real time per channel\\)"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {m_stream};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.after);
        const ProgramRun run = RunBench(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::regex line(std::string("\nDecoded [0-9]+ frames \\([0-9]+% of 1.5s\\) - ([0-9.]+) fps \\(([0-9.]+)")
                              + c.after);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(run.output, found, line)) << run.output;
        EXPECT_NEAR(std::stod(found[2]), std::stod(found[1]) / c.perStream, 0.05 + 0.005 / c.perStream) << run.output;
    }
}

// --version names the project's version and the libavcodec the bench runs
// on, as FFmpeg's own tool reports the library; every report starts with
// the machine it measured on: the CPU as /proc/cpuinfo names it, its cores
// and that libavcodec, on the console and as the first JSON record.
TEST(BenchVersion, NamesTheProjectLibavcodecAndTheMachine)
{
    const testing_support::ProgramRun ffmpeg = RunProgram("/bin/sh", {"-c", "ffmpeg -hide_banner -version"});
    std::smatch found;
    ASSERT_TRUE(std::regex_search(ffmpeg.output, found,
                                  std::regex(R"(\nlibavcodec +[0-9]+\. *[0-9]+\. *[0-9]+ / +([0-9]+)\. *([0-9]+)\. *([0-9]+))")))
        << ffmpeg.output;
    const std::string libavcodec = std::to_string(std::stoi(found[1])) + "." + std::to_string(std::stoi(found[2]))
        + "." + std::to_string(std::stoi(found[3]));
    const ProgramRun version = RunProgram(PELLMARK_BENCH_PATH, {"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_EQ(version.output, std::string("pellmark-bench ") + PROJECT_VERSION_TEXT + " (Pellmark " + PROJECT_VERSION_TEXT
                                  + "), on libavcodec " + libavcodec + "\n");

    std::string cpu;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; cpu.empty() && std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0)
            cpu = line.substr(line.find(": ") + 2);
    const std::string cores = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    testing_support::TempDir dir;
    const std::string json = dir.File("run.jsonl");
    const ProgramRun run = RunProgram(PELLMARK_BENCH_PATH, {SAMPLE_STREAM_PATH, "--frames", "10", "--quiet", "--json", json});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("Bench: machine: " + cpu + ", " + cores + " cores", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(", libavcodec " + libavcodec + ", pellmark-bench " PROJECT_VERSION_TEXT "\n"),
              std::string::npos)
        << run.output;
    const std::string text = testing_support::ReadFile(json);
    EXPECT_EQ(text.rfind("{\"type\": \"machine\", \"cpu\": \"" + cpu + "\", \"cores\": " + cores, 0), 0u) << text;
}

// --help: every option's help starts apart from its name, the defaults it
// states are the constants that set them, and the exit codes name stalls,
// reference differences and an unreadable list.
TEST(BenchHelp, StatesTheDefaultsThatAreSetAndEveryExitCode)
{
    const ProgramRun run = RunProgram(PELLMARK_BENCH_PATH, {"--help"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string& help = run.output;
    // An option's line: its name and value, two spaces at least, its help.
    std::istringstream lines(help);
    size_t optionLines = 0;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("  --", 0) != 0)
            continue;
        ++optionLines;
        EXPECT_TRUE(std::regex_search(line, std::regex("^  --\\S+( [A-Z\\[\\]]+)*  +\\S"))) << line;
    }
    EXPECT_GE(optionLines, 12u) << help;
    for (const std::string& stated :
         {"(default " + Shown(kDefaultStallSeconds) + ")", "default " + std::to_string(kMaxChannels) + ";",
          "--seconds, default " + Shown(kDefaultTrialSeconds) + ",",
          "at least " + Shown(kMinTrialSeconds) + " s and " + Shown(kMinTrialPictures) + " pictures",
          "more\n" + std::string(20, ' ') + "than " + Shown(kAllowedLagSeconds) + " s after"})
        EXPECT_NE(help.find(stated), std::string::npos) << stated << "\n" << help;
    // Wrapped as it may be, --once says when it is the default.
    const std::string flowing = std::regex_replace(help, std::regex("\n *"), " ");
    EXPECT_NE(flowing.find("(the default when none of --frames, --seconds, --check-passes and --realtime is given)"),
              std::string::npos)
        << help;
}

// The help's paragraph of exit codes, its lines joined, cut into what it
// says of each code: "0 for …; 1 when …; 2 for …".
std::map<int, std::string> HelpExitCodes()
{
    const ProgramRun run = RunProgram(PELLMARK_BENCH_PATH, {"--help"});
    const size_t start = run.output.find("Exit code 0 ");
    if (start == std::string::npos)
        return {};
    const std::string paragraph = std::regex_replace(run.output.substr(start), std::regex("\n"), " ");
    const size_t one = paragraph.find("; 1 when ");
    const size_t two = paragraph.find("; 2 for ");
    if (one == std::string::npos || two == std::string::npos || two < one)
        return {};
    return {{0, paragraph.substr(0, one)}, {1, paragraph.substr(one, two - one)}, {2, paragraph.substr(two)}};
}

// The help's exit codes against the runs they tell of: each run ends with
// the code under which the paragraph names it. Ctrl+C ends a run that has
// pictures as complete (a soak ends its bench so, --check-passes runs until
// it), and fails what it cuts short before anything was found.
TEST(BenchHelp, ExitCodesAreThoseTheRunsGive)
{
    const std::map<int, std::string> codes = HelpExitCodes();
    ASSERT_EQ(codes.size(), 3u) << "no paragraph \"Exit code 0 …; 1 when …; 2 for …\" in the help";
    testing_support::TempDir dir;
    const std::string stream = dir.File("sample.h264");
    fs::copy_file(SAMPLE_STREAM_PATH, stream);
    const std::string notes = dir.File("notes.txt");
    testing_support::WriteFile(notes, "These are my notes, not a video.\n");
    struct Case
    {
        int code;
        const char* says;  // in what the paragraph says of `code`
        std::vector<std::string> args;
        Environment settings;  // with the stall preload when not empty
        const char* interruptAfter;  // Ctrl+C once the output matches it, or null
    };
    const std::vector<Case> cases = {
        {0, "a complete run", {stream, "--once", "--quiet"}, {}, nullptr},
        // Without --frames or --seconds, --channels decodes the file once too.
        {0, "a complete run", {stream, "--channels", "2", "--quiet"}, {}, nullptr},
        {0, "one that Ctrl+C ended", {stream, "--seconds", "100"}, {}, "Decoded [1-9]"},
        {0, "one that Ctrl+C ended", {stream, "--check-passes", "--quiet"}, {}, "Bench: pass 1:"},
        {0, "one that Ctrl+C ended", {stream, "--channels", "2", "--seconds", "100"}, {}, "Decoded [1-9]"},
        {1, "the decode pass reported an error", {stream, "--seconds", "100", "--quiet"},
         {{"PELLMARK_FAIL_SYNC_AT", "3"}}, nullptr},
        {1, "a stream would not open", {dir.File("missing.h264"), "--once", "--quiet"}, {}, nullptr},
        {1, "fewer frames than --frames asked for", {stream, "--once", "--frames", "1000", "--quiet"}, {}, nullptr},
        {1, "a pipeline stalled", {stream, "--seconds", "100", "--stall", "1", "--quiet"},
         {{"PELLMARK_STALL_SYNC_AFTER", "10"}}, nullptr},
        {1, "Ctrl+C cut short a --realtime search", {stream, "--realtime", "5", "--seconds", "1000"}, {},
         "Decoder is running"},
        {2, "a bad command line", {stream, "--frames", "0"}, {}, nullptr},
        {2, "an unreadable --reference list", {stream, "--reference", dir.File("missing.framemd5")}, {}, nullptr},
        {2, "10-bit", {HIGH10_STREAM_PATH, "--once"}, {}, nullptr},
        {2, "not a media file", {notes, "--once"}, {}, nullptr},
        {2, "a --realtime trial too short to judge", {stream, "--realtime", "3", "--seconds", "2"}, {}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") + ": " + c.says);
        EXPECT_NE(codes.at(c.code).find(c.says), std::string::npos) << codes.at(c.code);
        ProgramRun run;
        if (c.interruptAfter)
        {
            ChildProcess bench(PELLMARK_BENCH_PATH, c.args);
            const std::regex shown(c.interruptAfter);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::regex_search(bench.Output(), shown) && std::chrono::steady_clock::now() < end)
                bench.WaitForOutput("never printed", std::chrono::milliseconds(100));
            ASSERT_TRUE(std::regex_search(bench.Output(), shown)) << bench.Output();
            bench.Signal(SIGINT);
            ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(60))) << bench.Output();
            run.exitCode = bench.ExitCode();
            run.output = bench.Output();
        }
        else
            run = RunBench(c.args, c.settings);
        EXPECT_EQ(run.exitCode, c.code) << run.output;
    }
}

}  // namespace
