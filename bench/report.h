#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/json_lines.h"
#include "bench/pass_check.h"
#include "bench/run_outcome.h"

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
    double seconds = 0;
    double cpu = 0;
    double peakMib = 0;
};

// One trial of --realtime.
struct TrialFigures
{
    uint32_t channels = 0;
    double rate = 0;
    double seconds = 0;
    bool held = false;
    double slowestFps = 0;
    double worstLag = 0;
    double cpu = 0;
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

// Every figure the bench reports, each defined once: its line on the
// console and, with --json, its JSON record (see the README for the
// record types and their fields).
class Report
{
public:
    // `json` may be null: the console alone.
    Report(std::ostream& console, JsonLinesFile* json) : m_console(console), m_json(json) {}

    void ReferencePass(size_t pictures, uint64_t digest, double fps);
    void SteadyReference(const PassCheck::SteadyState& steady);
    void Pass(const PassCheck::PassEnd& end, double fps);
    void Sample(double seconds, uint64_t frames, uint64_t residentKib, double cpuSeconds);
    void Pipeline(const PipelineFigures& figures);
    void DigestCost(double digestCpuSeconds, uint64_t pictures, double processCpu);
    void PngWritten(uint64_t frame, uint32_t width, uint32_t height, const std::string& path);
    // A failed check is shown with the failures, by Verdict.
    void Check(const CheckSummary& summary);
    void ManyChannels(const ChannelsFigures& figures);
    void Trial(const TrialFigures& figures);
    void Capacity(const std::string& stream, double rate, uint32_t held, uint32_t limit, bool everyCountHeld);
    // An "Error: " line of a decode pass, which the console shows already;
    // from any thread.
    void ErrorLine(const std::string& line, bool answersHalt);
    // A line of the bench's own, "pellmark-bench: …".
    void Note(const std::string& text);
    // Why the run does not count, the main cause last; answers the exit code.
    int Verdict(std::vector<std::string> failures);
    // A run that could not start: its note and its verdict.
    int CannotRun(const std::string& why);

private:
    void Emit(const std::string& lines, const JsonRecord& record);
    void Json(const JsonRecord& record);

    std::ostream& m_console;
    JsonLinesFile* m_json;
};
