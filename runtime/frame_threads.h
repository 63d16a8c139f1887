#pragma once

#include <cstddef>

namespace mfx_cpu {

// libavcodec frame threads for one decoder: twice the CPUs and one more
// (at most 16; none with a single CPU), shared out among the decoders open
// in the process. A decoder that opens while `openDecoders` are open
// (itself included) gets budget / openDecoders threads, at least one
// (libavcodec then decodes on the caller's thread).
int FrameThreadBudget(long cpus);
int FrameThreadsFor(long cpus, size_t openDecoders);

// The CPUs in this process's affinity mask.
long ProcessCpuCount();

// Counts the decoders open in the process while it lives: every open
// decoding context holds one.
class OpenDecoderToken
{
public:
    OpenDecoderToken();
    ~OpenDecoderToken();
    OpenDecoderToken(const OpenDecoderToken&) = delete;
    OpenDecoderToken& operator=(const OpenDecoderToken&) = delete;

    // Open decoders, this one included, when it was taken.
    size_t OpenAtStart() const { return m_openAtStart; }

    static size_t OpenNow();

private:
    size_t m_openAtStart;
};

}  // namespace mfx_cpu
