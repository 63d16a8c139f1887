/*
 * Turns the command line into Options from one table, kOptions, which both the parser and the
 * usage text read. ParseArguments takes words through Arguments and looks each up with FindOption.
 * A per-kind reader then takes the option's value; any other word not starting with '-' is a
 * stream. After the loop CheckTogether refuses combinations the modes cannot run, fills in the
 * default --once and vets the output paths. UsageText builds the wrapped synopsis and the indented
 * help from the same rows, leaving out those with empty help.
 */
#include "bench/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "bench/report/number_text.h"
#include "bench/report/output_files.h"
#include "bench/run/capacity_search.h"
#include "platform/wide_text.h"

namespace {

// The widest --frames accepts, and the bound the --png message cites; --png's frame number is not
// compared to it, so any value that parses as uint64_t passes there.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();
// Times and rates on the command line: the schedules built from them must
// neither round to nothing on the clock nor overflow it.
constexpr double kMinSeconds = 0.001;
// kMaxSeconds also caps a --realtime rate, which ReadRate reads with the same ceiling.
constexpr double kMaxSeconds = 1e7;

// One value per behaviour, not per spelling: -h and --help share Help, and the switch in
// ParseArguments has a case for every value.
enum class OptionId
{
    Frames,
    Seconds,
    Once,
    Png,
    Quiet,
    CheckPasses,
    Interval,
    Channels,
    Realtime,
    Json,
    Reference,
    Stall,
    Help,
    Version,
};

// A row's place in kOptions is its place in the synopsis and the help; FindOption matches `name`
// exactly, so rows hidden from the usage are still accepted on the command line.
struct OptionSpec
{
    const char* name;
    OptionId id;
    const char* value;  // what follows the option in the usage, or ""
    std::string help;   // empty for a hidden option
};

// One row an option; a newline in its help starts a line of the usage text.
const OptionSpec kOptions[] = {
    {"--frames", OptionId::Frames, "N", "halt once N frames have been delivered (the pass halts at its\nnext refill, so a few more may arrive; all are counted)"},
    {"--seconds", OptionId::Seconds, "S", "halt after S seconds"},
    {"--once", OptionId::Once, "", "decode the file once and end with its last frame (the default\nwhen none of --frames, --seconds, --check-passes and --realtime\nis given)"},
    {"--png", OptionId::Png, "N FILE", "write delivered frame N (1 is the first) to FILE as a PNG"},
    {"--quiet", OptionId::Quiet, "", "no progress line"},
    {"--check-passes", OptionId::CheckPasses, "", "decode the file once as the reference, then loop over it and\ncheck every picture of every pass against the reference's;\none line per pass; runs until Ctrl+C unless --frames or\n--seconds ends it"},
    {"--interval", OptionId::Interval, "S", "print frames, resident memory and CPU time every S seconds"},
    {"--channels", OptionId::Channels, "N", "run N pipelines at once, each with its own reader of the file\nand its own worker, and print each one's fps and the total;\nwith several STREAMs channel i decodes stream i mod their count"},
    {"--realtime", OptionId::Realtime, "[R]", "pace each channel to R frames per second, or without R to its\nstream's own frame rate, and find the most channels that all\nhold it (up to --channels, default " + std::to_string(kMaxChannels) + "; each trial runs\n--seconds, default " + Shortest(kDefaultTrialSeconds) + ", at least " + Shortest(kMinTrialSeconds) + " s and " + Shortest(kMinTrialPictures) + " pictures of the\nrate); a channel holds it when none of its pictures comes more\nthan " + Shortest(kAllowedLagSeconds) + " s after its time, counted from the trial's start;\na trial that failed while other processes took the CPUs is not\njudged and is tried again, up to " + std::to_string(kNotJudgedRetries) + " times"},
    {"--json", OptionId::Json, "FILE", "also write every figure printed (per pass, per sample, the\nresult and the verdict, last) to FILE as JSON Lines, a record\na line; a refused run (exit code 2) leaves FILE untouched"},
    {"--reference", OptionId::Reference, "FILE", "first decode the stream straight to NV12 and check every\npicture against FILE, FFmpeg's framemd5 list of the stream\n(ffmpeg -flags unaligned -i STREAM -f framemd5 FILE; of a\ncontainer's video: ffmpeg -ignore_editlist 1 -noautorotate\n-flags unaligned -i STREAM -fps_mode passthrough\n-f framemd5 FILE)"},
    {"--stall", OptionId::Stall, "S", "end the run as stalled when no picture came for S seconds\n(default " + Shortest(kDefaultStallSeconds) + ")"},
    {"--version", OptionId::Version, "", "print the version, the project's and libavcodec's, and exit"},
    {"-h", OptionId::Help, "", ""},
    {"--help", OptionId::Help, "", ""},
};

// Ctrl+C is how a looping run ends (--check-passes, a soak's bench): it
// ends a run that has pictures as complete. What it cuts short before
// anything was found fails.
const char kExitCodes[] =
    "Exit code 0 for a complete run, one that Ctrl+C ended included (its\n"
    "figures are those up to then); 1 when a stream would not open, the\n"
    "decode pass reported an error or stopped by itself, fewer frames than\n"
    "--frames asked for were delivered (or none), the PNG was not written, a\n"
    "pass differed from the reference, a picture differed from the\n"
    "--reference list, a pipeline stalled, the --json FILE could not be\n"
    "written, Ctrl+C cut short a --realtime search, the --reference check,\n"
    "the reference pass, the extraction of a container's video or the reading\n"
    "of the stream headers, Ctrl+C came again while halting, or other\n"
    "processes' load left the --realtime capacity not judged (the last line\n"
    "says why); 2 for a bad command line, the --json FILE then left\n"
    "untouched: an unreadable --reference list, an output that is the stream\n"
    "itself, a stream the runtime cannot decode (another codec, such as H.265;\n"
    "a bit depth or sampling other than 8-bit 4:2:0, such as 10-bit; no video;\n"
    "not a media file), a --realtime trial too short to judge, or --realtime\n"
    "without R on a stream that gives no frame rate.\n";

// The command line's words, taken one after another.
class Arguments
{
public:
    Arguments(int argc, wchar_t** argv) : m_argc(argc), m_argv(argv) {}
    bool Done() const { return m_next >= m_argc; }
    // Past the last word Take and Peek answer nullptr, so a missing value reaches ParseNumber or
    // ReadFile as null and is refused there; Take advances even when what it gives turns out bad.
    const wchar_t* Take() { return m_next < m_argc ? m_argv[m_next++] : nullptr; }
    // Looks without consuming, for --realtime's optional rate.
    const wchar_t* Peek() const { return m_next < m_argc ? m_argv[m_next] : nullptr; }

private:
    int m_argc;
    wchar_t** m_argv;
    // Starts at 1 to skip argv[0], the program's name.
    int m_next = 1;
};

// Numbers are read by <charconv>, never through the C locale: the same
// command line means the same run under a locale with a decimal comma too.
template <typename Number>
bool ParseNumber(const wchar_t* text, Number& value)
{
    if (!text)
        return false;
    const std::string narrow = platform::NarrowLossless(text);
    const char* end = narrow.data() + narrow.size();
    // from_chars takes no leading '+' or whitespace, and no '-' for unsigned types, so "+5", " 5"
    // and "-1" as a count are refused; an empty word fails with invalid_argument.
    std::from_chars_result parsed = std::from_chars(narrow.data(), end, value);
    // Both tests are needed: ptr == end refuses trailing text, so "12x" fails though "12" was
    // read, and ec refuses a value out of the type's range, such as a count above uint64_t's
    // maximum.
    return parsed.ec == std::errc() && parsed.ptr == end;
}

// One helper per kind of value. Each takes the option's value from the
// command line; when it is not one, `problem` names the option and what it
// wanted.
bool Needs(const OptionSpec& option, const std::string& wanted, std::string& problem)
{
    // Always answers false, so a reader sets the message and fails in one return statement.
    problem = std::string(option.name) + " needs " + wanted;
    return false;
}

bool ReadWhole(Arguments& args, const OptionSpec& option, uint64_t high, uint64_t& value, std::string& problem)
{
    uint64_t parsed = 0;
    // Zero is refused as well as anything above `high`: --channels 300 fails against kMaxChannels,
    // 256, and --frames 0 fails too. On failure `value` keeps what it held.
    if (!ParseNumber(args.Take(), parsed) || parsed == 0 || parsed > high)
        return Needs(option, "a whole number from 1 to " + std::to_string(high), problem);
    value = parsed;
    return true;
}

// A number from `low` to `high`; NaN and infinities fail the comparisons.
bool ParseInRange(const wchar_t* text, double low, double high, double& value)
{
    double parsed = 0;
    if (!ParseNumber(text, parsed) || !(parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

bool ReadSeconds(Arguments& args, const OptionSpec& option, double& value, std::string& problem)
{
    // The same bounds serve --seconds, --interval and --stall: 0.0005 or 0 is refused, 0.001
    // accepted.
    if (!ParseInRange(args.Take(), kMinSeconds, kMaxSeconds, value))
        return Needs(option, "a number from " + Shortest(kMinSeconds) + " to " + Fixed(kMaxSeconds, 0), problem);
    return true;
}

bool ReadRate(Arguments& args, const OptionSpec& option, double& value, std::string& problem)
{
    // The low bound is the smallest positive normal double, so 0 and negative rates fail; whether
    // a rate makes a trial long enough to judge is tested later, in CheckTogether.
    if (!ParseInRange(args.Take(), std::numeric_limits<double>::min(), kMaxSeconds, value))
        return Needs(option, "a frame rate above 0, at most " + Fixed(kMaxSeconds, 0), problem);
    return true;
}

// --realtime's rate is optional: the next word is the rate when it is a
// number, and otherwise left for what it is.
bool ReadOptionalRate(Arguments& args, const OptionSpec& option, Options& options, std::string& problem)
{
    double rate = 0;
    // Peek leaves the word in place: in "--realtime --seconds 5", "--seconds" is no number and is
    // parsed next as its own option. A word that parses as any number, "0" or "-3" included, is
    // taken as the rate and then refused by ReadRate.
    if (!ParseNumber(args.Peek(), rate))
    {
        options.realtimeOwnRates = true;
        // Reset so that a later --realtime without R overrides an earlier --realtime R; whichever
        // --realtime comes last decides.
        options.realtime = 0;
        return true;
    }
    options.realtimeOwnRates = false;
    return ReadRate(args, option, options.realtime, problem);
}

bool ReadFile(Arguments& args, const OptionSpec& option, std::wstring& path, std::string& problem)
{
    const wchar_t* text = args.Take();
    // An empty word is refused as a path; a null one means the option was the last word.
    if (!text || *text == L'\0')
        return Needs(option, "a file", problem);
    path = text;
    return true;
}

bool ReadFrameAndFile(Arguments& args, const OptionSpec& option, uint64_t& frame, std::wstring& path,
                      std::string& problem)
{
    // Both words are taken before either is checked, so a bad frame number still consumes the file
    // word; frame 0 is refused because frames count from 1.
    const wchar_t* number = args.Take();
    const wchar_t* text = args.Take();
    if (!ParseNumber(number, frame) || frame == 0 || !text || *text == L'\0')
        return Needs(option, "a frame number from 1 to " + std::to_string(kMaxCount) + " and a file", problem);
    path = text;
    return true;
}

const OptionSpec* FindOption(const std::wstring& word)
{
    // Exact, case-sensitive match, each name widened for each comparison: "--frames=5" or
    // "--Frames" is not found, and ParseArguments then reports it as an unknown option.
    for (const OptionSpec& option : kOptions)
        if (word == platform::WidenLossless(option.name))
            return &option;
    return nullptr;
}

// The combinations the modes cannot run, and the default mode.
std::string CheckTogether(Options& options)
{
    // Any --channels, even --channels 1, puts the run in the many-pipeline modes, as --realtime
    // does.
    const bool manyChannels = options.channels != 0 || options.Realtime();
    if (options.streams.size() > 1 && !manyChannels)
        return "several streams are for --channels or --realtime, channel i decoding stream i mod their count";
    // Channel i decodes stream i mod their count: fewer channels would leave
    // a stream undecoded, while the run reported it.
    if (options.channels != 0 && options.channels < options.streams.size())
        return std::to_string(options.streams.size()) + " streams need at least as many channels, not "
            + std::to_string(options.channels);
    if (!options.referencePath.empty() && manyChannels)
        return "--reference is for one pipeline: not with --channels or --realtime";
    // Tested before the default --once is filled in below, so only a --once the user gave
    // conflicts here and in the --realtime test that follows.
    if (options.checkPasses && (options.once || manyChannels))
        return "--check-passes needs one looping pipeline: not with --once, --channels or --realtime";
    if (manyChannels && options.pngFrame != 0)
        return "--png is for one pipeline: not with --channels or --realtime";
    if (options.Realtime() && (options.once || options.frames != 0))
        return "--realtime trials run for a time: give --seconds, not --once or --frames";
    if (options.realtime > 0)
    {
        // Example: --realtime 0.5 with the default 10 s trial gives 10 × 0.5 = 5 pictures, under
        // 10, and is refused; --realtime 2 --seconds 1 fails on 1 s < 2 s. With each stream's own
        // rate, realtime is 0 and this test does not run.
        const double trial = options.seconds > 0 ? options.seconds : kDefaultTrialSeconds;
        if (trial < kMinTrialSeconds || trial * options.realtime < kMinTrialPictures)
            return "--realtime trials need at least " + Shortest(kMinTrialSeconds) + " s and "
                + Shortest(kMinTrialPictures) + " pictures of the rate to judge a channel; " + Shortest(trial)
                + " s at " + Shortest(options.realtime) + " fps is too short";
    }
    // The default mode: when nothing sets how long the run goes, the file is decoded once.
    if (options.frames == 0 && options.seconds == 0 && !options.checkPasses && !options.Realtime())
        options.once = true;
    // Example: --frames 10 --png 11 is refused, while --frames 10 --png 10 passes.
    if (options.pngFrame != 0 && options.frames != 0 && options.pngFrame > options.frames)
        return "--png asks for a frame after the last one --frames lets through";
    std::string refused;
    // RefuseOutput judges each output path against the options, and only the first refusal is
    // kept; the two outputs are then compared both as strings and through SameFile.
    if (!options.pngPath.empty())
        refused = RefuseOutput("--png", options.pngPath, options);
    if (refused.empty() && !options.jsonPath.empty())
        refused = RefuseOutput("--json", options.jsonPath, options);
    if (refused.empty() && !options.jsonPath.empty() && !options.pngPath.empty()
        && (options.jsonPath == options.pngPath || SameFile(options.jsonPath, options.pngPath)))
        refused = "--json and --png name the same file";
    return refused;
}

// `text` after `lead`, each of its lines indented as far as the lead.
std::string IndentHelp(std::string lead, const std::string& text)
{
    std::string out;
    // Testing start <= size lets the last line run when the text ends without a newline. Example:
    // "a\nb" with lead "  --x" gives "  --x" + "a", then five spaces + "b".
    for (size_t start = 0; start <= text.size();)
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += lead + text.substr(start, end - start) + '\n';
        // After the first line the lead becomes spaces of its own width, so continuation lines
        // start under the help's first character.
        lead.assign(lead.size(), ' ');
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<Options> ParseArguments(int argc, wchar_t** argv, std::string& problem)
{
    Options options;
    Arguments args(argc, argv);
    while (!args.Done())
    {
        // Not null: Done() was false.
        const std::wstring word = args.Take();
        const OptionSpec* option = FindOption(word);
        bool ok = true;
        if (!option)
        {
            // A lone "-" is one character long and is kept as a stream path, not as an option.
            if (word.size() > 1 && word[0] == L'-')
                problem = "unknown option " + platform::NarrowLossless(word);
            else
                options.streams.push_back(word);
            ok = problem.empty();
        }
        else
        {
            uint64_t channels = 0;
            switch (option->id)
            {
            // A repeated option overwrites what the earlier one set.
            case OptionId::Frames: ok = ReadWhole(args, *option, kMaxCount, options.frames, problem); break;
            case OptionId::Seconds: ok = ReadSeconds(args, *option, options.seconds, problem); break;
            case OptionId::Interval: ok = ReadSeconds(args, *option, options.interval, problem); break;
            case OptionId::Realtime: ok = ReadOptionalRate(args, *option, options, problem); break;
            case OptionId::Json: ok = ReadFile(args, *option, options.jsonPath, problem); break;
            case OptionId::Reference: ok = ReadFile(args, *option, options.referencePath, problem); break;
            case OptionId::Stall: ok = ReadSeconds(args, *option, options.stall, problem); break;
            case OptionId::Png:
                ok = ReadFrameAndFile(args, *option, options.pngFrame, options.pngPath, problem);
                break;
            case OptionId::Channels:
                // kMaxChannels fits uint32_t, so the narrowing cast keeps the value; on failure
                // channels stays 0 and the parse ends anyway.
                ok = ReadWhole(args, *option, kMaxChannels, channels, problem);
                options.channels = static_cast<uint32_t>(channels);
                break;
            case OptionId::CheckPasses: options.checkPasses = true; break;
            case OptionId::Once: options.once = true; break;
            case OptionId::Quiet: options.quiet = true; break;
            // --help ends the parse at once, whatever follows it; the cleared problem tells the
            // caller to print the usage and exit with 0.
            case OptionId::Help: problem.clear(); return std::nullopt;
            // --version answers at once, needing no stream and skipping CheckTogether.
            case OptionId::Version: options.version = true; return options;
            }
        }
        if (!ok)
            return std::nullopt;
    }
    if (options.streams.empty())
        problem = "no stream path given";
    else
    {
        // streamNames keeps the words as typed; the caller later replaces `streams` with the paths
        // it decodes, while reports go on naming the typed ones.
        options.stream = options.streams.front();
        options.streamNames = options.streams;
        // CheckTogether may set `once`, so it runs on the options that are returned.
        problem = CheckTogether(options);
    }
    if (!problem.empty())
        return std::nullopt;
    return options;
}

std::string UsageText()
{
    // The synopsis, wrapped before a line grows past this.
    constexpr size_t kWidth = 100;
    // 22 columns, the width of "Usage: pellmark-bench ", so wrapped items line up under STREAM....
    const std::string synopsisIndent(22, ' ');
    // Help text starts in this column.
    constexpr size_t kHelpColumn = 20;
    std::string synopsis = "Usage: pellmark-bench STREAM...";
    std::string text;
    std::string help;
    for (const OptionSpec& option : kOptions)
    {
        if (option.help.empty())
            continue;
        const std::string shown = std::string(option.name) + (*option.value ? " " : "") + option.value;
        const std::string item = "[" + shown + "]";
        // The 1 counts the space before the item; an item that does not fit opens a new line
        // rather than being split.
        if (synopsis.size() + 1 + item.size() > kWidth)
        {
            text += synopsis + '\n';
            synopsis = synopsisIndent + item;
        }
        else
            synopsis += " " + item;

        // A lead as wide as the column still has a space after it.
        std::string lead = "  " + shown;
        // Each lead in the table is at most 18 wide, so all help starts in column 20; a wider lead
        // would get a single space and push its help to the right.
        lead.resize(std::max(kHelpColumn, lead.size() + 1), ' ');
        help += IndentHelp(lead, option.help);
    }
    // Order: the full synopsis lines, the last partial one, the help rows, then the exit codes.
    return text + synopsis + '\n' + help + kExitCodes;
}
