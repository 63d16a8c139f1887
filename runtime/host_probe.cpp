/*
 * Decides whether the system GPU runtime should take precedence: a render node with a matching
 * vendor file must exist, and then any one of the listed library files, all looked up below a
 * given root.
 */
#include "runtime/host_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace mfx_cpu {
namespace {

// Where distributions install the GPU runtime the dispatcher falls back to.
constexpr const char* kGpuRuntimePaths[] = {
    "usr/lib/x86_64-linux-gnu/libmfx-gen.so.1.2",
    "usr/lib64/libmfx-gen.so.1.2",
    "usr/lib/libmfx-gen.so.1.2",
};

std::string Join(const std::string& root, const std::string& relative)
{
    // Avoids a doubled slash: root "/" with "sys/class/drm" gives "/sys/class/drm", and root
    // "/tmp/t" gives "/tmp/t/sys/class/drm".
    if (!root.empty() && root.back() == '/')
        return root + relative;
    return root + "/" + relative;
}

bool IsRegularFile(const std::string& path)
{
    struct stat info {};
    // stat follows symlinks, so a link to a regular file counts.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool HasIntelRenderNode(const std::string& root)
{
    const std::string drm = Join(root, "sys/class/drm");
    // closedir runs on every return once opened.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(drm.c_str()), &::closedir);
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get()))
    {
        const std::string name = entry->d_name;
        // Only the prefix is compared, so "." and ".." are skipped.
        if (name.compare(0, 7, "renderD") != 0)
            continue;
        std::ifstream vendorFile(drm + "/" + name + "/device/vendor");
        std::string vendor;
        // A missing or unreadable vendor file skips the entry; only its first whitespace-separated
        // token is compared.
        if (vendorFile >> vendor && vendor == "0x8086")
            return true;
    }
    return false;
}

}  // namespace

bool SystemGpuRuntimeAvailable(const std::string& root)
{
    // Either check alone gives false.
    if (!HasIntelRenderNode(root))
        return false;
    for (const char* path : kGpuRuntimePaths)
        if (IsRegularFile(Join(root, path)))
            return true;
    return false;
}

bool SystemGpuRuntimeAvailable()
{
    return SystemGpuRuntimeAvailable("/");
}

}  // namespace mfx_cpu
