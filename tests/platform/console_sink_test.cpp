#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "child_process.h"

using testing_support::ChildProcess;

namespace {

std::string RunProbe(const std::string& mode, const std::string& lang = "C.UTF-8")
{
    ::setenv("LANG", lang.c_str(), 1);
    ::unsetenv("LC_ALL");
    ChildProcess probe(CONSOLE_PROBE, {mode});
    EXPECT_TRUE(probe.WaitForExit(std::chrono::seconds(20)));
    EXPECT_TRUE(probe.Exited());
    EXPECT_EQ(probe.ExitCode(), 0);
    return probe.Output();
}

TEST(ConsoleSink, NarrowLineAfterWideLinesAppears)
{
    EXPECT_EQ(RunProbe("mixed"), "wide one\nwide two 2\nnarrow after wide\nend\n");
}

TEST(ConsoleSink, LinesFromConcurrentThreadsNeverMix)
{
    const std::string output = RunProbe("threads");
    std::istringstream lines(output);
    std::string line;
    const std::regex whole("(A{60}|B{60}|N{60}) [0-9]+|end");
    int count = 0;
    while (std::getline(lines, line))
    {
        EXPECT_TRUE(std::regex_match(line, whole)) << "mixed line: " << line;
        ++count;
    }
    EXPECT_EQ(count, 3 * 400 + 1);
}

TEST(ConsoleSink, UnencodableCharacterDoesNotSilenceLaterLines)
{
    EXPECT_EQ(RunProbe("unencodable"), "snow \xe2\x98\x83 and ? done\nstill here\nend\n");
    // In the C locale nothing beyond ASCII can be encoded.
    EXPECT_EQ(RunProbe("unencodable", "C"), "snow ? and ? done\nstill here\nend\n");
    // A locale that is not generated falls back instead of failing.
    EXPECT_EQ(RunProbe("unencodable", "xx_YY.NOPE"), "snow \xe2\x98\x83 and ? done\nstill here\nend\n");
}

TEST(ConsoleSink, ExceptionBarrierWritesNarrowText)
{
    EXPECT_EQ(RunProbe("throw"), "thrown text\n");
    EXPECT_EQ(RunProbe("bogus"), "unknown probe mode\n");
}

TEST(ConsoleSink, TextWithoutNewlineIsFlushedWhenItsThreadEnds)
{
    EXPECT_EQ(RunProbe("partial"), "no newlineend\n");
}

// A progress line stays open on the terminal; whatever else is written
// first ends it, so no line lands inside it.
TEST(ConsoleSink, StatusLineIsEndedBeforeAnyOtherOutput)
{
    EXPECT_EQ(RunProbe("status"),
              "\rprogress 10\rp 2        \nline from a thread\n\rprogress 3\nend\n");
}

TEST(ConsoleSink, ObserverSeesEachPieceAsWritten)
{
    EXPECT_EQ(RunProbe("observe"), "narrow\nwide\nunfinished\nseen [narrow|][wide|][unfinished]\nend\n");
}

}  // namespace
