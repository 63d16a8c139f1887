// The runtime's decision to step aside for the system's GPU runtime, tried
// on directory trees made for each case.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "case_name.h"
#include "runtime/host_probe.h"
#include "scratch.h"

namespace {
namespace fs = std::filesystem;

// A machine's files as the probe reads them, below a root of its own.
class MachineTree
{
public:
    // Builds the case's tree in a directory named after it inside a fresh temporary directory;
    // m_dir is declared before m_root, so it is constructed first and its path is ready here.
    explicit MachineTree(const std::string& name) : m_root(fs::path(m_dir.Path()) / name)
    {
        fs::create_directories(m_root);
    }

    // Writes the vendor value with a trailing newline to sys/class/drm/<node>/device/vendor, the
    // file the probe reads for each node.
    void Device(const std::string& node, const std::string& vendor)
    {
        const fs::path device = m_root / "sys/class/drm" / node / "device";
        fs::create_directories(device);
        std::ofstream(device / "vendor") << vendor << "\n";
    }
    // Creates a regular file of placeholder text; the cases expect a regular file at the runtime
    // path to be enough and a directory there not to be.
    void File(const std::string& relative)
    {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative) << "not a library\n";
    }
    void Directory(const std::string& relative) { fs::create_directories(m_root / relative); }
    std::string Root() const { return m_root.string(); }

private:
    // Must stay declared above m_root, whose initializer reads it.
    testing_support::TempDir m_dir;
    fs::path m_root;
};

constexpr const char* kDebianRuntime = "usr/lib/x86_64-linux-gnu/libmfx-gen.so.1.2";

struct ProbeCase
{
    const char* name;
    std::function<void(MachineTree&)> build;
    bool stepsAside;
};

using testing_support::operator<<;

class HostProbeTest : public ::testing::TestWithParam<ProbeCase>
{
};

TEST_P(HostProbeTest, StepsAsideOnlyForAnIntelRenderNodeWithTheGpuRuntime)
{
    // The case name doubles as the directory name, so names must stay distinct.
    MachineTree tree(GetParam().name);
    GetParam().build(tree);
    EXPECT_EQ(mfx_cpu::SystemGpuRuntimeAvailable(tree.Root()), GetParam().stepsAside);
    // A root given with a trailing slash reads the same files.
    EXPECT_EQ(mfx_cpu::SystemGpuRuntimeAvailable(tree.Root() + "/"), GetParam().stepsAside);
}

const ProbeCase kCases[] = {
    {"IntelWithDebianRuntime", [](MachineTree& t) { t.Device("renderD128", "0x8086"); t.File(kDebianRuntime); }, true},
    {"IntelWithLib64Runtime", [](MachineTree& t) { t.Device("renderD128", "0x8086"); t.File("usr/lib64/libmfx-gen.so.1.2"); }, true},
    {"IntelWithLibRuntime", [](MachineTree& t) { t.Device("renderD128", "0x8086"); t.File("usr/lib/libmfx-gen.so.1.2"); }, true},
    {"IntelAfterAnotherVendor",
     [](MachineTree& t) {
         // A render node of another vendor comes first, so the probe must look past it to the next
         // node.
         t.Device("renderD128", "0x10de");
         t.Device("renderD129", "0x8086");
         t.File(kDebianRuntime);
     },
     true},
    {"IntelWithoutRuntime", [](MachineTree& t) { t.Device("renderD128", "0x8086"); }, false},
    {"OtherVendorWithRuntime", [](MachineTree& t) { t.Device("renderD128", "0x10de"); t.File(kDebianRuntime); }, false},
    {"IntelCardNodeOnly", [](MachineTree& t) { t.Device("card0", "0x8086"); t.File(kDebianRuntime); }, false},
    {"RuntimePathIsADirectory", [](MachineTree& t) { t.Device("renderD128", "0x8086"); t.Directory(kDebianRuntime); }, false},
    {"NoDrmClass", [](MachineTree& t) { t.File(kDebianRuntime); }, false},
};

// Gtest names each instance after its case, which therefore must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Machines, HostProbeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
