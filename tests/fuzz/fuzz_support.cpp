/*
 * Shared helpers for the fuzz targets: one software session opened once for the process, a check
 * that prints and aborts, the allocation to fail as chosen by the input, and two kinds of guarded
 * memory. Injection::Take reads its choice from the input, Arm turns it on just before the code
 * under test runs, and Disarm turns it off and reports whether a failure was answered.
 */
#include "tests/fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/failing_allocator.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz {

mfxSession Session()
{
    // The static lambda runs on the first call only, so every input shares this one session.
    static mfxSession session = [] {
        // libavcodec reports damaged input and failed allocations on the
        // console; thousands of inputs a second would bury the findings.
        // Its failed assertions still show.
        av_log_set_level(AV_LOG_PANIC);
        mfxVersion version{};
        version.Major = 1;
        mfxSession opened = nullptr;
        const mfxStatus status = MFXInit(MFX_IMPL_SOFTWARE, &version, &opened);
        if (status != MFX_ERR_NONE)
            Fail("MFXInit", status);
        return opened;
    }();
    return session;
}

void Fail(const char* what, mfxStatus status)
{
    std::fprintf(stderr, "fuzz check failed: %s (status %d)\n", what, static_cast<int>(status));
    std::abort();
}

bool OneOf(mfxStatus status, std::initializer_list<mfxStatus> allowed)
{
    for (const mfxStatus s : allowed)
        if (s == status)
            return true;
    return false;
}

Injection Injection::Take(FuzzedDataProvider& in, bool mayFail)
{
    Injection injection;
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    // Only when all three low bits are set (one choice in eight) is a failure wanted; otherwise
    // the injection stays unarmed.
    if ((choice & 7) != 7)
        return injection;
    injection.armed = mayFail;
    injection.fromThere = (choice & 8) != 0;
    // nth falls in 1..4096: a drawn 5000 gives 5000 % 4096 + 1 = 905.
    injection.nth = 1 + in.ConsumeIntegral<uint16_t>() % 4096;
    return injection;
}

void RunInjecting(void (*run)(const uint8_t* data, size_t size, bool mayFail), const uint8_t* data, size_t size)
{
    static bool first = true;
    // The first input runs twice, first with no allocation failing and then as it chose; each
    // later input runs once.
    if (first)
        run(data, size, false);
    first = false;
    run(data, size, true);
}

void Injection::Arm() const
{
    DisarmOnCrash();
    // PELLMARK_FUZZ_NO_INJECTION: allocations never fail, for a bounded run
    // that must not trip over the open libavcodec faults under failing
    // allocations (tests/fuzz/pending); the campaign keeps them failing.
    static const bool injecting = std::getenv("PELLMARK_FUZZ_NO_INJECTION") == nullptr;
    if (armed && injecting)
        ArmAllocationFailure(nth, fromThere ? FailMode::FromThere : FailMode::Once);
}

bool AllocationFailed() { return AllocationFailureHappened(); }

bool Disarm()
{
    const bool failed = AllocationFailureHappened();
    DisarmAllocationFailure();
    return failed;
}

Arena::Arena(size_t bytes) : m_bytes(bytes)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One PROT_NONE page before and after the arena makes any access just outside it fault; m_base
    // skips the leading page.
    void* mapped = ::mmap(nullptr, bytes + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        Fail("mmap", MFX_ERR_MEMORY_ALLOC);
    m_base = static_cast<uint8_t*>(mapped) + page;
    Protect(PROT_READ | PROT_WRITE);
}

void Arena::Protect(int protection) const
{
    if (::mprotect(m_base, m_bytes, protection) != 0)
        Fail("mprotect", MFX_ERR_NONE);
}

Guarded::Guarded(size_t size) : m_bytes(size + 2 * kGuard, kValue) {}

void Guarded::CheckGuards() const
{
    // Scans kGuard bytes at each end, so a stray write just before or after the surface shows up
    // as a changed fill value.
    for (size_t i = 0; i < kGuard; ++i)
        if (m_bytes[i] != kValue || m_bytes[m_bytes.size() - 1 - i] != kValue)
            Fail("a write outside the surface", MFX_ERR_NONE);
}

}  // namespace fuzz
