/*
 * Turns the bench's results into report records. Most Report methods build a ReportRecord of one
 * type and add fields, build a console line from the texts those field calls return, pass that
 * line to Say, and hand the record to Emit, which writes it to the console and to the JSON Lines
 * file. Error lines and CannotRun's verdict go to the JSON file alone, and the lines for failed
 * checks and stalls are left to Verdict. Verdict adds a failure when a JSON line did not reach the
 * file, and its failures decide the exit code.
 */
#include "bench/report/report.h"

#include "bench/options.h"
#include "bench/report/number_text.h"
#include "bench/run/capacity_search.h"

namespace {

std::string CoresBusy(double cpu, double wall)
{
    // For example, 6 s of CPU in 2 s of wall time gives "3.00"; no wall time gives "0.00".
    return Fixed(wall > 0 ? cpu / wall : 0.0, 2);
}

std::string CpuMsPerFrame(double cpu, uint64_t frames)
{
    // For example, 1.5 s of CPU over 300 frames gives "5.00"; no frames gives "0.00".
    return Fixed(frames ? 1000.0 * cpu / static_cast<double>(frames) : 0.0, 2);
}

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
    // Reached only for a value that none of the cases name, which gives an empty text.
    return "";
}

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
    // Fixed with three decimals always writes a point, so trimming zeros stops there: 25.0 gives
    // "25.000", then "25"; 12.5 gives "12.5"; 23.976 is left as it is.
    std::string text = Fixed(rate, 3);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

std::string RateText(double rate)
{
    // The console says "no frame rate" for zero or less, while the JSON fields take RateDigits
    // directly, which gives "0" for 0.
    return rate > 0 ? RateDigits(rate) + " fps" : "no frame rate";
}

std::string StreamText(const StreamFiguresLine& stream)
{
    return stream.name + ", " + std::to_string(stream.width) + "x" + std::to_string(stream.height) + ", "
        + RateText(stream.rate);
}

}  // namespace

std::string StallFigures::Text() const
{
    std::string what = "picture " + std::to_string(picture);
    if (pass != 0)
        what += " of pass " + std::to_string(pass);
    // Only these two phases are named in the text; any other phase adds nothing here.
    if (phase == "reference pass" || phase == "direct decode")
        what += " of the " + phase;
    if (channel != 0)
        what += " on channel " + std::to_string(channel) + " (" + stream + ")";
    // The retry clause appears only for a nonzero retry, counted against kNotJudgedRetries.
    if (trialChannels != 0)
        what += " in the trial of " + std::to_string(trialChannels) + (trialChannels == 1 ? " channel" : " channels")
            + (retry != 0 ? " (retry " + std::to_string(retry) + " of " + std::to_string(kNotJudgedRetries) + ")" : "");
    // For example, "stalled: no picture for 12.0 s (the limit is 10 s) while waiting for picture
    // 37 of pass 2; the pipeline last reported: nothing".
    return "stalled: no picture for " + Fixed(waited, 1) + " s (the limit is " + Shortest(limit)
        + " s) while waiting for " + what + "; the pipeline last reported: "
        + (lastReport.empty() ? "nothing" : lastReport);
}

void Report::Emit(const ReportRecord& record)
{
    m_console.Write(record);
    m_json.Write(record);
}

void Report::Machine(const MachineFacts& facts)
{
    ReportRecord record("machine");
    // Each field call returns a text, and the console line below is built from those texts, so
    // both outputs carry the same figures.
    const std::string cpu = record.Text("cpu", facts.cpu);
    const std::string cores = record.Count("cores", static_cast<uint64_t>(facts.cores));
    const std::string usable = record.Count("usable_cores", static_cast<uint64_t>(facts.usableCores));
    const std::string libavcodec = record.Text("libavcodec", facts.libavcodec);
    const std::string version = record.Text("version", facts.version);
    // The usable count is shown only when it differs from the core count, and one core reads as
    // "core".
    record.Say("Bench: machine: " + cpu + ", " + cores + (facts.cores == 1 ? " core" : " cores")
               + (facts.usableCores != facts.cores ? " (" + usable + " of them usable)" : "") + ", libavcodec "
               + libavcodec + ", pellmark-bench " + version + "\n");
    Emit(record);
}

void Report::ReferencePass(size_t pictures, uint64_t digest, double fps)
{
    ReportRecord record("reference");
    const std::string count = record.Count("pictures", pictures);
    const std::string hex = record.Text("digest", Hex64(digest));
    const std::string shownFps = record.Fixed("fps", fps, 2);
    record.Say("Bench: reference pass: " + count + " pictures, digest " + hex + ", " + shownFps
               + " fps (the file decoded once, to its last picture)\n");
    Emit(record);
}

void Report::SteadyReference(const PassCheck::SteadyState& steady)
{
    ReportRecord record("steady_reference");
    const std::string pass = record.Count("departs_at_pass", steady.fromFileOnce.pass);
    const std::string picture = record.Count("departs_at_picture", steady.fromFileOnce.picture);
    const std::string first = record.Count("first_picture", steady.firstPicture);
    // Two passes start at first_picture: with first 100 and 50 pictures a pass, last is 100 + 100
    // − 1 = 199.
    const std::string last = record.Count("last_picture", steady.firstPicture + 2 * steady.picturesPerPass - 1);
    const std::string perPass = record.Count("pictures_per_pass", steady.picturesPerPass);
    const std::string hex = record.Text("digest", Hex64(steady.digest));
    record.Say("Bench: reference taken from the loop: it departs from the file decoded once at picture " + picture
               + " of pass " + pass + ", then repeats itself: pictures " + first + " to " + last
               + " of the loop are two passes of " + perPass + " pictures, digest " + hex
               + "; every later pass is checked against them\n");
    Emit(record);
}

void Report::Pass(const PassCheck::PassEnd& end, double fps)
{
    ReportRecord record("pass");
    const std::string pass = record.Count("pass", end.pass);
    const std::string pictures = record.Count("pictures", end.pictures);
    const std::string hex = record.Text("digest", Hex64(end.digest));
    const std::string shownFps = record.Fixed("fps", fps, 2);
    record.Flag("identical", end.identical);
    const std::string damaged = record.Count("damaged_differences", end.damagedDifferences);
    std::string line = "Bench: pass " + pass + ": " + pictures + " pictures, digest " + hex + ", " + shownFps
        + " fps, " + (end.identical ? "identical" : "DIFFERS from the reference");
    // The console mentions damaged pictures only when there are some; the JSON field is always
    // written.
    if (end.damagedDifferences != 0)
        line += " (" + damaged + " pictures marked damaged differ)";
    record.Say(line + '\n');
    Emit(record);
}

void Report::Sample(double seconds, uint64_t frames, uint64_t residentKib, double cpuSeconds, double otherCpus,
                    const std::vector<uint64_t>& channelFrames)
{
    ReportRecord record("sample");
    const std::string at = record.Fixed("seconds", seconds, 3);
    const std::string count = record.Count("frames", frames);
    const std::string resident = record.Count("resident_kib", residentKib);
    const std::string cpu = record.Fixed("cpu_seconds", cpuSeconds, 2);
    const std::string other = record.Fixed("other_cpus", otherCpus, 2);
    // channel_frames is left out of the record when no per-channel counts are given.
    if (!channelFrames.empty())
        record.Counts("channel_frames", channelFrames);
    record.Say("Bench: sample: " + at + " s, " + count + " frames, " + resident + " KiB resident, " + cpu
               + " s CPU, other processes " + other + " CPUs\n");
    Emit(record);
}

void Report::Pipeline(const PipelineFigures& figures)
{
    ReportRecord record("result");
    const std::string stream = record.Text("stream", figures.stream);
    // The JSON takes StopReasonName while the console line takes StopReasonText.
    record.Text("stop_reason", StopReasonName(figures.reason));
    const std::string frames = record.Count("frames", figures.frames);
    const std::string wall = record.Fixed("wall_seconds", figures.wall, 3);
    // Computed from frames and wall through Fps, so zero wall time gives "0.00".
    const std::string fps = record.Fixed("fps", Fps(figures.frames, figures.wall), 2);
    const std::string cpuMs = record.Number("cpu_ms_per_frame", CpuMsPerFrame(figures.cpu, figures.frames));
    const std::string busy = record.Number("cores_busy", CoresBusy(figures.cpu, figures.wall));
    const std::string peak = record.Fixed("peak_resident_mib", figures.peakMib, 1);
    record.Say("Bench: stream: " + stream + "\nBench: stop reason: " + StopReasonText(figures.reason)
               + "\nBench: frames delivered: " + frames + "\nBench: wall seconds: " + wall
               + "\nBench: frames per second: " + fps + "\nBench: CPU ms per frame: " + cpuMs + " (user+sys; " + busy
               + " cores busy)\nBench: peak resident memory: " + peak + " MiB\n");
    Emit(record);
}

void Report::DigestCost(double digestCpuSeconds, uint64_t pictures, double processCpu)
{
    ReportRecord record("digest_cost");
    const std::string perPicture =
        record.Fixed("cpu_ms_per_picture", 1000.0 * digestCpuSeconds / static_cast<double>(pictures), 3);
    // The share is of the process's whole CPU time, and it is 0 when the process used none.
    const std::string share =
        record.Fixed("cpu_percent", processCpu > 0 ? 100.0 * digestCpuSeconds / processCpu : 0.0, 1);
    record.Say("Bench: picture digests: " + perPicture + " CPU ms per picture (" + share
               + " % of the process's CPU time)\n");
    Emit(record);
}

void Report::PngWritten(uint64_t frame, uint32_t width, uint32_t height, const std::string& path)
{
    ReportRecord record("png");
    const std::string number = record.Count("frame", frame);
    const std::string shownWidth = record.Count("width", width);
    const std::string shownHeight = record.Count("height", height);
    const std::string shownPath = record.Text("path", path);
    record.Say("Bench: frame " + number + " (" + shownWidth + "x" + shownHeight + ") written to " + shownPath + "\n");
    Emit(record);
}

void Report::Check(const CheckSummary& summary)
{
    ReportRecord record("check");
    // Every field is written whatever the outcome, so a reader finds the same keys in each check
    // record.
    record.Text("outcome", OutcomeName(summary.outcome));
    record.Count("complete_passes", summary.completePasses);
    record.Count("pictures_of_next", summary.picturesOfNext);
    record.Count("pictures_per_pass", summary.picturesPerPass);
    record.Count("file_once_pictures", summary.fileOncePictures);
    record.Text("reference", summary.referenceFromLoop ? "loop" : "file");
    record.Count("pass", summary.pass);
    record.Count("picture", summary.picture);
    record.Text("digest", Hex64(summary.digest));
    record.Text("expected", Hex64(summary.expected));
    const std::string text = record.Text("text", summary.text);
    // A failed check is shown with the failures, by Verdict.
    if (!summary.Failed())
        record.Say("Bench: " + text + "\n");
    Emit(record);
}

void Report::Streams(const std::vector<StreamFiguresLine>& streams)
{
    // `all` is given no type. Each stream's record is nested into it, and the lot goes out through
    // one Emit.
    ReportRecord all(nullptr);
    for (size_t i = 0; i < streams.size(); ++i)
    {
        ReportRecord record("stream");
        // Streams are numbered from 1.
        const std::string number = record.Count("stream", i + 1);
        record.Text("name", streams[i].name);
        record.Count("width", streams[i].width);
        record.Count("height", streams[i].height);
        // The rate is written as trimmed digits, for example 25 rather than 25.000.
        record.Number("rate", RateDigits(streams[i].rate));
        record.Say("Bench: stream " + number + ": " + StreamText(streams[i]) + "\n");
        all.Nest(std::move(record));
    }
    Emit(all);
}

void Report::ListChecked(const ListCheck& check)
{
    ReportRecord record("reference_list");
    // As in Check, every field is written whatever the outcome.
    record.Text("outcome", ListOutcomeName(check.outcome));
    record.Text("list", check.list);
    record.Count("decoded", check.decoded);
    record.Count("listed", check.listed);
    record.Count("matched", check.matched);
    record.Count("differences", check.differences);
    record.Count("damaged_differences", check.damagedDifferences);
    record.Count("picture", check.picture);
    record.Text("md5", check.md5);
    record.Text("expected", check.expected);
    const std::string text = record.Text("text", check.text);
    // A difference is shown with the failures, by Verdict.
    if (!check.Failed())
        record.Say("Bench: " + text + "\n");
    Emit(record);
}

void Report::Stall(const StallFigures& stall)
{
    // Shown with the failures, by Verdict.
    ReportRecord record("stall");
    // There is no Say, so nothing reaches the console here; the text field carries the whole
    // sentence built by StallFigures::Text.
    record.Text("phase", stall.phase);
    record.Count("channel", stall.channel);
    record.Count("trial_channels", stall.trialChannels);
    record.Count("retry", stall.retry);
    record.Text("stream", stall.stream);
    record.Count("pass", stall.pass);
    record.Count("picture", stall.picture);
    record.Fixed("waited_seconds", stall.waited, 1);
    record.Shortest("limit_seconds", stall.limit);
    record.Text("last_report", stall.lastReport);
    record.Text("text", stall.Text());
    Emit(record);
}

void Report::ManyChannels(const ChannelsFigures& figures)
{
    ReportRecord record("channels");
    const std::string streamText = record.Text("stream", figures.stream);
    // The channel count is the number of entries in figures.frames.
    const std::string count = record.Count("channels", figures.frames.size());
    record.Text("stop_reason", StopReasonName(figures.reason));
    record.Say("Bench: stream: " + streamText + "\nBench: channels: " + count
               + "\nBench: stop reason: " + StopReasonText(figures.reason) + "\n");
    uint64_t total = 0;
    double megapixels = 0;
    // A mix's streams, each over the channels that decoded it.
    std::vector<uint64_t> streamChannels(figures.mix.size(), 0);
    std::vector<uint64_t> streamFrames(figures.mix.size(), 0);
    for (size_t i = 0; i < figures.frames.size(); ++i)
    {
        ReportRecord channel("channel");
        const uint64_t frames = figures.frames[i];
        const std::string number = channel.Count("channel", i + 1);
        const std::string shownFrames = channel.Count("frames", frames);
        // Each channel's rate uses that channel's own seconds, not the run's.
        const std::string fps = channel.Fixed("fps", Fps(frames, figures.channelSeconds[i]), 2);
        const std::string seconds = channel.Fixed("seconds", figures.channelSeconds[i], 3);
        total += frames;
        std::string line = "Bench: channel " + number + ": " + shownFrames + " frames, " + fps + " fps";
        // Stream details, and the channel's share of the megapixels, are added only where streams
        // has an entry for this channel.
        if (i < figures.streams.size())
        {
            const StreamFiguresLine& stream = figures.streams[i];
            megapixels += static_cast<double>(frames) * stream.Megapixels();
            line += " (" + StreamText(stream) + ")";
            channel.Text("name", stream.name);
            channel.Count("width", stream.width);
            channel.Count("height", stream.height);
            channel.Number("stream_rate", RateDigits(stream.rate));
        }
        // streamOf maps each channel to its index in mix, and an index out of range is skipped,
        // which keeps the counters in bounds: streamOf {0, 1, 0} over a two-stream mix gives
        // streamChannels {2, 1}.
        if (i < figures.streamOf.size() && figures.streamOf[i] < figures.mix.size())
        {
            ++streamChannels[figures.streamOf[i]];
            streamFrames[figures.streamOf[i]] += frames;
        }
        channel.Say(line + " in " + seconds + " s\n");
        record.Nest(std::move(channel));
    }
    // A run with one stream is summed up by its frame rate; a mix is summed up by its pixels.
    const bool mixed = figures.mix.size() > 1;
    std::vector<std::string> streamFps;
    // The loop runs only for a mix, so streamFps stays empty otherwise.
    for (size_t i = 0; mixed && i < figures.mix.size(); ++i)
    {
        // A stream's rate is its frames across all of its channels over the run's seconds.
        streamFps.push_back(Fixed(Fps(streamFrames[i], figures.seconds), 2));
        record.Say("Bench: stream " + std::to_string(i + 1) + " total: " + std::to_string(streamFrames[i])
                   + " frames, " + streamFps.back() + " fps over " + std::to_string(streamChannels[i])
                   + (streamChannels[i] == 1 ? " channel" : " channels") + " (" + StreamText(figures.mix[i]) + ")\n");
    }
    // The JSON always gets fps and cpu_ms_per_frame, even for a mix whose console line leaves them
    // out.
    const std::string frames = record.Count("frames", total);
    const std::string fps = record.Fixed("fps", Fps(total, figures.seconds), 2);
    const std::string seconds = record.Fixed("seconds", figures.seconds, 3);
    const std::string cpuMs = record.Number("cpu_ms_per_frame", CpuMsPerFrame(figures.cpu, total));
    const std::string busy = record.Number("cores_busy", CoresBusy(figures.cpu, figures.seconds));
    const std::string peak = record.Fixed("peak_resident_mib", figures.peakMib, 1);
    const std::string megapixelsPerSecond =
        record.Fixed("megapixels_per_second", figures.seconds > 0 ? megapixels / figures.seconds : 0.0, 2);
    const std::string cpuMsPerMegapixel =
        record.Fixed("cpu_ms_per_megapixel", megapixels > 0 ? 1000.0 * figures.cpu / megapixels : 0.0, 2);
    // Pictures of different sizes do not add up to a rate: a mix's total
    // is its pixels.
    if (mixed)
    {
        std::vector<std::string> streamNames;
        for (const StreamFiguresLine& stream : figures.mix)
            streamNames.push_back(stream.name);
        record.Texts("stream_names", streamNames);
        record.Counts("stream_channels", streamChannels);
        record.Counts("stream_frames", streamFrames);
        record.Numbers("stream_fps", streamFps);
        record.Say("Bench: total: " + frames + " frames of " + std::to_string(figures.mix.size()) + " streams, "
                   + megapixelsPerSecond + " megapixels per second in " + seconds
                   + " s\nBench: CPU ms per megapixel: " + cpuMsPerMegapixel + " (user+sys; " + busy
                   + " cores busy)\n");
    }
    else
        record.Say("Bench: total: " + frames + " frames, " + fps + " fps in " + seconds
                   + " s\nBench: CPU ms per frame: " + cpuMs + " (user+sys; " + busy + " cores busy)\n");
    // Peak memory is always the last console line of the record.
    record.Say("Bench: peak resident memory: " + peak + " MiB\n");
    Emit(record);
}

void Report::Trial(const TrialFigures& figures)
{
    ReportRecord record("trial");
    const std::string channels = record.Count("channels", figures.channels);
    const std::string rate = record.Shortest("rate", figures.rate);
    const std::string seconds = record.Fixed("seconds", figures.seconds, 1);
    // Cut short or not judged, a trial is neither held nor not.
    if (!figures.cutShort.empty() || !figures.notJudged.empty())
        record.Null("held");
    else
        record.Flag("held", figures.held);
    // The trial's other fields are written whatever its verdict.
    record.Flag("interrupted", figures.interrupted);
    const std::string cutShort = record.Text("cut_short", figures.cutShort);
    record.Text("not_judged", figures.notJudged);
    record.Count("retry", figures.retry);
    const std::string slowest = record.Fixed("slowest_fps", figures.slowestFps, 2);
    const std::string lag = record.Fixed("worst_lag_seconds", figures.worstLag, 3);
    const std::string busy = record.Number("cores_busy", CoresBusy(figures.cpu, figures.seconds));
    const std::string other = record.Fixed("other_cpus", figures.otherCpus, 2);
    // In a mix the slowest channel of all may be one of a slower stream
    // that kept its pace: each stream's slowest tells which fell behind.
    std::string slowestText = "slowest channel " + slowest + " fps";
    // In a mix, the per-stream figures replace the single slowest figure: with streams a and b the
    // text reads "slowest channel of a 24.80 fps, of b 49.90 fps," before "in time for a …".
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
    // A rate of 0 means each channel plays at its own stream's rate.
    const std::string shownRate = figures.rate > 0 ? rate + " fps" : "each stream's own rate";
    // A trial that was cut short reports that first, then one that was not judged; only a trial
    // that was both completed and judged is called held or NOT held.
    const std::string verdict = !cutShort.empty() ? "cut short: " + cutShort
        : !figures.notJudged.empty()                ? "not judged: " + figures.notJudged
        : figures.held                              ? "held"
                                                    : "NOT held";
    record.Say("Bench: trial: " + channels + (figures.channels == 1 ? " channel" : " channels") + " at " + shownRate
               + " for " + seconds + " s: " + verdict + " (" + slowestText + " in time for a "
               + Shortest(kAllowedLagSeconds) + " s playout buffer, worst lag " + lag + " s, " + busy
               + " cores busy, other processes " + other + " CPUs)\n");
    Emit(record);
}

void Report::TrialRetried(uint32_t channels, uint32_t retry, uint32_t retries)
{
    ReportRecord record("trial_retry");
    const std::string count = record.Count("channels", channels);
    const std::string number = record.Count("retry", retry);
    const std::string most = record.Count("retries", retries);
    record.Say("Bench: trying " + count + (channels == 1 ? " channel" : " channels") + " again (retry " + number
               + " of " + most + "): the last trial was not judged\n");
    Emit(record);
}

void Report::Capacity(const CapacityFigures& figures)
{
    ReportRecord record("capacity");
    const std::string stream = record.Text("stream", figures.stream);
    const std::string rate = record.Shortest("rate", figures.rate);
    const std::string held = record.Count("channels", figures.held);
    const std::string limit = record.Count("limit", figures.limit);
    record.Flag("every_count_held", figures.everyCountHeld);
    record.Flag("complete", figures.complete);
    record.Flag("judged", figures.notJudged.empty());
    const std::string megapixels = record.Fixed("megapixels_per_second", figures.megapixelsPerSecond, 2);
    const std::string what = figures.rate > 0 ? rate + " fps" : "their streams' own rates";
    // The cases are checked in order: not judged, then cut short, then every count held, and
    // otherwise the limit is an upper bound. For example, 7 channels held with a limit of 8 on a
    // complete search reads "7 (of at most 8)".
    const std::string bound = !figures.notJudged.empty()
        ? " (not judged beyond: a busy machine cut the search short; the limit is "
        : !figures.complete      ? " (the search was cut short; the limit is "
        : figures.everyCountHeld ? " (every count tried held it; the limit is "
                                 : " (of at most ";
    // An incomplete search states its count as "at least".
    record.Say("Bench: stream: " + stream + "\nBench: channels that hold " + what + ": "
               + (figures.complete ? "" : "at least ") + held + bound + limit + ")\n");
    // Channels of a mix are not alike: which streams they decode, and
    // their pixels together, say what the count holds.
    if (!figures.heldByStream.empty())
    {
        record.Counts("stream_channels", figures.heldByStream);
        std::string line = "Bench: channels that held, by stream:";
        for (size_t i = 0; i < figures.heldByStream.size(); ++i)
            line += (i == 0 ? " " : ", ") + std::to_string(figures.heldByStream[i]) + " of " + figures.streamNames[i];
        record.Say(line + " (" + megapixels + " megapixels per second)\n");
    }
    Emit(record);
}

void Report::ErrorLine(const std::string& line, bool answersHalt)
{
    // Counted on an atomic counter, because worker threads call this method too.
    if (answersHalt)
        m_haltAnswers.fetch_add(1);
    // Shown by the pipeline itself, unless it answers a halt: those are
    // counted by Verdict.
    ReportRecord record("error_line");
    record.Text("text", line);
    record.Flag("answers_halt", answersHalt);
    // Written only to the JSON file: the pipeline has already shown the line itself, and Verdict
    // accounts for halt answers.
    m_json.Write(record);
}

void Report::Note(const std::string& text)
{
    ReportRecord record("note");
    // Notes carry the program's name as their prefix, unlike the "Bench:" lines.
    record.Say("pellmark-bench: " + record.Text("text", text) + "\n");
    Emit(record);
}

int Report::Verdict(std::vector<std::string> failures)
{
    // Checked before the verdict record is written, so the verdict's own write is not part of this
    // check.
    if (!m_json.Good())
        failures.push_back("not every JSON record reached the --json file");
    ReportRecord record("verdict");
    // Every pipeline answers the bench's own halt with an error line, which
    // tells the user nothing: one line counts them.
    if (const uint64_t answers = m_haltAnswers.load(); answers != 0)
        record.Say("Bench: " + std::to_string(answers) + " \"Operation aborted\" " + (answers == 1 ? "line" : "lines")
                   + " not shown: " + (answers == 1 ? "the pipeline's answer" : "the pipelines' answers")
                   + " to the bench's own halt (each an error_line record with --json)\n");
    for (const std::string& failure : failures)
        record.Say("Bench: " + failure + '\n');
    // Any failure at all gives kExitFailed.
    const int code = failures.empty() ? kExitOk : kExitFailed;
    record.Count("exit_code", static_cast<uint64_t>(code));
    record.Texts("failures", failures);
    // The reason is the last failure listed, or an empty text when there are none.
    record.Text("reason", failures.empty() ? "" : failures.back());
    Emit(record);
    return code;
}

int Report::CannotRun(const std::string& why)
{
    // Note shows the reason on the console and in the JSON; the verdict record that follows goes
    // only to the JSON file, so the console does not repeat it.
    Note(why);
    // The note says why: the verdict's record alone, no line of its own.
    ReportRecord record("verdict");
    record.Count("exit_code", kExitFailed);
    record.Texts("failures", {why});
    record.Text("reason", why);
    m_json.Write(record);
    return kExitFailed;
}
