#pragma once

#include <string>

namespace mfx_cpu {

// True when the machine has an Intel render node and the system's own GPU
// runtime is installed: the CPU runtime then steps aside so that the
// dispatcher's automatic choice still prefers the hardware.
//
// The first form looks below "/"; the second reads the same files below
// `root` (sys/class/drm/renderD*/device/vendor and the runtime file under
// usr/lib...), so that the decision can be tried on a tree made for it.
bool SystemGpuRuntimeAvailable();
bool SystemGpuRuntimeAvailable(const std::string& root);

}  // namespace mfx_cpu
