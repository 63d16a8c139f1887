// bench/compare run as a user runs it, on a cache of streams made here: what
// it refuses before anything is timed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

using testing_support::ChildProcess;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// The kept log may not land on a stream, under any of its names: refused
// before a single run, the stream untouched.
TEST(Compare, KeepLogsRefusesAStream)
{
    using testing_support::OnPath;
    if (!OnPath("ffmpeg") || !OnPath("ffprobe") || !OnPath("taskset"))
        GTEST_SKIP() << "compare needs ffmpeg, ffprobe and taskset before it looks at anything";
    TempDir dir;
    // The quick stream A as the cache holds it; its bytes are never decoded.
    const std::string cache = dir.File("cache");
    std::filesystem::create_directories(cache);
    const std::string stream = cache + "/A-1080p-high-60.h264";
    const std::string original = "not a stream, but it must stay as it is";
    testing_support::WriteFile(stream, original);
    testing_support::WriteFile(stream + ".frames", "60\n");

    struct Case
    {
        const char* name;
        std::string keepLogs;
    };
    std::filesystem::create_directories(dir.File("symlinked"));
    std::filesystem::create_symlink(stream, dir.File("symlinked/runs.log"));
    std::filesystem::create_directories(dir.File("hardlinked"));
    std::filesystem::create_hard_link(stream, dir.File("hardlinked/runs.log"));
    const Case cases[] = {
        {"runs.log a symbolic link to the stream", dir.File("symlinked")},
        {"runs.log a hard link to the stream", dir.File("hardlinked")},
        {"the directory is the stream", stream},
    };
    for (const Case& c : cases)
    {
        ChildProcess compare("/usr/bin/python3", {COMPARE_PATH, "--bench", PELLMARK_BENCH_PATH, "--quick", "--streams",
                                                  "A", "--runs", "1", "--cache", cache, "--keep-logs", c.keepLogs});
        ASSERT_TRUE(compare.WaitForExit(120s)) << c.name << "\n" << compare.Output();
        EXPECT_EQ(compare.ExitCode(), 1) << c.name << "\n" << compare.Output();
        EXPECT_NE(compare.Output().find("itself; refusing to overwrite it"), std::string::npos)
            << c.name << "\n" << compare.Output();
        EXPECT_EQ(compare.Output().find("run 1/1"), std::string::npos) << c.name << ": a run was timed";
        EXPECT_EQ(testing_support::ReadFile(stream), original) << c.name;
    }
}

}  // namespace
