/*
 * Runs the single-pipeline mode: opens one channel exclusively, optionally decodes a reference
 * pass that arms the pass check, runs the channel for the set time, then reports figures and a
 * verdict. SummarizeCheck turns the PassCheck state into an outcome, taken in this order: missing
 * digest, settling, a difference, differences only on damaged pictures, identical. WritePng, the
 * frame count, the check and the pass's first error line each may add a failure line, in an order
 * that leaves the main cause last.
 */
#include <unistd.h>

#include "bench/modes.h"
#include "bench/number_text.h"
#include "bench/process_figures.h"
#include "bench/reference_pass.h"
#include "bench/run_channels.h"
#include "platform/wide_text.h"

namespace {

// What the check found, in the words the console shows.
CheckSummary SummarizeCheck(const Channel& channel)
{
    // Called only when passCheck is set, so the dereference has a value.
    const PassCheck& check = *channel.passCheck;
    CheckSummary summary;
    summary.completePasses = check.CompletedPasses();
    summary.picturesOfNext = check.PicturesOfCurrentPass();
    summary.picturesPerPass = check.PicturesPerPass();
    summary.fileOncePictures = check.FileOncePictures();
    summary.referenceFromLoop = check.Steady().has_value();
    const std::string whichReference = summary.referenceFromLoop
        ? " taken from the loop (" + std::to_string(summary.picturesPerPass)
            + " pictures a pass; the file decoded once gives " + std::to_string(summary.fileOncePictures) + ")"
        : "";
    auto at = [&summary](const PassCheck::Difference& difference) {
        summary.pass = difference.pass;
        summary.picture = difference.picture;
        summary.digest = difference.digest;
        summary.expected = difference.expected;
    };
    using Outcome = CheckSummary::Outcome;
    // A missing digest is tested first: without digests no comparison below means anything.
    if (channel.digestFailed)
    {
        summary.outcome = Outcome::DigestMissing;
        summary.text = "a picture is not an RGB4 surface in system memory; its digest is missing";
    }
    else if (check.Settling())
    {
        at(*check.PendingDifference());
        summary.outcome = Outcome::Settling;
        summary.text = "pass " + std::to_string(summary.pass) + " departs from the file decoded once at picture "
            + std::to_string(summary.picture)
            + ", and the run ended before the loop repeated itself: run longer to judge it";
    }
    else if (const std::optional<PassCheck::Difference>& difference = check.FirstDifference())
    {
        // A change in the stream shows first in the picture it damaged, which
        // the decoder marks as such, then in the pictures that refer to it:
        // the difference begins at the marked one.
        const std::optional<PassCheck::Difference>& damaged = check.FirstDamagedDifference();
        // The damaged picture is preferred only in the same pass and earlier: a first difference
        // at pass 3 picture 40 and a damaged one at pass 3 picture 12 report picture 12; a damaged
        // one in another pass leaves picture 40.
        const bool beganDamaged =
            damaged && damaged->pass == difference->pass && damaged->picture < difference->picture;
        at(beganDamaged ? *damaged : *difference);
        summary.outcome = Outcome::Differs;
        summary.text = "pass " + std::to_string(summary.pass) + " differs from the reference" + whichReference
            + " first at picture " + std::to_string(summary.picture) + " of " + std::to_string(summary.picturesPerPass)
            + " (digest " + Hex64(summary.digest) + ", reference " + Hex64(summary.expected) + ")"
            + (beganDamaged ? ", a picture the decoder marked as damaged, and on beyond such pictures" : "");
    }
    else if (const std::optional<PassCheck::Difference>& damaged = check.FirstDamagedDifference())
    {
        at(*damaged);
        summary.outcome = Outcome::DamagedOnly;
        summary.text = "passes identical but for pictures the decoder marked as damaged (the first at picture "
            + std::to_string(summary.picture) + " of pass " + std::to_string(summary.pass)
            + "): every difference is confined to them";
    }
    else
        summary.text = "passes identical: " + std::to_string(summary.completePasses) + " complete passes and "
            + std::to_string(summary.picturesOfNext) + " pictures of the next, every picture as in the reference"
            + whichReference;
    return summary;
}

// Writes the frame --png asked for; answers why it could not, or nothing.
std::string WritePng(const Options& options, const Channel& channel, uint64_t frames, Report& report)
{
    const uint64_t pngFrame = options.pngFrame;
    const std::string pngPath = platform::NarrowLossless(options.pngPath);
    std::string error;
    // With --png 10 and 9 frames delivered, the frame never came; with 10 delivered it is written.
    if (frames < pngFrame)
        return "frame " + std::to_string(pngFrame) + " was not delivered; no PNG written";
    if (channel.captureFailed)
        return "frame " + std::to_string(pngFrame) + " is not an RGB4 surface in system memory; no PNG written";
    if (!WriteBgra8FrameAsPng(channel.captured, pngPath, error))
        return "cannot write " + pngPath + ": " + error;
    report.PngWritten(pngFrame, channel.captured.width, channel.captured.height, pngPath);
    return "";
}

}  // namespace

int RunOnePipeline(const Options& options, ErrorLineWatch& errorLines, Report& report)
{
    Channels channels;
    // One channel in exclusive mode; any text answered means it could not open and the run stops
    // here.
    const std::string cannotOpen = OpenChannels(options.stream, 1, kExclusiveOpenMode, channels);
    if (!cannotOpen.empty())
        return report.CannotRun(cannotOpen);
    Channel& channel = *channels.front();

    if (options.checkPasses)
    {
        ReferencePass reference;
        std::string problem;
        // A failed reference pass ends the run with only its problem as the verdict, before any
        // timed decoding.
        if (!DecodeReferencePass(channel, errorLines, reference, problem))
            return report.Verdict({problem});
        report.ReferencePass(reference.digests.size(), PassCheck::DigestOfPass(reference.digests),
                             Fps(reference.digests.size(), reference.seconds));
        // The reference's digests and damaged marks move into the check; `reference` is not used
        // after this.
        channel.passCheck.emplace(std::move(reference.digests), std::move(reference.damaged));
    }

    Wake wake;
    PrepareChannel(channel, wake, options, 0);
    // The progress line is told whether stdout is a terminal.
    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    const RunOutcome outcome = RunChannels(channels, wake, options, options.seconds, progress, errorLines, report);

    const uint64_t frames = channel.delivered.load();
    report.Pipeline({platform::NarrowLossless(options.stream), outcome.reason, frames, outcome.wall, outcome.cpu,
                     PeakResidentMib()});
    // The check's own cost: the worker's CPU time around each digest, which
    // a busy machine does not stretch as it does wall time.
    if (channel.passCheck && frames != 0)
        report.DigestCost(channel.digestCpuSeconds, frames, outcome.cpu);

    // Why the run does not count, the main cause last: the last line of a
    // failed run says why it failed.
    std::vector<std::string> failures;
    if (options.pngFrame != 0)
    {
        const std::string pngFailure = WritePng(options, channel, frames, report);
        if (!pngFailure.empty())
            failures.push_back(pngFailure);
    }
    // Zero frames gives exactly one of two lines, the halt's cause when the channel halted before
    // a picture; otherwise a shortfall against options.frames gives its own line.
    if (frames == 0 && outcome.haltedBeforeAPicture)
        failures.push_back("no frames were delivered: " + NoPictureBefore(outcome));
    else if (frames == 0)
        failures.push_back("no frames were delivered, nothing was measured");
    else if (frames < options.frames)
        failures.push_back("only " + std::to_string(frames) + " of the " + std::to_string(options.frames)
                           + " frames asked for were delivered");
    if (channel.passCheck)
    {
        const CheckSummary summary = SummarizeCheck(channel);
        report.Check(summary);
        if (summary.Failed())
            failures.push_back(summary.text);
    }
    // The first error line and whether the pass stopped by itself go to AddPassFailures, which
    // appends to the same list after everything above.
    AddPassFailures(errorLines.FirstError(outcome.haltedBeforeAPicture),
                    outcome.reason == StopReason::StoppedByItself, failures);
    return report.Verdict(failures);
}
