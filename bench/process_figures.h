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
