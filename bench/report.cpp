/*
 * Turns each figure of a bench run into its console lines and, when a JSON file was given, one
 * JSON record carrying the same values. Numbers are formatted once into strings, and the same
 * string goes to both the console text and the record, so the two never disagree in rounding. Emit
 * writes the console text, flushed, and then the record; Json writes the record alone, for figures
 * whose console line is shown elsewhere or not at all. ErrorLine counts halt answers in an atomic
 * that Verdict reads when it writes the closing verdict.
 */
#include "bench/report.h"

#include "bench/number_text.h"
#include "bench/options.h"

namespace {

// CPU seconds over wall seconds: 6 s of CPU in 2 s of wall time gives "3.00"; a wall time of 0
// gives "0.00" instead of dividing by zero.
std::string CoresBusy(double cpu, double wall)
{
    return Fixed(wall > 0 ? cpu / wall : 0.0, 2);
}

// 1.5 s of CPU over 600 frames gives "2.50" ms; no frames gives "0.00".
std::string CpuMsPerFrame(double cpu, uint64_t frames)
{
    return Fixed(frames ? 1000.0 * cpu / static_cast<double>(frames) : 0.0, 2);
}

// The names used in the JSON "outcome" field; a value outside the enum gives an empty string.
const char* OutcomeName(CheckSummary::Outcome outcome)
{
    switch (outcome)
    {
    case CheckSummary::Outcome::Identical: return "identical";
    case CheckSummary::Outcome::DamagedOnly: return "damaged_only";
    case CheckSummary::Outcome::Differs: return "differs";
    case CheckSummary::Outcome::Settling: return "settling";
    case CheckSummary::Outcome::DigestMissing: return "digest_missing";
    }
    return "";
}

// The JSON "outcome" names of a reference list check; a value outside the enum gives an empty
// string.
const char* ListOutcomeName(ListCheck::Outcome outcome)
{
    switch (outcome)
    {
    case ListCheck::Outcome::Match: return "match";
    case ListCheck::Outcome::Differs: return "differs";
    case ListCheck::Outcome::ListLonger: return "list_longer";
    case ListCheck::Outcome::ListShorter: return "list_shorter";
    }
    return "";
}

// To the thousandth: 30000/1001 shows as 29.97.
std::string RateDigits(double rate)
{
    // Trailing zeros and then a bare dot are dropped: 25 becomes "25.000" and then "25".
    std::string text = Fixed(rate, 3);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

std::string RateText(double rate)
{
    // A rate of 0 or below means the stream gave none.
    return rate > 0 ? RateDigits(rate) + " fps" : "no frame rate";
}

std::string StreamText(const StreamFiguresLine& stream)
{
    return stream.name + ", " + std::to_string(stream.width) + "x" + std::to_string(stream.height) + ", "
        + RateText(stream.rate);
}

}  // namespace

// Builds the stall sentence; a pass or channel of 0 is left out, and the phase is named only for
// the reference pass or the direct decode. Picture 12 of pass 3 on channel 2 reads "picture 12 of
// pass 3 on channel 2 (name)".
std::string StallFigures::Text() const
{
    std::string what = "picture " + std::to_string(picture);
    if (pass != 0)
        what += " of pass " + std::to_string(pass);
    if (phase == "reference pass" || phase == "direct decode")
        what += " of the " + phase;
    if (channel != 0)
        what += " on channel " + std::to_string(channel) + " (" + stream + ")";
    return "stalled: no picture for " + Fixed(waited, 1) + " s (the limit is " + Shortest(limit)
        + " s) while waiting for " + what + "; the pipeline last reported: "
        + (lastReport.empty() ? "nothing" : lastReport);
}

void Report::Json(const JsonRecord& record)
{
    // With no JSON file the record is dropped and only the console shows the figure.
    if (m_json)
        m_json->Write(record);
}

void Report::Emit(const std::string& lines, const JsonRecord& record)
{
    // Flushed on every call, so each line is out as soon as its figure is known and before its
    // record is written.
    m_console << lines << std::flush;
    Json(record);
}

void Report::Machine(const MachineFacts& facts)
{
    // The usable count is shown only when it differs from the core count; JSON always carries
    // both.
    const std::string usable = facts.usableCores != facts.cores
        ? " (" + std::to_string(facts.usableCores) + " of them usable)"
        : "";
    Emit("Bench: machine: " + facts.cpu + ", " + std::to_string(facts.cores) + (facts.cores == 1 ? " core" : " cores")
             + usable + ", libavcodec " + facts.libavcodec + ", pellmark-bench " + facts.version + "\n",
         JsonRecord("machine")
             .Text("cpu", facts.cpu)
             .Count("cores", static_cast<uint64_t>(facts.cores))
             .Count("usable_cores", static_cast<uint64_t>(facts.usableCores))
             .Text("libavcodec", facts.libavcodec)
             .Text("version", facts.version));
}

void Report::ReferencePass(size_t pictures, uint64_t digest, double fps)
{
    // The hex digest is formatted once and used for both the console line and the record.
    const std::string hex = Hex64(digest);
    const std::string shownFps = Fixed(fps, 2);
    Emit("Bench: reference pass: " + std::to_string(pictures) + " pictures, digest " + hex + ", " + shownFps
             + " fps (the file decoded once, to its last picture)\n",
         JsonRecord("reference").Count("pictures", pictures).Text("digest", hex).Number("fps", shownFps));
}

void Report::SteadyReference(const PassCheck::SteadyState& steady)
{
    // The steady reference covers two passes from firstPicture: a first picture of 100 with 50
    // pictures per pass gives pictures 100 to 199.
    const uint64_t lastPicture = steady.firstPicture + 2 * steady.picturesPerPass - 1;
    const std::string hex = Hex64(steady.digest);
    Emit("Bench: reference taken from the loop: it departs from the file decoded once at picture "
             + std::to_string(steady.fromFileOnce.picture) + " of pass " + std::to_string(steady.fromFileOnce.pass)
             + ", then repeats itself: pictures " + std::to_string(steady.firstPicture) + " to "
             + std::to_string(lastPicture) + " of the loop are two passes of "
             + std::to_string(steady.picturesPerPass) + " pictures, digest " + hex
             + "; every later pass is checked against them\n",
         JsonRecord("steady_reference")
             .Count("departs_at_pass", steady.fromFileOnce.pass)
             .Count("departs_at_picture", steady.fromFileOnce.picture)
             .Count("first_picture", steady.firstPicture)
             .Count("last_picture", lastPicture)
             .Count("pictures_per_pass", steady.picturesPerPass)
             .Text("digest", hex));
}

void Report::Pass(const PassCheck::PassEnd& end, double fps)
{
    const std::string hex = Hex64(end.digest);
    const std::string shownFps = Fixed(fps, 2);
    std::string line = "Bench: pass " + std::to_string(end.pass) + ": " + std::to_string(end.pictures)
        + " pictures, digest " + hex + ", " + shownFps + " fps, "
        + (end.identical ? "identical" : "DIFFERS from the reference");
    // The count of damaged pictures that differ is shown on the console only when it is not zero,
    // but always goes into the record.
    if (end.damagedDifferences != 0)
        line += " (" + std::to_string(end.damagedDifferences) + " pictures marked damaged differ)";
    Emit(line + '\n', JsonRecord("pass")
                          .Count("pass", end.pass)
                          .Count("pictures", end.pictures)
                          .Text("digest", hex)
                          .Number("fps", shownFps)
                          .Flag("identical", end.identical)
                          .Count("damaged_differences", end.damagedDifferences));
}

void Report::Sample(double seconds, uint64_t frames, uint64_t residentKib, double cpuSeconds, double otherCpus,
                    const std::vector<uint64_t>& channelFrames)
{
    const std::string at = Fixed(seconds, 3);
    const std::string cpu = Fixed(cpuSeconds, 2);
    const std::string other = Fixed(otherCpus, 2);
    // The record takes the same formatted strings as the console line; per-channel frame counts
    // are added only when there are any.
    JsonRecord record = JsonRecord("sample")
                            .Number("seconds", at)
                            .Count("frames", frames)
                            .Count("resident_kib", residentKib)
                            .Number("cpu_seconds", cpu)
                            .Number("other_cpus", other);
    if (!channelFrames.empty())
        record.Counts("channel_frames", channelFrames);
    Emit("Bench: sample: " + at + " s, " + std::to_string(frames) + " frames, " + std::to_string(residentKib)
             + " KiB resident, " + cpu + " s CPU, other processes " + other + " CPUs\n",
         record);
}

void Report::Pipeline(const PipelineFigures& figures)
{
    const std::string wall = Fixed(figures.wall, 3);
    // Frames per second, CPU per frame and cores busy all come from the same wall and CPU figures.
    const std::string fps = Fixed(Fps(figures.frames, figures.wall), 2);
    const std::string cpuMs = CpuMsPerFrame(figures.cpu, figures.frames);
    const std::string busy = CoresBusy(figures.cpu, figures.wall);
    const std::string peak = Fixed(figures.peakMib, 1);
    Emit("Bench: stream: " + figures.stream + "\nBench: stop reason: " + StopReasonText(figures.reason)
             + "\nBench: frames delivered: " + std::to_string(figures.frames) + "\nBench: wall seconds: " + wall
             + "\nBench: frames per second: " + fps + "\nBench: CPU ms per frame: " + cpuMs + " (user+sys; " + busy
             + " cores busy)\nBench: peak resident memory: " + peak + " MiB\n",
         JsonRecord("result")
             .Text("stream", figures.stream)
             .Text("stop_reason", StopReasonName(figures.reason))
             .Count("frames", figures.frames)
             .Number("wall_seconds", wall)
             .Number("fps", fps)
             .Number("cpu_ms_per_frame", cpuMs)
             .Number("cores_busy", busy)
             .Number("peak_resident_mib", peak));
}

void Report::DigestCost(double digestCpuSeconds, uint64_t pictures, double processCpu)
{
    // 0.5 s of digest CPU over 1000 pictures gives "0.500" ms per picture; against 10 s of process
    // CPU it is "5.0" %, or "0.0" when the process CPU is 0.
    const std::string perPicture = Fixed(1000.0 * digestCpuSeconds / static_cast<double>(pictures), 3);
    const std::string share = Fixed(processCpu > 0 ? 100.0 * digestCpuSeconds / processCpu : 0.0, 1);
    Emit("Bench: picture digests: " + perPicture + " CPU ms per picture (" + share
             + " % of the process's CPU time)\n",
         JsonRecord("digest_cost").Number("cpu_ms_per_picture", perPicture).Number("cpu_percent", share));
}

void Report::PngWritten(uint64_t frame, uint32_t width, uint32_t height, const std::string& path)
{
    Emit("Bench: frame " + std::to_string(frame) + " (" + std::to_string(width) + "x" + std::to_string(height)
             + ") written to " + path + "\n",
         JsonRecord("png").Count("frame", frame).Count("width", width).Count("height", height).Text("path", path));
}

void Report::Check(const CheckSummary& summary)
{
    // The record is built whatever the outcome, so the JSON file always gets the check.
    const JsonRecord record = JsonRecord("check")
                                  .Text("outcome", OutcomeName(summary.outcome))
                                  .Count("complete_passes", summary.completePasses)
                                  .Count("pictures_of_next", summary.picturesOfNext)
                                  .Count("pictures_per_pass", summary.picturesPerPass)
                                  .Count("file_once_pictures", summary.fileOncePictures)
                                  .Text("reference", summary.referenceFromLoop ? "loop" : "file")
                                  .Count("pass", summary.pass)
                                  .Count("picture", summary.picture)
                                  .Text("digest", Hex64(summary.digest))
                                  .Text("expected", Hex64(summary.expected))
                                  .Text("text", summary.text);
    // A failed check goes only to JSON here; its console sentence reaches the console through the
    // failures passed to Verdict.
    if (summary.Failed())
        Json(record);
    else
        Emit("Bench: " + summary.text + "\n", record);
}

// One console line and one record per stream, numbered from 1; the records are written as the loop
// goes and the console lines in one piece after it.
void Report::Streams(const std::vector<StreamFiguresLine>& streams)
{
    std::string lines;
    for (size_t i = 0; i < streams.size(); ++i)
    {
        lines += "Bench: stream " + std::to_string(i + 1) + ": " + StreamText(streams[i]) + "\n";
        Json(JsonRecord("stream")
                 .Count("stream", i + 1)
                 .Text("name", streams[i].name)
                 .Count("width", streams[i].width)
                 .Count("height", streams[i].height)
                 .Number("rate", RateDigits(streams[i].rate)));
    }
    m_console << lines << std::flush;
}

void Report::ListChecked(const ListCheck& check)
{
    // Built for every outcome, so the JSON file always gets the list check.
    const JsonRecord record = JsonRecord("reference_list")
                                  .Text("outcome", ListOutcomeName(check.outcome))
                                  .Text("list", check.list)
                                  .Count("decoded", check.decoded)
                                  .Count("listed", check.listed)
                                  .Count("matched", check.matched)
                                  .Count("differences", check.differences)
                                  .Count("damaged_differences", check.damagedDifferences)
                                  .Count("picture", check.picture)
                                  .Text("md5", check.md5)
                                  .Text("expected", check.expected)
                                  .Text("text", check.text);
    // A difference is shown with the failures, by Verdict.
    if (check.Failed())
        Json(record);
    else
        Emit("Bench: " + check.text + "\n", record);
}

void Report::Stall(const StallFigures& stall)
{
    Json(JsonRecord("stall")
             .Text("phase", stall.phase)
             .Count("channel", stall.channel)
             .Text("stream", stall.stream)
             .Count("pass", stall.pass)
             .Count("picture", stall.picture)
             .Number("waited_seconds", Fixed(stall.waited, 1))
             .Number("limit_seconds", Shortest(stall.limit))
             .Text("last_report", stall.lastReport)
             .Text("text", stall.Text()));
}

void Report::ManyChannels(const ChannelsFigures& figures)
{
    // Header lines first; one line per channel, per-stream totals for a mix and the run's totals
    // follow, all written in one Emit at the end.
    std::string lines = "Bench: stream: " + figures.stream + "\nBench: channels: "
        + std::to_string(figures.frames.size()) + "\nBench: stop reason: " + StopReasonText(figures.reason) + "\n";
    uint64_t total = 0;
    double megapixels = 0;
    // A mix's streams, each over the channels that decoded it.
    std::vector<uint64_t> streamChannels(figures.mix.size(), 0);
    std::vector<uint64_t> streamFrames(figures.mix.size(), 0);
    // Each channel's rate uses its own seconds, so channelSeconds needs at least one entry per
    // entry of frames.
    for (size_t i = 0; i < figures.frames.size(); ++i)
    {
        const uint64_t frames = figures.frames[i];
        const double ownSeconds = figures.channelSeconds[i];
        const std::string fps = Fixed(Fps(frames, ownSeconds), 2);
        const std::string shownSeconds = Fixed(ownSeconds, 3);
        total += frames;
        JsonRecord record = JsonRecord("channel")
                                .Count("channel", i + 1)
                                .Count("frames", frames)
                                .Number("fps", fps)
                                .Number("seconds", shownSeconds);
        lines += "Bench: channel " + std::to_string(i + 1) + ": " + std::to_string(frames) + " frames, " + fps + " fps";
        // A channel with a stream description adds its frames times its picture's megapixels to
        // the pixel total and names its stream on the line.
        if (i < figures.streams.size())
        {
            const StreamFiguresLine& stream = figures.streams[i];
            megapixels += static_cast<double>(frames) * stream.Megapixels();
            lines += " (" + StreamText(stream) + ")";
            record.Text("name", stream.name)
                .Count("width", stream.width)
                .Count("height", stream.height)
                .Number("stream_rate", RateDigits(stream.rate));
        }
        // streamOf maps a channel to its index in the mix; a channel without one, or with an index
        // past the mix, is left out of the per-stream totals.
        if (i < figures.streamOf.size() && figures.streamOf[i] < figures.mix.size())
        {
            ++streamChannels[figures.streamOf[i]];
            streamFrames[figures.streamOf[i]] += frames;
        }
        lines += " in " + shownSeconds + " s\n";
        Json(record);
    }
    // Per-stream totals are shown only for a mix of more than one stream, and their rates use the
    // whole run's seconds, not each channel's own.
    const bool mixed = figures.mix.size() > 1;
    std::vector<std::string> streamNames;
    std::vector<std::string> streamFps;
    for (size_t i = 0; mixed && i < figures.mix.size(); ++i)
    {
        streamNames.push_back(figures.mix[i].name);
        streamFps.push_back(Fixed(Fps(streamFrames[i], figures.seconds), 2));
        lines += "Bench: stream " + std::to_string(i + 1) + " total: " + std::to_string(streamFrames[i]) + " frames, "
            + streamFps.back() + " fps over " + std::to_string(streamChannels[i])
            + (streamChannels[i] == 1 ? " channel" : " channels") + " (" + StreamText(figures.mix[i]) + ")\n";
    }
    const std::string fps = Fixed(Fps(total, figures.seconds), 2);
    const std::string seconds = Fixed(figures.seconds, 3);
    const std::string cpuMs = CpuMsPerFrame(figures.cpu, total);
    const std::string busy = CoresBusy(figures.cpu, figures.seconds);
    const std::string peak = Fixed(figures.peakMib, 1);
    // 4000 megapixels in 20 s gives "200.00" megapixels per second, and 10 s of CPU over them
    // gives "2.50" ms per megapixel; zero seconds or zero megapixels give "0.00".
    const std::string megapixelsPerSecond = Fixed(figures.seconds > 0 ? megapixels / figures.seconds : 0.0, 2);
    const std::string cpuMsPerMegapixel = Fixed(megapixels > 0 ? 1000.0 * figures.cpu / megapixels : 0.0, 2);
    // Pictures of different sizes do not add up to a rate: a mix's total
    // is its pixels.
    if (mixed)
        lines += "Bench: total: " + std::to_string(total) + " frames of " + std::to_string(figures.mix.size())
            + " streams, " + megapixelsPerSecond + " megapixels per second in " + seconds
            + " s\nBench: CPU ms per megapixel: " + cpuMsPerMegapixel + " (user+sys; " + busy + " cores busy)\n";
    else
        lines += "Bench: total: " + std::to_string(total) + " frames, " + fps + " fps in " + seconds
            + " s\nBench: CPU ms per frame: " + cpuMs + " (user+sys; " + busy + " cores busy)\n";
    lines += "Bench: peak resident memory: " + peak + " MiB\n";
    // Both the frame figures and the pixel figures go into the record, mixed or not; only the
    // console chooses between them.
    JsonRecord record = JsonRecord("channels")
                            .Text("stream", figures.stream)
                            .Count("channels", figures.frames.size())
                            .Text("stop_reason", StopReasonName(figures.reason))
                            .Count("frames", total)
                            .Number("fps", fps)
                            .Number("seconds", seconds)
                            .Number("cpu_ms_per_frame", cpuMs)
                            .Number("cores_busy", busy)
                            .Number("peak_resident_mib", peak)
                            .Number("megapixels_per_second", megapixelsPerSecond)
                            .Number("cpu_ms_per_megapixel", cpuMsPerMegapixel);
    // The per-stream arrays share the mix's order, so index i of each describes the same stream.
    if (mixed)
        record.Texts("stream_names", streamNames)
            .Counts("stream_channels", streamChannels)
            .Counts("stream_frames", streamFrames)
            .Numbers("stream_fps", streamFps);
    Emit(lines, record);
}

void Report::Trial(const TrialFigures& figures)
{
    // A rate of 0 means each channel runs at its own stream's rate.
    const std::string rate = Shortest(figures.rate);
    const std::string shownRate = figures.rate > 0 ? rate + " fps" : "each stream's own rate";
    const std::string seconds = Fixed(figures.seconds, 1);
    const std::string slowest = Fixed(figures.slowestFps, 2);
    const std::string lag = Fixed(figures.worstLag, 3);
    const std::string busy = CoresBusy(figures.cpu, figures.seconds);
    const std::string other = Fixed(figures.otherCpus, 2);
    JsonRecord record =
        JsonRecord("trial").Count("channels", figures.channels).Number("rate", rate).Number("seconds", seconds);
    // Cut short or not judged, a trial is neither held nor not.
    if (figures.interrupted || !figures.notJudged.empty())
        record.Null("held");
    else
        record.Flag("held", figures.held);
    record.Flag("interrupted", figures.interrupted)
        .Text("not_judged", figures.notJudged)
        .Count("retry", figures.retry)
        .Number("slowest_fps", slowest)
        .Number("worst_lag_seconds", lag)
        .Number("cores_busy", busy)
        .Number("other_cpus", other);
    // In a mix the slowest channel of all may be one of a slower stream
    // that kept its pace: each stream's slowest tells which fell behind.
    std::string slowestText = "slowest channel " + slowest + " fps";
    // streamNames is read at each index of streamSlowestFps, so it needs at least as many entries.
    if (!figures.streamSlowestFps.empty())
    {
        std::vector<std::string> byStream;
        slowestText = "slowest channel";
        for (size_t i = 0; i < figures.streamSlowestFps.size(); ++i)
        {
            byStream.push_back(Fixed(figures.streamSlowestFps[i], 2));
            slowestText += (i == 0 ? " of " : ", of ") + figures.streamNames[i] + " " + byStream.back() + " fps";
        }
        slowestText += ",";
        record.Numbers("stream_slowest_fps", byStream);
    }
    // An interruption outranks not being judged, which outranks held or not held.
    const std::string verdict = figures.interrupted ? "interrupted"
        : !figures.notJudged.empty()                ? "not judged: " + figures.notJudged
        : figures.held                              ? "held"
                                                    : "NOT held";
    Emit("Bench: trial: " + std::to_string(figures.channels) + (figures.channels == 1 ? " channel" : " channels")
             + " at " + shownRate + " for " + seconds + " s: " + verdict
             + " (" + slowestText + " in time for a " + Shortest(kAllowedLagSeconds)
             + " s playout buffer, worst lag " + lag + " s, " + busy
             + " cores busy, other processes " + other + " CPUs)\n",
         record);
}

void Report::TrialRetried(uint32_t channels, uint32_t retry, uint32_t retries)
{
    // The retry number counts from the caller's value, shown against the number of retries
    // allowed.
    Emit("Bench: trying " + std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " again (retry "
             + std::to_string(retry) + " of " + std::to_string(retries) + "): the last trial was not judged\n",
         JsonRecord("trial_retry").Count("channels", channels).Count("retry", retry).Count("retries", retries));
}

void Report::Capacity(const CapacityFigures& figures)
{
    const std::string shownRate = Shortest(figures.rate);
    const std::string what = figures.rate > 0 ? shownRate + " fps" : "their streams' own rates";
    // The bracket names why the count is a bound: not judged, a search cut short, every count
    // held, or else the limit the search could reach; held 7 of a complete search with limit 16
    // reads "7 (of at most 16)", cut short it reads "at least 7 (the search was cut short; the
    // limit is 16)".
    const std::string bound = !figures.notJudged.empty()
        ? " (not judged beyond: a busy machine cut the search short; the limit is "
        : !figures.complete      ? " (the search was cut short; the limit is "
        : figures.everyCountHeld ? " (every count tried held it; the limit is "
                                 : " (of at most ";
    const std::string megapixels = Fixed(figures.megapixelsPerSecond, 2);
    std::string lines = "Bench: stream: " + figures.stream + "\nBench: channels that hold " + what + ": "
        + (figures.complete ? "" : "at least ") + std::to_string(figures.held) + bound
        + std::to_string(figures.limit) + ")\n";
    JsonRecord record = JsonRecord("capacity")
                            .Text("stream", figures.stream)
                            .Number("rate", shownRate)
                            .Count("channels", figures.held)
                            .Count("limit", figures.limit)
                            .Flag("every_count_held", figures.everyCountHeld)
                            .Flag("complete", figures.complete)
                            .Flag("judged", figures.notJudged.empty())
                            .Number("megapixels_per_second", megapixels);
    // Channels of a mix are not alike: which streams they decode, and
    // their pixels together, say what the count holds.
    if (!figures.heldByStream.empty())
    {
        lines += "Bench: channels that held, by stream:";
        // streamNames is read at each index of heldByStream, so it needs at least as many entries.
        for (size_t i = 0; i < figures.heldByStream.size(); ++i)
            lines += (i == 0 ? " " : ", ") + std::to_string(figures.heldByStream[i]) + " of "
                + figures.streamNames[i];
        lines += " (" + megapixels + " megapixels per second)\n";
        record.Counts("stream_channels", figures.heldByStream);
    }
    Emit(lines, record);
}

void Report::ErrorLine(const std::string& line, bool answersHalt)
{
    // The count is atomic, since error lines come from any thread, and Verdict reports it in one
    // line; the line itself goes only to JSON.
    if (answersHalt)
        m_haltAnswers.fetch_add(1);
    Json(JsonRecord("error_line").Text("text", line).Flag("answers_halt", answersHalt));
}

void Report::Note(const std::string& text)
{
    // Shown with the bench's own prefix rather than "Bench: ", and recorded as a note.
    Emit("pellmark-bench: " + text + "\n", JsonRecord("note").Text("text", text));
}

int Report::Verdict(std::vector<std::string> failures)
{
    // The JSON file is checked before the verdict record is written, so a failure to write that
    // record itself is not counted; this failure goes last, so it becomes the reason.
    if (m_json && !m_json->Good())
        failures.push_back("not every JSON record reached the --json file");
    std::string lines;
    // Every pipeline answers the bench's own halt with an error line, which
    // tells the user nothing: one line counts them.
    if (const uint64_t answers = m_haltAnswers.load(); answers != 0)
        lines += "Bench: " + std::to_string(answers) + " \"Operation aborted\" " + (answers == 1 ? "line" : "lines")
            + " not shown: " + (answers == 1 ? "the pipeline's answer" : "the pipelines' answers")
            + " to the bench's own halt (each an error_line record with --json)\n";
    for (const std::string& failure : failures)
        lines += "Bench: " + failure + '\n';
    // Any failure at all makes the run fail; with none the reason is an empty string.
    const int code = failures.empty() ? kExitOk : kExitFailed;
    Emit(lines, JsonRecord("verdict")
                    .Count("exit_code", static_cast<uint64_t>(code))
                    .Texts("failures", failures)
                    .Text("reason", failures.empty() ? "" : failures.back()));
    return code;
}

int Report::CannotRun(const std::string& why)
{
    // The console shows only the note; the verdict record goes to JSON, with the one reason as its
    // only failure.
    Note(why);
    Json(JsonRecord("verdict").Count("exit_code", kExitFailed).Texts("failures", {why}).Text("reason", why));
    return kExitFailed;
}
