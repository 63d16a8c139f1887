// Writes to the console the way pellmark does (both standard streams through
// the platform sink, with the same exception barrier) so the sink's promises
// can be checked from outside through a pipe.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/exception_barrier.h"
#include "platform/console.h"
#include "platform/wide_main.h"

namespace {

void WideThenNarrow()
{
    std::wcout << "wide one\n" << std::flush;
    std::wcout << L"wide two " << 2 << std::endl;
    std::cout << "narrow after wide" << std::endl;
}

void TwoThreads()
{
    auto writer = [](wchar_t mark, int lines) {
        for (int i = 0; i < lines; ++i)
        {
            if (mark == L'N')
                std::cout << std::string(60, 'N') << ' ' << i << '\n' << std::flush;
            else
                std::wcout << std::wstring(60, mark) << L' ' << i << L'\n' << std::flush;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, L'A', 400);
    threads.emplace_back(writer, L'N', 400);
    threads.emplace_back(writer, L'B', 400);
    for (std::thread& t : threads)
        t.join();
}

void Unencodable()
{
    std::wcout << L"snow \u2603 and \xdcff done" << std::endl;
    std::wcout << "still here\n" << std::flush;
}

// A progress line, shortened, then interrupted by another thread's line.
void StatusLine()
{
    platform::ShowStatusLine("progress 10");
    platform::ShowStatusLine("p 2");
    std::thread([] { std::wcout << L"line from a thread\n" << std::flush; }).join();
    platform::ShowStatusLine("progress 3");
    platform::EndStatusLine();
    platform::EndStatusLine();
}

// Prints what the observer saw once it is gone, '\n' shown as '|'.
void Observed()
{
    std::string seen;
    platform::ObserveConsoleOutput([&seen](const std::string& text) {
        seen += "[" + text + "]";
        return true;
    });
    std::cout << "narrow\n" << std::flush;
    std::thread([] { std::wcout << L"wide\n" << std::flush; }).join();
    std::cout << "unfinished" << std::flush;
    platform::ObserveConsoleOutput(nullptr);
    for (char& c : seen)
        c = c == '\n' ? '|' : c;
    std::cout << "\nseen " << seen << std::endl;
}

int ProbeMain(int argc, wchar_t** argv)
{
    RunBehindExceptionBarrier([&] {
        const std::wstring mode = argc > 1 ? argv[1] : L"";
        if (mode == L"mixed")
            WideThenNarrow();
        else if (mode == L"threads")
            TwoThreads();
        else if (mode == L"unencodable")
            Unencodable();
        else if (mode == L"status")
            StatusLine();
        else if (mode == L"observe")
            Observed();
        else if (mode == L"throw")
            throw "thrown text";
        else if (mode == L"partial")
            // Another thread's unfinished line, flushed when that thread ends.
            std::thread([] { std::wcout << L"no newline"; }).join();
        else
            throw std::runtime_error("unknown probe mode");
        std::wcout << "end\n" << std::flush;
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return platform::RunWideMain(argc, argv, ProbeMain);
}
