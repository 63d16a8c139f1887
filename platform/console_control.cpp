#include "platform/console_control.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {
namespace {

std::atomic<ConsoleCtrlRoutine> g_routine{nullptr};
static_assert(std::atomic<ConsoleCtrlRoutine>::is_always_lock_free,
              "the routine is read inside a signal handler");

extern "C" void OnInterrupt(int)
{
    ConsoleCtrlRoutine routine = g_routine.load();
    if (routine && routine(CTRL_C_EVENT))
        return;
    // Not handled: let the default action end the process, as if no handler
    // had been installed.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
}

}  // namespace

InterruptsKeptFromNewThreads::InterruptsKeptFromNewThreads()
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &m_previousMask);
}

InterruptsKeptFromNewThreads::~InterruptsKeptFromNewThreads()
{
    // A Ctrl+C that came meanwhile is delivered here, with the action in
    // force at that moment.
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

bool SetConsoleCtrlHandler(ConsoleCtrlRoutine routine, bool add)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (add)
    {
        if (!routine)
            return false;
        g_routine.store(routine);
        action.sa_handler = OnInterrupt;
        action.sa_flags = SA_RESTART;
    }
    else
    {
        g_routine.store(nullptr);
        action.sa_handler = SIG_DFL;
    }
    if (sigaction(SIGINT, &action, nullptr) != 0)
        return false;
    if (add)
    {
        // A parent may hand over SIGINT blocked as well as ignored; either
        // way Ctrl+C has to reach the handler on this thread.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        return pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr) == 0;
    }
    return true;
}

void Sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
