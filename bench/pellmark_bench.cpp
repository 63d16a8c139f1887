// pellmark-bench: runs the same worker and decode pass as pellmark, counts
// the frames it delivers, and prints what the run cost.

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/pass_check.h"
#include "bench/picture_digest.h"
#include "io/one_pass_source.h"
#include "bench/rgb4_frame.h"
#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "platform/console.h"
#include "platform/console_control.h"
#include "platform/wide_main.h"
#include "platform/wide_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// How long a trial of --realtime runs when --seconds does not say.
constexpr double kDefaultTrialSeconds = 10;
// How far a paced channel may fall behind its schedule and still hold the
// rate: what a half-second playout buffer would hide.
constexpr double kAllowedLagSeconds = 0.5;
// A trial shorter than this, or holding fewer pictures of the rate, cannot
// show a channel falling further behind than the allowed lag.
constexpr double kMinTrialSeconds = 4 * kAllowedLagSeconds;
constexpr double kMinTrialPictures = 10;
constexpr uint32_t kMaxChannels = 256;
// Times and rates on the command line: the schedules built from them must
// neither round to nothing on the clock nor overflow it.
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 1e7;

const char kUsage[] =
    "Usage: pellmark-bench STREAM [--frames N] [--seconds S] [--once] [--png N FILE] [--quiet]\n"
    "                      [--check-passes] [--interval S] [--channels N] [--realtime R]\n"
    "  --frames N      halt once N frames have been delivered (the pass halts at its\n"
    "                  next refill, so a few more may arrive; all are counted)\n"
    "  --seconds S     halt after S seconds\n"
    "  --once          decode the file once and end with its last frame (the default\n"
    "                  when neither --frames nor --seconds is given)\n"
    "  --png N FILE    write delivered frame N (1 is the first) to FILE as a PNG\n"
    "  --quiet         no progress line\n"
    "  --check-passes  decode the file once as the reference, then loop over it and\n"
    "                  check every picture of every pass against the reference's;\n"
    "                  one line per pass; runs until Ctrl+C unless --frames or\n"
    "                  --seconds ends it\n"
    "  --interval S    print frames, resident memory and CPU time every S seconds\n"
    "  --channels N    run N pipelines at once, each with its own reader of the file\n"
    "                  and its own worker, and print each one's fps and the total\n"
    "  --realtime R    pace each channel to R frames per second and find the most\n"
    "                  channels that all hold it (up to --channels, default 256;\n"
    "                  each trial runs --seconds, default 10, at least 2 and 10\n"
    "                  pictures of the rate)\n"
    "Exit code 0 for a complete run; 1 when the decode pass reported an error,\n"
    "fewer frames than --frames asked for were delivered, the PNG was not\n"
    "written or a pass differed from the reference (the last line says why); 2 for a bad command line, an output\n"
    "that is the stream itself among them.\n";

struct Options
{
    std::wstring stream;
    uint64_t frames = 0;
    double seconds = 0;
    bool once = false;
    uint64_t pngFrame = 0;
    std::wstring pngPath;
    bool quiet = false;
    bool checkPasses = false;
    double interval = 0;
    uint32_t channels = 0;
    double realtime = 0;
};

// Numbers are read and printed by <charconv>, never through the C locale:
// the same command line means the same run, and the figures read the same
// to a script, under a locale with a decimal comma too.
template <typename Number>
bool ParseNumber(const wchar_t* text, Number& value)
{
    if (!text)
        return false;
    const std::string narrow = platform::NarrowLossless(text);
    const char* end = narrow.data() + narrow.size();
    std::from_chars_result parsed = std::from_chars(narrow.data(), end, value);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

bool ParseCount(const wchar_t* text, uint64_t& value)
{
    uint64_t parsed = 0;
    if (!ParseNumber(text, parsed) || parsed == 0)
        return false;
    value = parsed;
    return true;
}

// A number from `low` to `high`; NaN and infinities fail the comparisons.
bool ParseInRange(const wchar_t* text, double low, double high, double& value)
{
    double parsed = 0;
    if (!ParseNumber(text, parsed) || !(parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

bool ParseSeconds(const wchar_t* text, double& value)
{
    return ParseInRange(text, kMinSeconds, kMaxSeconds, value);
}

// `value` with `decimals` digits after a decimal point.
std::string Fixed(double value, int decimals)
{
    // Room for the longest finite double in fixed notation.
    char text[400];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, written.ptr);
}

// The shortest text that reads back as `value`.
std::string Shortest(double value)
{
    char text[64];
    std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// Whether the path names something other than a regular file (a FIFO, a
// device, a directory); a path that names nothing yet does not.
bool NamesOtherThanRegularFile(const std::wstring& path)
{
    struct stat status {};
    return ::stat(platform::NarrowLossless(path).c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

// Whether two paths name the same file. A path that names no file yet
// cannot be an existing one.
bool SameFile(const std::wstring& a, const std::wstring& b)
{
    struct stat first {};
    struct stat second {};
    if (::stat(platform::NarrowLossless(a).c_str(), &first) != 0
        || ::stat(platform::NarrowLossless(b).c_str(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<Options> ParseArguments(int argc, wchar_t** argv, std::string& problem)
{
    auto fail = [&problem](std::string text) {
        problem = std::move(text);
        return std::optional<Options>();
    };
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        std::wstring arg = argv[i];
        auto next = [&]() -> const wchar_t* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == L"--frames")
        {
            if (!ParseCount(next(), options.frames))
                return fail("--frames needs a whole number from 1 to " + std::to_string(kMaxCount));
        }
        else if (arg == L"--seconds")
        {
            if (!ParseSeconds(next(), options.seconds))
                return fail("--seconds needs a number from " + Shortest(kMinSeconds) + " to " + Fixed(kMaxSeconds, 0));
        }
        else if (arg == L"--png")
        {
            const std::string pngNeeds =
                "--png needs a frame number from 1 to " + std::to_string(kMaxCount) + " and a file";
            if (!ParseCount(next(), options.pngFrame))
                return fail(pngNeeds);
            const wchar_t* path = next();
            if (!path || *path == L'\0')
                return fail(pngNeeds);
            options.pngPath = path;
        }
        else if (arg == L"--interval")
        {
            if (!ParseSeconds(next(), options.interval))
                return fail("--interval needs a number from " + Shortest(kMinSeconds) + " to "
                            + Fixed(kMaxSeconds, 0));
        }
        else if (arg == L"--channels")
        {
            uint64_t channels = 0;
            if (!ParseCount(next(), channels) || channels > kMaxChannels)
                return fail("--channels needs a whole number from 1 to " + std::to_string(kMaxChannels));
            options.channels = static_cast<uint32_t>(channels);
        }
        else if (arg == L"--realtime")
        {
            if (!ParseInRange(next(), std::numeric_limits<double>::min(), kMaxSeconds, options.realtime))
                return fail("--realtime needs a frame rate above 0, at most " + Fixed(kMaxSeconds, 0));
        }
        else if (arg == L"--check-passes")
            options.checkPasses = true;
        else if (arg == L"--once")
            options.once = true;
        else if (arg == L"--quiet")
            options.quiet = true;
        else if (arg == L"-h" || arg == L"--help")
            return fail("");
        else if (arg.size() > 1 && arg[0] == L'-')
            return fail("unknown option " + platform::NarrowLossless(arg));
        else if (options.stream.empty())
            options.stream = arg;
        else
            return fail("only one stream path is accepted");
    }
    if (options.stream.empty())
        return fail("no stream path given");
    const bool manyChannels = options.channels != 0 || options.realtime > 0;
    if (options.checkPasses && (options.once || manyChannels))
        return fail("--check-passes needs one looping pipeline: not with --once, --channels or --realtime");
    if (manyChannels && options.pngFrame != 0)
        return fail("--png is for one pipeline: not with --channels or --realtime");
    if (options.realtime > 0 && (options.once || options.frames != 0))
        return fail("--realtime trials run for a time: give --seconds, not --once or --frames");
    if (options.realtime > 0)
    {
        const double trial = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
        if (trial < kMinTrialSeconds || trial * options.realtime < kMinTrialPictures)
            return fail("--realtime trials need at least " + Shortest(kMinTrialSeconds) + " s and "
                        + Shortest(kMinTrialPictures) + " pictures of the rate to judge a channel; "
                        + Shortest(trial) + " s at " + Shortest(options.realtime) + " fps is too short");
    }
    if (options.frames == 0 && options.seconds == 0 && !options.checkPasses && options.realtime == 0)
        options.once = true;
    if (options.pngFrame != 0 && options.frames != 0 && options.pngFrame > options.frames)
        return fail("--png asks for a frame after the last one --frames lets through");
    // The stream is opened for update and the PNG written over whatever the
    // path names: the input itself, under any of its names, would be lost.
    if (!options.pngPath.empty() && SameFile(options.pngPath, options.stream))
        return fail("--png would overwrite the input stream " + platform::NarrowLossless(options.pngPath));
    if (!options.pngPath.empty() && NamesOtherThanRegularFile(options.pngPath))
        return fail("--png needs a regular file; " + platform::NarrowLossless(options.pngPath) + " is not one");
    return options;
}

// Latched by Ctrl+C so that an impatient user still gets the figures.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the Ctrl+C latch runs in a signal handler");

bool OnConsoleControl(uint32_t ctrlType)
{
    if (ctrlType != platform::CTRL_C_EVENT)
        return false;
    g_interrupted.store(true);
    return true;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The decode pass tells of a failure only by an "Error: " line on the
// console, so the bench watches the console for them. The halt the bench
// itself asks for is answered by one such line, "Operation aborted", which
// is no failure; any other error line is, before the halt or after it (the
// pass may fail while it drains after the end of a one-pass stream). A
// pass halted before its first picture, still looking for the stream's
// header, answers with another line (its set-up fails on the header it
// never found): the run tells such a halt apart, so lines after the halt
// are kept on their own.
class ErrorLineWatch
{
public:
    // A new run of channels: its halts are its own.
    void StartRun()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runHalted = false;
        m_firstErrorAfterHalt.clear();
    }

    void OnConsoleText(const std::string& text)
    {
        static const std::string kPrefix = "Error: ";
        static const std::string kHaltAnswer = ") Operation aborted\n";
        if (text.compare(0, kPrefix.size(), kPrefix) != 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool answersHalt = text.size() >= kHaltAnswer.size()
            && text.compare(text.size() - kHaltAnswer.size(), kHaltAnswer.size(), kHaltAnswer) == 0;
        if (answersHalt && m_haltsAnswered < m_haltsRequested)
        {
            ++m_haltsAnswered;
            return;
        }
        std::string& first = m_runHalted ? m_firstErrorAfterHalt : m_firstError;
        if (first.empty())
            first = text.substr(0, text.find('\n'));
    }

    // Each halt may be answered once.
    void HaltRequested()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_haltsRequested;
        m_runHalted = true;
    }

    // The first error line that was not the answer to our halt, or empty.
    // `haltBeforeAPicture`: a channel was halted before its first picture,
    // and the lines after the halt may be its answer.
    std::string FirstError(bool haltBeforeAPicture = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_firstError.empty() || haltBeforeAPicture)
            return m_firstError;
        return m_firstErrorAfterHalt;
    }

private:
    std::mutex m_mutex;
    size_t m_haltsRequested = 0;
    size_t m_haltsAnswered = 0;
    bool m_runHalted = false;
    std::string m_firstError;
    std::string m_firstErrorAfterHalt;
};

// Hands the console's text to an ErrorLineWatch for as long as it lives.
class WatchedConsole
{
public:
    explicit WatchedConsole(ErrorLineWatch& watch)
    {
        platform::ObserveConsoleOutput([&watch](const std::string& text) { watch.OnConsoleText(text); });
    }
    ~WatchedConsole() { platform::ObserveConsoleOutput(nullptr); }
    WatchedConsole(const WatchedConsole&) = delete;
    WatchedConsole& operator=(const WatchedConsole&) = delete;
};

class ProgressLine
{
public:
    ProgressLine(const Options& options, bool terminal) : m_options(options), m_terminal(terminal) {}

    void Show(uint64_t frames, double elapsed)
    {
        if (m_options.quiet)
            return;
        double fps = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0;
        std::string text = "Decoded " + std::to_string(frames);
        if (m_options.frames != 0)
        {
            double share = 100.0 * static_cast<double>(std::min(frames, m_options.frames))
                / static_cast<double>(m_options.frames);
            text += "/" + std::to_string(m_options.frames) + " frames (" + Fixed(share, 0) + "%)";
        }
        else if (m_options.seconds > 0)
            text += " frames (" + Fixed(std::min(100.0, 100.0 * elapsed / m_options.seconds), 0) + "% of "
                + Shortest(m_options.seconds) + "s)";
        else
            text += " frames";
        text += " - " + Fixed(fps, 2) + " fps";

        // On a terminal the line is rewritten in place, and the console
        // ends it before a line from the worker can land inside it.
        if (m_terminal)
            platform::ShowStatusLine(text);
        else
            std::cout << text << '\n' << std::flush;
    }

    void Close()
    {
        if (m_terminal)
            platform::EndStatusLine();
    }

private:
    const Options& m_options;
    bool m_terminal;
};

// Wakes the main thread when a channel reaches an end condition; the flags
// of every channel are read and written under its mutex.
struct Wake
{
    std::mutex mutex;
    std::condition_variable cv;
};

struct PassReport
{
    PassCheck::PassEnd end;
    Clock::time_point at;
    // Set instead of `end` when the check took its reference from the loop.
    std::optional<PassCheck::SteadyState> steady;
};

// One pipeline as one pellmark runs it: its own reader of the file, worker,
// session and stream position.
struct Channel
{
    Channel(const std::wstring& path, int openMode) : file(path, openMode) {}

    FileSource file;
    std::unique_ptr<OnePassSource> onePass;
    std::atomic<uint64_t> delivered{0};
    // Set when the run is over: a paced channel stops waiting for its
    // schedule, so that the worker reaches its stop check soon.
    std::atomic<bool> halting{false};
    std::mutex paceMutex;
    std::condition_variable paceWake;
    uint64_t framesAtStop = 0;

    // Under Wake::mutex.
    bool frameTargetReached = false;
    bool inputExhausted = false;
    std::vector<PassReport> passReports;  // not printed yet

    // Written by the worker only, read by the main thread after the join.
    Bgra8Frame captured;
    bool captureFailed = false;
    bool digestFailed = false;
    std::optional<PassCheck> passCheck;
    double digestCpuSeconds = 0;
    Clock::time_point firstFrameAt;
    double worstLagSeconds = 0;

    // Declared last, so that it is destroyed, and its thread joined, first.
    std::unique_ptr<H264DecoderThread> worker;
};

void Signal(Wake& wake, bool& flag)
{
    {
        std::lock_guard<std::mutex> lock(wake.mutex);
        flag = true;
    }
    wake.cv.notify_one();
}

std::string Hex64(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// The largest VmRSS read so far: the kernel's own peak (ru_maxrss) is
// brought up to date lazily and may lag behind a sample already printed.
std::atomic<uint64_t> g_largestResidentKib{0};

void NoteResident(uint64_t kib)
{
    uint64_t largest = g_largestResidentKib.load();
    while (kib > largest && !g_largestResidentKib.compare_exchange_weak(largest, kib))
    {
    }
}

// VmRSS of this process in KiB, or 0 when /proc does not tell.
uint64_t ResidentKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") != 0)
            continue;
        const size_t digits = line.find_first_of("0123456789");
        uint64_t kib = 0;
        if (digits != std::string::npos)
            std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        NoteResident(kib);
        return kib;
    }
    return 0;
}

// CPU time of the calling thread.
double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double CpuSecondsNow()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

DecoderSettings BenchSettings()
{
    DecoderSettings settings;
    settings.frameRate = 5;
    return settings;
}

void StartWorker(H264DecoderThread& worker)
{
    platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
    worker.Start(BenchSettings());
}

// Decodes the channel's file once, to its last picture, and answers the
// digest of every picture in the order the decoder delivered them. The
// file source is left rewound to the first byte. Answers false, saying why,
// when the pass did not give a digest for every picture.
bool DecodeReferencePass(Channel& channel, ErrorLineWatch& errorLines, std::vector<uint64_t>& digests,
                         std::vector<bool>& damaged, double& seconds, std::string& problem)
{
    bool unreadable = false;
    OnePassSource onePass(channel.file, nullptr);
    H264DecoderThread worker(&onePass, 0);
    worker.SetFrameObserver([&digests, &damaged, &unreadable](uint32_t, const mfxFrameSurface1& surface) {
        uint64_t digest = 0;
        if (!DigestRgb4Surface(surface, digest))
            unreadable = true;
        digests.push_back(digest);
        damaged.push_back(surface.Data.Corrupted != 0);
    });
    const Clock::time_point start = Clock::now();
    StartWorker(worker);
    // Drained to the end, the pass stops by itself.
    while (worker.IsRunning() && !g_interrupted.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seconds = Seconds(Clock::now() - start);
    if (worker.IsRunning())
        errorLines.HaltRequested();
    worker.Halt();

    const std::string passError = errorLines.FirstError();
    if (g_interrupted.load())
        problem = "Ctrl+C during the reference pass";
    else if (!passError.empty())
        problem = "the reference pass failed: " + passError;
    else if (digests.empty())
        problem = "the reference pass delivered no picture";
    else if (unreadable)
        problem = "a picture of the reference pass is not an RGB4 surface in system memory";
    return problem.empty();
}

// Sets up channel `index` to decode: the frame observer counts, and as asked
// keeps a PNG frame, checks pictures against the reference or paces the
// channel to a frame rate.
void PrepareChannel(Channel& channel, Wake& wake, const Options& options, uint32_t index)
{
    channel.onePass = std::make_unique<OnePassSource>(channel.file, [&channel, &wake] {
        Signal(wake, channel.inputExhausted);
    });
    queue_interface* source = options.once ? static_cast<queue_interface*>(channel.onePass.get()) : &channel.file;
    channel.worker = std::make_unique<H264DecoderThread>(source, 0);

    const uint64_t frameTarget = options.frames;
    const uint64_t pngFrame = index == 0 ? options.pngFrame : 0;
    const double pace = options.realtime;
    channel.worker->SetFrameObserver([&channel, &wake, frameTarget, pngFrame, pace](uint32_t,
                                                                                  const mfxFrameSurface1& surface) {
        // Our own count: the pass numbers frames per pass, and one run may
        // hold several passes if one ends early.
        const uint64_t n = channel.delivered.fetch_add(1) + 1;
        if (n == pngFrame && !CopyRgb4SurfaceToBgra8(surface, channel.captured))
            channel.captureFailed = true;
        if (channel.passCheck)
        {
            uint64_t digest = 0;
            const double digestStart = ThreadCpuSeconds();
            if (!DigestRgb4Surface(surface, digest))
                channel.digestFailed = true;
            channel.digestCpuSeconds += ThreadCpuSeconds() - digestStart;
            // The decoder's own mark on a picture it concealed a loss in.
            const bool damaged = surface.Data.Corrupted != 0;
            const bool settled = !channel.passCheck->Steady();
            std::optional<PassCheck::PassEnd> ended = channel.passCheck->Add(digest, damaged);
            if (ended || (settled && channel.passCheck->Steady()))
            {
                std::lock_guard<std::mutex> lock(wake.mutex);
                if (ended)
                    channel.passReports.push_back({*ended, Clock::now(), std::nullopt});
                else
                    channel.passReports.push_back({{}, Clock::now(), channel.passCheck->Steady()});
            }
        }
        if (pace > 0)
        {
            // A player shows frame n at first + (n - 1) / rate: wait for it,
            // or note how late the frame came.
            const Clock::time_point now = Clock::now();
            if (n == 1)
                channel.firstFrameAt = now;
            const Clock::time_point due = channel.firstFrameAt
                + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(n - 1) / pace));
            if (now < due)
            {
                std::unique_lock<std::mutex> lock(channel.paceMutex);
                channel.paceWake.wait_until(lock, due, [&channel] { return channel.halting.load(); });
            }
            else
                channel.worstLagSeconds = std::max(channel.worstLagSeconds, Seconds(now - due));
        }
        if (n == frameTarget)
            Signal(wake, channel.frameTargetReached);
    });
}

struct RunOutcome
{
    const char* reason = nullptr;
    bool stoppedByItself = false;
    double wall = 0;       // from the start to the last worker halted
    double decoding = 0;   // from the start to the end of the run, before the halts
    double cpu = 0;        // over `wall`
    double cpuDecoding = 0;  // over `decoding`
    Clock::time_point start;
    Clock::time_point ended;  // the end of the run, before the halts
    // A channel had delivered no picture when it was halted.
    bool haltedBeforeAPicture = false;
};

void PrintPassReports(std::vector<PassReport>& reports, size_t& picturesPerPass, Clock::time_point& lastPassEnd)
{
    for (const PassReport& report : reports)
    {
        const double seconds = Seconds(report.at - lastPassEnd);
        lastPassEnd = report.at;
        if (report.steady)
        {
            const PassCheck::SteadyState& steady = *report.steady;
            std::cout << "Bench: reference taken from the loop: it departs from the file decoded once at picture "
                      << steady.fromFileOnce.picture << " of pass " << steady.fromFileOnce.pass
                      << ", then repeats itself: pictures " << steady.firstPicture << " to "
                      << steady.firstPicture + 2 * steady.picturesPerPass - 1
                      << " of the loop are two passes of " << steady.picturesPerPass << " pictures, digest "
                      << Hex64(steady.digest) << "; every later pass is checked against them\n";
            picturesPerPass = steady.picturesPerPass;
            continue;
        }
        const PassCheck::PassEnd& end = report.end;
        std::cout << "Bench: pass " << end.pass << ": " << end.pictures << " pictures, digest " << Hex64(end.digest)
                  << ", " << Fixed(seconds > 0 ? static_cast<double>(picturesPerPass) / seconds : 0.0, 2) << " fps, "
                  << (end.identical ? "identical" : "DIFFERS from the reference");
        if (end.damagedDifferences != 0)
            std::cout << " (" << end.damagedDifferences << " pictures marked damaged differ)";
        std::cout << '\n';
    }
    reports.clear();
    std::cout << std::flush;
}

using Channels = std::vector<std::unique_ptr<Channel>>;

// Opens `count` readers of the stream; says why on the console and answers
// false when one cannot be opened.
bool OpenChannels(const Options& options, uint32_t count, int openMode, Channels& channels)
{
    try
    {
        for (uint32_t i = 0; i < count; ++i)
            channels.push_back(std::make_unique<Channel>(options.stream, openMode));
    }
    catch (const char* e)
    {
        std::cout << "pellmark-bench: " << (e ? e : "<nullptr>") << ": " << platform::NarrowLossless(options.stream)
                  << std::endl;
        return false;
    }
    return true;
}

uint64_t TotalDelivered(const Channels& channels)
{
    uint64_t total = 0;
    for (const std::unique_ptr<Channel>& channel : channels)
        total += channel->delivered.load();
    return total;
}

// Asks every worker to stop at once, waking paced ones from their wait for
// the next picture's time, then joins them all: halted one after another,
// the rest would go on decoding, unpaced, while each is joined.
void HaltAll(Channels& channels, ErrorLineWatch& errorLines)
{
    for (std::unique_ptr<Channel>& channel : channels)
    {
        {
            std::lock_guard<std::mutex> lock(channel->paceMutex);
            channel->halting.store(true);
        }
        channel->paceWake.notify_all();
        errorLines.HaltRequested();
    }
    // A worker's Halt asks and joins in one call: a thread for each makes
    // the asks come together.
    std::vector<std::thread> halts;
    halts.reserve(channels.size());
    {
        platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
        for (std::unique_ptr<Channel>& channel : channels)
        {
            H264DecoderThread& worker = *channel->worker;
            try
            {
                halts.emplace_back([&worker] { worker.Halt(); });
            }
            catch (const std::system_error&)
            {
                worker.Halt();
            }
        }
    }
    for (std::thread& halt : halts)
        halt.join();
}

// Starts every prepared channel and waits for the end of the run: every
// channel at its frame target or at the end of its one pass, the time
// limit, Ctrl+C, or a worker that stopped by itself. Then halts them all.
RunOutcome RunChannels(Channels& channels, Wake& wake, const Options& options, double seconds, ProgressLine& progress,
                       ErrorLineWatch& errorLines)
{
    RunOutcome outcome;
    errorLines.StartRun();
    const double cpuBefore = CpuSecondsNow();
    const Clock::time_point start = Clock::now();
    outcome.start = start;
    auto after = [start](double s) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point deadline = seconds > 0 ? after(seconds) : Clock::time_point::max();
    for (std::unique_ptr<Channel>& channel : channels)
        StartWorker(*channel->worker);

    Channel& first = *channels.front();
    size_t picturesPerPass = first.passCheck ? first.passCheck->PicturesPerPass() : 0;
    Clock::time_point lastPassEnd = start;
    uint64_t samples = 0;
    Clock::time_point nextSample = options.interval > 0 ? after(options.interval) : Clock::time_point::max();
    Clock::time_point nextProgress = start + std::chrono::seconds(1);
    auto allDone = [&channels] {
        for (const std::unique_ptr<Channel>& channel : channels)
            if (!channel->frameTargetReached && !channel->inputExhausted)
                return false;
        return true;
    };
    auto anyRunning = [&channels] {
        for (const std::unique_ptr<Channel>& channel : channels)
            if (channel->worker->IsRunning())
                return true;
        return false;
    };
    // A worker that ended its one pass drains and stops by itself while the
    // others still decode: only one that stopped before then failed.
    auto anyStopped = [&channels] {
        for (const std::unique_ptr<Channel>& channel : channels)
            if (!channel->worker->IsRunning() && !channel->inputExhausted && !channel->frameTargetReached)
                return true;
        return false;
    };
    {
        std::unique_lock<std::mutex> lock(wake.mutex);
        while (!outcome.reason)
        {
            // The Ctrl+C latch and the end of a pass that stops by itself
            // cannot notify: look at them a few times a second.
            Clock::time_point wakeAt = std::min(nextProgress, Clock::now() + std::chrono::milliseconds(100));
            wakeAt = std::min({wakeAt, deadline, nextSample});
            wake.cv.wait_until(lock, wakeAt, [&] { return allDone() || !first.passReports.empty(); });
            if (!first.passReports.empty())
            {
                std::vector<PassReport> reports;
                reports.swap(first.passReports);
                lock.unlock();
                PrintPassReports(reports, picturesPerPass, lastPassEnd);
                lock.lock();
            }

            const Clock::time_point now = Clock::now();
            if (allDone())
                outcome.reason = first.frameTargetReached ? "frame count reached" : "end of the stream";
            else if (now >= deadline)
                outcome.reason = "time limit";
            else if (g_interrupted.load())
                outcome.reason = "Ctrl+C";
            else if (anyStopped())
            {
                outcome.reason = "decode pass stopped by itself";
                outcome.stoppedByItself = true;
            }
            else if (now >= nextSample || now >= nextProgress)
            {
                lock.unlock();
                const uint64_t frames = TotalDelivered(channels);
                if (now >= nextSample)
                {
                    std::cout << "Bench: sample: " << Fixed(Seconds(now - start), 3) << " s, " << frames
                              << " frames, " << ResidentKib() << " KiB resident, "
                              << Fixed(CpuSecondsNow() - cpuBefore, 2) << " s CPU" << std::endl;
                    // On the grid from the start, so that late wake-ups do
                    // not stretch the intervals.
                    while (nextSample <= now)
                        nextSample = after(options.interval * static_cast<double>(++samples + 1));
                }
                if (now >= nextProgress)
                {
                    progress.Show(frames, Seconds(now - start));
                    nextProgress += std::chrono::seconds(1);
                    if (nextProgress < now)
                        nextProgress = now + std::chrono::seconds(1);
                }
                lock.lock();
            }
        }
    }

    // After its one pass a worker drains the decoder and stops by itself:
    // a halt now would cut the drain short and lose its last pictures.
    if (allDone() && !first.frameTargetReached)
    {
        while (anyRunning() && !g_interrupted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every figure of the run up to here is taken at one moment.
    outcome.ended = Clock::now();
    outcome.decoding = Seconds(outcome.ended - start);
    outcome.cpuDecoding = CpuSecondsNow() - cpuBefore;
    for (std::unique_ptr<Channel>& channel : channels)
    {
        channel->framesAtStop = channel->delivered.load();
        if (channel->framesAtStop == 0 && channel->worker->IsRunning())
            outcome.haltedBeforeAPicture = true;
    }
    progress.Close();
    HaltAll(channels, errorLines);
    outcome.wall = Seconds(Clock::now() - start);
    outcome.cpu = CpuSecondsNow() - cpuBefore;
    // A run that ended with its passes or its frame targets lets each
    // worker deliver what it still holds: those frames count.
    if (allDone())
    {
        for (std::unique_ptr<Channel>& channel : channels)
            channel->framesAtStop = channel->delivered.load();
        outcome.decoding = outcome.wall;
        outcome.cpuDecoding = outcome.cpu;
    }
    // Passes completed between the last look and the halt.
    std::vector<PassReport> reports;
    {
        std::lock_guard<std::mutex> lock(wake.mutex);
        reports.swap(first.passReports);
    }
    PrintPassReports(reports, picturesPerPass, lastPassEnd);
    return outcome;
}

double PeakResidentMib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const uint64_t maxrss = usage.ru_maxrss > 0 ? static_cast<uint64_t>(usage.ru_maxrss) : 0;
    const uint64_t now = ResidentKib();
    return static_cast<double>(std::max({maxrss, now, g_largestResidentKib.load()})) / 1024.0;
}

std::string CoresBusy(double cpu, double wall)
{
    return Fixed(wall > 0 ? cpu / wall : 0.0, 2) + " cores busy";
}

std::string CpuFigures(double cpu, double wall, uint64_t frames)
{
    return Fixed(frames ? 1000.0 * cpu / static_cast<double>(frames) : 0.0, 2) + " (user+sys; "
        + CoresBusy(cpu, wall) + ")";
}

double Fps(uint64_t frames, double seconds)
{
    return seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
}

int PrintFailures(const std::vector<std::string>& failures)
{
    for (const std::string& failure : failures)
        std::cout << "Bench: " << failure << '\n';
    std::cout << std::flush;
    return failures.empty() ? kExitOk : kExitFailed;
}

// What ended a run before a channel's first picture, for the line that says so.
std::string NoPictureBefore(const RunOutcome& outcome)
{
    return std::string("no picture before the ") + (std::string(outcome.reason) == "Ctrl+C" ? "Ctrl+C" : "time limit");
}

// Why the run does not count, as far as the decode passes tell.
void AddPassFailures(const std::string& passError, bool stoppedByItself, std::vector<std::string>& failures)
{
    if (!passError.empty())
        failures.push_back("the decode pass failed: " + passError);
    else if (stoppedByItself)
        failures.push_back("the decode pass stopped by itself before the run was over");
}

// One pipeline, as pellmark runs it; with --check-passes a reference pass
// comes first.
int RunOnePipeline(const Options& options, ErrorLineWatch& errorLines)
{
    Channels channels;
    if (!OpenChannels(options, 1, Quillon::PosixFile::UpdateExisting, channels))
        return kExitFailed;
    Channel& channel = *channels.front();

    if (options.checkPasses)
    {
        std::vector<uint64_t> reference;
        std::vector<bool> damaged;
        double seconds = 0;
        std::string problem;
        if (!DecodeReferencePass(channel, errorLines, reference, damaged, seconds, problem))
        {
            std::cout << "Bench: " << problem << std::endl;
            return kExitFailed;
        }
        std::cout << "Bench: reference pass: " << reference.size() << " pictures, digest "
                  << Hex64(PassCheck::DigestOfPass(reference)) << ", " << Fixed(Fps(reference.size(), seconds), 2)
                  << " fps (the file decoded once, to its last picture)" << std::endl;
        channel.passCheck.emplace(std::move(reference), std::move(damaged));
    }

    Wake wake;
    PrepareChannel(channel, wake, options, 0);
    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    const RunOutcome outcome = RunChannels(channels, wake, options, options.seconds, progress, errorLines);

    const uint64_t frames = channel.delivered.load();
    std::cout << "Bench: stream: " << platform::NarrowLossless(options.stream) << '\n'
              << "Bench: stop reason: " << outcome.reason << '\n'
              << "Bench: frames delivered: " << frames << '\n'
              << "Bench: wall seconds: " << Fixed(outcome.wall, 3) << '\n'
              << "Bench: frames per second: " << Fixed(Fps(frames, outcome.wall), 2) << '\n'
              << "Bench: CPU ms per frame: " << CpuFigures(outcome.cpu, outcome.wall, frames) << '\n'
              << "Bench: peak resident memory: " << Fixed(PeakResidentMib(), 1) << " MiB\n"
              << std::flush;
    if (channel.passCheck && frames != 0)
    {
        // The check's own cost: the worker's CPU time around each digest,
        // which a busy machine does not stretch as it does wall time.
        const double digestMs = 1000.0 * channel.digestCpuSeconds / static_cast<double>(frames);
        std::cout << "Bench: picture digests: " << Fixed(digestMs, 3) << " CPU ms per picture ("
                  << Fixed(outcome.cpu > 0 ? 100.0 * channel.digestCpuSeconds / outcome.cpu : 0.0, 1)
                  << " % of the process's CPU time)\n"
                  << std::flush;
    }

    // Why the run does not count, the main cause last: the last line of a
    // failed run says why it failed.
    std::vector<std::string> failures;
    const uint64_t pngFrame = options.pngFrame;
    if (pngFrame != 0)
    {
        const std::string pngPath = platform::NarrowLossless(options.pngPath);
        std::string error;
        if (frames < pngFrame)
            failures.push_back("frame " + std::to_string(pngFrame) + " was not delivered; no PNG written");
        else if (channel.captureFailed)
            failures.push_back("frame " + std::to_string(pngFrame)
                               + " is not an RGB4 surface in system memory; no PNG written");
        else if (!WriteBgra8FrameAsPng(channel.captured, pngPath, error))
            failures.push_back("cannot write " + pngPath + ": " + error);
        else
            std::cout << "Bench: frame " << pngFrame << " (" << channel.captured.width << "x"
                      << channel.captured.height << ") written to " << pngPath << std::endl;
    }
    if (frames == 0 && outcome.haltedBeforeAPicture)
        failures.push_back("no frames were delivered: " + NoPictureBefore(outcome));
    else if (frames == 0)
        failures.push_back("no frames were delivered, nothing was measured");
    else if (frames < options.frames)
        failures.push_back("only " + std::to_string(frames) + " of the " + std::to_string(options.frames)
                           + " frames asked for were delivered");
    if (channel.passCheck)
    {
        const PassCheck& check = *channel.passCheck;
        const std::optional<PassCheck::SteadyState>& steady = check.Steady();
        const uint64_t partial = check.PicturesOfCurrentPass();
        const std::string whichReference =
            steady ? " taken from the loop (" + std::to_string(check.PicturesPerPass())
                    + " pictures a pass; the file decoded once gives " + std::to_string(check.FileOncePictures()) + ")"
                   : "";
        if (channel.digestFailed)
            failures.push_back("a picture is not an RGB4 surface in system memory; its digest is missing");
        else if (check.Settling())
            failures.push_back("pass " + std::to_string(check.PendingDifference()->pass)
                               + " departs from the file decoded once at picture "
                               + std::to_string(check.PendingDifference()->picture)
                               + ", and the run ended before the loop repeated itself: run longer to judge it");
        else if (const std::optional<PassCheck::Difference>& difference = check.FirstDifference())
            failures.push_back("pass " + std::to_string(difference->pass) + " differs from the reference"
                               + whichReference + " first at picture " + std::to_string(difference->picture) + " of "
                               + std::to_string(check.PicturesPerPass()) + " (digest " + Hex64(difference->digest)
                               + ", reference " + Hex64(difference->expected) + ")");
        else if (const std::optional<PassCheck::Difference>& damaged = check.FirstDamagedDifference())
            std::cout << "Bench: passes identical but for pictures the decoder marked as damaged (the first at picture "
                      << damaged->picture << " of pass " << damaged->pass << "): every difference is confined to them"
                      << std::endl;
        else
            std::cout << "Bench: passes identical: " << check.CompletedPasses() << " complete passes and "
                      << partial << " pictures of the next, every picture as in the reference" << whichReference
                      << std::endl;
    }
    AddPassFailures(errorLines.FirstError(outcome.haltedBeforeAPicture), outcome.stoppedByItself, failures);
    return PrintFailures(failures);
}

// Readers for several pipelines share the file: the pellmark's own open
// mode holds it exclusively.
constexpr int kSharedOpenMode = Quillon::PosixFile::ReadExisting;

struct ChannelFigures
{
    uint64_t frames = 0;
    double fps = 0;
    double worstLag = 0;
};

// --channels N: N pipelines at once, each one's fps and the total.
int RunManyChannels(const Options& options, ErrorLineWatch& errorLines)
{
    Channels channels;
    if (!OpenChannels(options, options.channels, kSharedOpenMode, channels))
        return kExitFailed;
    Wake wake;
    for (uint32_t i = 0; i < channels.size(); ++i)
        PrepareChannel(*channels[i], wake, options, i);
    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    const RunOutcome outcome = RunChannels(channels, wake, options, options.seconds, progress, errorLines);

    std::cout << "Bench: stream: " << platform::NarrowLossless(options.stream) << '\n'
              << "Bench: channels: " << channels.size() << '\n'
              << "Bench: stop reason: " << outcome.reason << '\n';
    // Counted up to the end of the run: the halts that follow, one channel
    // after another, are not decoding time.
    uint64_t total = 0;
    std::vector<std::string> failures;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const uint64_t frames = channels[i]->framesAtStop;
        total += frames;
        std::cout << "Bench: channel " << i + 1 << ": " << frames << " frames, "
                  << Fixed(Fps(frames, outcome.decoding), 2) << " fps\n";
        if (frames == 0 && outcome.haltedBeforeAPicture)
            failures.push_back("channel " + std::to_string(i + 1) + ": " + NoPictureBefore(outcome));
        else if (frames < std::max<uint64_t>(options.frames, 1))
            failures.push_back("channel " + std::to_string(i + 1) + " delivered only " + std::to_string(frames)
                               + " frames");
    }
    // Frames, time and CPU over the same window, up to the halts.
    std::cout << "Bench: total: " << total << " frames, " << Fixed(Fps(total, outcome.decoding), 2) << " fps in "
              << Fixed(outcome.decoding, 3) << " s\n"
              << "Bench: CPU ms per frame: " << CpuFigures(outcome.cpuDecoding, outcome.decoding, total) << '\n'
              << "Bench: peak resident memory: " << Fixed(PeakResidentMib(), 1) << " MiB\n"
              << std::flush;
    AddPassFailures(errorLines.FirstError(outcome.haltedBeforeAPicture), outcome.stoppedByItself, failures);
    return PrintFailures(failures);
}

// One trial of --realtime: `count` channels paced to the rate. Answers
// whether every one of them held it; `failure` tells of a run that broke.
bool RealtimeTrial(const Options& options, uint32_t count, ErrorLineWatch& errorLines, std::string& failure)
{
    Channels channels;
    if (!OpenChannels(options, count, kSharedOpenMode, channels))
    {
        failure = "cannot open the stream for " + std::to_string(count) + " channels";
        return false;
    }
    Wake wake;
    for (uint32_t i = 0; i < count; ++i)
        PrepareChannel(*channels[i], wake, options, i);
    Options quiet = options;
    quiet.quiet = true;
    ProgressLine progress(quiet, false);
    const double seconds = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
    const RunOutcome outcome = RunChannels(channels, wake, options, seconds, progress, errorLines);

    double slowest = std::numeric_limits<double>::max();
    double worstLag = 0;
    for (const std::unique_ptr<Channel>& channel : channels)
    {
        const uint64_t shown = channel->framesAtStop;
        // A channel that has shown nothing yet is as late as the run is long.
        if (shown == 0)
        {
            slowest = 0;
            worstLag = std::max(worstLag, outcome.decoding);
            continue;
        }
        // Counted from the channel's first picture, as its schedule is:
        // the start-up before it is no part of the rate.
        const double showing = Seconds(outcome.ended - channel->firstFrameAt);
        slowest = std::min(slowest, shown > 1 ? Fps(shown - 1, showing) : 0.0);
        // Lag is measured as each picture comes, and at the end for the
        // picture that has not come yet: a channel that stopped delivering
        // falls behind by the clock all the same.
        const Clock::time_point nextDue = channel->firstFrameAt
            + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(shown) / options.realtime));
        worstLag = std::max({worstLag, channel->worstLagSeconds, Seconds(outcome.ended - nextDue)});
    }
    const bool holds = worstLag <= kAllowedLagSeconds && std::string(outcome.reason) == "time limit";
    std::cout << "Bench: trial: " << count << (count == 1 ? " channel" : " channels") << " at "
              << Shortest(options.realtime) << " fps for " << Fixed(outcome.decoding, 1) << " s: "
              << (holds ? "held" : "NOT held") << " (slowest channel " << Fixed(slowest, 2)
              << " fps from its first picture, worst lag "
              << Fixed(worstLag, 3) << " s, " << CoresBusy(outcome.cpuDecoding, outcome.decoding) << ")" << std::endl;
    // A channel halted before its first picture did not hold the rate; its
    // answer to the halt is no failure of the run.
    const std::string passError = errorLines.FirstError(outcome.haltedBeforeAPicture);
    if (!passError.empty())
        failure = "the decode pass failed: " + passError;
    else if (outcome.stoppedByItself)
        failure = "a decode pass stopped by itself during the trial";
    else if (g_interrupted.load())
        failure = "Ctrl+C during the trial";
    return holds && failure.empty();
}

// --realtime R: the most channels that all hold R fps, found by doubling
// the count until a trial fails and then halving the gap.
int FindRealtimeCapacity(const Options& options, ErrorLineWatch& errorLines)
{
    const uint32_t limit = options.channels != 0 ? options.channels : kMaxChannels;
    uint32_t held = 0;        // the most channels known to hold the rate
    uint32_t failed = limit + 1;  // the fewest known not to
    std::string failure;
    for (uint32_t count = 1; count <= limit && failure.empty();)
    {
        if (!RealtimeTrial(options, count, errorLines, failure))
        {
            failed = count;
            break;
        }
        held = count;
        count = count >= limit ? limit + 1 : std::min(limit, count * 2);
    }
    while (failure.empty() && failed - held > 1)
    {
        const uint32_t count = held + (failed - held) / 2;
        if (RealtimeTrial(options, count, errorLines, failure))
            held = count;
        else
            failed = count;
    }
    std::cout << "Bench: stream: " << platform::NarrowLossless(options.stream) << '\n'
              << "Bench: channels that hold " << Shortest(options.realtime) << " fps: " << held
              << (failed > limit && failure.empty() ? " (every count tried held it; the limit is " : " (of at most ")
              << limit << ")\n"
              << std::flush;
    std::vector<std::string> failures;
    if (!failure.empty())
        failures.push_back(failure);
    return PrintFailures(failures);
}

int BenchMain(int argc, wchar_t** argv)
{
    std::string problem;
    std::optional<Options> parsed = ParseArguments(argc, argv, problem);
    if (!parsed)
    {
        if (!problem.empty())
            std::cout << "pellmark-bench: " << problem << '\n';
        std::cout << kUsage << std::flush;
        return problem.empty() ? kExitOk : kExitUsage;
    }
    const Options& options = *parsed;

    ErrorLineWatch errorLines;
    WatchedConsole watchedConsole(errorLines);
    platform::SetConsoleCtrlHandler(OnConsoleControl, true);

    if (options.realtime > 0)
        return FindRealtimeCapacity(options, errorLines);
    if (options.channels != 0)
        return RunManyChannels(options, errorLines);
    return RunOnePipeline(options, errorLines);
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, BenchMain);
}
