#include "tests/fuzz/failing_allocator.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sanitizer/asan_interface.h>
#include <sanitizer/allocator_interface.h>

// The sanitizer's allocator under its own names: its malloc, free and the
// rest are weak aliases of these, which the definitions below replace.
extern "C" {
void* __interceptor_malloc(size_t size);
void* __interceptor_calloc(size_t count, size_t size);
void* __interceptor_realloc(void* block, size_t size);
void __interceptor_free(void* block);
int __interceptor_posix_memalign(void** block, size_t alignment, size_t size);
void* __interceptor_memalign(size_t alignment, size_t size);
void* __interceptor_aligned_alloc(size_t alignment, size_t size);
}

namespace fuzz {
namespace {

// Settings from the environment, read by a constructor: the first
// allocations come before the C library has set up the environment.
std::atomic<bool> g_trace{false};

__attribute__((constructor)) void ReadSettings() { g_trace = std::getenv("PELLMARK_FUZZ_ALLOC_TRACE") != nullptr; }

// Whether `caller` is the C library itself. Its own bookkeeping is not
// failed: a thread that libavcodec starts runs the sanitizer's set-up, which
// stops the process when pthread_getattr_np cannot allocate; a fault of the
// harness, not of the code under test.
bool IsInsideLibc(const void* caller)
{
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "/libc.so") != nullptr;
}

std::atomic<uint64_t> g_counted{0};
std::atomic<uint64_t> g_failAt{0};  // 0: disarmed
std::atomic<bool> g_failFromThere{false};
std::atomic<bool> g_failed{false};

// Whether this allocation is the one to fail; `caller` names the code that
// asked, for the trace that shows failures land inside libavcodec too.
bool ShouldFail(const void* caller)
{
    const uint64_t n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t at = g_failAt.load(std::memory_order_relaxed);
    if (at == 0 || n < at || (n > at && !g_failFromThere.load(std::memory_order_relaxed)))
        return false;
    if (IsInsideLibc(caller))
        return false;
    g_failed = true;
    if (g_trace.load(std::memory_order_relaxed))
    {
        Dl_info info{};
        const char* where = dladdr(caller, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
        const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "?";
        for (const char* part : {"failing allocation in ", where, " (", symbol, ")\n"})
            if (::write(2, part, std::strlen(part)) < 0)
                break;
    }
    return true;
}

// Large blocks: AddressSanitizer's secondary allocator maps and unmaps each
// one, and page faults cost about 10 us each on the virtual machines this
// runs on. Blocks stay allocated in the sanitizer's eyes while cached.
constexpr size_t kLargeBlock = size_t{128} << 10;
constexpr size_t kBlockAlign = 64;  // the most libavutil asks for
constexpr size_t kSlots = 96;
constexpr size_t kLargestCached = size_t{8} << 20;  // the rare larger ones are not kept

struct Slot
{
    void* block = nullptr;
    size_t capacity = 0;
    size_t used = 0;  // 0 while waiting in the cache
};

// A spin lock: the sanitizer's pthread interceptors are not set up yet
// when the first allocations arrive.
class SpinLock
{
public:
    void lock()
    {
        while (m_flag.test_and_set(std::memory_order_acquire))
        {
        }
    }
    void unlock() { m_flag.clear(std::memory_order_release); }

private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

SpinLock g_cacheLock;
Slot g_slots[kSlots];
size_t g_inUse = 0;

size_t RoundUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

void* TakeLarge(size_t size)
{
    std::lock_guard<SpinLock> lock(g_cacheLock);
    Slot* empty = nullptr;
    for (Slot& slot : g_slots)
    {
        if (slot.block == nullptr)
        {
            if (empty == nullptr)
                empty = &slot;
            continue;
        }
        if (slot.used == 0 && slot.capacity >= size && slot.capacity / 2 <= size)
        {
            __asan_unpoison_memory_region(slot.block, size);
            slot.used = size;
            ++g_inUse;
            return slot.block;
        }
    }
    const size_t capacity = RoundUp(size, size_t{64} << 10);
    void* block = __interceptor_memalign(kBlockAlign, capacity);
    if (block == nullptr)
        return nullptr;
    if (empty == nullptr)
        return block;  // cache full: an ordinary block
    __asan_poison_memory_region(static_cast<char*>(block) + size, capacity - size);
    *empty = Slot{block, capacity, size};
    ++g_inUse;
    return block;
}

// The slot holding `block` while in use, or null when the block is not cached.
Slot* FindInUse(const void* block)
{
    if (!__sanitizer_get_ownership(block) || __sanitizer_get_allocated_size(block) < kLargeBlock)
        return nullptr;
    for (Slot& slot : g_slots)
    {
        if (slot.block != block)
            continue;
        if (slot.used == 0)
        {
            static const char message[] = "failing_allocator: a cached block released twice\n";
            if (::write(2, message, sizeof message - 1) < 0)
                std::abort();
            std::abort();
        }
        return &slot;
    }
    return nullptr;
}

bool ReleaseLarge(void* block)
{
    std::lock_guard<SpinLock> lock(g_cacheLock);
    Slot* slot = FindInUse(block);
    if (slot == nullptr)
        return false;
    __asan_poison_memory_region(slot->block, slot->capacity);
    slot->used = 0;
    --g_inUse;
    return true;
}

size_t CachedSize(const void* block)
{
    std::lock_guard<SpinLock> lock(g_cacheLock);
    const Slot* slot = FindInUse(block);
    return slot == nullptr ? 0 : slot->used;
}

void* Allocate(size_t size, size_t alignment, const void* caller)
{
    if (ShouldFail(caller))
        return nullptr;
    if (size >= kLargeBlock && size <= kLargestCached && alignment <= kBlockAlign)
        return TakeLarge(size);
    if (alignment <= alignof(std::max_align_t))
        return __interceptor_malloc(size);
    return __interceptor_memalign(alignment, size);
}

void Release(void* block)
{
    if (block != nullptr && !ReleaseLarge(block))
        __interceptor_free(block);
}

void* NewOrThrow(size_t size, size_t alignment, const void* caller)
{
    void* block = Allocate(size == 0 ? 1 : size, alignment, caller);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// The signals libFuzzer reports a finding on, and its handlers for them.
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM};
struct sigaction g_previous[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void DisarmThenReport(int signal, siginfo_t* info, void* context)
{
    g_failAt = 0;
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    {
        if (kCrashSignals[i] != signal)
            continue;
        const struct sigaction& previous = g_previous[i];
        if (previous.sa_flags & SA_SIGINFO)
            previous.sa_sigaction(signal, info, context);
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
            previous.sa_handler(signal);
        else
        {
            ::signal(signal, SIG_DFL);
            ::raise(signal);
        }
    }
}

}  // namespace

void DisarmOnCrash()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction ours {};
    ours.sa_sigaction = DisarmThenReport;
    ours.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        sigaction(kCrashSignals[i], &ours, &g_previous[i]);
}

void ArmAllocationFailure(uint64_t nth, FailMode mode)
{
    g_failFromThere = mode == FailMode::FromThere;
    g_failed = false;
    g_counted = 0;
    g_failAt = nth;
}

void DisarmAllocationFailure()
{
    g_failAt = 0;
    g_failed = false;
}

bool AllocationFailureHappened() { return g_failed; }

uint64_t AllocationsCounted() { return g_counted; }

size_t LargeBlocksInUse()
{
    std::lock_guard<SpinLock> lock(g_cacheLock);
    return g_inUse;
}

}  // namespace fuzz

extern "C" {

// AddressSanitizer calls this as a report begins: libFuzzer's report and
// the input it saves need memory.
void __asan_on_error() { fuzz::DisarmAllocationFailure(); }

void* malloc(size_t size) { return fuzz::Allocate(size, 1, __builtin_return_address(0)); }

void free(void* block) { fuzz::Release(block); }

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* block = fuzz::Allocate(count * size, 1, __builtin_return_address(0));
    if (block != nullptr)
        std::memset(block, 0, count * size);
    return block;
}

void* realloc(void* block, size_t size)
{
    const void* caller = __builtin_return_address(0);
    if (block == nullptr)
        return fuzz::Allocate(size, 1, caller);
    // Blocks that are not cached and stay small, or that the sanitizer does
    // not own, are its own business.
    const size_t cached = fuzz::CachedSize(block);
    if (cached == 0 && (size < fuzz::kLargeBlock || !__sanitizer_get_ownership(block)))
        return fuzz::ShouldFail(caller) ? nullptr : __interceptor_realloc(block, size);
    if (size == 0)
    {
        fuzz::Release(block);
        return nullptr;
    }
    void* moved = fuzz::Allocate(size, 1, caller);
    if (moved == nullptr)
        return nullptr;
    const size_t old = cached != 0 ? cached : __sanitizer_get_allocated_size(block);
    std::memcpy(moved, block, old < size ? old : size);
    fuzz::Release(block);
    return moved;
}

int posix_memalign(void** block, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* allocated = fuzz::Allocate(size, alignment, __builtin_return_address(0));
    if (allocated == nullptr)
        return ENOMEM;
    *block = allocated;
    return 0;
}

void* memalign(size_t alignment, size_t size) { return fuzz::Allocate(size, alignment, __builtin_return_address(0)); }

void* aligned_alloc(size_t alignment, size_t size)
{
    return fuzz::Allocate(size, alignment, __builtin_return_address(0));
}

}  // extern "C"

// C++ allocations are counted and failed the same way: the runtime must
// turn std::bad_alloc into a status before it reaches the C interface.
void* operator new(size_t size) { return fuzz::NewOrThrow(size, 1, __builtin_return_address(0)); }
void* operator new[](size_t size) { return fuzz::NewOrThrow(size, 1, __builtin_return_address(0)); }
void* operator new(size_t size, std::align_val_t align)
{
    return fuzz::NewOrThrow(size, static_cast<size_t>(align), __builtin_return_address(0));
}
void* operator new[](size_t size, std::align_val_t align)
{
    return fuzz::NewOrThrow(size, static_cast<size_t>(align), __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return fuzz::Allocate(size == 0 ? 1 : size, 1, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return fuzz::Allocate(size == 0 ? 1 : size, 1, __builtin_return_address(0));
}
void operator delete(void* block) noexcept { fuzz::Release(block); }
void operator delete[](void* block) noexcept { fuzz::Release(block); }
void operator delete(void* block, size_t) noexcept { fuzz::Release(block); }
void operator delete[](void* block, size_t) noexcept { fuzz::Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { fuzz::Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { fuzz::Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { fuzz::Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { fuzz::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { fuzz::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { fuzz::Release(block); }
