#pragma once

#include <cstdint>

namespace platform {

// Console control events as the program sees them. Only Ctrl+C (SIGINT) is
// delivered; every other signal keeps the disposition the process inherited.
constexpr uint32_t CTRL_C_EVENT = 0;

// Answers true when it handled the event. It runs inside a signal handler:
// it may only touch lock-free atomics.
using ConsoleCtrlRoutine = bool (*)(uint32_t ctrlType);

// Blocks SIGINT in the calling thread, and so in every thread it starts from
// now on (the decoder's, and the codec's own). The thread that later calls
// SetConsoleCtrlHandler unblocks it, so Ctrl+C always reaches that thread and
// never interrupts one that runs codec code. Call before starting threads.
void RouteInterruptToInstaller();

// Installs `routine` for SIGINT (add = true) or restores the default action
// (add = false). Installed even when SIGINT was inherited as ignored: a shell
// starts background jobs that way and they must still halt in order. When the
// routine declines an event the default action ends the process.
bool SetConsoleCtrlHandler(ConsoleCtrlRoutine routine, bool add);

void Sleep(uint32_t milliseconds);

}  // namespace platform
