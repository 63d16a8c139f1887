/*
 * Replaces the global non-aligned new and delete so that every allocation goes through malloc and
 * free. While a thread is tracked and no Pause is alive on it, each allocation and release is
 * logged to a shared array of kCapacity events. A test calls TrackCurrentThread, which resets the
 * log, runs the code under test with optional Mark calls, then reads the log with Events.
 * FailNextNothrowAllocation arms one failure, which any thread can trigger.
 */
#include "alloc_tracker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
constexpr size_t kCapacity = 1 << 16;

alloc_tracker::Event g_events[kCapacity];
std::atomic<size_t> g_count{0};
// 0 when no failure is armed.
std::atomic<size_t> g_failingSize{0};

thread_local bool t_tracked = false;
thread_local int t_paused = 0;

bool Recording()
{
    return t_tracked && t_paused == 0;
}

void Record(alloc_tracker::Kind kind, const void* pointer, size_t bytes, int mark, bool nothrow = false)
{
    // The counter keeps rising past kCapacity; later events are dropped, and Events clamps the
    // count.
    const size_t slot = g_count.fetch_add(1);
    if (slot < kCapacity)
        g_events[slot] = {kind, pointer, bytes, nothrow, mark};
}

void* Allocate(size_t bytes, bool nothrow)
{
    if (nothrow && bytes != 0)
    {
        size_t armed = bytes;
        // The exchange disarms the failure, so only the first nothrow allocation of exactly that
        // size fails; a size of 0 never fails.
        if (g_failingSize.compare_exchange_strong(armed, 0))
            return nullptr;
    }
    // A request for 0 bytes still gets its own non-null block.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p != nullptr && Recording())
        Record(alloc_tracker::Kind::Alloc, p, bytes, 0, nothrow);
    return p;
}

void Release(void* p)
{
    if (p == nullptr)
        return;
    if (Recording())
        Record(alloc_tracker::Kind::Free, p, 0, 0);
    std::free(p);
}
}  // namespace

namespace alloc_tracker
{
void TrackCurrentThread()
{
    // Resets the log shared by all threads, while only the calling thread is marked as tracked.
    g_count.store(0);
    t_tracked = true;
}

void FailNextNothrowAllocation(size_t bytes)
{
    g_failingSize.store(bytes);
}

void StopTrackingCurrentThread()
{
    t_tracked = false;
}

void Mark(int mark)
{
    // Marks check only t_tracked, so they are logged even while a Pause is alive.
    if (t_tracked)
        Record(Kind::Mark, nullptr, 0, mark);
}

Pause::Pause()
{
    ++t_paused;
}

Pause::~Pause()
{
    --t_paused;
}

std::vector<Event> Events()
{
    // Keeps the vector built here out of the log it copies.
    Pause pause;
    const size_t count = std::min(g_count.load(), kCapacity);
    std::vector<Event> events(g_events, g_events + count);
    // Give each free the size of the allocation it ends.
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (events[i].kind != Kind::Free)
            continue;
        // Searches backwards so that an address reused after an earlier free matches its latest
        // allocation; a free with no matching allocation in the log keeps 0 bytes.
        for (size_t j = i; j-- > 0;)
        {
            if (events[j].kind == Kind::Alloc && events[j].pointer == events[i].pointer)
            {
                events[i].bytes = events[j].bytes;
                break;
            }
        }
    }
    return events;
}
}  // namespace alloc_tracker

// Every non-aligned form is replaced, so that allocation and release always
// meet in malloc/free, also under the sanitizers' own allocators.
void* operator new(size_t bytes)
{
    if (void* p = Allocate(bytes, false))
        return p;
    throw std::bad_alloc();
}

void* operator new[](size_t bytes)
{
    return operator new(bytes);
}

void* operator new(size_t bytes, const std::nothrow_t&) noexcept
{
    return Allocate(bytes, true);
}

void* operator new[](size_t bytes, const std::nothrow_t&) noexcept
{
    return Allocate(bytes, true);
}

void operator delete(void* p) noexcept
{
    Release(p);
}

void operator delete[](void* p) noexcept
{
    Release(p);
}

void operator delete(void* p, size_t) noexcept
{
    Release(p);
}

void operator delete[](void* p, size_t) noexcept
{
    Release(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
