/*
 * Keeps one process-wide flag. Once LatchCtrlC installs the handler, a Ctrl+C sets it and is
 * reported as handled, and CtrlCPressed reads it; nothing clears it.
 */
#include "bench/ctrl_c.h"

#include <atomic>
#include <cstdint>

#include "platform/console_control.h"

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the Ctrl+C latch runs in a signal handler");

bool OnConsoleControl(uint32_t ctrlType)
{
    if (ctrlType != platform::CTRL_C_EVENT)
        return false;
    g_interrupted.store(true);
    return true;
}

}  // namespace

void LatchCtrlC()
{
    platform::SetConsoleCtrlHandler(OnConsoleControl, true);
}

bool CtrlCPressed()
{
    return g_interrupted.load();
}
