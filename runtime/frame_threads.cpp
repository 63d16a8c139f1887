#include "runtime/frame_threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace mfx_cpu {
namespace {

std::atomic<size_t> g_openDecoders{0};

}  // namespace

int FrameThreadBudget(long cpus)
{
    // Two decoding threads per CPU, and one more. A frame thread often
    // sleeps until rows of a picture it refers to are done, and waking it
    // takes a while on a virtual machine. On 2 CPUs with 1080p High-profile
    // B-frame streams the CPUs idled 12% of the time with 3 threads (what
    // libavcodec picks for itself) and 5% with 5, which decoded 3 to 8%
    // faster (2160p: no change); 7 gained nothing more, and each thread
    // holds a few more pictures.
    if (cpus <= 1)
        return 1;
    return static_cast<int>(std::min<long>(2 * cpus + 1, 16));
}

int FrameThreadsFor(long cpus, size_t openDecoders)
{
    // Frame threads make one stream faster by keeping both CPUs busy, at a
    // price in CPU per picture (handing pictures between threads, waiting
    // for rows of references). Several open decoders keep the CPUs busy on
    // their own, and then the price is all that is left: 1080p
    // High-profile B-frame channels decoded together on 2 CPUs took 9.0 CPU
    // ms a picture with 5 threads each, 8.4 with 3, 8.0 with 2 and 7.2
    // with none (4 channels), and 8.4 / 7.9 / 7.2 for 5 / 2 / none with 2
    // channels. A decoder alone keeps the whole budget.
    const size_t budget = static_cast<size_t>(FrameThreadBudget(cpus));
    return static_cast<int>(std::max<size_t>(1, budget / std::max<size_t>(1, openDecoders)));
}

long ProcessCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return ::sysconf(_SC_NPROCESSORS_ONLN);
}

OpenDecoderToken::OpenDecoderToken() : m_openAtStart(g_openDecoders.fetch_add(1) + 1) {}

OpenDecoderToken::~OpenDecoderToken() { g_openDecoders.fetch_sub(1); }

size_t OpenDecoderToken::OpenNow() { return g_openDecoders.load(); }

}  // namespace mfx_cpu
