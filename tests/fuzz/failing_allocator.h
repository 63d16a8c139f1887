#pragma once

// The fuzz targets' malloc, calloc, realloc, posix_memalign, memalign,
// aligned_alloc, free and operator new/delete. They replace the sanitizer's
// own (which stay underneath and do the work), so that every allocation of
// the process passes here: the runtime's, libstdc++'s and, through the
// dynamic linker, libavcodec's and libavutil's.
//
// Two jobs:
// - Failure injection: once armed, the Nth allocation from then on (or every
//   one from the Nth) answers null, or std::bad_alloc from operator new.
//   What the C library allocates for itself never fails.
// - Speed: AddressSanitizer maps every block above 128 KiB afresh and unmaps
//   it on release, so each decoder set-up faults in a megabyte of new pages
//   (libavcodec's H.264 context alone is 750 KiB). Such blocks are kept on
//   release and handed out again, poisoned while they wait, so that
//   instrumented code still trips over a stale pointer into one.

#include <cstddef>
#include <cstdint>

namespace fuzz {

enum class FailMode
{
    Once,       // only the Nth allocation fails
    FromThere,  // the Nth and every later one fail
};

// Counts allocations from now on; the `nth` (1-based) fails. 0 disarms.
void ArmAllocationFailure(uint64_t nth, FailMode mode);
// Stops failing and forgets whether a failure happened.
void DisarmAllocationFailure();

// Whether an armed failure has been answered since the last ArmAllocationFailure.
bool AllocationFailureHappened();

// Allocations made since the last ArmAllocationFailure (armed or not).
uint64_t AllocationsCounted();

// Disarms before libFuzzer handles a crash, a failed assertion or a timeout,
// so that it can print its report and save the input. Call once libFuzzer has
// installed its own handlers (from the first input on).
void DisarmOnCrash();

// Blocks of the large-block cache now held by the program (not waiting in
// the cache). Equal before and after an input that closed what it opened.
size_t LargeBlocksInUse();

}  // namespace fuzz
