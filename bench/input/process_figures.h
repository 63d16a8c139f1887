#pragma once

#include <cstdint>

// What this process costs, as /proc and getrusage tell.

// VmRSS of this process in KiB, or 0 when /proc does not tell. Every
// reading counts towards PeakResidentMib.
uint64_t ResidentKib();

// The largest resident size seen: the kernel's own peak, the figure now and
// every ResidentKib read so far (the kernel brings ru_maxrss up to date
// lazily, and it may lag behind a sample already printed).
double PeakResidentMib();

// User and system CPU time of the whole process.
double ProcessCpuSeconds();

// CPU time of the calling thread.
double ThreadCpuSeconds();

// The machine's CPUs online, every one /proc/stat counts; at least 1.
long MachineCpus();

// The CPUs this process may run on (taskset); at least 1.
long UsableCpus();

// What other processes took of the CPUs this process may use over a
// stretch of time: the CPU time those CPUs were busy (/proc/stat) less this
// process's own (children included), over the wall time, in CPUs' worth.
class OtherCpus
{
public:
    OtherCpus();
    // Over the time since construction or the last Lap, and starts anew.
    double Lap();
    // Over the time since construction or the last Lap, without starting anew.
    double SinceLap() const;

private:
    struct Reading
    {
        double machineBusy = -1;  // seconds; -1 when /proc/stat cannot be read
        double own = 0;
        double wall = 0;
    };
    static Reading Read();
    Reading m_last;
};
