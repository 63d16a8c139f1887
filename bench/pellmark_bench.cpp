// pellmark-bench: runs the same worker and decode pass as pellmark, counts
// the frames it delivers, and prints what the run cost.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <vector>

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

const char kUsage[] =
    "Usage: pellmark-bench STREAM [--frames N] [--seconds S] [--once] [--png N FILE] [--quiet]\n"
    "  --frames N      halt once N frames have been delivered (the pass halts at its\n"
    "                  next refill, so a few more may arrive; all are counted)\n"
    "  --seconds S     halt after S seconds\n"
    "  --once          decode the file once and end with its last frame (the default\n"
    "                  when neither --frames nor --seconds is given)\n"
    "  --png N FILE    write delivered frame N (1 is the first) to FILE as a PNG\n"
    "  --quiet         no progress line\n"
    "Exit code 0 for a complete run; 1 when the decode pass reported an error,\n"
    "fewer frames than --frames asked for were delivered or the PNG was not\n"
    "written (the last line says why); 2 for a bad command line, an output\n"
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

bool ParseSeconds(const wchar_t* text, double& value)
{
    double parsed = 0;
    if (!ParseNumber(text, parsed) || !(parsed > 0) || parsed > 1e7)
        return false;
    value = parsed;
    return true;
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
                return fail("--seconds needs a number above 0");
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
    if (options.frames == 0 && options.seconds == 0)
        options.once = true;
    if (options.pngFrame != 0 && options.frames != 0 && options.pngFrame > options.frames)
        return fail("--png asks for a frame after the last one --frames lets through");
    // The stream is opened for update and the PNG written over whatever the
    // path names: the input itself, under any of its names, would be lost.
    if (!options.pngPath.empty() && SameFile(options.pngPath, options.stream))
        return fail("--png would overwrite the input stream " + platform::NarrowLossless(options.pngPath));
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

// What the worker thread tells the main thread. The frame count is read
// for progress without the lock; the end conditions go through the lock so
// that the main thread can sleep on the condition variable.
struct RunState
{
    std::atomic<uint64_t> delivered{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool frameTargetReached = false;
    bool inputExhausted = false;

    // Written by the worker only, read by the main thread after the join.
    Bgra8Frame captured;
    bool captureFailed = false;

    void Signal(bool RunState::*flag)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*flag = true;
        }
        wake.notify_one();
    }
};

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
// pass may fail while it drains after the end of a one-pass stream).
class ErrorLineWatch
{
public:
    void OnConsoleText(const std::string& text)
    {
        static const std::string kPrefix = "Error: ";
        static const std::string kHaltAnswer = ") Operation aborted\n";
        if (text.compare(0, kPrefix.size(), kPrefix) != 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool answersHalt = text.size() >= kHaltAnswer.size()
            && text.compare(text.size() - kHaltAnswer.size(), kHaltAnswer.size(), kHaltAnswer) == 0;
        if (answersHalt && m_haltRequested && !m_haltAnswered)
        {
            m_haltAnswered = true;
            return;
        }
        if (m_firstError.empty())
            m_firstError = text.substr(0, text.find('\n'));
    }

    void HaltRequested()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_haltRequested = true;
    }

    // The first error line that was not the answer to our halt, or empty.
    std::string FirstError()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstError;
    }

private:
    std::mutex m_mutex;
    bool m_haltRequested = false;
    bool m_haltAnswered = false;
    std::string m_firstError;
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

    std::unique_ptr<FileSource> file;
    try
    {
        file = std::make_unique<FileSource>(options.stream);
    }
    catch (const char* e)
    {
        std::cout << "pellmark-bench: " << (e ? e : "<nullptr>") << ": "
                  << platform::NarrowLossless(options.stream) << std::endl;
        return kExitFailed;
    }

    RunState state;
    OnePassSource onePass(*file, [&state] { state.Signal(&RunState::inputExhausted); });
    queue_interface* source = options.once ? static_cast<queue_interface*>(&onePass) : file.get();

    ErrorLineWatch errorLines;
    WatchedConsole watchedConsole(errorLines);

    // Declared after the sources, the state and the watch it refers to, so
    // that it is destroyed, and its thread joined, before them.
    H264DecoderThread worker(source, 0);
    const uint64_t frameTarget = options.frames;
    const uint64_t pngFrame = options.pngFrame;
    worker.SetFrameObserver([&state, frameTarget, pngFrame](uint32_t, const mfxFrameSurface1& surface) {
        // Our own count: the pass numbers frames per pass, and one run may
        // hold several passes if one ends early.
        uint64_t n = state.delivered.fetch_add(1) + 1;
        if (n == pngFrame && !CopyRgb4SurfaceToBgra8(surface, state.captured))
            state.captureFailed = true;
        if (n == frameTarget)
            state.Signal(&RunState::frameTargetReached);
    });

    platform::SetConsoleCtrlHandler(OnConsoleControl, true);

    DecoderSettings settings;
    settings.frameRate = 5;

    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    rusage usageBefore{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = options.seconds > 0
        ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds))
        : Clock::time_point::max();

    {
        platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
        worker.Start(settings);
    }

    const char* reason = nullptr;
    bool stoppedByItself = false;
    Clock::time_point nextProgress = start + std::chrono::seconds(1);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        while (!reason)
        {
            // The Ctrl+C latch and the end of a pass that stops by itself
            // cannot notify: look at them a few times a second.
            Clock::time_point wakeAt = std::min(nextProgress, Clock::now() + std::chrono::milliseconds(100));
            wakeAt = std::min(wakeAt, deadline);
            state.wake.wait_until(lock, wakeAt, [&] { return state.frameTargetReached || state.inputExhausted; });

            Clock::time_point now = Clock::now();
            if (state.frameTargetReached)
                reason = "frame count reached";
            else if (state.inputExhausted)
                reason = "end of the stream";
            else if (now >= deadline)
                reason = "time limit";
            else if (g_interrupted.load())
                reason = "Ctrl+C";
            else if (!worker.IsRunning())
            {
                reason = "decode pass stopped by itself";
                stoppedByItself = true;
            }
            else if (now >= nextProgress)
            {
                lock.unlock();
                progress.Show(state.delivered.load(), Seconds(now - start));
                lock.lock();
                nextProgress += std::chrono::seconds(1);
                if (nextProgress < now)
                    nextProgress = now + std::chrono::seconds(1);
            }
        }
    }

    progress.Close();
    errorLines.HaltRequested();
    worker.Halt();
    const Clock::time_point end = Clock::now();
    rusage usageAfter{};
    getrusage(RUSAGE_SELF, &usageAfter);

    const uint64_t frames = state.delivered.load();
    const double wall = Seconds(end - start);
    const double cpu = CpuSeconds(usageAfter) - CpuSeconds(usageBefore);

    std::cout << "Bench: stream: " << platform::NarrowLossless(options.stream) << '\n'
              << "Bench: stop reason: " << reason << '\n'
              << "Bench: frames delivered: " << frames << '\n'
              << "Bench: wall seconds: " << Fixed(wall, 3) << '\n'
              << "Bench: frames per second: " << Fixed(wall > 0 ? static_cast<double>(frames) / wall : 0.0, 2) << '\n'
              << "Bench: CPU ms per frame: " << Fixed(frames ? 1000.0 * cpu / static_cast<double>(frames) : 0.0, 2)
              << " (user+sys; " << Fixed(wall > 0 ? cpu / wall : 0.0, 2) << " cores busy)\n"
              << "Bench: peak resident memory: " << Fixed(static_cast<double>(usageAfter.ru_maxrss) / 1024.0, 1)
              << " MiB\n"
              << std::flush;

    // Why the run does not count, the main cause last: the last line of a
    // failed run says why it failed.
    std::vector<std::string> failures;
    if (pngFrame != 0)
    {
        const std::string pngPath = platform::NarrowLossless(options.pngPath);
        std::string error;
        if (frames < pngFrame)
            failures.push_back("frame " + std::to_string(pngFrame) + " was not delivered; no PNG written");
        else if (state.captureFailed)
            failures.push_back("frame " + std::to_string(pngFrame)
                               + " is not an RGB4 surface in system memory; no PNG written");
        else if (!WriteBgra8FrameAsPng(state.captured, pngPath, error))
            failures.push_back("cannot write " + pngPath + ": " + error);
        else
            std::cout << "Bench: frame " << pngFrame << " (" << state.captured.width << "x" << state.captured.height
                      << ") written to " << pngPath << std::endl;
    }
    if (frames == 0)
        failures.push_back("no frames were delivered, nothing was measured");
    else if (frames < options.frames)
        failures.push_back("only " + std::to_string(frames) + " of the " + std::to_string(options.frames)
                           + " frames asked for were delivered");
    const std::string passError = errorLines.FirstError();
    if (!passError.empty())
        failures.push_back("the decode pass failed: " + passError);
    else if (stoppedByItself)
        failures.push_back("the decode pass stopped by itself before the run was over");

    for (const std::string& failure : failures)
        std::cout << "Bench: " << failure << '\n';
    std::cout << std::flush;
    return failures.empty() ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, BenchMain);
}
