#pragma once

// Records the heap traffic of one thread (the decoder worker) through a
// replacement of the global operator new/delete, so that tests can see what
// a pass allocates and in which order its teardown frees it; and makes one
// chosen allocation fail, as an exhausted heap would.

#include <cstddef>
#include <vector>

namespace alloc_tracker
{

enum class Kind
{
    Alloc,
    Free,
    Mark
};

struct Event
{
    Kind kind;
    const void* pointer;
    size_t bytes;  // Alloc: the size asked; Free: the size of the matching Alloc, 0 if unknown
    bool nothrow;  // Alloc: asked through a form that answers null instead of throwing
    int mark;      // Mark: the caller's number
};

// Starts recording for the calling thread (earlier events are dropped).
void TrackCurrentThread();
// Stops recording for the calling thread.
void StopTrackingCurrentThread();
// Puts a numbered marker into the record, if this thread is tracked.
void Mark(int mark);

// Keeps the calling thread's own bookkeeping out of the record.
class Pause
{
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};

// The next allocation of exactly `bytes` through a non-throwing form, on
// any thread, answers null; the forms that throw are left alone, so only
// callers that check for null meet the failure.
void FailNextNothrowAllocation(size_t bytes);

// Only to be read once the tracked thread has been joined.
std::vector<Event> Events();

}  // namespace alloc_tracker
