#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/check/pass_check.h"
#include "bench/input/machine_facts.h"
#include "bench/report/json_lines.h"
#include "bench/report/report_record.h"
#include "bench/run/run_outcome.h"

// A run that waited too long for a picture.
struct StallFigures
{
    std::string phase;     // "direct decode", "reference pass", "loop", "channel" or "trial"
    uint32_t channel = 0;  // 1 for the first; 0 when the run has one pipeline
    // A --realtime trial's count of channels and its retry (0 for the
    // count's first); 0 and 0 outside a trial.
    uint32_t trialChannels = 0;
    uint32_t retry = 0;
    std::string stream;
    uint64_t pass = 0;     // 0 when the run is not counted in passes
    uint64_t picture = 0;  // the picture waited for: of its pass, or of the run
    double waited = 0;
    double limit = 0;
    std::string lastReport;  // the last error line, or empty
    std::string Text() const;
};

// A stream of a run of several, as its header describes it.
struct StreamFiguresLine
{
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    double rate = 0;  // 0 when the stream gives none
    double Megapixels() const { return static_cast<double>(width) * height / 1e6; }
};

// How the direct decode's pictures compared with a framemd5 list.
struct ListCheck
{
    // The list is the truth: a picture that differs from it is a difference
    // whether or not the decoder marked it as damaged.
    enum class Outcome
    {
        Match,
        Differs,
        ListLonger,
        ListShorter,
    };
    Outcome outcome = Outcome::Match;
    std::string list;
    uint64_t decoded = 0;  // pictures the decoder delivered
    uint64_t listed = 0;   // pictures in the list
    uint64_t matched = 0;  // pictures compared and equal before the first difference
    uint64_t differences = 0;  // pictures that differ from the list, in all
    // Of those, the pictures the decoder marked as damaged, and the first
    // few of their numbers (1 for the first picture).
    uint64_t damagedDifferences = 0;
    std::vector<uint64_t> damagedPictures;
    uint64_t picture = 0;  // the first that differed, 1 for the first; 0 without one
    std::string md5;       // of the decoded picture
    std::string expected;  // the list's
    std::string text;
    bool Failed() const { return outcome != Outcome::Match; }
};

// How a run of one pipeline went.
struct PipelineFigures
{
    std::string stream;
    StopReason reason = StopReason::TimeLimit;
    uint64_t frames = 0;
    double wall = 0;
    double cpu = 0;
    double peakMib = 0;
};

// How a run of --channels went, each channel counted up to the same moment.
struct ChannelsFigures
{
    std::string stream;
    StopReason reason = StopReason::TimeLimit;
    std::vector<uint64_t> frames;  // a channel's
    std::vector<double> channelSeconds;  // a channel's own time: to its last picture when its pass ended
    std::vector<StreamFiguresLine> streams;  // empty, or each channel's stream
    // A mix of several streams: each of them, and the one each channel
    // decoded. Empty for one stream, whose pictures are all alike.
    std::vector<StreamFiguresLine> mix;
    std::vector<size_t> streamOf;
    double seconds = 0;
    double cpu = 0;
    double peakMib = 0;
};

// One trial of --realtime.
struct TrialFigures
{
    uint32_t channels = 0;
    double rate = 0;  // 0: each channel at its stream's own rate
    double seconds = 0;
    bool held = false;
    bool interrupted = false;  // cut short by Ctrl+C
    // Why the trial was cut short (Ctrl+C, a failed decode pass): neither
    // held nor not. Empty for a trial that ran its time.
    std::string cutShort;
    double slowestFps = 0;
    double worstLag = 0;
    double cpu = 0;
    double otherCpus = 0;  // CPUs' worth other processes took during the trial
    // Why the trial is not judged, neither held nor not: other processes'
    // load accounts for its failure. Empty for a judged trial.
    std::string notJudged;
    uint32_t retry = 0;  // 0 for a count's first trial
    // A mix of several streams: each stream's slowest channel, whose rates
    // differ when each keeps its own. Empty for one stream.
    std::vector<std::string> streamNames;
    std::vector<double> streamSlowestFps;
};

// The end of --realtime's search.
struct CapacityFigures
{
    std::string stream;
    double rate = 0;  // 0: each channel at its stream's own rate
    uint32_t held = 0;
    uint32_t limit = 0;
    bool everyCountHeld = false;
    // False: the search ended early (Ctrl+C, a failed pass, trials not
    // judged), so more may hold.
    bool complete = false;
    std::string notJudged;  // why the search ended unanswered, or empty
    // The pictures the channels that held decode, all of them, each second.
    double megapixelsPerSecond = 0;
    // A mix of several streams: each stream's name and its channels among
    // those that held. Empty for one stream.
    std::vector<std::string> streamNames;
    std::vector<uint64_t> heldByStream;
};

// What the pass check found over the whole run.
struct CheckSummary
{
    enum class Outcome
    {
        Identical,
        DamagedOnly,     // differences only in pictures the decoder marked as damaged
        Differs,
        Settling,        // the loop departed and had not repeated itself yet
        DigestMissing,
    };
    Outcome outcome = Outcome::Identical;
    uint64_t completePasses = 0;
    uint64_t picturesOfNext = 0;
    uint64_t picturesPerPass = 0;
    uint64_t fileOncePictures = 0;
    bool referenceFromLoop = false;
    uint64_t pass = 0;  // of the difference, when there is one
    uint64_t picture = 0;
    uint64_t digest = 0;
    uint64_t expected = 0;
    std::string text;  // the sentence the console shows
    bool Failed() const { return outcome != Outcome::Identical && outcome != Outcome::DamagedOnly; }
};

// Every figure the bench reports, each formatted once in a ReportRecord:
// the console writer shows its lines, the JSON Lines writer its record (see
// the README for the record types and their fields).
class Report
{
public:
    // `json` may be null: the console alone.
    Report(std::ostream& console, JsonLinesFile* json) : m_console(console), m_json(json) {}

    // The first line: the program, the libavcodec it runs on, the CPU and cores.
    void Machine(const MachineFacts& facts);
    void ReferencePass(size_t pictures, uint64_t digest, double fps);
    void SteadyReference(const PassCheck::SteadyState& steady);
    void Pass(const PassCheck::PassEnd& end, double fps);
    // `channelFrames`: each channel's frames so far, in a run of several
    // (JSON only); empty for one pipeline.
    // `otherCpus`: the CPUs' worth other processes took since the last sample.
    void Sample(double seconds, uint64_t frames, uint64_t residentKib, double cpuSeconds, double otherCpus,
                const std::vector<uint64_t>& channelFrames);
    void Pipeline(const PipelineFigures& figures);
    void DigestCost(double digestCpuSeconds, uint64_t pictures, double processCpu);
    void PngWritten(uint64_t frame, uint32_t width, uint32_t height, const std::string& path);
    // A failed check is shown with the failures, by Verdict.
    void Check(const CheckSummary& summary);
    void ManyChannels(const ChannelsFigures& figures);
    void Trial(const TrialFigures& figures);
    // A count tried again, its last trial not judged.
    void TrialRetried(uint32_t channels, uint32_t retry, uint32_t retries);
    void Capacity(const CapacityFigures& figures);
    // The streams of a run of several, channel i decoding stream i mod their count.
    void Streams(const std::vector<StreamFiguresLine>& streams);
    void ListChecked(const ListCheck& check);
    void Stall(const StallFigures& stall);
    // An "Error: " line of a decode pass, which the console shows already
    // unless it answers a halt the bench asked for: those are counted, and
    // the count shown once, with the verdict; from any thread.
    void ErrorLine(const std::string& line, bool answersHalt);
    // A line of the bench's own, "pellmark-bench: …".
    void Note(const std::string& text);
    // Why the run does not count, the main cause last; answers the exit code.
    int Verdict(std::vector<std::string> failures);
    // A run that could not start: its note and its verdict.
    int CannotRun(const std::string& why);

private:
    void Emit(const ReportRecord& record);

    ConsoleWriter m_console;
    JsonLinesWriter m_json;
    std::atomic<uint64_t> m_haltAnswers{0};
};
