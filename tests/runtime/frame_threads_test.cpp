#include "runtime/frame_threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace mfx_cpu {
namespace {

TEST(FrameThreads, BudgetSharedOutAmongOpenDecoders)
{
    struct Case
    {
        long cpus;
        size_t open;
        int threads;
    };
    const Case cases[] = {
        {2, 1, 5},   // one decoder alone keeps the whole budget
        {2, 2, 2},   // 5 / 2
        {2, 3, 1},   // the caller's thread decodes
        {2, 40, 1},
        {1, 1, 1},   // no frame threads with a single CPU
        {4, 1, 9},
        {4, 2, 4},
        {4, 5, 1},
        {16, 1, 16},  // at most 16
        {16, 3, 5},
        {2, 0, 5},   // nothing counted is one decoder
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrameThreadsFor(c.cpus, c.open), c.threads) << c.cpus << " CPUs, " << c.open << " open";
}

TEST(FrameThreads, TokensCountOpenDecoders)
{
    const size_t before = OpenDecoderToken::OpenNow();
    std::vector<std::unique_ptr<OpenDecoderToken>> tokens;
    for (size_t i = 1; i <= 3; ++i)
    {
        tokens.push_back(std::make_unique<OpenDecoderToken>());
        EXPECT_EQ(tokens.back()->OpenAtStart(), before + i);
    }
    tokens.erase(tokens.begin());
    EXPECT_EQ(OpenDecoderToken::OpenNow(), before + 2);
    EXPECT_EQ(OpenDecoderToken().OpenAtStart(), before + 3);
    tokens.clear();
    EXPECT_EQ(OpenDecoderToken::OpenNow(), before);
}

}  // namespace
}  // namespace mfx_cpu
