/*
 * Collects what a report says about the run: the build and libavcodec versions, the CPU model, and
 * the online and usable core counts.
 */
#include "bench/input/machine_facts.h"

#include <sched.h>

#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/input/process_figures.h"

MachineFacts ReadMachineFacts()
{
    MachineFacts facts;
    facts.version = PELLMARK_VERSION;
    const unsigned version = avcodec_version();
    // avcodec_version packs major, minor and micro into bytes from bit 16 down, so 59.37.100
    // arrives as (59 << 16) | (37 << 8) | 100.
    facts.libavcodec = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) + "."
        + std::to_string(version & 0xff);
    std::ifstream cpuinfo("/proc/cpuinfo");
    const std::string key = "model name";
    for (std::string line; std::getline(cpuinfo, line);)
    {
        const size_t colon = line.find(':');
        if (line.compare(0, key.size(), key) == 0 && colon != std::string::npos)
        {
            // Only the first line beginning with "model name" counts, and its text after the colon
            // is kept without leading blanks.
            facts.cpu = line.substr(line.find_first_not_of(" \t", colon + 1));
            break;
        }
    }
    if (facts.cpu.empty())
        facts.cpu = "unknown CPU";
    facts.cores = MachineCpus();
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // When the affinity mask cannot be read, every online core counts as usable.
    facts.usableCores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : facts.cores;
    return facts;
}

std::string VersionText(const MachineFacts& facts)
{
    return "pellmark-bench " + facts.version + " (Pellmark " + facts.version + "), on libavcodec " + facts.libavcodec
        + "\n";
}
