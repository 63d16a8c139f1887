// The console texts of the statuses and the shape of an error line.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk_standin.h"
#include "test_support.h"

namespace
{
using namespace decoder_test;
using sdk_standin::Fn;

// One row of the parameter table: a status and the exact text the report must print for it.
struct StatusText
{
    int status;
    const char* text;
};

// Lets gtest name a failing parameter by its status number instead of dumping the struct's bytes.
void PrintTo(const StatusText& t, std::ostream* os)
{
    *os << t.status;
}

// Runs 0 down to -24 and adds codes outside that range; those, like -22 and -24, must fall back to
// the same generic text.
const StatusText kTexts[] = {
    {0, "No error"},
    {-1, "Unknown error"},
    {-2, "Null pointer"},
    {-3, "Unsupported feature/library load error"},
    {-4, "Could not allocate memory"},
    {-5, "Insufficient IO buffers"},
    {-6, "Invalid handle"},
    {-7, "Memory lock failure"},
    {-8, "Function called before initialization"},
    {-9, "Specified object not found"},
    {-10, "More input data expected"},
    {-11, "More output surfaces expected"},
    {-12, "Operation aborted"},
    {-13, "Hardware device lost"},
    {-14, "Incompatible video parameters"},
    {-15, "Invalid video parameters"},
    {-16, "Undefined behaviour"},
    {-17, "Device operation failure"},
    {-18, "More bitstream data expected"},
    {-19, "Incompatible audio parameters"},
    {-20, "Invalid audio parameters"},
    {-21, "Invalid audio parameters"},
    {-22, "Unknown error!"},
    {-23, "IPC timeout"},
    {-24, "Unknown error!"},
    {-100, "Unknown error!"},
    {MFX_WRN_DEVICE_BUSY, "Unknown error!"},
    {MFX_WRN_PARTIAL_ACCELERATION, "Unknown error!"},
};

class StatusTextTest : public ::testing::TestWithParam<StatusText>
{
};

TEST_P(StatusTextTest, LineNamesFileLocationAndText)
{
    const StatusText& entry = GetParam();
    ConsoleCapture capture;
    // No source and no Start: ReportError only formats and prints, so no thread is needed.
    H264DecoderThread worker(nullptr, 0);
    // The file and line passed in are what the line names, so the expectation is built from the
    // same site constant.
    H264DecoderThreadTestPeer::ReportError(worker, static_cast<mfxStatus>(entry.status), "decoder/h264decoder.cpp", site::kMainLoopEnd);
    EXPECT_EQ(capture.Wide(), ErrorLine(site::kMainLoopEnd, entry.text));
}

// Test names must be identifiers, so the sign becomes a word: -13 gives "minus13", 0 gives
// "plus0".
std::string StatusName(const ::testing::TestParamInfo<StatusText>& info)
{
    const int s = info.param.status;
    return s < 0 ? "minus" + std::to_string(-s) : "plus" + std::to_string(s);
}

INSTANTIATE_TEST_SUITE_P(AllTexts, StatusTextTest, ::testing::ValuesIn(kTexts), StatusName);

TEST(StatusReport, RepeatedAndConcurrentFirstCallsPrintWholeLines)
{
    // The table is created once, safely, whichever thread reports first.
    ConsoleCapture capture;
    H264DecoderThread worker(nullptr, 0);
    std::vector<std::thread> threads;
    // Four threads times 50 reports give the 200 expected lines; a line split by another thread
    // would break the exact string comparison.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                H264DecoderThreadTestPeer::ReportError(worker, MFX_ERR_ABORTED, "f.cpp", 1);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += "Error: f.cpp(1) Operation aborted\n";
    EXPECT_EQ(capture.Wide(), expected);
}

TEST(StatusReport, LineIsWrittenInOnePieceAndFlushed)
{
    // The sink sees one insertion per line, so the halting lines of the main
    // thread cannot land inside it.
    class CountingBuffer : public std::wstreambuf
    {
    public:
        int writes = 0;
        std::wstring text;

    protected:
        // Each overflow or xsputn call counts as one write, so the count shows how many pieces a
        // line was sent in.
        int_type overflow(int_type c) override
        {
            ++writes;
            text.push_back(traits_type::to_char_type(c));
            return c;
        }
        std::streamsize xsputn(const wchar_t* s, std::streamsize n) override
        {
            ++writes;
            text.append(s, static_cast<size_t>(n));
            return n;
        }
        int sync() override
        {
            // Marks each flush in the text, showing where flushes fall relative to the lines.
            text += L"<flush>";
            return 0;
        }
    };

    sdk_standin::Reset();
    // SetFrameAllocator is scripted to answer MFX_ERR_ABORTED, which here yields the two error
    // lines expected below.
    sdk_standin::Script(Fn::SetFrameAllocator, {MFX_ERR_ABORTED});
    FakeSource source(StreamBytes(100));
    CountingBuffer buffer;
    // All wide output goes to the counter until the old buffer is restored, which happens after
    // the worker's scope, so its destructor's output counts too.
    std::wstreambuf* old = std::wcout.rdbuf(&buffer);
    {
        H264DecoderThread worker(&source, 0);
        worker.Start(DecoderSettings{});
        WaitUntilFinished(worker);
    }
    std::wcout.rdbuf(old);

    // Two writes for two lines means each line, newline included, arrived in one call.
    EXPECT_EQ(buffer.writes, 2);
    EXPECT_EQ(buffer.text, L"Error: decoder/h264decoder.cpp(426) Operation aborted\n<flush>"
                           L"Error: decoder/h264decoder.cpp(551) Operation aborted\n<flush>");
}

}  // namespace
