#pragma once

// What the fuzz targets share: one session for the process, status checks
// that name the broken rule, guard bytes around surfaces that uninstrumented
// code (libyuv, libavcodec) writes, and the allocation-failure settings an
// input carries.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <mfxvideo.h>

namespace fuzz {

// Opened on first use and kept: a session holds no per-stream state.
mfxSession Session();

// Prints `what` and the status, then aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what, mfxStatus status);

bool OneOf(mfxStatus status, std::initializer_list<mfxStatus> allowed);

// Taken from the end of the input: most inputs run without failures, an
// eighth of them fail the Nth allocation of the call sequence or every one
// from the Nth on.
struct Injection
{
    bool armed = false;
    uint64_t nth = 0;
    bool fromThere = false;

    // Reads the settings; with `mayFail` false they are read but not used.
    static Injection Take(FuzzedDataProvider& in, bool mayFail);
    void Arm() const;
};

// Runs an input with failure injection as the input chose it. One-time
// set-up in the libraries allocates during the first input, so that one runs
// once without failures first: an input then fails the same allocation
// whether it comes first or later.
void RunInjecting(void (*run)(const uint8_t* data, size_t size, bool mayFail), const uint8_t* data, size_t size);

// Whether an allocation has failed since Arm.
bool AllocationFailed();

// Ends an input's failure injection; answers whether an allocation failed.
bool Disarm();

// A mapping with an inaccessible page on each side, so that a read or write
// past an extent laid against either end faults, whether it comes from our
// code or from uninstrumented libraries (libyuv, libavcodec).
class Arena
{
public:
    explicit Arena(size_t bytes);
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Where an extent of `bytes` starts when it touches the front or the back guard.
    uint8_t* Place(size_t bytes, bool atFront) const { return atFront ? m_base : m_base + m_bytes - bytes; }
    size_t size() const { return m_bytes; }
    void Protect(int protection) const;

private:
    size_t m_bytes = 0;
    uint8_t* m_base = nullptr;
};

// A byte range with guard bytes on both sides.
class Guarded
{
public:
    explicit Guarded(size_t size);
    uint8_t* data() { return m_bytes.data() + kGuard; }
    size_t size() const { return m_bytes.size() - 2 * kGuard; }
    void CheckGuards() const;

private:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kValue = 0x5A;
    std::vector<uint8_t> m_bytes;
};

}  // namespace fuzz
