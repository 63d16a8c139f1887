/*
 * Serves the decoder tests with a byte source and a few waits around the worker thread. FakeSource
 * answers each Read from a queue of forced answers first, then from its stored bytes, once or in a
 * loop, and runs the test's hooks on the worker thread as it goes. WaitUntilFinished and
 * WaitForStopRequest poll the worker every millisecond. RunPass keeps one ConsoleCapture open
 * across the worker's whole life, so the start line and whatever the destructor's join prints are
 * both captured.
 */
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "alloc_tracker.h"
#include "sdk_standin.h"

namespace decoder_test
{

FakeSource::FakeSource(std::vector<uint8_t> bytes, bool looping) : m_bytes(std::move(bytes)), m_looping(looping)
{
}

int32_t FakeSource::Read(uint8_t* buffer, int32_t count)
{
    // The pause keeps the test's own bookkeeping allocations, such as the push_back below, out of
    // the worker's heap record.
    alloc_tracker::Pause pause;
    requested.push_back(count);
    if (onRead)
        onRead();
    if (!forcedAnswers.empty())
    {
        const int32_t answer = forcedAnswers.front();
        forcedAnswers.pop_front();
        return answer;
    }
    // Example: 10 bytes, position 8, count 4 copies 2; because 2 < 4, a looping source then
    // rewinds to 0.
    const size_t n = std::min(static_cast<size_t>(count), m_bytes.size() - m_position);
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position), n, buffer);
    m_position += n;
    if (m_looping && n < static_cast<size_t>(count))
        m_position = 0;
    // Only a read that stored nothing is special; with no bytes at all, a looping source answers
    // MFX_ERR_MORE_DATA on every read.
    if (n == 0)
        return m_looping ? MFX_ERR_MORE_DATA : 0;
    return static_cast<int32_t>(n);
}

void FakeSource::Truncate()
{
    m_bytes.clear();
    m_position = 0;
}

void FakeSource::OnRunStart()
{
    ++runStarts;
    if (onRunStart)
        onRunStart();
    if (trackAllocations)
        alloc_tracker::TrackCurrentThread();
}

std::vector<uint8_t> StreamBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

bool WaitUntilFinished(const H264DecoderThread& worker)
{
    // After 60 s it answers false, so a hung pass fails the test instead of blocking it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker.IsRunning())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void WaitForStopRequest(const H264DecoderThread& worker)
{
    // There is no deadline: this returns only once Halt has set the flag.
    while (!H264DecoderThreadTestPeer::StopRequested(worker))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string RunPass(queue_interface& source, const std::function<void(H264DecoderThread&)>& prepare,
                    std::string* narrow)
{
    ConsoleCapture capture;
    {
        H264DecoderThread worker(&source, 0);
        if (prepare)
            prepare(worker);
        worker.Start(DecoderSettings{});
        // On a timeout the scope is still left, so the worker's destructor runs before the early
        // return.
        if (!WaitUntilFinished(worker))
            return "pass did not end";
    }
    // Read only after the worker is destroyed, so anything printed during its join is included.
    if (narrow != nullptr)
        *narrow = capture.Narrow();
    return capture.Wide();
}

}  // namespace decoder_test
