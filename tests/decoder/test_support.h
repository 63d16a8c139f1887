#pragma once

// Shared pieces of the decoder tests: console capture, a scripted byte
// source and a helper that runs one decode pass to its end.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "alloc_tracker.h"
#include "console_capture.h"
#include "decoder/h264decoder.h"
#include "console_contract.h"
#include "io/queue_interface.h"

// Reaches what no pass shows from outside: ReportError for statuses no pass
// reports, and the stop flag, which a test polls to know that Halt has set it.
struct H264DecoderThreadTestPeer
{
    static void ReportError(H264DecoderThread& worker, mfxStatus status, const char* file, int32_t line)
    {
        worker.ReportError(status, file, line);
    }
    static bool StopRequested(const H264DecoderThread& worker) { return worker.m_stopRequested.load(); }
};

namespace decoder_test
{

// The console's lines, as the contract spells them.
namespace site = console_contract::site;
using console_contract::ErrorLine;
using console_contract::HaltLines;
const std::string kStartLine = console_contract::kStartLine;

// The console, with the capture's own allocations kept out of the heap record.
using ConsoleCapture = testing_support::ConsoleCapture<alloc_tracker::Pause>;

// A byte source over a byte string. Finite: answers 0, the end of the
// stream, once the bytes are used up, like a one-pass source. Looping:
// rewinds at every short read and answers MFX_ERR_MORE_DATA when it stored
// nothing, like the file source.
class FakeSource : public queue_interface
{
public:
    explicit FakeSource(std::vector<uint8_t> bytes = {}, bool looping = false);

    int32_t Read(uint8_t* buffer, int32_t count) override;
    int32_t FourArgOp(uint32_t, uint32_t, uint32_t, uint32_t) override { return MFX_ERR_UNKNOWN; }
    int32_t IntOp() override { return 0; }
    void OnRunStart() override;

    // Drops every byte, as when the file under a looping source is emptied.
    void Truncate();

    // Answers taken before the bytes: each is returned as is, nothing stored.
    std::deque<int32_t> forcedAnswers;
    // Called on the worker in OnRunStart.
    std::function<void()> onRunStart;
    // Called on the worker at the start of every Read.
    std::function<void()> onRead;
    // Records the worker's heap traffic from OnRunStart on.
    bool trackAllocations = false;

    // Only read after the worker has been joined.
    std::vector<int32_t> requested;  // the count of every Read
    int runStarts = 0;

private:
    std::vector<uint8_t> m_bytes;
    bool m_looping;
    size_t m_position = 0;
};

// Bytes that stand for a stream; the stand-in does not parse them.
std::vector<uint8_t> StreamBytes(size_t count);

// Runs one pass over `source` to its end and answers the wide output. The
// worker is destroyed (joined) before the function returns.
std::string RunPass(queue_interface& source, const std::function<void(H264DecoderThread&)>& prepare = {},
                    std::string* narrow = nullptr);

// Waits until the worker is no longer running.
bool WaitUntilFinished(const H264DecoderThread& worker);

// Holds the calling thread (the worker, in a hook) until the main thread's
// Halt has set the stop flag.
void WaitForStopRequest(const H264DecoderThread& worker);

}  // namespace decoder_test
