// pellmark-bench: runs the same worker and decode pass as pellmark, counts
// the frames it delivers, and prints what the run cost. This file reads the
// command line and picks the mode; each job has its own file (see the
// README's layout of bench/).

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/check/frame_md5.h"
#include "bench/input/machine_facts.h"
#include "bench/input/media_input.h"
#include "bench/options.h"
#include "bench/report/json_lines.h"
#include "bench/report/report.h"
#include "bench/run/ctrl_c.h"
#include "bench/run/end_signals.h"
#include "bench/run/error_line_watch.h"
#include "bench/run/modes.h"
#include "platform/wide_main.h"
#include "platform/wide_text.h"

namespace {

int BenchMain(int argc, wchar_t** argv)
{
    std::string problem;
    const std::optional<Options> parsed = ParseArguments(argc, argv, problem);
    if (!parsed)
    {
        if (!problem.empty())
            std::cout << "pellmark-bench: " << problem << '\n';
        std::cout << UsageText() << std::flush;
        return problem.empty() ? kExitOk : kExitUsage;
    }
    Options options = *parsed;
    if (options.version)
    {
        std::cout << VersionText(ReadMachineFacts()) << std::flush;
        return kExitOk;
    }

    // A list that cannot be read is a bad command line, refused before
    // anything is decoded.
    std::optional<FrameMd5List> list;
    if (!options.referencePath.empty())
    {
        const std::string path = platform::NarrowLossless(options.referencePath);
        std::string why;
        list.emplace();
        if (!LoadFrameMd5List(path, *list, why))
        {
            std::cout << "pellmark-bench: --reference " << path << ": " << why << std::endl;
            return kExitUsage;
        }
    }

    // No thread runs yet: the ones to come inherit SIGTERM and SIGHUP blocked.
    RemoveScratchFoldersOnEndSignals();

    // From here Ctrl+C is latched: the extraction of a container's video and
    // the stream headers read next may take long.
    LatchCtrlC();

    // The H.264 of containers goes to private raw copies, removed at exit;
    // anything the runtime cannot decode is refused before any decode.
    ScratchFolder scratch;
    for (size_t i = 0; i < options.streams.size(); ++i)
    {
        std::string refusal;
        const std::optional<PreparedInput> input =
            PrepareInput(platform::NarrowLossless(options.streams[i]), scratch,
                         "stream-" + std::to_string(i + 1) + ".h264", CtrlCPressed, refusal);
        if (!input)
        {
            if (CtrlCPressed())
            {
                std::cout << "pellmark-bench: Ctrl+C during the extraction of "
                          << platform::NarrowLossless(options.streams[i]) << std::endl;
                return kExitFailed;
            }
            std::cout << "pellmark-bench: " << refusal << std::endl;
            return kExitUsage;
        }
        if (!input->note.empty())
            std::cout << "pellmark-bench: " << input->note << std::endl;
        options.streams[i] = platform::WidenLossless(input->decodePath);
    }
    options.stream = options.streams.front();

    // A run refused never touches the --json file: every refusal comes
    // before it is opened, and --realtime's need the streams' rates.
    std::vector<StreamFiguresLine> streams;
    StreamsUnread unread;
    if (options.Realtime() && ReadStreamHeaders(options, streams, unread))
    {
        const std::string refused = RefuseRealtimeRates(options, streams);
        if (!refused.empty())
        {
            std::cout << "pellmark-bench: " << refused << std::endl;
            return kExitUsage;
        }
    }

    JsonLinesFile json;
    if (!options.jsonPath.empty())
    {
        const std::string path = platform::NarrowLossless(options.jsonPath);
        std::string error;
        if (!json.Open(path, error))
        {
            std::cout << "pellmark-bench: --json: cannot write " << path << ": " << error << std::endl;
            return kExitUsage;
        }
    }
    Report report(std::cout, options.jsonPath.empty() ? nullptr : &json);
    report.Machine(ReadMachineFacts());

    ErrorLineWatch errorLines;
    errorLines.SetListener([&report](const std::string& line, bool answersHalt) {
        report.ErrorLine(line, answersHalt);
    });
    WatchedConsole watchedConsole(errorLines);

    if (options.Realtime())
        return FindRealtimeCapacity(options, streams, unread, errorLines, report);
    if (options.channels != 0)
        return RunManyChannels(options, errorLines, report);
    return RunOnePipeline(options, list ? &*list : nullptr, errorLines, report);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// libp11-kit, which libavformat brings in through GnuTLS, keeps a locale made
// in its constructor for the life of the process: not ours to free. Its
// stack, unwound fast, ends in glibc's locale code (__argz_add_sep, called by
// newlocale alone).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libp11-kit.so\nleak:__argz_add_sep\n";
}
#endif

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, BenchMain);
}
