#pragma once

#include <csignal>
#include <cstdint>

namespace platform {

// Console control events as the program sees them. Only Ctrl+C (SIGINT) is
// delivered; every other signal keeps the disposition the process inherited.
constexpr uint32_t CTRL_C_EVENT = 0;

// Answers true when it handled the event. It runs inside a signal handler:
// it may only touch lock-free atomics.
using ConsoleCtrlRoutine = bool (*)(uint32_t ctrlType);

// While it lives, the calling thread blocks SIGINT, so every thread started
// meanwhile (and every thread those start: the codec's own) inherits a mask
// without it. Ctrl+C then always reaches the thread that waits for it, never
// one busy in codec code, where a sanitizer could hold it back.
class InterruptsKeptFromNewThreads
{
public:
    InterruptsKeptFromNewThreads();
    ~InterruptsKeptFromNewThreads();
    InterruptsKeptFromNewThreads(const InterruptsKeptFromNewThreads&) = delete;
    InterruptsKeptFromNewThreads& operator=(const InterruptsKeptFromNewThreads&) = delete;

private:
    sigset_t m_previousMask;
};

// Installs `routine` for SIGINT (add = true) or restores the default action
// (add = false). Installed even when SIGINT was inherited as ignored: a shell
// starts background jobs that way and they must still halt in order. Adding
// also unblocks SIGINT on the calling thread, for a parent that left it
// blocked. When the routine declines an event the default action ends the
// process.
bool SetConsoleCtrlHandler(ConsoleCtrlRoutine routine, bool add);

void Sleep(uint32_t milliseconds);

}  // namespace platform
