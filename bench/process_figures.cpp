/*
 * Measures what the running process costs: resident memory, read from the VmRSS line of
 * /proc/self/status, and CPU time, from getrusage and the calling thread's CPU clock. ResidentKib
 * records every reading in a process-wide atomic maximum. PeakResidentMib reports the largest of
 * that maximum, the kernel's ru_maxrss and a fresh reading.
 */
#include "bench/process_figures.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <string>

namespace {

// The largest VmRSS reading so far, in KiB, shared by every thread that calls ResidentKib.
std::atomic<uint64_t> g_largestResidentKib{0};

void NoteResident(uint64_t kib)
{
    uint64_t largest = g_largestResidentKib.load();
    // On a failed exchange, largest is reloaded with the stored value, so the loop ends once the
    // stored maximum is at least kib; the weak form may fail spuriously, hence the loop.
    while (kib > largest && !g_largestResidentKib.compare_exchange_weak(largest, kib))
    {
    }
}

rusage Usage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

}  // namespace

uint64_t ResidentKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") != 0)
            continue;
        const size_t digits = line.find_first_of("0123456789");
        uint64_t kib = 0;
        if (digits != std::string::npos)
            std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        NoteResident(kib);
        return kib;
    }
    return 0;
}

double PeakResidentMib()
{
    const rusage usage = Usage();
    // ru_maxrss is a signed long, reported in KiB on Linux like VmRSS; a negative value counts as
    // 0.
    const uint64_t maxrss = usage.ru_maxrss > 0 ? static_cast<uint64_t>(usage.ru_maxrss) : 0;
    const uint64_t now = ResidentKib();
    return static_cast<double>(std::max({maxrss, now, g_largestResidentKib.load()})) / 1024.0;
}

double ProcessCpuSeconds()
{
    const rusage usage = Usage();
    // Seconds and microseconds are summed apart: user 1 s 600000 µs plus system 0 s 500000 µs
    // gives 1 + 1.1 = 2.1.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
