#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The bench's command line: one table of options (options.cpp), parsed into
// these settings, and the usage text made from the same table.

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr uint32_t kMaxChannels = 256;
// How long a trial of --realtime runs when --seconds does not say.
constexpr double kDefaultTrialSeconds = 10;
// How far a paced channel may fall behind its schedule and still hold the
// rate: what a half-second playout buffer would hide.
constexpr double kAllowedLagSeconds = 0.5;
// A trial shorter than this, or holding fewer pictures of the rate, cannot
// show a channel falling further behind than the allowed lag.
constexpr double kMinTrialSeconds = 4 * kAllowedLagSeconds;
constexpr double kMinTrialPictures = 10;
// How long a run waits for a picture before it calls the pipeline stalled:
// far beyond any one picture's decode, even of many channels on a busy
// machine, and short enough that a hung soak ends within the minute.
constexpr double kDefaultStallSeconds = 30;

struct Options
{
    std::wstring stream;  // the first of `streams`
    // Channel i of --channels or --realtime decodes stream i mod their count.
    // What is decoded: the files as named, or private raw copies of the
    // H.264 in containers; reports name the files as the user named them.
    std::vector<std::wstring> streams;
    std::vector<std::wstring> streamNames;
    uint64_t frames = 0;
    double seconds = 0;
    bool once = false;
    uint64_t pngFrame = 0;
    std::wstring pngPath;
    bool quiet = false;
    bool checkPasses = false;
    double interval = 0;
    uint32_t channels = 0;
    double realtime = 0;  // the rate given, 0 for each stream's own
    bool realtimeOwnRates = false;  // --realtime without a rate
    std::wstring jsonPath;
    std::wstring referencePath;  // --reference: a framemd5 list
    double stall = kDefaultStallSeconds;
    bool version = false;  // --version: print it and exit

    bool Realtime() const { return realtime > 0 || realtimeOwnRates; }
    const std::wstring& StreamOf(uint32_t channel) const { return streams[channel % streams.size()]; }
    const std::wstring& NameOf(uint32_t streamIndex) const { return streamNames[streamIndex]; }
};

// Answers the settings, or nothing with `problem` saying what is wrong
// (empty for --help).
std::optional<Options> ParseArguments(int argc, wchar_t** argv, std::string& problem);

// The usage text, every option of the table in it.
std::string UsageText();
