/*
 * Decodes a channel's file once through a single decoder worker, keeping a digest and a damaged
 * flag for each picture in delivery order. The worker's frame observer shares the picture count
 * and the last picture's time with the watching loop through atomics. The loop shows progress each
 * second and ends the run on a stall. Once the worker stops or Ctrl+C is pressed, the worker is
 * halted under the same stall watch, and the pass is judged.
 */
#include "bench/run/reference_pass.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "bench/check/picture_digest.h"
#include "bench/report/progress_line.h"
#include "bench/run/ctrl_c.h"
#include "bench/run/run_channels.h"
#include "platform/wide_text.h"

bool DecodeReferencePass(Channel& channel, const Options& options, ErrorLineWatch& errorLines, Report& report,
                         ReferencePass& reference, std::string& problem)
{
    bool unreadable = false;
    std::atomic<uint64_t> pictures{0};
    // Starts at the pass's start, so a pass that never delivers a picture is still timed as
    // stalled.
    std::atomic<Clock::rep> lastPicture{Clock::now().time_since_epoch().count()};
    OnePassSource onePass(channel.file, nullptr);
    // A run of its own, its one pipeline the first.
    errorLines.StartRun();
    // Pipeline number 1 is the number findStall reads the last error line of.
    PipelineTaggedSource tagged(onePass, 1);
    H264DecoderThread worker(&tagged, 0);
    worker.SetFrameObserver([&](uint32_t, const mfxFrameSurface1& surface) {
        uint64_t digest = 0;
        // A failed digest still gets an entry of 0, so the digests stay one per delivered picture;
        // the pass fails below.
        if (!DigestRgb4Surface(surface, digest))
            unreadable = true;
        reference.digests.push_back(digest);
        reference.damaged.push_back(surface.Data.Corrupted != 0);
        pictures.fetch_add(1);
        lastPicture.store(Clock::now().time_since_epoch().count());
    });
    const Clock::time_point start = Clock::now();
    StartWorker(worker);
    // Drained to the end, the pass stops by itself.
    // Once halted, the worker has the whole limit to answer the halt.
    auto findStall = [&](Clock::time_point haltedAt) -> std::optional<StallFigures> {
        const Clock::time_point now = Clock::now();
        const Clock::time_point last{Clock::duration(lastPicture.load())};
        const double waited = Seconds(now - last);
        // Example: last picture at 4 s, halt at 10 s, limit 5 s: waited is 6 s, but no stall until
        // 15 s. Before a halt, haltedAt is min, so only the last picture counts.
        if (Seconds(now - std::max(last, haltedAt)) < options.stall || !worker.IsRunning())
            return std::nullopt;
        StallFigures stall;
        stall.phase = "reference pass";
        stall.stream = platform::NarrowLossless(options.NameOf(0));
        stall.picture = pictures.load() + 1;
        stall.waited = waited;
        stall.limit = options.stall;
        stall.lastReport = errorLines.LastLineOf(1);
        return stall;
    };
    // On a terminal, how far the pass has come, every second as the loop's line.
    ProgressLine shown(options, isatty(STDOUT_FILENO) == 1);
    Clock::time_point nextShown = After(start, 1);
    Watchdog(report, [&] { return findStall(Clock::time_point::min()); })
        .EachLook([&] {
            if (Clock::now() >= nextShown)
            {
                shown.ShowPhase("Reference pass", pictures.load(), 0, Seconds(Clock::now() - start));
                // Stepped from the due time, not from now, to keep a one-second grid.
                nextShown = After(nextShown, 1);
            }
        })
        .WaitUntil([&] { return !worker.IsRunning() || CtrlCPressed(); });
    // Taken before the halt, so the halt's time is not counted.
    reference.seconds = Seconds(Clock::now() - start);
    shown.Close();
    if (worker.IsRunning())
        errorLines.HaltRequested();
    HaltWatched({&worker}, report, findStall);

    const std::string passError = errorLines.FirstError();
    // Checked first: a pass cut short by Ctrl+C is reported as that, whatever else it left.
    if (CtrlCPressed())
        problem = "Ctrl+C during the reference pass";
    else if (!passError.empty())
        problem = "the reference pass failed: " + passError;
    else if (reference.digests.empty())
        problem = "the reference pass delivered no picture";
    else if (unreadable)
        problem = "a picture of the reference pass is not an RGB4 surface in system memory";
    return problem.empty();
}
