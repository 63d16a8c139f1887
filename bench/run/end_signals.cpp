#include "bench/run/end_signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "bench/input/media_input.h"

namespace {

void RemoveThenDie(sigset_t awaited)
{
    int received = 0;
    while (sigwait(&awaited, &received) != 0)
    {
    }
    RemoveScratchFoldersNow();
    // The default action, raised on this thread with the signal unblocked
    // here alone: the process ends with the status the sender expects.
    std::signal(received, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, received);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(received);
}

}  // namespace

void RemoveScratchFoldersOnEndSignals()
{
    sigset_t awaited;
    sigemptyset(&awaited);
    for (const int signalNumber : {SIGTERM, SIGHUP})
    {
        struct sigaction inherited {};
        if (sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            sigaddset(&awaited, signalNumber);
    }
    if (sigisemptyset(&awaited))
        return;
    pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
    // The waiting thread takes no other signal: Ctrl+C keeps reaching the
    // threads it reaches without it.
    sigset_t all;
    sigset_t kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    std::thread(RemoveThenDie, awaited).detach();
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}
