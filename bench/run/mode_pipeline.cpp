/*
 * Runs the bench with one pipeline on the run's first stream, opened exclusively. Before the timed
 * run it may decode the stream straight to NV12 and compare each picture's MD5 with an FFmpeg
 * framemd5 list, then may decode a reference pass whose digests become the channel's PassCheck.
 * The run itself goes through RunChannels. Afterwards it reports the figures, the digest cost, the
 * PNG frame and the check's summary, and gathers failures for the verdict. CheckAgainstList
 * decodes on a thread of its own while a Watchdog on the calling thread watches for a stall, shows
 * progress and turns a Ctrl+C into a stop request.
 */
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "bench/check/direct_decode.h"
#include "bench/input/process_figures.h"
#include "bench/report/number_text.h"
#include "bench/run/ctrl_c.h"
#include "bench/run/modes.h"
#include "bench/run/reference_pass.h"
#include "bench/run/run_channels.h"
#include "bench/run/watchdog.h"
#include "platform/wide_text.h"

namespace {

// What the check found, in the words the console shows.
CheckSummary SummarizeCheck(const Channel& channel)
{
    // Precondition: channel.passCheck holds a value; RunOnePipeline calls this only when it does.
    const PassCheck& check = *channel.passCheck;
    CheckSummary summary;
    summary.completePasses = check.CompletedPasses();
    summary.picturesOfNext = check.PicturesOfCurrentPass();
    summary.picturesPerPass = check.PicturesPerPass();
    summary.fileOncePictures = check.FileOncePictures();
    summary.referenceFromLoop = check.Steady().has_value();
    // The reference is named only when it was taken from the loop, with both picture counts; a
    // reference from the file decoded once adds no words.
    const std::string whichReference = summary.referenceFromLoop
        ? " taken from the loop (" + std::to_string(summary.picturesPerPass)
            + " pictures a pass; the file decoded once gives " + std::to_string(summary.fileOncePictures) + ")"
        : "";
    // Copies where the difference is and both digests into the summary's fields, which the report
    // uses beyond the text.
    auto at = [&summary](const PassCheck::Difference& difference) {
        summary.pass = difference.pass;
        summary.picture = difference.picture;
        summary.digest = difference.digest;
        summary.expected = difference.expected;
    };
    using Outcome = CheckSummary::Outcome;
    // The first case that holds decides the outcome: a missing digest, then a difference still
    // settling, then a difference, then one confined to damaged pictures, and otherwise identical
    // passes.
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
        // Example: with the first difference at picture 12 of pass 3 and the first damaged
        // difference at picture 9 of pass 3, the summary points at picture 9. A damaged one in
        // another pass, or later in the same pass, is passed over.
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
        // Reached only when FirstDifference found nothing, so the passes differ only at pictures
        // the decoder marked.
        at(*damaged);
        summary.outcome = Outcome::DamagedOnly;
        summary.text = "passes identical but for pictures the decoder marked as damaged (the first at picture "
            + std::to_string(summary.picture) + " of pass " + std::to_string(summary.pass)
            + "): every difference is confined to them";
    }
    else
        summary.text = "passes identical: " + std::to_string(summary.completePasses)
            + (summary.completePasses == 1 ? " complete pass and " : " complete passes and ")
            + std::to_string(summary.picturesOfNext) + (summary.picturesOfNext == 1 ? " picture" : " pictures")
            + " of the next, every picture as in the reference" + whichReference;
    return summary;
}

// Writes the frame --png asked for; answers why it could not, or nothing.
std::string WritePng(const Options& options, const Channel& channel, uint64_t frames, Report& report)
{
    const uint64_t pngFrame = options.pngFrame;
    const std::string pngPath = platform::NarrowLossless(options.pngPath);
    std::string error;
    // Frames are counted from 1, so frame `pngFrame` exists only when frames >= pngFrame: a
    // pngFrame of 100 needs at least 100 delivered frames.
    if (frames < pngFrame)
        return "frame " + std::to_string(pngFrame) + " was not delivered; no PNG written";
    // Checked before writing, so WriteBgra8FrameAsPng is never handed a frame the worker could not
    // capture.
    if (channel.captureFailed)
        return "frame " + std::to_string(pngFrame) + " is not an RGB4 surface in system memory; no PNG written";
    if (!WriteBgra8FrameAsPng(channel.captured, pngPath, error))
        return "cannot write " + pngPath + ": " + error;
    // The empty answer tells the caller there is no failure to add.
    report.PngWritten(pngFrame, channel.captured.width, channel.captured.height, pngPath);
    return "";
}

// Differing pictures named in the text as marked damaged, at most.
constexpr uint64_t kDamagedPicturesNamed = 10;

// Which of the differing pictures the decoder had marked as damaged, as the
// end of the sentence that tells the difference.
std::string DamagedText(const ListCheck& check)
{
    // Example: 3 differences, 2 damaged, at pictures 5 and 7, give "; differing in all: 3
    // pictures, 2 of them marked as damaged by the decoder (pictures 5, 7)".
    const std::string differing = "; differing in all: " + std::to_string(check.differences)
        + (check.differences == 1 ? " picture, " : " pictures, ");
    if (check.damagedDifferences == 0)
        return differing + "none marked as damaged by the decoder";
    std::string named;
    for (const uint64_t picture : check.damagedPictures)
        named += (named.empty() ? "" : ", ") + std::to_string(picture);
    // damagedPictures holds at most kDamagedPicturesNamed numbers while damagedDifferences counts
    // them all: 14 damaged name ten pictures, then ", ...".
    if (check.damagedDifferences > check.damagedPictures.size())
        named += ", ...";
    return differing + std::to_string(check.damagedDifferences) + " of them marked as damaged by the decoder (picture"
        + (check.damagedDifferences > 1 ? "s " : " ") + named + ")";
}

// Why every picture may differ: the list was made of pictures of another
// size, most often by an FFmpeg that turned a phone's portrait video upright.
std::string OtherSizeText(const FrameMd5List& list, uint32_t width, uint32_t height)
{
    // A list width of 0 gives no text. Sizes swapped against the stream's, a list of 1080x1920 for
    // a 1920x1080 stream, add the rotation hint.
    if (list.width == 0 || (list.width == width && list.height == height))
        return "";
    return "; the list is of " + std::to_string(list.width) + "x" + std::to_string(list.height)
        + " pictures, the stream's are " + std::to_string(width) + "x" + std::to_string(height)
        + (list.width == height && list.height == width
               ? " (FFmpeg turns a video its container marks as rotated: make the list with -noautorotate)"
               : "");
}

// The decoded pictures kept for finding where a list begins in the stream.
constexpr size_t kFirstPicturesKept = 64;

// Why every picture may differ: the list begins later in the stream, most
// often because FFmpeg left out the pictures an MP4's edit list hides.
std::string LaterStartText(const FrameMd5List& list, const std::vector<std::string>& firstMd5s)
{
    // Starts at 1, since index 0 would be no later start; a match at index 2 says picture 3.
    // list.lines is not empty here: this is called only when picture 1 differed, which needs a
    // first listed line.
    for (size_t i = 1; i < firstMd5s.size(); ++i)
        if (firstMd5s[i] == list.lines.front().md5)
            return "; the list begins at the stream's picture " + std::to_string(i + 1)
                + " (FFmpeg leaves out the pictures a container's edit list hides: make a list of every picture"
                  " with -ignore_editlist 1 before -i)";
    return "";
}

// The stream decoded straight to NV12 through the same runtime, on a thread
// of its own so that this one can watch for a stall, each picture's MD5
// compared with the list as it comes. Leaves the channel's source rewound.
ListCheck CheckAgainstList(Channel& channel, const Options& options, const FrameMd5List& list,
                           ErrorLineWatch& errorLines, Report& report, std::string& problem)
{
    ListCheck check;
    check.list = platform::NarrowLossless(options.referencePath);
    check.listed = list.lines.size();
    uint64_t listedSize = 0;
    uint64_t decodedSize = 0;
    uint32_t firstWidth = 0;
    uint32_t firstHeight = 0;
    bool unreadable = false;
    std::vector<std::string> firstMd5s;
    DirectProgress progress;
    // Starts at now, so the stall watch measures from the decode's start until the first picture
    // arrives.
    std::atomic<Clock::rep> lastPicture{Clock::now().time_since_epoch().count()};
    // Runs on the decode thread; what it writes, other than lastPicture, is read here only after
    // decode.join().
    auto observe = [&](const mfxFrameSurface1& surface) {
        uint64_t size = 0;
        const std::string md5 = Nv12CropMd5(surface, size);
        // An empty MD5 marks a picture that could not be read; one such picture turns the whole
        // check into a problem.
        unreadable |= md5.empty();
        // index counts from 0, while the texts number pictures from 1.
        const uint64_t index = check.decoded++;
        if (firstMd5s.size() < kFirstPicturesKept)
            firstMd5s.push_back(md5);
        lastPicture.store(Clock::now().time_since_epoch().count());
        if (index == 0)
        {
            firstWidth = surface.Info.CropW;
            firstHeight = surface.Info.CropH;
        }
        // Pictures past the list's end are only counted; the decoded count then shows the list as
        // shorter.
        if (index >= list.lines.size())
            return;
        if (md5 == list.lines[index].md5)
        {
            // Counts agreeing pictures only until the first difference, while `picture` is still
            // 0: pictures 1 to 4 match, 5 differs, 6 matches, and matched is 4.
            check.matched += check.picture == 0;
            return;
        }
        ++check.differences;
        // The decoder's mark excuses nothing, but it tells where to look.
        if (surface.Data.Corrupted != 0 && check.damagedDifferences++ < kDamagedPicturesNamed)
            check.damagedPictures.push_back(index + 1);
        // Only the first difference is kept in detail; later ones just add to the counts.
        if (check.picture != 0)
            return;
        check.picture = index + 1;
        check.md5 = md5;
        check.expected = list.lines[index].md5;
        decodedSize = size;
        listedSize = list.lines[index].size;
    };
    OnePassSource once(channel.file, nullptr);
    std::string decodeProblem;
    std::atomic<bool> finished{false};
    // finished is set once DecodeToNv12 returns, whether it failed or not, and that ends the wait
    // below.
    std::thread decode([&] {
        DecodeToNv12(once, observe, progress, decodeProblem);
        finished.store(true);
    });
    // When the first Ctrl+C stopped the decode; GiveUpWhen measures from it.
    std::optional<Clock::time_point> stoppedAt;
    // On a terminal, how far the check has come, every second as the loop's line.
    ProgressLine shown(options, isatty(STDOUT_FILENO) == 1);
    const Clock::time_point start = Clock::now();
    Clock::time_point nextShown = After(start, 1);
    // A stall is reported once no picture has come for options.stall seconds while the decode has
    // not finished: with a stall of 30, a picture last seen 31 seconds ago gives one.
    Watchdog(report,
             [&]() -> std::optional<StallFigures> {
                 const double waited =
                     Seconds(Clock::now() - Clock::time_point(Clock::duration(lastPicture.load())));
                 if (waited < options.stall || finished.load())
                     return std::nullopt;
                 StallFigures stall;
                 stall.phase = "direct decode";
                 stall.stream = platform::NarrowLossless(options.NameOf(0));
                 // The picture being waited for, numbered from 1.
                 stall.picture = progress.pictures.load() + 1;
                 stall.waited = waited;
                 stall.limit = options.stall;
                 // The decode's own problem if it gave one, else the last error line on the
                 // console.
                 stall.lastReport = decodeProblem.empty() ? errorLines.LastLine() : decodeProblem;
                 return stall;
             })
        .EachLook([&] {
            if (Clock::now() >= nextShown)
            {
                shown.ShowPhase("Checking against the reference list", progress.pictures.load(), check.listed,
                                Seconds(Clock::now() - start));
                // Advancing from the last due time rather than from now keeps the line on whole
                // seconds after start.
                nextShown = After(nextShown, 1);
            }
            // Only the first Ctrl+C asks for the stop; stoppedAt then stays as it is.
            if (CtrlCPressed() && !stoppedAt)
            {
                progress.stop.store(true);
                stoppedAt = Clock::now();
            }
        })
        // A second Ctrl+C does not wait for a decode that has not answered
        // the first within a second.
        .GiveUpWhen([&]() -> std::optional<std::string> {
            // Example: a second press half a second after the stop still waits; from one second
            // on, with the decode still running, the check gives up with this text.
            if (CtrlCPresses() >= 2 && Seconds(Clock::now() - *stoppedAt) >= 1 && !finished.load())
                return std::string("Ctrl+C again during the check against the reference list");
            return std::nullopt;
        })
        .WaitUntil([&] { return finished.load(); });
    // Joined before anything observe wrote is read.
    decode.join();
    shown.Close();

    const std::string against = " against " + check.list + " (FFmpeg's framemd5 of the stream)";
    // Problems outrank outcomes in this order: Ctrl+C, a failed decode, an unreadable picture;
    // only then is the list compared.
    if (CtrlCPressed())
        problem = "Ctrl+C during the check against the reference list";
    else if (!decodeProblem.empty())
        problem = "the decode straight to NV12 failed after " + std::to_string(check.decoded)
            + " pictures: " + decodeProblem;
    else if (unreadable)
        problem = "a picture of the decode straight to NV12 is not NV12 in system memory";
    else if (check.picture != 0)
    {
        // LaterStartText is asked only when picture 1 differed, as a list that begins later makes
        // the very first picture differ.
        check.outcome = ListCheck::Outcome::Differs;
        check.text = "picture " + std::to_string(check.picture) + " of " + std::to_string(check.decoded)
            + " differs from the reference list: MD5 " + check.md5 + ", the list's " + check.expected + " ("
            + "the " + std::to_string(check.matched) + " before it matched"
            + (decodedSize != listedSize
                   ? "; the picture has " + std::to_string(decodedSize) + " bytes, the list's "
                       + std::to_string(listedSize)
                   : "")
            + ")" + DamagedText(check) + OtherSizeText(list, firstWidth, firstHeight)
            + (check.picture == 1 ? LaterStartText(list, firstMd5s) : "");
    }
    else if (check.decoded < check.listed)
    {
        // Every decoded picture matched, but the stream ran out first.
        check.outcome = ListCheck::Outcome::ListLonger;
        check.text = "the reference list is longer than the stream: it has " + std::to_string(check.listed)
            + " pictures, the stream gave " + std::to_string(check.decoded) + " (all of them matched)";
    }
    else if (check.decoded > check.listed)
    {
        // Every listed picture matched; the stream's extra pictures had no line to match.
        check.outcome = ListCheck::Outcome::ListShorter;
        check.text = "the reference list is shorter than the stream: it has " + std::to_string(check.listed)
            + " pictures, the stream gave " + std::to_string(check.decoded) + " (the first "
            + std::to_string(check.matched) + " matched)";
    }
    else
        check.text = "reference list: all " + std::to_string(check.matched) + " pictures match" + against;
    return check;
}

}  // namespace

int RunOnePipeline(const Options& options, const FrameMd5List* list, ErrorLineWatch& errorLines, Report& report)
{
    Channels channels;
    // One channel of the first stream, opened exclusively; the list check, the reference pass and
    // the run all read its file.
    const std::string cannotOpen = OpenChannels(options.streams, 1, kExclusiveOpenMode, channels);
    if (!cannotOpen.empty())
        return report.CannotRun(cannotOpen);
    Channel& channel = *channels.front();

    if (list)
    {
        std::string problem;
        const ListCheck check = CheckAgainstList(channel, options, *list, errorLines, report, problem);
        if (!problem.empty())
            return report.Verdict({problem});
        report.ListChecked(check);
        // A decoder wrong from the start is not soaked.
        if (check.Failed())
            return report.Verdict({check.text});
    }

    // The reference digests and damage marks move into the channel's PassCheck, which the run
    // compares pictures against.
    if (options.checkPasses)
    {
        ReferencePass reference;
        std::string problem;
        if (!DecodeReferencePass(channel, options, errorLines, report, reference, problem))
            return report.Verdict({problem});
        // Fps of the reference pictures over the pass's seconds: 600 pictures in 4 seconds give
        // 150.
        report.ReferencePass(reference.digests.size(), PassCheck::DigestOfPass(reference.digests),
                             Fps(reference.digests.size(), reference.seconds));
        channel.passCheck.emplace(std::move(reference.digests), std::move(reference.damaged));
    }

    Wake wake;
    PrepareChannel(channel, wake, options, 0);
    ProgressLine progress(options, isatty(STDOUT_FILENO) == 1);
    if (!options.quiet)
        progress.SetStreamRate(ProbeFrameRate(options.stream), 1);
    const RunOutcome outcome = RunChannels(channels, wake, options, options.seconds, progress, errorLines, report);

    // Read once RunChannels has returned, so it counts every picture the channel delivered.
    const uint64_t frames = channel.delivered.load();
    report.Pipeline({platform::NarrowLossless(options.NameOf(0)), outcome.reason, frames, outcome.wall, outcome.cpu,
                     PeakResidentMib()});
    // The check's own cost: the worker's CPU time around each digest, which
    // a busy machine does not stretch as it does wall time.
    if (channel.passCheck && frames != 0)
        report.DigestCost(channel.digestCpuSeconds, frames, outcome.cpu);

    // Why the run does not count, the main cause last: the last line of a
    // failed run says why it failed.
    std::vector<std::string> failures;
    // A pngFrame of 0 asks for no PNG.
    if (options.pngFrame != 0)
    {
        const std::string pngFailure = WritePng(options, channel, frames, report);
        if (!pngFailure.empty())
            failures.push_back(pngFailure);
    }
    // A halt before the first picture is named as such; otherwise no frames, or fewer than asked
    // for, add one failure each.
    if (frames == 0 && outcome.haltedBeforeAPicture)
        failures.push_back("no frames were delivered: " + NoPictureBefore(outcome));
    else if (frames == 0)
        failures.push_back("no frames were delivered, nothing was measured");
    else if (frames < options.frames)
        failures.push_back("only " + std::to_string(frames) + " of the " + std::to_string(options.frames)
                           + " frames asked for were delivered");
    // Only a failed summary is added; a settling check or identical passes are reported without a
    // failure.
    if (channel.passCheck)
    {
        const CheckSummary summary = SummarizeCheck(channel);
        report.Check(summary);
        if (summary.Failed())
            failures.push_back(summary.text);
    }
    // The first error line is picked as FirstError allows for a halt before a picture.
    AddPassFailures(errorLines.FirstError(outcome.haltedBeforeAPicture),
                    outcome.reason == StopReason::StoppedByItself, failures);
    return report.Verdict(failures);
}
