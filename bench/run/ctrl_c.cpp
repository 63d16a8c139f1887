/*
 * Counts Ctrl+C presses in a lock-free atomic that the console control handler increments and any
 * thread reads, so a press is latched rather than ending the process.
 */
#include "bench/run/ctrl_c.h"

#include <atomic>
#include <cstdint>

#include "platform/console_control.h"

namespace {

std::atomic<uint32_t> g_presses{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the Ctrl+C latch runs in a signal handler");

bool OnConsoleControl(uint32_t ctrlType)
{
    if (ctrlType != platform::CTRL_C_EVENT)
        return false;
    g_presses.fetch_add(1);
    return true;
}

}  // namespace

void LatchCtrlC()
{
    platform::SetConsoleCtrlHandler(OnConsoleControl, true);
}

bool CtrlCPressed()
{
    return g_presses.load() != 0;
}

uint32_t CtrlCPresses()
{
    return g_presses.load();
}
