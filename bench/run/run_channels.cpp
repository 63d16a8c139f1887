#include "bench/run/run_channels.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/input/process_figures.h"
#include "bench/report/number_text.h"
#include "bench/run/ctrl_c.h"
#include "platform/console_control.h"
#include "platform/wide_text.h"

namespace {

// How long a halt may take before a further Ctrl+C ends the bench.
constexpr double kHaltPatienceSeconds = 1;

// The channel's counts as they stand: the lateness first read after the
// picture count, as the observer notes a picture before it counts it.
void TakeFiguresAtStop(Channel& channel)
{
    channel.framesAtStop = channel.delivered.load();
    channel.latePicturesAtStop = channel.latePictures.load();
    channel.worstLagAtStop = channel.worstLagSeconds.load();
}

bool AllDone(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (!channel->frameTargetReached && !channel->inputExhausted)
            return false;
    return true;
}

bool AnyRunning(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (channel->worker->IsRunning())
            return true;
    return false;
}

// A worker that ended its one pass drains and stops by itself while the
// others still decode: only one that stopped before then failed.
bool AnyStopped(const Channels& channels)
{
    for (const std::unique_ptr<Channel>& channel : channels)
        if (!channel->worker->IsRunning() && !channel->inputExhausted && !channel->frameTargetReached)
            return true;
    return false;
}

// Whether the run is over, and why. Under Wake::mutex.
std::optional<StopReason> StopNow(const Channels& channels, Clock::time_point now, Clock::time_point deadline)
{
    if (AllDone(channels))
        return channels.front()->frameTargetReached ? StopReason::FrameCountReached : StopReason::EndOfStream;
    if (now >= deadline)
        return StopReason::TimeLimit;
    if (CtrlCPressed())
        return StopReason::CtrlC;
    if (AnyStopped(channels))
        return StopReason::StoppedByItself;
    return std::nullopt;
}

// Reports the passes the first channel completed, each with its speed since
// the end of the one before.
class PassReporter
{
public:
    PassReporter(const Channel& channel, Clock::time_point start)
        : m_picturesPerPass(channel.passCheck ? channel.passCheck->PicturesPerPass() : 0), m_lastPassEnd(start)
    {
    }

    void Report(const std::vector<PassReport>& reports, ::Report& report)
    {
        for (const PassReport& pass : reports)
        {
            const double seconds = Seconds(pass.at - m_lastPassEnd);
            m_lastPassEnd = pass.at;
            if (pass.steady)
            {
                report.SteadyReference(*pass.steady);
                m_picturesPerPass = pass.steady->picturesPerPass;
                continue;
            }
            report.Pass(pass.end, seconds > 0 ? static_cast<double>(m_picturesPerPass) / seconds : 0.0);
        }
    }

    size_t PicturesPerPass() const { return m_picturesPerPass; }

private:
    size_t m_picturesPerPass;
    Clock::time_point m_lastPassEnd;
};

// A channel whose worker still runs and which has waited longer than the
// limit for its next picture; while halting, also longer than the limit
// since the halt was asked for.
std::optional<StallFigures> FindStall(const Channels& channels, const Options& options, size_t picturesPerPass,
                                      const std::optional<TrialNumber>& trial, Clock::time_point now,
                                      ErrorLineWatch& errorLines, Clock::time_point haltedAt = Clock::time_point::min())
{
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const Channel& channel = *channels[i];
        const Clock::time_point ready{Clock::duration(channel.readySince.load())};
        const double waited = Seconds(now - ready);
        // Once halted, a channel has the whole limit to answer the halt.
        if (Seconds(now - std::max(ready, haltedAt)) < options.stall || !channel.worker->IsRunning())
            continue;
        StallFigures stall;
        const uint64_t delivered = channel.delivered.load();
        stall.stream = platform::NarrowLossless(options.NameOf(channel.streamIndex));
        stall.waited = waited;
        stall.limit = options.stall;
        stall.lastReport = errorLines.LastLineOf(static_cast<uint32_t>(i + 1));
        // A trial's channels are counted from 1 whether or not --channels
        // capped the search: its one channel is no loop.
        if (trial)
        {
            stall.phase = "trial";
            stall.channel = static_cast<uint32_t>(i + 1);
            stall.trialChannels = trial->channels;
            stall.retry = trial->retry;
            stall.picture = delivered + 1;
        }
        else if (channels.size() == 1 && options.channels == 0)
        {
            stall.phase = "loop";
            if (channel.passCheck && picturesPerPass != 0)
            {
                stall.pass = delivered / picturesPerPass + 1;
                stall.picture = delivered % picturesPerPass + 1;
            }
            else
                stall.picture = delivered + 1;
        }
        else
        {
            stall.phase = "channel";
            stall.channel = static_cast<uint32_t>(i + 1);
            stall.picture = delivered + 1;
        }
        return stall;
    }
    return std::nullopt;
}

// Asks every worker to stop at once, waking paced ones from their wait for
// the next picture's time, then waits for them all, the stall watch still
// on: halted one after another, the rest would go on decoding, unpaced,
// while each is joined.
void HaltAll(Channels& channels, const Options& options, size_t picturesPerPass,
             const std::optional<TrialNumber>& trial, const std::vector<std::string>& earlier,
             ErrorLineWatch& errorLines, Report& report)
{
    std::vector<H264DecoderThread*> workers;
    for (std::unique_ptr<Channel>& channel : channels)
    {
        {
            std::lock_guard<std::mutex> lock(channel->paceMutex);
            channel->halting.store(true);
        }
        channel->paceWake.notify_all();
        errorLines.HaltRequested();
        workers.push_back(channel->worker.get());
    }
    HaltWatched(
        workers, report,
        [&](Clock::time_point haltedAt) {
            return FindStall(channels, options, picturesPerPass, trial, Clock::now(), errorLines, haltedAt);
        },
        earlier);
}

}  // namespace

void HaltWatched(const std::vector<H264DecoderThread*>& workers, Report& report, const HaltStallWatch& stalled,
                 const std::vector<std::string>& earlier)
{
    const Clock::time_point haltedAt = Clock::now();
    const uint32_t pressesBefore = CtrlCPresses();
    // A worker's Halt asks and joins in one call: a thread for each makes
    // the asks come together, and leaves this one free to watch.
    struct Halt
    {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::vector<Halt> halts(workers.size());
    {
        platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
        for (size_t i = 0; i < workers.size(); ++i)
        {
            H264DecoderThread& worker = *workers[i];
            std::atomic<bool>& done = halts[i].done;
            try
            {
                halts[i].thread = std::thread([&worker, &done] {
                    worker.Halt();
                    done.store(true);
                });
            }
            catch (const std::system_error&)
            {
                worker.Halt();
                done.store(true);
            }
        }
    }
    auto allDone = [&halts] {
        return std::all_of(halts.begin(), halts.end(), [](const Halt& halt) { return halt.done.load(); });
    };
    Watchdog(report, [&] { return stalled(haltedAt); })
        .AfterFailures(earlier)
        .GiveUpWhen([&]() -> std::optional<std::string> {
            // Not for a Ctrl+C that ended the run: one more, or two in all.
            // A halt that answers within a second is let finish: a soak
            // repeats to the bench the Ctrl+C its process group had already
            // had. The workers that do not answer stay where they are, as a
            // stall leaves them: joining them could hold the process for ever.
            const uint32_t presses = CtrlCPresses();
            const double halting = Seconds(Clock::now() - haltedAt);
            if ((presses > pressesBefore || presses >= 2) && halting >= kHaltPatienceSeconds)
                return "Ctrl+C again while halting: a pipeline had not stopped " + Fixed(halting, 1)
                    + " s after the halt was asked for";
            return std::nullopt;
        })
        .WaitUntil(allDone);
    for (Halt& halt : halts)
        if (halt.thread.joinable())
            halt.thread.join();
}

namespace {

// One run of the channels, from their start to their halt.
class ChannelsRun
{
public:
    ChannelsRun(Channels& channels, Wake& wake, const Options& options, ProgressLine& progress,
                ErrorLineWatch& errorLines, Report& report, std::optional<TrialNumber> trial)
        : m_channels(channels), m_wake(wake), m_options(options), m_progress(progress), m_errorLines(errorLines),
          m_report(report), m_first(*channels.front()), m_trial(trial)
    {
    }

    RunOutcome Run(double seconds)
    {
        Start(seconds);
        m_outcome.reason = WaitForTheEnd();
        AwaitDrain();
        TakeFiguresAtTheEnd();
        m_progress.Close();
        // A pass that failed, and so ended the run, is a failure of the
        // verdict whatever the halt meets: a stall ends the bench at once.
        std::vector<std::string> earlier;
        AddPassFailures(m_errorLines.FirstError(true), m_outcome.reason == StopReason::StoppedByItself, earlier);
        HaltAll(m_channels, m_options, m_passes->PicturesPerPass(), m_trial, earlier, m_errorLines, m_report);
        CountWhatTheHaltDelivered();
        // Passes completed between the last look and the halt.
        std::vector<PassReport> reports;
        {
            std::lock_guard<std::mutex> lock(m_wake.mutex);
            reports.swap(m_first.passReports);
        }
        m_passes->Report(reports, m_report);
        return m_outcome;
    }

private:
    void Start(double seconds)
    {
        m_errorLines.StartRun();
        m_cpuBefore = ProcessCpuSeconds();
        m_start = Clock::now();
        m_outcome.start = m_start;
        m_deadline = seconds > 0 ? After(m_start, seconds) : Clock::time_point::max();
        for (std::unique_ptr<Channel>& channel : m_channels)
        {
            channel->scheduleStart = m_start;
            channel->readySince.store(Clock::now().time_since_epoch().count());
            StartWorker(*channel->worker);
        }
        m_passes.emplace(m_first, m_start);
        m_nextSample = m_options.interval > 0 ? After(m_start, m_options.interval) : Clock::time_point::max();
        m_nextProgress = m_start + std::chrono::seconds(1);
    }

    // Reports passes, samples and progress as they come until the run is
    // over; a stall ends it at once.
    StopReason WaitForTheEnd()
    {
        std::unique_lock<std::mutex> lock(m_wake.mutex);
        std::optional<StopReason> stop;
        while (!stop)
        {
            // The Ctrl+C latch and the end of a pass that stops by itself
            // cannot notify: look at them a few times a second.
            Clock::time_point wakeAt = std::min(m_nextProgress, Clock::now() + std::chrono::milliseconds(100));
            wakeAt = std::min({wakeAt, m_deadline, m_nextSample});
            m_wake.cv.wait_until(lock, wakeAt,
                                 [&] { return AllDone(m_channels) || !m_first.passReports.empty(); });
            if (!m_first.passReports.empty())
            {
                std::vector<PassReport> reports;
                reports.swap(m_first.passReports);
                lock.unlock();
                m_passes->Report(reports, m_report);
                lock.lock();
            }

            const Clock::time_point now = Clock::now();
            stop = StopNow(m_channels, now, m_deadline);
            if (!stop)
            {
                if (const std::optional<StallFigures> stall = FindStallAt(now))
                {
                    lock.unlock();
                    m_progress.Close();
                    EndStalledRun(m_report, *stall);
                }
            }
            if (stop || (now < m_nextSample && now < m_nextProgress))
                continue;
            lock.unlock();
            if (now >= m_nextSample)
                Sample(now);
            if (now >= m_nextProgress)
                ShowProgress(now);
            lock.lock();
        }
        return *stop;
    }

    void Sample(Clock::time_point now)
    {
        // Each channel's count read once: the total is their sum.
        std::vector<uint64_t> perChannel;
        uint64_t frames = 0;
        for (const std::unique_ptr<Channel>& channel : m_channels)
        {
            perChannel.push_back(channel->delivered.load());
            frames += perChannel.back();
        }
        if (m_channels.size() == 1)
            perChannel.clear();
        m_report.Sample(Seconds(now - m_start), frames, ResidentKib(), ProcessCpuSeconds() - m_cpuBefore,
                        m_otherOverSample.Lap(), perChannel);
        // On the grid from the start, so that late wake-ups do not
        // stretch the intervals.
        while (m_nextSample <= now)
            m_nextSample = After(m_start, m_options.interval * static_cast<double>(++m_samples + 1));
    }

    void ShowProgress(Clock::time_point now)
    {
        m_progress.Show(TotalDelivered(m_channels), Seconds(now - m_start));
        m_nextProgress += std::chrono::seconds(1);
        if (m_nextProgress < now)
            m_nextProgress = now + std::chrono::seconds(1);
    }

    // After its one pass a worker drains the decoder and stops by itself:
    // a halt now would cut the drain short and lose its last pictures.
    void AwaitDrain()
    {
        if (!AllDone(m_channels) || m_first.frameTargetReached)
            return;
        Watchdog(m_report, [&] { return FindStallAt(Clock::now()); })
            .BeforeStallEnds([&] { m_progress.Close(); })
            .WaitUntil([&] { return !AnyRunning(m_channels) || CtrlCPressed(); });
    }

    // Every figure of the run up to here is taken at one moment.
    void TakeFiguresAtTheEnd()
    {
        m_outcome.ended = Clock::now();
        m_outcome.decoding = Seconds(m_outcome.ended - m_start);
        m_outcome.cpuDecoding = ProcessCpuSeconds() - m_cpuBefore;
        m_outcome.otherCpus = m_otherOverRun.SinceLap();
        for (std::unique_ptr<Channel>& channel : m_channels)
        {
            TakeFiguresAtStop(*channel);
            if (channel->framesAtStop == 0 && channel->worker->IsRunning())
                m_outcome.haltedBeforeAPicture = true;
        }
    }

    // A run that ended with its passes or its frame targets lets each
    // worker deliver what it still holds: those frames count.
    void CountWhatTheHaltDelivered()
    {
        m_outcome.wall = Seconds(Clock::now() - m_start);
        m_outcome.cpu = ProcessCpuSeconds() - m_cpuBefore;
        if (!AllDone(m_channels))
            return;
        for (std::unique_ptr<Channel>& channel : m_channels)
            TakeFiguresAtStop(*channel);
        m_outcome.decoding = m_outcome.wall;
        m_outcome.cpuDecoding = m_outcome.cpu;
    }

    std::optional<StallFigures> FindStallAt(Clock::time_point now) const
    {
        return FindStall(m_channels, m_options, m_passes->PicturesPerPass(), m_trial, now, m_errorLines);
    }

    Channels& m_channels;
    Wake& m_wake;
    const Options& m_options;
    ProgressLine& m_progress;
    ErrorLineWatch& m_errorLines;
    Report& m_report;
    Channel& m_first;
    std::optional<TrialNumber> m_trial;
    RunOutcome m_outcome;
    double m_cpuBefore = 0;
    OtherCpus m_otherOverRun;
    OtherCpus m_otherOverSample;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    std::optional<PassReporter> m_passes;
    uint64_t m_samples = 0;
    Clock::time_point m_nextSample;
    Clock::time_point m_nextProgress;
};

}  // namespace

RunOutcome RunChannels(Channels& channels, Wake& wake, const Options& options, double seconds,
                       ProgressLine& progress, ErrorLineWatch& errorLines, Report& report,
                       std::optional<TrialNumber> trial)
{
    return ChannelsRun(channels, wake, options, progress, errorLines, report, trial).Run(seconds);
}
