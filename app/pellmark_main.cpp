#include "app/pellmark_main.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>

#include "decoder/exception_barrier.h"
#include "io/file_source.h"
#include "platform/console_control.h"

namespace {

// The quit latch: set once by Ctrl+C, never cleared. Written from a signal
// handler, so it has to be a lock-free atomic.
bool KeepRunning(const bool* request)
{
    static std::atomic<bool> quitRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    if (request)
        quitRequested.store(true);
    return !quitRequested.load();
}

bool ConsoleCtrlHandler(uint32_t ctrlType)
{
    if (ctrlType != platform::CTRL_C_EVENT)
        return false;
    const bool quit = true;
    KeepRunning(&quit);
    return true;
}

// Registers for the life of the process: nothing ever removes the handler.
class CtrlHandlerInstaller
{
public:
    CtrlHandlerInstaller() { platform::SetConsoleCtrlHandler(ConsoleCtrlHandler, true); }
};

}  // namespace

int PellmarkMain(int /*argc*/, wchar_t** argv, const FrameObserver& observer)
{
    RunBehindExceptionBarrier([&] {
        if (!argv[1])
            throw "usage: Pellmark path\\to\\raw\\H264\\bitstream";

        FileSource source{std::wstring(argv[1])};
        DecoderSettings settings;
        settings.frameRate = 5;
        H264DecoderThread decoder(&source, 0);
        if (observer)
            decoder.SetFrameObserver(observer);
        {
            platform::InterruptsKeptFromNewThreads ctrlCStaysOnThisThread;
            decoder.Start(settings);
        }
        CtrlHandlerInstaller ctrlHandler;

        std::wcout << "Ctrl+C to quit ...\n" << std::flush;
        while (KeepRunning(nullptr))
            platform::Sleep(50);

        decoder.Halt();
    });
    return 0;
}
