#include <gtest/gtest.h>

#include <cstring>
#include <mfxdefs.h>
#include <string>
#include <vector>

#include "child_process.h"
#include "io/file_source.h"
#include "io/one_pass_source.h"
#include "platform/wide_text.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct OnePassCase
{
    size_t fileSize;
    // Answers to reads of 1000 bytes; the end of the stream is 0.
    std::vector<int32_t> answers;
};

void PrintTo(const OnePassCase& c, std::ostream* os)
{
    *os << c.fileSize << " bytes";
}

class OnePassSourceReads : public ::testing::TestWithParam<OnePassCase>
{
};

// Once over the file, then the end of the stream for good: 0, not the
// looping source's MFX_ERR_MORE_DATA, which the decode pass takes for a
// source that has nothing and reports as a failure.
TEST_P(OnePassSourceReads, ServesTheFileOnceThenEnds)
{
    const OnePassCase& c = GetParam();
    TempDir dir;
    std::string content(c.fileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + 5);
    WriteFile(dir.File("stream"), content);
    FileSource file(platform::WidenLossless(dir.File("stream")));
    int exhausted = 0;
    OnePassSource source(file, [&exhausted] { ++exhausted; });

    std::string served;
    std::vector<uint8_t> buffer(1000);
    for (size_t i = 0; i < c.answers.size(); ++i)
    {
        const int32_t answer = source.Read(buffer.data(), 1000);
        EXPECT_EQ(answer, c.answers[i]) << "read " << i;
        if (answer > 0)
            served.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(answer));
        if (answer == 0)
        {
            EXPECT_EQ(exhausted, 1) << "read " << i;
        }
    }
    EXPECT_TRUE(served == content) << "served " << served.size() << " bytes";
    EXPECT_EQ(source.Read(buffer.data(), 0), 0);  // ended, whatever is asked
    EXPECT_EQ(exhausted, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnePassSourceReads,
    ::testing::Values(OnePassCase{2500, {1000, 1000, 500, 0, 0}},
                      // The looping source's MFX_ERR_MORE_DATA at the exact end becomes the end.
                      OnePassCase{2000, {1000, 1000, 0, 0}},
                      OnePassCase{0, {0, 0}}),
    [](const ::testing::TestParamInfo<OnePassCase>& info) { return "File" + std::to_string(info.param.fileSize) + "Bytes"; });

}  // namespace
