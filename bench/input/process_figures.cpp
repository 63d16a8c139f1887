/*
 * Reads this process's memory and CPU figures from /proc and getrusage, and estimates how much of
 * the usable CPUs other processes took. ResidentKib samples VmRSS and folds each sample into a
 * process-wide atomic maximum, which PeakResidentMib sets beside the kernel's ru_maxrss and a
 * fresh sample. OtherCpus keeps one Reading (wall clock, own CPU time with children, busy CPU
 * seconds from /proc/stat) and subtracts it from a new one. Lap replaces the stored reading;
 * SinceLap leaves it.
 */
#include "bench/input/process_figures.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::atomic<uint64_t> g_largestResidentKib{0};

void NoteResident(uint64_t kib)
{
    uint64_t largest = g_largestResidentKib.load();
    // On failure compare_exchange_weak reloads `largest`, so the loop retries until `kib` is
    // stored or another thread has stored a value at least as large; spurious failures just go
    // round again.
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
        // For "VmRSS:\t  123456 kB", from_chars reads 123456 and stops at the space; a line with
        // no digits leaves 0, which cannot raise the maximum.
        const size_t digits = line.find_first_of("0123456789");
        uint64_t kib = 0;
        if (digits != std::string::npos)
            std::from_chars(line.data() + digits, line.data() + line.size(), kib);
        NoteResident(kib);
        return kib;
    }
    // No VmRSS line, as without /proc, gives 0 and notes nothing.
    return 0;
}

double PeakResidentMib()
{
    const rusage usage = Usage();
    const uint64_t maxrss = usage.ru_maxrss > 0 ? static_cast<uint64_t>(usage.ru_maxrss) : 0;
    const uint64_t now = ResidentKib();
    // The three are all KiB: 200000, 210000 and 215000 give 215000 / 1024 ≈ 209.96 MiB.
    return static_cast<double>(std::max({maxrss, now, g_largestResidentKib.load()})) / 1024.0;
}

double ProcessCpuSeconds()
{
    const rusage usage = Usage();
    // Microseconds are summed before dividing, so a sum above a million still adds correctly: 1 s
    // 700000 µs and 2 s 600000 µs give 3 + 1.3 = 4.3 s.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long MachineCpus()
{
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell, and that falls back to 1.
    return cpus > 0 ? cpus : 1;
}

namespace {

bool AffinitySet(cpu_set_t& set)
{
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

long UsableCpus()
{
    cpu_set_t set;
    if (!AffinitySet(set))
        return MachineCpus();
    // An unreadable mask counts every online CPU; otherwise the mask's count is held within
    // 1..MachineCpus.
    return std::clamp<long>(CPU_COUNT(&set), 1, MachineCpus());
}

OtherCpus::OtherCpus() : m_last(Read()) {}

OtherCpus::Reading OtherCpus::Read()
{
    Reading reading;
    reading.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    reading.own = ProcessCpuSeconds() + static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec)
        + static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    // Lines "cpu" (every CPU) and "cpuN": user nice system idle iowait irq
    // softirq steal, in clock ticks; idle and iowait are not busy. A process
    // kept to some CPUs (taskset) counts only theirs: others' work on the
    // rest takes nothing from it, and theirs on its own CPUs takes all.
    // The tests give a machine as busy as they need in a file of their own.
    const char* statPath = std::getenv("PELLMARK_BENCH_PROC_STAT");
    std::ifstream stat(statPath != nullptr && *statPath != '\0' ? statPath : "/proc/stat");
    cpu_set_t usable;
    // When the process may use at least as many CPUs as are online, only the aggregate "cpu" line
    // is summed; otherwise only the per-CPU lines of its mask are.
    const bool everyCpu = !AffinitySet(usable) || CPU_COUNT(&usable) >= MachineCpus();
    unsigned long long busy = 0;
    bool counted = false;
    // The cpu lines come first in /proc/stat, so reading stops at the first line that is not one.
    for (std::string line; std::getline(stat, line) && line.compare(0, 3, "cpu") == 0;)
    {
        std::istringstream cells(line);
        std::string cpu;
        unsigned long long fields[8] = {};
        cells >> cpu;
        for (unsigned long long& field : fields)
            if (!(cells >> field))
                return reading;
        int index = -1;
        if (cpu != "cpu")
        {
            const char* digits = cpu.c_str() + 3;
            const auto parsed = std::from_chars(digits, cpu.c_str() + cpu.size(), index);
            if (parsed.ec != std::errc() || index < 0 || index >= CPU_SETSIZE)
                return reading;
        }
        // With every CPU usable, per-CPU lines (index ≥ 0) are skipped; otherwise the aggregate
        // (index -1) and CPUs outside the mask are.
        if (everyCpu ? index >= 0 : index < 0 || !CPU_ISSET(index, &usable))
            continue;
        // Fields 0, 1, 2, 5, 6 and 7: user, nice, system, irq, softirq, steal.
        busy += fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
        counted = true;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (counted && ticks > 0)
        reading.machineBusy = static_cast<double>(busy) / static_cast<double>(ticks);
    return reading;
}

namespace {

template <typename Reading>
double OtherBetween(const Reading& before, const Reading& after)
{
    const double wall = after.wall - before.wall;
    if (after.machineBusy < 0 || before.machineBusy < 0 || wall <= 0)
        return 0;
    // Busy time up 6 s and own time up 2 s over 2 s of wall give (6 − 2) / 2 = 2 CPUs' worth; a
    // negative result reads as 0.
    const double other = ((after.machineBusy - before.machineBusy) - (after.own - before.own)) / wall;
    return std::clamp(other, 0.0, static_cast<double>(UsableCpus()));
}

}  // namespace

double OtherCpus::SinceLap() const
{
    // A fresh reading against the stored one, which stays, so later calls keep measuring from the
    // same start.
    return OtherBetween(m_last, Read());
}

double OtherCpus::Lap()
{
    const Reading now = Read();
    const double other = OtherBetween(m_last, now);
    // The next lap is measured from this reading.
    m_last = now;
    return other;
}
