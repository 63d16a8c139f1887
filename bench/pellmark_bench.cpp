// pellmark-bench: runs the same worker and decode pass as pellmark, counts
// the frames it delivers, and prints what the run cost.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/one_pass_source.h"
#include "bench/rgb4_frame.h"
#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "platform/console_control.h"
#include "platform/wide_main.h"
#include "platform/wide_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: pellmark-bench STREAM [--frames N] [--seconds S] [--once] [--png N FILE] [--quiet]\n"
    "  --frames N      halt once N frames have been delivered (the pass halts at its\n"
    "                  next refill, so a few more may arrive; all are counted)\n"
    "  --seconds S     halt after S seconds\n"
    "  --once          decode the file once and end with its last frame (the default\n"
    "                  when neither --frames nor --seconds is given)\n"
    "  --png N FILE    write delivered frame N (1 is the first) to FILE as a PNG\n"
    "  --quiet         no progress line\n";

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

bool ParseCount(const wchar_t* text, uint64_t& value)
{
    if (!text || *text < L'0' || *text > L'9')
        return false;
    wchar_t* end = nullptr;
    unsigned long long parsed = std::wcstoull(text, &end, 10);
    if (*end != L'\0' || parsed == 0)
        return false;
    value = parsed;
    return true;
}

bool ParseSeconds(const wchar_t* text, double& value)
{
    if (!text || *text == L'\0')
        return false;
    wchar_t* end = nullptr;
    double parsed = std::wcstod(text, &end);
    if (*end != L'\0' || !(parsed > 0) || parsed > 1e7)
        return false;
    value = parsed;
    return true;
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
                return fail("--frames needs a whole number above 0");
        }
        else if (arg == L"--seconds")
        {
            if (!ParseSeconds(next(), options.seconds))
                return fail("--seconds needs a number above 0");
        }
        else if (arg == L"--png")
        {
            if (!ParseCount(next(), options.pngFrame))
                return fail("--png needs a frame number above 0 and a file");
            const wchar_t* path = next();
            if (!path || *path == L'\0')
                return fail("--png needs a frame number above 0 and a file");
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

std::string Format(const char* format, double a, double b = 0, double c = 0)
{
    char line[256];
    std::snprintf(line, sizeof line, format, a, b, c);
    return line;
}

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
            text += "/" + std::to_string(m_options.frames) + " frames" + Format(" (%.0f%%)", share);
        }
        else if (m_options.seconds > 0)
            text += " frames" + Format(" (%.0f%% of %gs)", std::min(100.0, 100.0 * elapsed / m_options.seconds),
                                       m_options.seconds);
        else
            text += " frames";
        text += Format(" - %.2f fps", fps);

        if (m_terminal)
        {
            // Pad over the tail of a longer previous line.
            size_t width = text.size();
            text.resize(std::max(width, m_lastWidth), ' ');
            m_lastWidth = width;
            std::cout << '\r' << text << std::flush;
            m_open = true;
        }
        else
            std::cout << text << '\n' << std::flush;
    }

    // Ends a line rewritten in place, so the lines that follow start clean.
    void Close()
    {
        if (m_open)
            std::cout << '\n' << std::flush;
        m_open = false;
    }

private:
    const Options& m_options;
    bool m_terminal;
    bool m_open = false;
    size_t m_lastWidth = 0;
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

    // Declared after the sources and the state it refers to, so that it is
    // destroyed, and its thread joined, before them.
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
                reason = "decode pass stopped by itself";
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
              << Format("Bench: wall seconds: %.3f\n", wall)
              << Format("Bench: frames per second: %.2f\n", wall > 0 ? static_cast<double>(frames) / wall : 0.0)
              << Format("Bench: CPU ms per frame: %.2f (user+sys; %.2f cores busy)\n",
                        frames ? 1000.0 * cpu / static_cast<double>(frames) : 0.0, wall > 0 ? cpu / wall : 0.0)
              << Format("Bench: peak resident memory: %.1f MiB\n", static_cast<double>(usageAfter.ru_maxrss) / 1024.0)
              << std::flush;

    int exitCode = kExitOk;
    if (frames == 0)
    {
        std::cout << "Bench: no frames were delivered, nothing was measured" << std::endl;
        exitCode = kExitFailed;
    }

    if (pngFrame != 0)
    {
        const std::string pngPath = platform::NarrowLossless(options.pngPath);
        std::string error;
        if (frames < pngFrame)
        {
            std::cout << "Bench: frame " << pngFrame << " was not delivered; no PNG written" << std::endl;
            exitCode = kExitFailed;
        }
        else if (state.captureFailed)
        {
            std::cout << "Bench: frame " << pngFrame << " is not an RGB4 surface in system memory; no PNG written"
                      << std::endl;
            exitCode = kExitFailed;
        }
        else if (!WriteBgra8FrameAsPng(state.captured, pngPath, error))
        {
            std::cout << "Bench: cannot write " << pngPath << ": " << error << std::endl;
            exitCode = kExitFailed;
        }
        else
            std::cout << "Bench: frame " << pngFrame << " (" << state.captured.width << "x" << state.captured.height
                      << ") written to " << pngPath << std::endl;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, BenchMain);
}
