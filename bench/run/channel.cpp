#include "bench/run/channel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/check/picture_digest.h"
#include "bench/input/process_figures.h"
#include "bench/run/error_line_watch.h"
#include "platform/console_control.h"
#include "platform/wide_text.h"

namespace {

void Signal(Wake& wake, bool& flag)
{
    {
        std::lock_guard<std::mutex> lock(wake.mutex);
        flag = true;
    }
    wake.cv.notify_one();
}

// The steps of the frame observer, in the order it takes them.

// Our own count: the pass numbers frames per pass, and one run may hold
// several passes if one ends early.
uint64_t CountFrame(Channel& channel)
{
    return channel.delivered.fetch_add(1) + 1;
}

void CapturePng(Channel& channel, const mfxFrameSurface1& surface)
{
    if (!CopyRgb4SurfaceToBgra8(surface, channel.captured))
        channel.captureFailed = true;
}

void CheckPass(Channel& channel, Wake& wake, const mfxFrameSurface1& surface)
{
    PassCheck& check = *channel.passCheck;
    uint64_t digest = 0;
    const double digestStart = ThreadCpuSeconds();
    if (!DigestRgb4Surface(surface, digest))
        channel.digestFailed = true;
    channel.digestCpuSeconds += ThreadCpuSeconds() - digestStart;
    // The decoder's own mark on a picture it concealed a loss in.
    const bool damaged = surface.Data.Corrupted != 0;
    const bool settled = !check.Steady();
    std::optional<PassCheck::PassEnd> ended = check.Add(digest, damaged);
    if (!ended && !(settled && check.Steady()))
        return;
    std::lock_guard<std::mutex> lock(wake.mutex);
    if (ended)
        channel.passReports.push_back({*ended, Clock::now(), std::nullopt});
    else
        channel.passReports.push_back({{}, Clock::now(), check.Steady()});
}

// A player shows picture n at the schedule's start + (n - 1) / rate.
Clock::time_point DueTime(const Channel& channel, uint64_t n, double rate)
{
    return After(channel.scheduleStart, static_cast<double>(n - 1) / rate);
}

// Notes how late picture n came. Before the picture is counted, so that a
// count read at any moment never holds a late picture not yet noted.
void NoteLateness(Channel& channel, uint64_t n, double rate, Clock::time_point arrived)
{
    const double late = Seconds(arrived - DueTime(channel, n, rate));
    if (late <= 0)
        return;
    // The worker is the only writer.
    channel.worstLagSeconds.store(std::max(channel.worstLagSeconds.load(), late));
    if (late > kAllowedLagSeconds)
        channel.latePictures.fetch_add(1);
}

// Waits for picture n's time; the halt wakes the wait.
void Pace(Channel& channel, uint64_t n, double rate)
{
    const Clock::time_point due = DueTime(channel, n, rate);
    if (Clock::now() >= due)
        return;
    std::unique_lock<std::mutex> lock(channel.paceMutex);
    channel.paceWake.wait_until(lock, due, [&channel] { return channel.halting.load(); });
}

DecoderSettings BenchSettings()
{
    DecoderSettings settings;
    settings.frameRate = 5;
    return settings;
}

}  // namespace

void PipelineTaggedSource::OnRunStart()
{
    ErrorLineWatch::TagThisThread(m_pipeline);
    m_inner.OnRunStart();
}

std::string WhyCannotOpen(const std::wstring& path, int openMode)
{
    // The same steps as the source's open, each failure named.
    const bool update = openMode != Quillon::PosixFile::ReadExisting;
    // Opened for update, a directory fails with "Is a directory" before it
    // could be told in a user's words.
    struct stat named {};
    if (::stat(platform::NarrowLossless(path).c_str(), &named) == 0 && S_ISDIR(named.st_mode))
        return "it is a directory";
    const int fd = ::open(platform::NarrowLossless(path).c_str(), (update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    struct stat info {};
    std::string why;
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(info.st_mode))
        why = "it is a directory";
    else if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode))
        why = "it is not a regular file (a FIFO, a socket or a character device cannot be rewound)";
    else if (::flock(fd, (update ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        why = errno == EWOULDBLOCK ? "another process holds it locked (a pellmark or pellmark-bench decoding it?)"
                                   : std::strerror(errno);
    ::close(fd);
    return why.empty() ? "it opened when tried again" : why;
}

std::string CannotOpenText(const std::wstring& path, int openMode, const char* thrown)
{
    return platform::NarrowLossless(path) + ": " + CannotOpenReason(path, openMode, thrown);
}

std::string CannotOpenReason(const std::wstring& path, int openMode, const char* thrown)
{
    return WhyCannotOpen(path, openMode) + " (" + (thrown ? thrown : "<nullptr>") + ")";
}

std::string OpenChannels(const std::vector<std::wstring>& streams, uint32_t count, int openMode, Channels& channels)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const size_t which = i % streams.size();
        try
        {
            channels.push_back(std::make_unique<Channel>(streams[which], openMode, which));
        }
        catch (const char* e)
        {
            return CannotOpenText(streams[which], openMode, e);
        }
    }
    return "";
}

void PrepareChannel(Channel& channel, Wake& wake, const Options& options, uint32_t index)
{
    channel.onePass = std::make_unique<OnePassSource>(channel.file, [&channel, &wake] {
        Signal(wake, channel.inputExhausted);
    });
    queue_interface* source = options.once ? static_cast<queue_interface*>(channel.onePass.get()) : &channel.file;
    channel.tagged = std::make_unique<PipelineTaggedSource>(*source, index + 1);
    channel.worker = std::make_unique<H264DecoderThread>(channel.tagged.get(), 0);

    const uint64_t frameTarget = options.frames;
    const uint64_t pngFrame = index == 0 ? options.pngFrame : 0;
    const double pace = channel.paceRate;
    channel.readySince.store(Clock::now().time_since_epoch().count());
    channel.worker->SetFrameObserver(
        [&channel, &wake, frameTarget, pngFrame, pace](uint32_t, const mfxFrameSurface1& surface) {
            // A picture is here: the wait for the pipeline is over until the
            // observer returns, however long the pacing holds it.
            channel.readySince.store(Clock::time_point::max().time_since_epoch().count());
            const Clock::time_point arrived = Clock::now();
            channel.lastFrameAt.store(arrived.time_since_epoch().count());
            // Only this thread counts: the next count is this picture's.
            if (pace > 0)
                NoteLateness(channel, channel.delivered.load() + 1, pace, arrived);
            const uint64_t n = CountFrame(channel);
            if (n == pngFrame)
                CapturePng(channel, surface);
            if (channel.passCheck)
                CheckPass(channel, wake, surface);
            if (pace > 0)
                Pace(channel, n, pace);
            if (n == frameTarget)
                Signal(wake, channel.frameTargetReached);
            channel.readySince.store(Clock::now().time_since_epoch().count());
        });
}

void StartWorker(H264DecoderThread& worker)
{
    platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
    worker.Start(BenchSettings());
}

uint64_t TotalDelivered(const Channels& channels)
{
    uint64_t total = 0;
    for (const std::unique_ptr<Channel>& channel : channels)
        total += channel->delivered.load();
    return total;
}
