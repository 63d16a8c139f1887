#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MFX_CPU_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MFX_CPU_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef MFX_CPU_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace mfx_cpu {

enum class Access
{
    Read,
    Write
};

// libyuv is built without the sanitizers, so its accesses to a client's
// surfaces go unseen by AddressSanitizer unless they reach unmapped memory.
// In a sanitizer build the span of `rows` rows of `rowBytes` bytes, `pitch`
// apart from `first`, is checked against the client's allocation before
// libyuv touches it: a layout that passed the runtime's own checks and still
// runs past the client's buffer is reported where it happens. Other builds
// compile this to nothing.
inline void ExpectClientRows(const void* first, size_t pitch, size_t rowBytes, size_t rows, Access access)
{
#ifdef MFX_CPU_ADDRESS_SANITIZER
    if (rows == 0 || rowBytes == 0)
        return;
    const size_t span = pitch * (rows - 1) + rowBytes;
    if (void* bad = __asan_region_is_poisoned(const_cast<void*>(first), span))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0), bad,
                            access == Access::Write, 1);
#else
    (void)first, (void)pitch, (void)rowBytes, (void)rows, (void)access;
#endif
}

}  // namespace mfx_cpu
