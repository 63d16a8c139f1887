// bench/compare run as a user runs it, on a cache of streams made here or on
// the user's own streams: what it refuses before anything is timed, and the
// table of a quick run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

using testing_support::ChildProcess;
using testing_support::LastLine;
using testing_support::OnPath;
using testing_support::RunProgram;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// The kept log may not land on a stream, under any of its names: refused
// before a single run, the stream untouched.
TEST(Compare, KeepLogsRefusesAStream)
{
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

bool HaveCompareTools()
{
    return OnPath("ffmpeg") && OnPath("ffprobe") && OnPath("taskset") && ::access("/usr/bin/time", X_OK) == 0;
}

std::vector<std::string> QuickRun(const std::string& cache, const std::vector<std::string>& streams)
{
    std::vector<std::string> args = {COMPARE_PATH, "--bench", PELLMARK_BENCH_PATH, "--quick", "--runs", "1",
                                     "--ffmpeg-threads", "", "--cache", cache};
    for (const std::string& stream : streams)
        args.insert(args.end(), {"--stream", stream});
    return args;
}

// The user's streams, raw and in a container, timed and named by their
// file names; no benchmark stream is made for them.
TEST(Compare, TimesTheUsersOwnStreams)
{
    if (!HaveCompareTools())
        GTEST_SKIP() << "compare needs ffmpeg, ffprobe, taskset and GNU time";
    TempDir dir;
    const std::string raw = dir.File("-my clip.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, raw);
    // A phone's recording, marked to be shown turned: the bench decodes its
    // pictures as stored, so FFmpeg must not turn them either.
    const std::string upright = dir.File("upright.mp4");
    ASSERT_TRUE(RunProgram("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                      "-frames:v", "40", "-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p", upright})
                    .Succeeded());
    const std::string boxed = dir.File("phone.mp4");
    ASSERT_TRUE(
        RunProgram("ffmpeg", {"-v", "error", "-i", upright, "-c", "copy", "-metadata:s:v", "rotate=90", boxed})
            .Succeeded());
    // A copy into MP4 gets an edit list that hides two of the 75 pictures
    // from FFmpeg's output, while the bench decodes all of them: FFmpeg must
    // be made to show every picture, so that both tools do the same work.
    const std::string edited = dir.File("clip.mp4");
    ASSERT_TRUE(RunProgram("ffmpeg", {"-v", "error", "-i", SAMPLE_STREAM_PATH, "-c", "copy", edited}).Succeeded());
    std::vector<std::string> args = QuickRun(dir.File("cache"), {raw, boxed, edited});
    args.insert(args.end(), {"--keep-logs", dir.File("logs")});
    ChildProcess compare("/usr/bin/python3", args);
    ASSERT_TRUE(compare.WaitForExit(180s)) << compare.Output();
    const std::string& output = compare.Output();
    EXPECT_EQ(compare.ExitCode(), 0) << output;
    EXPECT_NE(output.find("\n| clip.mp4 | 75 | pellmark-bench | "), std::string::npos) << output;
    EXPECT_NE(output.find("\n| clip.mp4 | 75 | ffmpeg decode, default threads | "), std::string::npos) << output;
    // FFmpeg decodes the video alone, as the bench does: never the sound,
    // and every picture as stored (FFmpeg's output stream of the phone's
    // file 320x240, not turned to 240x320).
    std::ifstream kept(dir.File("logs/runs.log"));
    size_t ffmpegRuns = 0, phoneOutputs = 0;
    bool phone = false;
    for (std::string line; std::getline(kept, line);)
    {
        if (line.rfind("$ ", 0) == 0)
            phone = line.find("phone.mp4") != std::string::npos && line.rfind("$ ffmpeg ", 0) == 0;
        if (phone && line.find("Video: wrapped_avframe") != std::string::npos)
        {
            ++phoneOutputs;
            EXPECT_NE(line.find(" 320x240 "), std::string::npos) << line;
        }
        if (line.rfind("$ ffmpeg ", 0) != 0)
            continue;
        ++ffmpegRuns;
        EXPECT_NE(line.find(" -an "), std::string::npos) << line;
    }
    EXPECT_GT(ffmpegRuns, 0u);
    EXPECT_GT(phoneOutputs, 0u);
    EXPECT_NE(output.find("\n| -my clip.h264 | 75 | pellmark-bench | "), std::string::npos) << output;
    EXPECT_NE(output.find("\n| -my clip.h264 | 75 | ffmpeg decode, default threads | "), std::string::npos) << output;
    EXPECT_NE(output.find("\n| phone.mp4 | 40 | pellmark-bench | "), std::string::npos) << output;
    EXPECT_NE(output.find("\n| phone.mp4 | 40 | ffmpeg decode+bgra, default threads | "), std::string::npos)
        << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("CPU used by other processes while the runs were timed: "
                                                     "-my clip.h264 [0-9.]+%, phone.mp4 [0-9.]+%")))
        << output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("cache"))) << "a benchmark stream was made";
}

// A file the bench would refuse ends compare with the bench's own reason
// and its exit code, before a stream is made or a run timed.
TEST(Compare, RefusesWhatTheBenchRefusesBeforeTimingAnything)
{
    if (!HaveCompareTools())
        GTEST_SKIP() << "compare needs ffmpeg, ffprobe, taskset and GNU time";
    TempDir dir;
    testing_support::WriteFile(dir.File("notes.txt"), "hello\n");
    const struct
    {
        std::string stream;
        std::string says;
    } cases[] = {
        {HIGH10_STREAM_PATH, ": its H.264 video is 10-bit 4:2:0 (yuv420p10le): "},
        {dir.File("notes.txt"), "notes.txt: not a media file: "},
    };
    for (const auto& c : cases)
    {
        ChildProcess compare("/usr/bin/python3", QuickRun(dir.File("cache"), {SAMPLE_STREAM_PATH, c.stream}));
        ASSERT_TRUE(compare.WaitForExit(120s)) << compare.Output();
        const std::string& output = compare.Output();
        EXPECT_EQ(compare.ExitCode(), 2) << output;
        const std::string last = LastLine(output);
        EXPECT_EQ(last.rfind("pellmark-bench: " + c.stream, 0), 0u) << output;
        EXPECT_NE(last.find(c.says), std::string::npos) << output;
        EXPECT_EQ(output.find("Stream "), std::string::npos) << "a stream was timed\n" << output;
        EXPECT_FALSE(std::filesystem::exists(dir.File("cache"))) << output;
    }
}

}  // namespace
