/*
 * Runs the shipped H264DecoderThread once over a test's bytes and reports what it printed and
 * delivered. DecodeOnce writes the bytes to a private file, reads that file through OnePassSource
 * and ChunkedSource, and collects frames through the worker's observer. It waits up to
 * options.limit and then halts the worker as hung. PassResult's methods judge the captured console
 * text against console_contract's start and error lines.
 */
#include "pass_runner.h"

#include <algorithm>
#include <thread>

#include "console_capture.h"
#include "console_contract.h"
#include "decoder/h264decoder.h"
#include "io/file_source.h"
#include "io/one_pass_source.h"

namespace conformance {
namespace {

const std::string kStartLine = console_contract::kStartLine;
const std::string kErrorPrefix = console_contract::kErrorLinePrefix;

// Hands out at most `limit` bytes a read, as a source that delivers the
// stream in small pieces would.
class ChunkedSource : public queue_interface
{
public:
    ChunkedSource(queue_interface& inner, size_t limit) : m_inner(inner), m_limit(limit) {}

    int32_t Read(uint8_t* buffer, int32_t count) override
    {
        // A limit of 0, or a request already within the limit, passes through unchanged; otherwise
        // a request for 65536 with limit 4096 becomes a read of 4096.
        if (m_limit != 0 && count > 0 && static_cast<size_t>(count) > m_limit)
            count = static_cast<int32_t>(m_limit);
        return m_inner.Read(buffer, count);
    }
    // The remaining calls are forwarded unchanged.
    int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override { return m_inner.FourArgOp(a, b, c, d); }
    int32_t IntOp() override { return m_inner.IntOp(); }
    void OnRunStart() override { m_inner.OnRunStart(); }

private:
    queue_interface& m_inner;
    size_t m_limit;
};

} // namespace

bool PassResult::Completed() const
{
    // The console must be exactly the start line, so any error line fails the check.
    return !hung && console == kStartLine && exceptions.empty();
}

bool PassResult::EndedWith(int32_t location, const std::string& text) const
{
    return !hung && exceptions.empty() && console == kStartLine + console_contract::ErrorLine(location, text);
}

std::vector<int32_t> PassResult::ErrorLocations() const
{
    std::vector<int32_t> locations;
    // Each match restarts the search one character past itself, and std::stoi reads the number
    // right after the prefix.
    for (size_t at = console.find(kErrorPrefix); at != std::string::npos;
         at = console.find(kErrorPrefix, at + 1))
        locations.push_back(std::stoi(console.substr(at + kErrorPrefix.size())));
    return locations;
}

std::string PassResult::Describe() const
{
    std::string text = std::to_string(frames) + " frames";
    if (hung)
        text += ", HUNG";
    if (!numbersInOrder)
        text += ", frame numbers out of order";
    text += "; console: \"" + console + "\"";
    if (!exceptions.empty())
        text += "; exception: \"" + exceptions + "\"";
    return text;
}

RgbFrame FrameOf(uint32_t number, const mfxFrameSurface1& surface)
{
    RgbFrame frame;
    // Observer numbers start at 1, while RgbFrame indexes start at 0.
    frame.index = number - 1;
    frame.bgra = std::min({surface.Data.B, surface.Data.G, surface.Data.R});
    frame.pitch = surface.Data.Pitch;
    frame.width = surface.Info.CropW;
    frame.height = surface.Info.CropH;
    return frame;
}

PassResult DecodeOnce(const std::vector<uint8_t>& input, const PassOptions& options, const FrameSink& sink)
{
    const std::string path = PrivateFile("input", input);
    FileSource file(std::wstring(path.begin(), path.end()));
    OnePassSource onePass(file, nullptr);
    ChunkedSource source(onePass, options.readSize);

    PassResult result;
    // The capture outlives the worker's block, so everything the worker writes, including during
    // its destruction, is captured before being read.
    testing_support::ConsoleCapture<> capture;
    {
        H264DecoderThread worker(&source, 0);
        // The frame observer runs on the worker; the result is read only
        // after the worker is joined.
        worker.SetFrameObserver([&](uint32_t number, const mfxFrameSurface1& surface) {
            // Once a number arrives out of sequence, the flag stays false.
            result.numbersInOrder = result.numbersInOrder && number == result.frames + 1;
            ++result.frames;
            if (sink)
                sink(FrameOf(number, surface));
        });
        DecoderSettings settings;
        settings.frameRate = 5;  // as the program sets it
        worker.Start(settings);
        const auto deadline = std::chrono::steady_clock::now() + options.limit;
        // Polls every 2 ms until the worker stops or the deadline passes.
        while (worker.IsRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (worker.IsRunning())
        {
            result.hung = true;
            // A worker still running at the deadline is halted before its block ends and destroys
            // it.
            worker.Halt();
        }
    }
    result.console = capture.Wide();
    result.exceptions = capture.Narrow();
    return result;
}

} // namespace conformance
