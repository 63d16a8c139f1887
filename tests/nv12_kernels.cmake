# The runtime's NV12 conversion kernels this machine can execute, by the
# names MFX_CPU_NV12_KERNEL takes: libyuv's at its best and in portable C
# everywhere, libyuv's SSSE3 rows on x86, the AVX-512BW ones where the CPU
# has AVX-512BW and VL. A kernel the CPU cannot run would be ignored by the
# runtime, and its test would only repeat the default path.
set(PELLMARK_NV12_KERNELS libyuv libyuv-c)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo PELLMARK_CPU_FLAGS REGEX "^flags" LIMIT_COUNT 1)
  if(PELLMARK_CPU_FLAGS MATCHES " ssse3")
    list(APPEND PELLMARK_NV12_KERNELS libyuv-ssse3)
  endif()
  if(PELLMARK_CPU_FLAGS MATCHES " avx512bw" AND PELLMARK_CPU_FLAGS MATCHES " avx512vl")
    list(APPEND PELLMARK_NV12_KERNELS avx512 avx512-past-caches)
  endif()
endif()
