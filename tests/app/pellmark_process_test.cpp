// The console driver as a user meets it: a real pellmark process, real
// signals, and its output read through a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "console_contract.h"

using testing_support::CatchesSigint;
using testing_support::ChildProcess;
using testing_support::CountOccurrences;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kPellmark = PELLMARK_BINARY;
const std::string kSample = std::string(PELLMARK_TEST_DATA) + "/sample.h264";
const std::string kQuitHint = console_contract::kQuitHint;
const std::string kBadOpen = console_contract::kBadOpen;
const std::string kHalting = console_contract::kHalting;
const std::string kHalted = console_contract::kHalted;
constexpr auto kTimeout = 30s;

// ThreadSanitizer's runtime takes each signal first and hands it to the
// program's handler later; about one SIGINT in fifty never arrives (the
// process then sleeps on with nothing pending), which 400 runs without it
// never showed. Under it, SIGINT is sent again until the process has ended:
// any number of them must still give one orderly halt.
#if defined(__SANITIZE_THREAD__)
constexpr int kRepeatedUnderTsan = SIGINT;
#else
constexpr int kRepeatedUnderTsan = 0;
#endif

bool WaitForExitAfterSigint(ChildProcess& pellmark)
{
    return pellmark.WaitForExit(kTimeout, kRepeatedUnderTsan, 2s);
}

// A private copy of the sample: the file is held exclusively while open and
// tests run in parallel.
std::string CopySample(const TempDir& dir, const std::string& name = "stream.h264")
{
    const std::string path = dir.File(name);
    testing_support::CopyFile(kSample, path);
    return path;
}

void ExpectOrderlyHalt(ChildProcess& pellmark)
{
    ASSERT_TRUE(WaitForExitAfterSigint(pellmark)) << pellmark.Output();
    EXPECT_TRUE(pellmark.Exited()) << "signal " << pellmark.TermSignal();
    EXPECT_EQ(pellmark.ExitCode(), 0);
    const std::string& out = pellmark.Output();
    EXPECT_EQ(CountOccurrences(out, kHalting), 1u) << out;
    EXPECT_EQ(CountOccurrences(out, kHalted), 1u) << out;
    EXPECT_LT(out.find(kHalting), out.find(kHalted)) << out;
}

TEST(Pellmark, WithoutArgumentPrintsOnlyUsage)
{
    ChildProcess pellmark(kPellmark, {});
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
    EXPECT_EQ(pellmark.Output(), console_contract::kUsage);
    EXPECT_TRUE(pellmark.Exited());
    EXPECT_EQ(pellmark.ExitCode(), 0);
}

TEST(Pellmark, UnopenablePathsReportBadOpen)
{
    TempDir dir;
    // A FIFO would block the first read for good, beyond the reach of Ctrl+C.
    const std::string fifo = dir.File("fifo.h264");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.File("missing.h264"), dir.Path(), fifo})
    {
        ChildProcess pellmark(kPellmark, {path});
        ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
        EXPECT_EQ(pellmark.Output(), kBadOpen) << path;
        EXPECT_EQ(pellmark.ExitCode(), 0);
    }
}

TEST(Pellmark, FilesWithoutWriteAccessReportBadOpen)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root to run pellmark as the unprivileged user 'nobody' (root may open read-only files "
                        "for update, so these cases only mean something for an ordinary user)";
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    // nobody may not reach the build tree (a clone in root's home is mode
    // 0700), so it runs a copy of pellmark and of the private runtime it
    // finds through its $ORIGIN-relative RPATH, laid out as in the build.
    const std::string pellmark = dir.File("bin/pellmark");
    std::filesystem::create_directories(dir.File("bin"));
    std::filesystem::copy_file(kPellmark, pellmark);
    std::filesystem::create_directories(dir.File(PELLMARK_PRIVATE_LIBDIR));
    std::filesystem::copy(PELLMARK_PRIVATE_RUNTIME_DIR, dir.File(PELLMARK_PRIVATE_LIBDIR),
                          std::filesystem::copy_options::recursive);
    // Owned by the user but read-only, and owned by someone else with no
    // write permission for the user.
    const std::string readOnly = CopySample(dir, "read-only.h264");
    ASSERT_EQ(::chown(readOnly.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(readOnly.c_str(), 0444);
    const std::string notWritable = CopySample(dir, "not-writable.h264");
    ::chmod(notWritable.c_str(), 0644);

    ChildProcess::Options asNobody;
    asNobody.runAsUid = nobody->pw_uid;
    asNobody.runAsGid = nobody->pw_gid;
    // Nor the ThreadSanitizer suppressions in the source tree, which its
    // runtime reads as the user that runs the program.
    if (const char* tsanOptions = std::getenv("TSAN_OPTIONS"))
    {
        std::string options = tsanOptions;
        const std::string key = "suppressions=";
        const size_t at = options.find(key);
        if (at != std::string::npos)
        {
            const size_t begin = at + key.size();
            const size_t length = options.find_first_of(" ,:", begin) - begin;
            const std::string copy = dir.File("tsan.supp");
            std::filesystem::copy_file(options.substr(begin, length), copy);
            asNobody.environment.emplace_back("TSAN_OPTIONS", options.replace(begin, length, copy));
        }
    }
    {
        ChildProcess usage(pellmark, {}, asNobody);
        ASSERT_TRUE(usage.WaitForExit(kTimeout));
        ASSERT_EQ(usage.ExitCode(), 0) << "nobody cannot run " << pellmark << ": " << usage.Output();
    }
    for (const std::string& path : {readOnly, notWritable})
    {
        ChildProcess run(pellmark, {path}, asNobody);
        ASSERT_TRUE(run.WaitForExit(kTimeout));
        EXPECT_EQ(run.Output(), kBadOpen) << path;
        EXPECT_EQ(run.ExitCode(), 0);
    }
}

// What /proc shows descriptor `fd` of `pid` to be open on.
std::string DescriptorTarget(pid_t pid, int fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n < 0 ? std::string("(closed)") : std::string(target, static_cast<size_t>(n));
}

// A service manager or a careless script may start pellmark with a
// standard descriptor closed; the stream it opens must not take its place
// and receive the console lines.
TEST(Pellmark, ClosedStandardDescriptorNeverBecomesTheStream)
{
    const std::string original = testing_support::ReadFile(kSample);
    for (int closed : {0, 1, 2})
    {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        TempDir dir;
        const std::string stream = CopySample(dir);
        ChildProcess::Options options;
        options.closedDescriptor = closed;
        ChildProcess pellmark(kPellmark, {stream}, options);
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (!CatchesSigint(pellmark.Pid()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(CatchesSigint(pellmark.Pid())) << pellmark.Output();
        if (closed != STDOUT_FILENO)
        {
            ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
        }
        EXPECT_EQ(DescriptorTarget(pellmark.Pid(), closed), "/dev/null");

        pellmark.Signal(SIGINT);
        ASSERT_TRUE(WaitForExitAfterSigint(pellmark)) << pellmark.Output();
        EXPECT_EQ(pellmark.ExitCode(), 0);
        if (closed != STDOUT_FILENO)
        {
            EXPECT_EQ(CountOccurrences(pellmark.Output(), kHalted), 1u) << pellmark.Output();
        }
        EXPECT_TRUE(testing_support::ReadFile(stream) == original) << "the stream file was written to";
    }
}

// Ctrl+C while decoding: one orderly halt, however it comes and whatever
// the program was started with.
struct CtrlCCase
{
    const char* name;
    const char* file;                    // the sample's copy
    std::vector<std::string> extra;      // further arguments, ignored
    ChildProcess::Options options;
    int sigints;
};

using testing_support::operator<<;

class CtrlC : public ::testing::TestWithParam<CtrlCCase>
{
};

TEST_P(CtrlC, HaltsInOrder)
{
    const CtrlCCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> arguments = {CopySample(dir, c.file)};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    ChildProcess pellmark(kPellmark, arguments, c.options);
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    for (int i = 0; i < c.sigints; ++i)
        pellmark.Signal(SIGINT);
    ExpectOrderlyHalt(pellmark);
}

ChildProcess::Options SigintIgnored()
{
    ChildProcess::Options options;
    options.inheritIgnoredSigint = true;
    return options;
}

ChildProcess::Options SigintBlocked()
{
    ChildProcess::Options options;
    options.inheritBlockedSigint = true;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Pellmark, CtrlC,
    ::testing::Values(CtrlCCase{"Once", "stream.h264", {"ignored", "arguments"}, {}, 1},
                      CtrlCCase{"TwiceQuickly", "stream.h264", {}, {}, 2},
                      // A shell starts background jobs with SIGINT ignored; a
                      // parent may also leave it blocked.
                      CtrlCCase{"InheritedIgnored", "stream.h264", {}, SigintIgnored(), 1},
                      CtrlCCase{"InheritedBlocked", "stream.h264", {}, SigintBlocked(), 1},
                      CtrlCCase{"FileNameNotUtf8", "caf\xe9-\xff.h264", {}, {}, 1}),
    [](const ::testing::TestParamInfo<CtrlCCase>& info) { return std::string(info.param.name); });

TEST(Pellmark, SigtermEndsAtOnceWithoutHalting)
{
    TempDir dir;
    ChildProcess pellmark(kPellmark, {CopySample(dir)});
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    pellmark.Signal(SIGTERM);
    ASSERT_TRUE(pellmark.WaitForExit(kTimeout));
    EXPECT_EQ(pellmark.TermSignal(), SIGTERM);
    EXPECT_EQ(pellmark.Output().find("Decoder halting"), std::string::npos) << pellmark.Output();
}

TEST(Pellmark, SecondInstanceCannotOpenAHeldFile)
{
    TempDir dir;
    const std::string stream = CopySample(dir);
    ChildProcess first(kPellmark, {stream});
    ASSERT_TRUE(first.WaitForOutput(kQuitHint, kTimeout)) << first.Output();

    ChildProcess second(kPellmark, {stream});
    ASSERT_TRUE(second.WaitForExit(kTimeout));
    EXPECT_EQ(second.Output(), kBadOpen);
    EXPECT_EQ(second.ExitCode(), 0);

    first.Signal(SIGINT);
    ExpectOrderlyHalt(first);
}

TEST(Pellmark, ReaderThatGoesAwayDoesNotKillIt)
{
    TempDir dir;
    ChildProcess pellmark(kPellmark, {CopySample(dir)});
    ASSERT_TRUE(pellmark.WaitForOutput(kQuitHint, kTimeout)) << pellmark.Output();
    pellmark.CloseOutput();
    pellmark.Signal(SIGINT);
    ASSERT_TRUE(WaitForExitAfterSigint(pellmark));
    EXPECT_TRUE(pellmark.Exited()) << "killed by signal " << pellmark.TermSignal();
    EXPECT_EQ(pellmark.ExitCode(), 0);
}

}  // namespace
