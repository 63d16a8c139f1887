#pragma once

#include <string>

namespace mfx_cpu {

// True when the machine has an Intel render node and the system's own GPU
// runtime is installed: the CPU runtime then steps aside so that the
// dispatcher's automatic choice still prefers the hardware.
//
// The probe reads files below a root directory, "/" unless the environment
// variable PELLMARK_RUNTIME_SYSROOT names another one (tests point it at a
// fake tree with sys/class/drm/renderD*/device/vendor and the runtime file
// under usr/lib/...). Nothing else reads that variable.
bool SystemGpuRuntimeAvailable();
bool SystemGpuRuntimeAvailable(const std::string& root);

}  // namespace mfx_cpu
