// --reference: the stream decoded straight to NV12 by our runtime and each
// picture's MD5 compared with FFmpeg's framemd5 list of the stream. The
// lists of the conformance streams come from FFmpeg's own decoder
// (tests/conformance/make_streams.sh), so a match is a match with an
// independent decoder. A list that does not fit the stream is named as
// such, and one that is no list is refused before anything is decoded.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/check/frame_md5.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader =
    "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/25\n#media_type 0: video\n"
    "#codec_id 0: rawvideo\n#dimensions 0: 352x288\n#sar 0: 1/1\n#stream#, dts,        pts, duration,     size, hash\n";
const std::string kLine = "0,          0,          0,        1,   152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n";

TEST(FrameMd5List, ReadsFfmpegsFormat)
{
    FrameMd5List list;
    std::string problem;
    ASSERT_TRUE(ParseFrameMd5List(kHeader + kLine + "0, 1, 1, 1, 152064, 0123456789ABCDEF0123456789abcdef\n", list,
                                  problem))
        << problem;
    ASSERT_EQ(list.lines.size(), 2u);
    EXPECT_EQ(list.lines[0].size, 152064u);
    EXPECT_EQ(list.lines[0].md5, "5f1b1a8e1c2bd07b25c7f36c9a1f4bd2");
    EXPECT_EQ(list.lines[1].md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(list.width, 352u);
    EXPECT_EQ(list.height, 288u);
}

// FFmpeg's list of a recording with sound holds the sound's packets too,
// under a header that says what they are.
TEST(FrameMd5List, SkipsTheLinesOfStreamsThatAreNotVideo)
{
    const std::string withSound = kHeader + "#tb 1: 1/44100\n#media_type 1: audio\n#codec_id 1: pcm_s16le\n" + kLine
        + "1, 0, 0, 1024, 4096, 0123456789abcdef0123456789abcdef\n"
        + "0, 1, 1, 1, 152064, 0123456789ABCDEF0123456789abcdef\n";
    FrameMd5List list;
    std::string problem;
    ASSERT_TRUE(ParseFrameMd5List(withSound, list, problem)) << problem;
    ASSERT_EQ(list.lines.size(), 2u);
    EXPECT_EQ(list.lines[0].md5, "5f1b1a8e1c2bd07b25c7f36c9a1f4bd2");
    EXPECT_EQ(list.lines[1].size, 152064u);
}

TEST(FrameMd5List, RefusesWhatIsNoList)
{
    struct Case
    {
        std::string text;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", "no \"#format: frame checksums\" header"},
        {kLine, "a picture before the \"#format: frame checksums\" header"},
        {"#format: frame checksums\n#hash: SHA256\n" + kLine, "line 2: hash SHA256, not MD5"},
        {kHeader, "no picture in the list"},
        {kHeader + "0, 1, 1, 1, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n", "line 10: has 5 fields"},
        {kHeader + "0, 1, 1, 1, 152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd\n", "is not an MD5 digest"},
        {kHeader + "0, 1, 1, 1, 152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bdz\n", "is not an MD5 digest"},
        {kHeader + "1, 1, 1, 1, 152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n", "a picture of stream 1"},
        {kHeader + "#media_type 1: video\n" + kLine + "1, 1, 1, 1, 152064, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n",
         "line 12: a picture of stream 1; the list must hold one video stream, 0 (make it with ffmpeg's -map 0:v:0)"},
        {kHeader + "0, 1, 1, 1, big, 5f1b1a8e1c2bd07b25c7f36c9a1f4bd2\n", "size \"big\" is not a number"},
        {"#format: frame checksums\n#dimensions 0: 352\n" + kLine, "dimensions \"352\" are not WIDTHxHEIGHT"},
    };
    for (const Case& c : cases)
    {
        FrameMd5List list;
        std::string problem;
        EXPECT_FALSE(ParseFrameMd5List(c.text, list, problem)) << c.text;
        EXPECT_NE(problem.find(c.says), std::string::npos) << "problem: " << problem << "\nlist:\n" << c.text;
    }
}

class ReferenceList : public testing::Test
{
protected:
    // The conformance stream NAME, copied: the bench holds its stream
    // exclusively, and other tests read the shared one.
    std::string Stream(const std::string& name)
    {
        const std::string copy = m_dir.File(name + ".h264");
        fs::copy_file(fs::path(CONFORMANCE_STREAM_DIR) / (name + ".h264"), copy);
        return copy;
    }
    static std::string List(const std::string& name)
    {
        return (fs::path(CONFORMANCE_STREAM_DIR) / (name + ".framemd5")).string();
    }
    std::string Write(const std::string& file, const std::string& text)
    {
        const std::string path = m_dir.File(file);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::vector<std::string> Lines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static std::string Joined(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
    using Run = testing_support::ProgramRun;
    static Run Bench(const std::vector<std::string>& args)
    {
        Run run = testing_support::RunProgram(PELLMARK_BENCH_PATH, args, std::chrono::seconds(100));
        EXPECT_TRUE(run.finished) << run.output;
        return run;
    }

    testing_support::TempDir m_dir;
};

// Every conformance stream the runtime decodes, each picture as FFmpeg
// decodes it, also the first of a smaller sequence (shrinks), which the
// runtime hands out with a warning that the geometry changed. The
// truncated stream's last picture is cut short: the runtime marks it as
// damaged and conceals it its own way, unlike FFmpeg's. The list is the
// truth, so that is a difference all the same, the mark named with it; and
// a list no picture matches does not pass for the one marked picture.
TEST_F(ReferenceList, EveryConformanceStreamMatchesFfmpeg)
{
    for (const char* name : {"baseline", "main", "high", "crop", "cropwindow", "mbaff", "mono", "reorder", "repeated",
                             "sample", "slices", "straysets", "large", "shrinks"})
    {
        size_t pictures = 0;
        for (const std::string& line : Lines(List(name)))
            pictures += !line.empty() && line[0] != '#';
        const Run run = Bench({Stream(name), "--reference", List(name), "--quiet"});
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << run.output;
        EXPECT_NE(run.output.find("Bench: reference list: all " + std::to_string(pictures) + " pictures match against "),
                  std::string::npos)
            << name << "\n" << run.output;
    }
    const std::string cut = Stream("truncated");
    const Run truncated = Bench({cut, "--reference", List("truncated"), "--quiet"});
    EXPECT_EQ(truncated.exitCode, 1) << truncated.output;
    EXPECT_NE(truncated.output.find("Bench: picture 24 of 24 differs from the reference list: MD5 "), std::string::npos)
        << truncated.output;
    EXPECT_NE(truncated.output.find("(the 23 before it matched); differing in all: 1 picture, 1 of them marked as "
                                    "damaged by the decoder (picture 24)\n"),
              std::string::npos)
        << truncated.output;

    std::vector<std::string> unlike = Lines(List("truncated"));
    for (std::string& line : unlike)
        if (!line.empty() && line[0] != '#')
            line.replace(line.size() - 32, 32, std::string(32, 'f'));
    const Run none = Bench({cut, "--reference", Write("unlike.framemd5", Joined(unlike)), "--quiet"});
    EXPECT_EQ(none.exitCode, 1) << none.output;
    EXPECT_NE(none.output.find("Bench: picture 1 of 24 differs from the reference list: "), std::string::npos)
        << none.output;
    EXPECT_NE(none.output.find("(the 0 before it matched); differing in all: 24 pictures, 1 of them marked as "
                               "damaged by the decoder (picture 24)\n"),
              std::string::npos)
        << none.output;
}

// A stream that grows twice (176x144, 352x288, 640x360, each a new sequence
// at an IDR with B-frames): the direct decode re-initialises at each larger
// sequence as an application does, and every picture of all three matches
// FFmpeg's list, each at its own size.
TEST_F(ReferenceList, AStreamThatGrowsMatchesFfmpegAcrossEachReinit)
{
    const std::string stream = m_dir.File("grows.h264");
    const std::string list = m_dir.File("grows.framemd5");
    std::string parts;
    for (const char* size : {"176x144", "352x288", "640x360"})
    {
        const std::string part = m_dir.File(std::string(size) + ".h264");
        const Run encode = testing_support::RunProgram(
            "ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=25",
                       "-frames:v", "20", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "3", "-g", "8", "-threads",
                       "1", "-f", "h264", part});
        ASSERT_TRUE(encode.Succeeded()) << encode.output;
        std::ifstream in(part, std::ios::binary);
        parts += std::string(std::istreambuf_iterator<char>(in), {});
    }
    Write("grows.h264", parts);
    const Run reference = testing_support::RunProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-y", "-flags", "unaligned", "-threads", "1", "-i", stream, "-fps_mode",
                   "passthrough", "-autoscale", "0", "-f", "framemd5", list});
    ASSERT_TRUE(reference.Succeeded()) << reference.output;
    // The list holds 60 pictures, the last of each size as FFmpeg sees it.
    const std::string text = Joined(Lines(list));
    ASSERT_NE(text.find("    38016, "), std::string::npos) << text;
    ASSERT_NE(text.find("   152064, "), std::string::npos) << text;
    ASSERT_NE(text.find("   345600, "), std::string::npos) << text;

    const Run run = Bench({stream, "--reference", list, "--quiet"});
    EXPECT_NE(run.output.find("Bench: reference list: all 60 pictures match against "), std::string::npos)
        << run.output;
    // Pellmark's own pass does not re-initialise: it stops at the first
    // larger sequence with its one error line, and the run fails for it.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("Bench: frames delivered: 20\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Bench: the decode pass failed: Error: decoder/h264decoder.cpp("), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(") Incompatible video parameters\n"), std::string::npos) << run.output;
}

// A list that does not fit the stream fails the run before any pass is
// soaked, naming the first picture that differs, or the lengths.
TEST_F(ReferenceList, AListThatDoesNotFitIsADifference)
{
    const std::vector<std::string> lines = Lines(List("sample"));
    const size_t header = lines.size() - 75;  // the sample has 75 pictures
    ASSERT_EQ(lines[header - 1].rfind("#stream#", 0), 0u);
    const std::string stream = Stream("sample");

    std::vector<std::string> changed = lines;
    const std::string seventh = changed[header + 6].substr(changed[header + 6].rfind(' ') + 1);
    changed[header + 6].replace(changed[header + 6].size() - 32, 32, std::string(32, 'e'));
    std::vector<std::string> missing = lines;
    missing.erase(missing.begin() + header + 40);
    std::vector<std::string> extra = lines;
    extra.push_back(lines.back());
    std::vector<std::string> shorter = lines;
    shorter.pop_back();

    struct Case
    {
        std::vector<std::string> list;
        std::string says;
    };
    const std::vector<Case> cases = {
        {changed, "Bench: picture 7 of 75 differs from the reference list: MD5 " + seventh + ", the list's "
                      + std::string(32, 'e') + " (the 6 before it matched); differing in all: 1 picture, none "
                      "marked as damaged by the decoder\n"},
        {missing, "Bench: picture 41 of 75 differs from the reference list"},
        {extra, "Bench: the reference list is longer than the stream: it has 76 pictures, the stream gave 75"},
        {shorter, "Bench: the reference list is shorter than the stream: it has 74 pictures, the stream gave 75"},
    };
    for (const Case& c : cases)
    {
        const Run run = Bench({stream, "--reference", Write("list.framemd5", Joined(c.list)), "--check-passes",
                               "--seconds", "30", "--quiet"});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos)
            << c.says << "\n" << run.output;
        // No pass was soaked after it.
        EXPECT_EQ(run.output.find("Bench: reference pass:"), std::string::npos) << run.output;
    }
}

// A malformed list is a bad command line: refused with where it is wrong,
// before the stream is decoded.
TEST_F(ReferenceList, AMalformedListIsRefusedBeforeDecoding)
{
    std::vector<std::string> lines = Lines(List("sample"));
    const size_t header = lines.size() - 75;
    lines[header + 3] = "0, 3, 3, 1, 38016";
    const Run run = Bench({Stream("sample"), "--reference", Write("bad.framemd5", Joined(lines)), "--check-passes"});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("pellmark-bench: --reference " + m_dir.File("bad.framemd5")
                              + ": line " + std::to_string(header + 4) + ": has 5 fields"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Decoder is running"), std::string::npos) << run.output;

    const Run missing = Bench({Stream("baseline"), "--reference", m_dir.File("none.framemd5")});
    EXPECT_EQ(missing.exitCode, 2) << missing.output;
    EXPECT_NE(missing.output.find("none.framemd5: cannot be read"), std::string::npos) << missing.output;
}

// What cannot be a list is refused at once, not read to its end: a device
// that never ends (/dev/zero once made the bench grow by gigabytes), a
// FIFO no one writes to, and a line longer than any list has.
TEST_F(ReferenceList, AListThatIsNoFileOrHasAnEndlessLineIsRefusedAtOnce)
{
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> lines = Lines(List("sample"));
    const size_t header = lines.size() - 75;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header), std::string(100000, '0'));
    const std::string endless = Write("endless.framemd5", Joined(lines));
    struct Case
    {
        std::string list;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "--reference /dev/zero: is not a regular file"},
        {fifo, "--reference " + fifo + ": is not a regular file"},
        {endless, "--reference " + endless + ": line " + std::to_string(header + 1) + ": longer than 4096 bytes"},
    };
    const std::string stream = Stream("sample");
    for (const Case& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        const Run run = Bench({stream, "--reference", c.list, "--once"});
        EXPECT_EQ(run.exitCode, 2) << c.list << "\n" << run.output;
        EXPECT_NE(run.output.find("pellmark-bench: " + c.says), std::string::npos) << c.says << "\n" << run.output;
        EXPECT_EQ(run.output.find("Decoder is running"), std::string::npos) << run.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.list;
    }
}

}  // namespace

namespace {

// On a terminal the check against the list and the reference pass each show
// how far they have come, as the loop does, the line ended before the next
// line of the bench; piped, they keep quiet. Each picture is held up 30 ms
// (the stall tests' preload), so that both phases take seconds however
// fast the machine.
TEST_F(ReferenceList, ShowsProgressOnATerminalDuringTheCheckAndTheReferencePass)
{
    const std::string stream = Stream("sample");
    for (const bool terminal : {true, false})
    {
        SCOPED_TRACE(terminal ? "on a terminal" : "piped");
        testing_support::ChildProcess::Options options;
        options.onTerminal = terminal;
        options.environment = {{"LD_PRELOAD", STALL_PRELOAD_PATH},
                               {"PELLMARK_DELAY_EVERY_SYNC_MS", "30"},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        testing_support::ChildProcess bench(
            PELLMARK_BENCH_PATH, {stream, "--reference", List("sample"), "--check-passes", "--frames", "75"}, options);
        ASSERT_TRUE(bench.WaitForExit(std::chrono::seconds(120))) << bench.Output();
        const std::string& out = bench.Output();
        EXPECT_EQ(bench.ExitCode(), 0) << out;
        const size_t checking = out.find("\rChecking against the reference list: ");
        const size_t checked = out.find("Bench: reference list: all 75 pictures match");
        const size_t passing = out.find("\rReference pass: ");
        const size_t passed = out.find("Bench: reference pass: 75 pictures");
        ASSERT_NE(checked, std::string::npos) << out;
        ASSERT_NE(passed, std::string::npos) << out;
        if (!terminal)
        {
            EXPECT_EQ(checking, std::string::npos) << out;
            EXPECT_EQ(passing, std::string::npos) << out;
            continue;
        }
        ASSERT_NE(checking, std::string::npos) << out;
        ASSERT_NE(passing, std::string::npos) << out;
        EXPECT_LT(checking, checked) << out;
        EXPECT_LT(checked, passing) << out;
        EXPECT_LT(passing, passed) << out;
        EXPECT_TRUE(std::regex_search(out.substr(checking), std::regex("^\rChecking against the reference list: "
                                                                       "[0-9]+/75 pictures \\([0-9]+%\\) - [0-9.]+ fps")))
            << out;
        // Each phase's line is ended before the bench's own line comes.
        EXPECT_EQ(out[checked - 1], '\n') << out;
        EXPECT_EQ(out[passed - 1], '\n') << out;
    }
}

}  // namespace
