// The files users bring, made from the sample stream with Debian's ffmpeg:
// containers give back exactly the pictures FFmpeg decodes from them, and
// what the runtime cannot decode is refused in words that say what it is.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench/input/media_input.h"
#include "child_process.h"
#include "scratch.h"

namespace {

using testing_support::ChildProcess;

const auto kToolTimeout = std::chrono::minutes(2);

// Runs ffmpeg quietly; answers whether it succeeded, failing the test if not.
bool Ffmpeg(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ChildProcess ffmpeg("/usr/bin/ffmpeg", all);
    const bool ended = ffmpeg.WaitForExit(kToolTimeout);
    EXPECT_TRUE(ended && ffmpeg.ExitCode() == 0) << ffmpeg.Output();
    return ended && ffmpeg.ExitCode() == 0;
}

// FFmpeg's own digest of every decoded picture, the independent account of
// what a file holds.
std::string VideoFrameMd5(const std::string& path)
{
    const std::string list = path + ".framemd5";
    if (!Ffmpeg({"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", list}))
        return {};
    // Only the digests: timestamps differ between a container and a raw copy.
    std::string digests;
    const std::string text = testing_support::ReadFile(list);
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            digests += line.substr(line.rfind(',') + 1) + "\n";
        start = end + 1;
    }
    return digests;
}

const std::vector<std::string> kSmallPicture = {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:duration=1"};

std::vector<std::string> Made(std::vector<std::string> more)
{
    std::vector<std::string> all = kSmallPicture;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

const auto kNeverStop = [] { return false; };

struct ContainerCase
{
    std::string name;
    std::string extension;
    std::vector<std::string> moreInput;   // a further input, a sound track say
    std::vector<std::string> moreOutput;  // how it is stored
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class ContainerInput : public testing::TestWithParam<ContainerCase>
{};

TEST_P(ContainerInput, IsExtractedToTheSamePicturesFfmpegDecodesFromIt)
{
    const ContainerCase& c = GetParam();
    testing_support::TempDir dir;
    const std::string file = dir.File("phone" + c.extension);
    // Encoded as a camera would, B-frames and all, so the container holds
    // real timestamps and length-prefixed units.
    std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2"};
    make.insert(make.end(), c.moreInput.begin(), c.moreInput.end());
    for (const char* option : {"-c:v", "libx264", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p"})
        make.push_back(option);
    make.insert(make.end(), c.moreOutput.begin(), c.moreOutput.end());
    make.push_back(file);
    ASSERT_TRUE(Ffmpeg(make));

    ScratchFolder scratch;
    std::string refusal;
    const auto prepared = PrepareInput(file, scratch, "copy.h264", kNeverStop, refusal);
    ASSERT_TRUE(prepared) << refusal;
    EXPECT_EQ(prepared->named, file);
    EXPECT_NE(prepared->decodePath, file);
    EXPECT_NE(prepared->note.find("extracted to a private raw copy"), std::string::npos) << prepared->note;
    EXPECT_NE(prepared->note.find(file), std::string::npos) << prepared->note;

    // A raw Annex B stream begins with a start code, whatever the container
    // stored (MP4 and MKV keep length prefixes).
    const std::string copy = testing_support::ReadFile(prepared->decodePath);
    ASSERT_GE(copy.size(), 4u);
    EXPECT_TRUE(copy.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 || copy.compare(0, 3, std::string("\0\0\1", 3)) == 0);
    const std::string fromContainer = VideoFrameMd5(file);
    EXPECT_FALSE(fromContainer.empty());
    EXPECT_EQ(VideoFrameMd5(prepared->decodePath), fromContainer);
}

INSTANTIATE_TEST_SUITE_P(BenchInput, ContainerInput,
                         testing::Values(ContainerCase{"mp4", ".mp4", {}, {}},
                                         ContainerCase{"mov", ".mov", {}, {}},
                                         ContainerCase{"mkv", ".mkv", {}, {}},
                                         ContainerCase{"mpegts", ".ts", {}, {}},
                                         // A phone's recording: a sound track beside the picture.
                                         ContainerCase{"mp4_with_audio", ".mp4", {"-f", "lavfi", "-i", "sine=duration=2"},
                                                       {"-map", "0:v", "-map", "1:a", "-c:a", "aac"}}),
                         [](const testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

TEST(BenchInput, RawStreamIsDecodedAsItIs)
{
    testing_support::TempDir dir;
    const std::string stream = dir.File("sample.h264");
    testing_support::CopyFile(SAMPLE_STREAM_PATH, stream);
    ScratchFolder scratch;
    std::string refusal;
    const auto prepared = PrepareInput(stream, scratch, "copy.h264", kNeverStop, refusal);
    ASSERT_TRUE(prepared) << refusal;
    EXPECT_EQ(prepared->decodePath, stream);
    EXPECT_TRUE(prepared->note.empty());
}

struct RefusedCase
{
    std::string name;
    std::string file;
    std::vector<std::string> make;  // ffmpeg arguments before the output; empty: `text` is written
    std::string text;
    std::vector<std::string> says;  // every one must be in the refusal
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedInput : public testing::TestWithParam<RefusedCase>
{};

TEST_P(RefusedInput, IsRefusedSayingWhatItIs)
{
    const RefusedCase& c = GetParam();
    testing_support::TempDir dir;
    const std::string file = dir.File(c.file);
    if (c.make.empty())
        testing_support::WriteFile(file, c.text);
    else
    {
        std::vector<std::string> make = c.make;
        make.push_back(file);
        ASSERT_TRUE(Ffmpeg(make));
    }
    ScratchFolder scratch;
    std::string refusal;
    const auto prepared = PrepareInput(file, scratch, "copy.h264", kNeverStop, refusal);
    ASSERT_FALSE(prepared) << "accepted as " << prepared->decodePath;
    EXPECT_EQ(refusal.find(file), 0u) << refusal;
    for (const std::string& words : c.says)
        EXPECT_NE(refusal.find(words), std::string::npos) << "missing \"" << words << "\" in: " << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    BenchInput, RefusedInput,
    testing::Values(
        RefusedCase{"hevc_in_mp4", "hevc.mp4", Made({"-c:v", "libx265", "-x265-params", "log-level=none"}), {},
                    {"HEVC", "not H.264", "convert"}},
        RefusedCase{"raw_hevc", "camera.h265", Made({"-c:v", "libx265", "-x265-params", "log-level=none", "-f", "hevc"}),
                    {}, {"HEVC", "not H.264"}},
        RefusedCase{"ten_bit_in_mkv", "ten.mkv", Made({"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}), {},
                    {"10-bit 4:2:0", "8-bit 4:2:0"}},
        RefusedCase{"ten_bit_raw", "ten.h264", Made({"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-f", "h264"}), {},
                    {"10-bit"}},
        RefusedCase{"four_two_two", "pro.mov", Made({"-c:v", "libx264", "-pix_fmt", "yuv422p"}), {}, {"8-bit 4:2:2"}},
        RefusedCase{"audio_only", "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}, {},
                    {"no video stream"}},
        RefusedCase{"text", "notes.txt", {}, "These are my notes, not a video.\n", {"not a media file"}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(BenchInput, CopiesGoWithTheScratchFolder)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("clip.mkv");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx264", "-pix_fmt", "yuv420p", file})));
    std::string copy;
    {
        ScratchFolder scratch;
        std::string refusal;
        const auto prepared = PrepareInput(file, scratch, "copy.h264", kNeverStop, refusal);
        ASSERT_TRUE(prepared) << refusal;
        copy = prepared->decodePath;
        EXPECT_FALSE(testing_support::ReadFile(copy).empty());
    }
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << copy << " outlived the bench";
}

TEST(BenchInput, AStopAskedEndsTheExtraction)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("long.mp4");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx264", "-pix_fmt", "yuv420p", file})));
    ScratchFolder scratch;
    std::string refusal;
    EXPECT_FALSE(PrepareInput(file, scratch, "copy.h264", [] { return true; }, refusal));
    EXPECT_NE(refusal.find("stopped during the extraction"), std::string::npos) << refusal;
}

}  // namespace

namespace {

// pellmark-bench itself, as a user runs it on a phone's recording.
struct BenchRun
{
    int exitCode = -1;
    std::string output;
};

BenchRun RunBench(const std::vector<std::string>& arguments)
{
    ChildProcess bench(PELLMARK_BENCH_PATH, arguments);
    BenchRun run;
    EXPECT_TRUE(bench.WaitForExit(kToolTimeout)) << bench.Output();
    run.exitCode = bench.ExitCode();
    run.output = bench.Output();
    return run;
}

TEST(BenchOnUsersFiles, AnMp4IsDecodedWholeAndCheckedAgainstFfmpegsListOfIt)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("phone.mp4");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p", file})));
    const std::string list = dir.File("phone.framemd5");
    ASSERT_TRUE(Ffmpeg({"-i", file, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", list}));

    const BenchRun run = RunBench({file, "--reference", list, "--once", "--quiet"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("pellmark-bench: " + file + ": H.264 video in "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("extracted to a private raw copy"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Bench: stream: " + file), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("all 10 pictures match"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Bench: frames delivered: 10\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("rotated"), std::string::npos) << run.output;
}

// The private copy is the bench's business: in every mode each line and
// record names the file as the user gave it, never the copy decoded.
TEST(BenchOnUsersFiles, EveryModeNamesTheFileAsGiven)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("phone.mp4");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx264", "-pix_fmt", "yuv420p", file})));
    const std::string json = dir.File("run.jsonl");
    const std::vector<std::vector<std::string>> modes = {
        {"--realtime", "--seconds", "2", "--channels", "1"},
        {"--realtime", "10", "--seconds", "2", "--channels", "2"},
        {"--channels", "2", "--seconds", "1", "--quiet"},
        {"--once", "--quiet"},
    };
    for (const std::vector<std::string>& mode : modes)
    {
        SCOPED_TRACE(mode[0] + " " + mode[1]);
        std::vector<std::string> args = {file, "--json", json};
        args.insert(args.end(), mode.begin(), mode.end());
        const BenchRun run = RunBench(args);
        const std::string records = testing_support::ReadFile(json);
        EXPECT_NE(run.output.find("Bench: stream: " + file + "\n"), std::string::npos) << run.output;
        EXPECT_NE(records.find("\"stream\": \"" + file + "\""), std::string::npos) << records;
        for (const std::string& text : {run.output, records})
            EXPECT_EQ(text.find("stream-1.h264"), std::string::npos) << text;
    }
}

// A phone's recording: sound beside the video, and a portrait picture
// stored landscape with a rotation mark. FFmpeg's list made the plain way
// holds the sound's packets and the pictures turned upright: the sound is
// skipped, and the turned list is a difference that says how to make a
// list of the pictures as stored.
TEST(BenchOnUsersFiles, APhonesRecordingIsCheckedAgainstTheListFfmpegMakesOfIt)
{
    testing_support::TempDir dir;
    const std::string recorded = dir.File("recorded.mp4");
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:duration=1", "-f", "lavfi", "-i",
                        "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", recorded}));
    // The mark is written by a copy: an encode drops it.
    const std::string file = dir.File("portrait.mp4");
    ASSERT_TRUE(Ffmpeg({"-i", recorded, "-c", "copy", "-metadata:s:v:0", "rotate=90", file}));
    const std::string upright = dir.File("upright.framemd5");
    ASSERT_TRUE(Ffmpeg({"-flags", "unaligned", "-i", file, "-f", "framemd5", upright}));
    ASSERT_NE(testing_support::ReadFile(upright).find("#media_type 1: audio"), std::string::npos);
    const std::string asStored = dir.File("stored.framemd5");
    ASSERT_TRUE(Ffmpeg({"-noautorotate", "-flags", "unaligned", "-i", file, "-f", "framemd5", asStored}));

    const BenchRun turned = RunBench({file, "--reference", upright, "--once", "--quiet"});
    EXPECT_EQ(turned.exitCode, 1) << turned.output;
    // The extraction's line says what the pictures will be, before any list
    // or PNG surprises anyone.
    EXPECT_NE(turned.output.find(", extracted to a private raw copy; its container marks it as rotated by 90 degrees, "
                                 "which the pipeline does not apply: it decodes the 128x96 pictures as stored "
                                 "(FFmpeg turns them; -noautorotate keeps them as stored)\n"),
              std::string::npos)
        << turned.output;
    EXPECT_NE(turned.output.find("the list is of 96x128 pictures, the stream's are 128x96 (FFmpeg turns a video its "
                                 "container marks as rotated: make the list with -noautorotate)"),
              std::string::npos)
        << turned.output;

    const BenchRun stored = RunBench({file, "--reference", asStored, "--once", "--quiet"});
    EXPECT_EQ(stored.exitCode, 0) << stored.output;
    EXPECT_NE(stored.output.find("all 10 pictures match"), std::string::npos) << stored.output;
}

// A raw stream copied into MP4 gets an edit list that hides its first
// pictures, and FFmpeg lists only the pictures it shows: every picture then
// differs, and the difference says where the list begins and how to list
// them all. The recipe the docs give lists every picture as stored, here of
// a recording with sound, cut to the shorter track, and a rotation mark.
TEST(BenchOnUsersFiles, AListMadeAfterAnEditListIsToldAndTheRecipeListsEveryPicture)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("recording.mp4");
    ASSERT_TRUE(Ffmpeg({"-i", SAMPLE_STREAM_PATH, "-f", "lavfi", "-i", "sine=duration=3", "-c:v", "copy", "-c:a",
                        "aac", "-shortest", "-metadata:s:v:0", "rotate=90", file}));
    const std::string shown = dir.File("shown.framemd5");
    ASSERT_TRUE(Ffmpeg({"-noautorotate", "-flags", "unaligned", "-i", file, "-f", "framemd5", shown}));
    const BenchRun shifted = RunBench({file, "--reference", shown, "--once", "--quiet"});
    EXPECT_EQ(shifted.exitCode, 1) << shifted.output;
    EXPECT_NE(shifted.output.find("picture 1 of 75 differs from the reference list"), std::string::npos)
        << shifted.output;
    EXPECT_NE(shifted.output.find("; the list begins at the stream's picture 2 (FFmpeg leaves out the pictures a "
                                  "container's edit list hides: make a list of every picture with "
                                  "-ignore_editlist 1 before -i)"),
              std::string::npos)
        << shifted.output;

    const std::string every = dir.File("every.framemd5");
    ASSERT_TRUE(Ffmpeg({"-ignore_editlist", "1", "-noautorotate", "-flags", "unaligned", "-i", file, "-fps_mode",
                        "passthrough", "-f", "framemd5", every}));
    const BenchRun whole = RunBench({file, "--reference", every, "--once", "--quiet"});
    EXPECT_EQ(whole.exitCode, 0) << whole.output;
    EXPECT_NE(whole.output.find("all 75 pictures match"), std::string::npos) << whole.output;
}

// timeout, systemd and a closed terminal end a run with SIGTERM or SIGHUP:
// the bench still dies of that signal, and leaves no private copy behind.
TEST(BenchOnUsersFiles, EndedBySigtermOrSighupItLeavesNoCopyBehind)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("clip.mp4");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx264", "-pix_fmt", "yuv420p", file})));
    for (const int signalNumber : {SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(strsignal(signalNumber));
        const std::string tmp = dir.File(std::string("tmp-") + std::to_string(signalNumber));
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ChildProcess::Options options;
        options.environment = {{"TMPDIR", tmp}};
        ChildProcess bench(PELLMARK_BENCH_PATH, {file, "--seconds", "30", "--quiet"}, options);
        ASSERT_TRUE(bench.WaitForOutput("extracted to a private raw copy", kToolTimeout)) << bench.Output();
        bench.Signal(signalNumber);
        ASSERT_TRUE(bench.WaitForExit(kToolTimeout)) << bench.Output();
        EXPECT_EQ(bench.TermSignal(), signalNumber) << bench.Output();
        std::error_code error;
        EXPECT_TRUE(std::filesystem::is_empty(tmp, error)) << tmp << " holds what the bench left";
    }
}

TEST(BenchOnUsersFiles, AnotherCodecIsRefusedBeforeAnyDecodeAndTheReportIsLeftAlone)
{
    testing_support::TempDir dir;
    const std::string file = dir.File("camera.mkv");
    ASSERT_TRUE(Ffmpeg(Made({"-c:v", "libx265", "-x265-params", "log-level=none", file})));
    const std::string json = dir.File("report.jsonl");
    testing_support::WriteFile(json, "an earlier report\n");

    const BenchRun run = RunBench({file, "--once", "--json", json});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_EQ(run.output.find("Decoder is running"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pellmark-bench: " + file + ": its video is H.265"), std::string::npos) << run.output;
    EXPECT_EQ(testing_support::ReadFile(json), "an earlier report\n");
}

}  // namespace
