#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/check/pass_check.h"
#include "bench/check/rgb4_frame.h"
#include "bench/options.h"
#include "bench/run/clock.h"
#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "io/one_pass_source.h"

// Wakes the main thread when a channel reaches an end condition; the flags
// of every channel are read and written under its mutex.
struct Wake
{
    std::mutex mutex;
    std::condition_variable cv;
};

// A pass the check completed, or the steady state it took its reference
// from, waiting to be reported by the main thread.
struct PassReport
{
    PassCheck::PassEnd end;
    Clock::time_point at;
    // Set instead of `end` when the check took its reference from the loop.
    std::optional<PassCheck::SteadyState> steady;
};

// A source that marks the thread reading it, the pipeline's worker, as
// that pipeline's before the pass begins, so that what the worker reports
// is kept as that pipeline's (ErrorLineWatch::LastLineOf).
class PipelineTaggedSource : public queue_interface
{
public:
    PipelineTaggedSource(queue_interface& inner, uint32_t pipeline) : m_inner(inner), m_pipeline(pipeline) {}
    int32_t Read(uint8_t* buffer, int32_t count) override { return m_inner.Read(buffer, count); }
    int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override
    {
        return m_inner.FourArgOp(a, b, c, d);
    }
    int32_t IntOp() override { return m_inner.IntOp(); }
    void OnRunStart() override;

private:
    queue_interface& m_inner;
    uint32_t m_pipeline;
};

// One pipeline as one pellmark runs it: its own reader of the file, worker,
// session and stream position.
struct Channel
{
    Channel(const std::wstring& path, int openMode, size_t stream) : file(path, openMode), streamIndex(stream) {}

    FileSource file;
    size_t streamIndex;  // which of the run's streams it decodes
    double paceRate = 0;  // frames per second, 0 unpaced
    // Picture n of a paced channel is due at scheduleStart + (n - 1) /
    // paceRate: the run's start, the same for every channel, so that one
    // whose first picture comes late is that late. Set before the worker
    // starts.
    Clock::time_point scheduleStart;
    // Paced pictures that came more than the allowed lag after their time,
    // and the most any came after it. Taken with framesAtStop, so that a
    // picture that comes while the workers halt is no part of the run.
    std::atomic<uint64_t> latePictures{0};
    std::atomic<double> worstLagSeconds{0};
    uint64_t latePicturesAtStop = 0;
    double worstLagAtStop = 0;
    // When the last picture came: the end of a channel's own time in a run
    // of one pass.
    std::atomic<Clock::rep> lastFrameAt{0};
    std::unique_ptr<OnePassSource> onePass;
    std::unique_ptr<PipelineTaggedSource> tagged;  // what the worker reads
    std::atomic<uint64_t> delivered{0};
    // Set when the run is over: a paced channel stops waiting for its
    // schedule, so that the worker reaches its stop check soon.
    std::atomic<bool> halting{false};
    std::mutex paceMutex;
    std::condition_variable paceWake;
    uint64_t framesAtStop = 0;
    // When the channel was last ready for its next picture: the start, then
    // the end of each picture's frame observer (after any pacing wait). The
    // stall watch measures from here. The clock's end while an observer runs.
    std::atomic<Clock::rep> readySince{0};

    // Under Wake::mutex.
    bool frameTargetReached = false;
    bool inputExhausted = false;
    std::vector<PassReport> passReports;  // not reported yet

    // Written by the worker only, read by the main thread after the join.
    Bgra8Frame captured;
    bool captureFailed = false;
    bool digestFailed = false;
    std::optional<PassCheck> passCheck;
    double digestCpuSeconds = 0;

    // Declared last, so that it is destroyed, and its thread joined, first.
    std::unique_ptr<H264DecoderThread> worker;
};

using Channels = std::vector<std::unique_ptr<Channel>>;

// The open mode of one pipeline's reader: pellmark's own, which holds the
// file exclusively.
constexpr int kExclusiveOpenMode = Quillon::PosixFile::UpdateExisting;
// Readers for several pipelines share the file.
constexpr int kSharedOpenMode = Quillon::PosixFile::ReadExisting;

// Opens `count` readers, channel i of stream i mod their count. Answers why
// one could not be opened, or an empty text.
// Why `path` cannot be opened in `openMode` (a Quillon::PosixFile mode), in
// the system's words: a file that does not exist, a directory, a file
// another process holds locked, one without permission. For the line that
// follows "FileSource: bad open", which says none of that.
std::string WhyCannotOpen(const std::wstring& path, int openMode);

// The line for a stream that would not open: its name, the reason and the
// source's own words ("FileSource: bad open"); the same without the name.
std::string CannotOpenText(const std::wstring& path, int openMode, const char* thrown);
std::string CannotOpenReason(const std::wstring& path, int openMode, const char* thrown);

std::string OpenChannels(const std::vector<std::wstring>& streams, uint32_t count, int openMode, Channels& channels);

// Sets up channel `index` to decode: its frame observer counts, and as
// asked keeps a PNG frame, checks pictures against the reference and paces
// the channel to its `paceRate`.
void PrepareChannel(Channel& channel, Wake& wake, const Options& options, uint32_t index);

// Starts a worker with the bench's decoder settings; Ctrl+C stays with the
// calling thread.
void StartWorker(H264DecoderThread& worker);

uint64_t TotalDelivered(const Channels& channels);
