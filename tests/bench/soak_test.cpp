// bench/soak from outside: a soak on an unchanged file ends with every pass
// identical, and a byte of the stream changed in place while the soak runs
// (another process may write: the bench's lock is advisory) is reported
// with the pass and picture it changed. Which picture that is comes from
// FFmpeg's decode of the file before and after the change, not from ours.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

using testing_support::ChildProcess;
using testing_support::LastLine;
using testing_support::RunProgram;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// bench/soak is a python3 script, run by Debian's interpreter as its first line says.
constexpr const char* kInterpreter = "/usr/bin/python3";

constexpr size_t kSamplePictures = 75;

std::vector<std::string> SoakArguments(const std::string& stream, const std::string& seconds)
{
    return {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", stream, "--in-place", "--seconds", seconds,
            "--interval", "0.5", "--period", "1"};
}

// FFmpeg's MD5 of every decoded picture, in output order; none when FFmpeg
// cannot be run. The list goes to a file beside the stream: FFmpeg's
// complaints about a damaged stream share the output pipe and could land
// inside a line of it.
std::vector<std::string> FfmpegPictureMd5s(const std::string& stream)
{
    const std::string list = stream + ".framemd5";
    std::vector<std::string> md5s;
    if (!RunProgram("ffmpeg", {"-v", "error", "-i", stream, "-f", "framemd5", "-y", list}).Succeeded())
        return md5s;
    std::istringstream lines(testing_support::ReadFile(list));
    const std::regex line(R"(^0,.*, ([0-9a-f]{32})$)");
    std::smatch match;
    for (std::string text; std::getline(lines, text);)
        if (std::regex_match(text, match, line))
            md5s.push_back(match[1]);
    return md5s;
}

// The offset of a byte in the middle of the payload of the stream's
// `index`-th coded slice (from 0, in file order).
size_t MiddleOfSlice(const std::string& bytes, size_t index)
{
    std::vector<std::pair<size_t, size_t>> slices;  // payload begin, end
    size_t at = bytes.find(std::string("\0\0\1", 3));
    while (at != std::string::npos)
    {
        const size_t begin = at + 3;
        const size_t next = bytes.find(std::string("\0\0\1", 3), begin);
        const int type = static_cast<unsigned char>(bytes[begin]) & 0x1f;
        if (type == 1 || type == 5)
            slices.emplace_back(begin, next == std::string::npos ? bytes.size() : next);
        at = next;
    }
    if (index >= slices.size())
        return std::string::npos;
    return (slices[index].first + slices[index].second) / 2;
}

void FlipByte(const std::string& path, size_t offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char old = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(old ^ 0xFF));
}

bool HaveGnuplot()
{
    return RunProgram("gnuplot", {"--version"}).Succeeded();
}

int LastPassShown(const std::string& output)
{
    int last = 0;
    const std::regex pass(R"(\n  pass ([0-9]+): )");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pass); it != std::sregex_iterator(); ++it)
        last = std::stoi((*it)[1]);
    return last;
}

TEST(Soak, UnchangedFileGivesTheSamePicturesEveryPass)
{
    TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
    ChildProcess soak(kInterpreter, SoakArguments(stream, "4"));
    ASSERT_TRUE(soak.WaitForExit(120s)) << soak.Output();
    EXPECT_EQ(soak.ExitCode(), 0) << soak.Output();
    EXPECT_NE(soak.Output().find("  pass 2: 75 pictures, digest "), std::string::npos) << soak.Output();
    EXPECT_NE(soak.Output().find("pictures:                all identical: "), std::string::npos) << soak.Output();
    EXPECT_EQ(soak.Output().find("DIFFERS"), std::string::npos) << soak.Output();
    // A row per period (its times are the samples', late on a busy
    // machine; the bench's CPUs, then other processes' ("-" from a bench
    // that does not record them)) and the speed check between the first and
    // the last.
    EXPECT_TRUE(std::regex_search(soak.Output(),
                                  std::regex(R"(\n  3 +[0-9.]+-[0-9.]+ +[0-9.]+ +[0-9.]+ +(-|[0-9.]+) +[0-9]+\n)")))
        << soak.Output();
    EXPECT_TRUE(std::regex_search(soak.Output(), std::regex(R"(speed held: +period [3-9] [0-9.]+ fps vs period 1 )")))
        << soak.Output();
}

TEST(Soak, ByteChangedDuringTheRunIsReportedWithItsPassAndPicture)
{
    TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);

    // A byte in the middle of a P or B slice in the middle of the file, and
    // the first picture FFmpeg decodes differently once it is changed.
    const std::string original = testing_support::ReadFile(stream);
    const size_t offset = MiddleOfSlice(original, 30);
    ASSERT_NE(offset, std::string::npos);
    const std::string changed = dir.File("changed.h264");
    testing_support::CopyFile(stream, changed);
    FlipByte(changed, offset);
    const std::vector<std::string> before = FfmpegPictureMd5s(stream);
    const std::vector<std::string> after = FfmpegPictureMd5s(changed);
    if (before.empty())
        GTEST_SKIP() << "ffmpeg is missing: no independent view of which picture the change hits";
    ASSERT_EQ(before.size(), kSamplePictures);
    ASSERT_EQ(after.size(), kSamplePictures) << "the change must not cost FFmpeg a picture";
    size_t firstChanged = 0;
    while (firstChanged < before.size() && before[firstChanged] == after[firstChanged])
        ++firstChanged;
    ASSERT_LT(firstChanged, before.size()) << "the change must show in a picture";

    ChildProcess soak(kInterpreter, SoakArguments(stream, "60"));
    ASSERT_TRUE(soak.WaitForOutput("  pass 3: ", 60s)) << soak.Output();
    FlipByte(stream, offset);
    const int shownBefore = LastPassShown(soak.Output());
    ASSERT_TRUE(soak.WaitForExit(60s)) << soak.Output();
    const std::string& output = soak.Output();
    EXPECT_EQ(soak.ExitCode(), 1) << output;

    std::smatch found;
    ASSERT_TRUE(std::regex_search(output, found,
                                  std::regex(R"(\nsoak: FAILED: pass ([0-9]+) differs from the reference first at )"
                                             R"(picture ([0-9]+) of 75 )")))
        << output;
    const int pass = std::stoi(found[1]);
    EXPECT_EQ(std::stoul(found[2]), firstChanged + 1) << output;
    // Passes already reported were decoded before the change. The reader
    // runs ahead of the pictures by at most the decoder's 1 MiB bitstream
    // buffer (ten passes of this file) and the pictures inside the decoder.
    EXPECT_GT(pass, shownBefore) << output;
    EXPECT_LE(pass, shownBefore + 14) << output;
    for (int p = 1; p < pass; ++p)
        EXPECT_TRUE(std::regex_search(output, std::regex("\n  pass " + std::to_string(p) + ": .*, identical\n")))
            << "pass " << p << "\n" << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("\n  pass " + std::to_string(pass) + ": .*DIFFERS")))
        << output;
}

// File names are data to every script the soak runs: a stream and a plot
// named as gnuplot commands are drawn and named, never obeyed.
TEST(Soak, PlotTakesFileNamesAsNamesOnly)
{
    if (!HaveGnuplot())
        GTEST_SKIP() << "gnuplot is missing (Debian package gnuplot-nox)";
    TempDir dir;
    const std::string stream = dir.File("clip'; system('touch ran-from-stream'); print 'x.h264");
    const std::string plot = dir.File("plot'; system('touch ran-from-plot'); print 'x.png");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
    std::vector<std::string> args = SoakArguments(stream, "2");
    args.insert(args.end(), {"--plot", plot});
    ChildProcess soak(kInterpreter, args);
    ASSERT_TRUE(soak.WaitForExit(120s)) << soak.Output();
    EXPECT_EQ(soak.ExitCode(), 0) << soak.Output();
    EXPECT_FALSE(std::filesystem::exists(dir.File("ran-from-stream"))) << soak.Output();
    EXPECT_FALSE(std::filesystem::exists(dir.File("ran-from-plot"))) << soak.Output();
    EXPECT_FALSE(std::filesystem::exists("ran-from-stream"));
    EXPECT_FALSE(std::filesystem::exists("ran-from-plot"));
    EXPECT_EQ(testing_support::ReadFile(plot).substr(0, 4), "\x89PNG") << soak.Output();
}

// A CSV or a plot may not replace the stream, under any of its names; the
// refusal comes before anything runs.
TEST(Soak, RefusesToWriteOverTheStream)
{
    TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
    std::filesystem::create_symlink("sample.h264", dir.File("link.h264"));
    std::filesystem::create_hard_link(stream, dir.File("hard.h264"));
    const std::string original = testing_support::ReadFile(stream);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"--csv", stream}, {"--csv", dir.File("link.h264")}, {"--csv", dir.File("hard.h264")}};
    if (HaveGnuplot())
        cases.insert(cases.end(), {{"--plot", stream}, {"--plot", dir.File("link.h264")}});
    for (const auto& [option, path] : cases)
    {
        // Without --in-place too: the private copy is not what the user named.
        std::vector<std::string> args = {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", stream, "--seconds",
                                         "2", "--interval", "0.5", option, path};
        ChildProcess soak(kInterpreter, args);
        ASSERT_TRUE(soak.WaitForExit(120s)) << soak.Output();
        EXPECT_EQ(soak.ExitCode(), 1) << option << " " << path << "\n" << soak.Output();
        EXPECT_NE(soak.Output().find("is the stream itself"), std::string::npos) << soak.Output();
        EXPECT_EQ(soak.Output().find("pellmark-bench on"), std::string::npos) << "the soak ran\n" << soak.Output();
        EXPECT_TRUE(testing_support::ReadFile(stream) == original) << option << " " << path << " wrote the stream";
    }
}

// Runs that have nothing wrong with them: the pictures left unchecked
// (the bench must loop all the same) and a stream the user may not write
// (the soak decodes a private copy of its bytes).
TEST(Soak, RunsWithoutTheCheckAndOnAReadOnlyStream)
{
    TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
    {
        SCOPED_TRACE("--no-check");
        std::vector<std::string> args = SoakArguments(stream, "2");
        args.push_back("--no-check");
        ChildProcess soak(kInterpreter, args);
        ASSERT_TRUE(soak.WaitForExit(120s)) << soak.Output();
        EXPECT_EQ(soak.ExitCode(), 0) << soak.Output();
        EXPECT_NE(soak.Output().find("Bench: stop reason: Ctrl+C"), std::string::npos) << soak.Output();
        EXPECT_EQ(soak.Output().find("  pictures: "), std::string::npos) << soak.Output();
    }
    {
        SCOPED_TRACE("read-only stream");
        ASSERT_EQ(::chmod(stream.c_str(), 0444), 0);
        ChildProcess soak(kInterpreter, {SOAK_PATH, "--bin", PELLMARK_BENCH_PATH, "--stream", stream, "--seconds",
                                        "2", "--interval", "0.5"});
        ASSERT_TRUE(soak.WaitForExit(120s)) << soak.Output();
        EXPECT_EQ(soak.ExitCode(), 0) << soak.Output();
        EXPECT_NE(soak.Output().find("pictures:                all identical: "), std::string::npos) << soak.Output();
    }
}

// Ctrl+C ends a soak early and says so, whether it reached the whole
// process group (a terminal's Ctrl+C: the bench answers it as well) or the
// soak alone; the bench's answer to the halt is no failure of the run.
TEST(Soak, CtrlCEndsTheSoakAsInterrupted)
{
    for (bool wholeGroup : {true, false})
    {
        SCOPED_TRACE(wholeGroup ? "to the process group" : "to the soak alone");
        TempDir dir;
        const std::string stream = dir.File("sample.h264");
        testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
        std::vector<std::string> args = SoakArguments(stream, "600");
        // A session of its own, so that the group is the soak's alone.
        args.insert(args.begin(), kInterpreter);
        ChildProcess soak("/usr/bin/setsid", args);
        ASSERT_TRUE(soak.WaitForOutput("  pass 2: ", 60s)) << soak.Output();
        // Samples enough for the report of what ran.
        soak.WaitForOutput("never printed", 2s);
        ASSERT_EQ(::kill(wholeGroup ? -soak.Pid() : soak.Pid(), SIGINT), 0);
        ASSERT_TRUE(soak.WaitForExit(60s)) << soak.Output();
        const std::string& output = soak.Output();
        EXPECT_EQ(soak.ExitCode(), 1) << output;
        EXPECT_EQ(LastLine(output).rfind("soak: interrupted (Ctrl+C) after ", 0), 0u) << output;
        EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
        EXPECT_NE(output.find("exit code:               0"), std::string::npos) << output;
    }
}

// A soak killed from outside, even by SIGKILL, must not leave its bench
// decoding for ever behind it.
TEST(Soak, KilledSoakTakesItsBenchAlong)
{
    for (int signalNumber : {SIGTERM, SIGKILL})
    {
        SCOPED_TRACE(signalNumber == SIGTERM ? "SIGTERM" : "SIGKILL");
        TempDir dir;
        const std::string stream = dir.File("sample.h264");
        testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
        ChildProcess soak(kInterpreter, SoakArguments(stream, "600"));
        ASSERT_TRUE(soak.WaitForOutput("  pass 1: ", 60s)) << soak.Output();
        ASSERT_EQ(::kill(soak.Pid(), signalNumber), 0);
        ASSERT_TRUE(soak.WaitForExit(30s)) << soak.Output();
        const std::string benchOnStream = "pellmark-bench " + stream;
        bool gone = false;
        for (int attempt = 0; attempt < 100 && !gone; ++attempt)
        {
            gone = RunProgram("pgrep", {"-f", "--", benchOnStream}).exitCode == 1;  // nothing matched
            if (!gone)
                std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(gone) << "the bench still decodes " << stream;
        if (!gone)
            RunProgram("pkill", {"-KILL", "-f", "--", benchOnStream});
    }
}

}  // namespace
