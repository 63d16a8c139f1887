/*
 * Tests FileSource and Quillon::PosixFile against real files in a temporary directory. FileSource
 * serves a file over and over, rewinding after a short or empty read, and throws a const char* for
 * a missing file, a directory, a FIFO or a file another FileSource already holds. It answers
 * MFX_ERR_MORE_DATA for good once the file is emptied under it. The PosixFile tests check the open
 * modes and their locking: readers share, while an update or truncating open is refused as long as
 * another holder is open. They also check that a failed open records the strerror text and that
 * Seek makes an ended file readable again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mfxdefs.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "io/file_source.h"
#include "io/posix_file.h"
#include "platform/wide_text.h"

using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

// Each byte is i*7 plus i/251, masked to 8 bits, so a read served from the wrong offset fails the
// memcmp; for example i=251 gives (1757+1)&0xFF = 222.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// WidenLossless is used so that byte names that are not UTF-8 survive the trip to wide text and
// back, as OpensANameThatIsNotUtf8 checks.
std::wstring Wide(const std::string& path) { return platform::WidenLossless(path); }

// The text LastError and ErrorText are expected to carry, widened the same way as paths.
std::wstring StrErrorWide(int errnum) { return Wide(std::strerror(errnum)); }

struct ReadCase
{
    size_t fileSize;
    // Passed as is to every Read of the case, so one case can also try a count of zero or less.
    int32_t count;
    // Expected answers, then the offset of the bytes the last answer carries.
    std::vector<int32_t> answers;
    // Index into the Pattern content where the bytes of the last positive answer must start; 0 in
    // every case here, because the last read follows a rewind.
    size_t lastReadOffset;
};

class FileSourceReads : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(FileSourceReads, RewindsAfterEveryShortRead)
{
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string content = Pattern(c.fileSize);
    WriteFile(dir.File("stream"), content);
    FileSource source(Wide(dir.File("stream")));

    // The buffer is count bytes (at least 1) plus 16 bytes of 0xEE, so the byte at index count
    // shows a write past the count; with count 1000 the buffer is 1016 bytes and index 1000 is
    // checked.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(c.count, 1)) + 16, 0xEE);
    int32_t answer = 0;
    // Only the last answer is kept, so only the bytes of the final read are compared with the
    // content.
    for (size_t i = 0; i < c.answers.size(); ++i)
    {
        answer = source.Read(buffer.data(), c.count);
        EXPECT_EQ(answer, c.answers[i]) << "read " << i;
    }
    if (answer > 0)
    {
        EXPECT_EQ(0, std::memcmp(buffer.data(), content.data() + c.lastReadOffset, static_cast<size_t>(answer)));
    }
    // A negative count checks index 0 instead, since max clamps it to 0.
    EXPECT_EQ(buffer[static_cast<size_t>(std::max(c.count, 0))], 0xEE) << "wrote past count";
}

// The name lambda labels each case by its file size, so no two cases may share a fileSize.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSourceReads,
    ::testing::Values(
        // Short last read (500) rewinds, so the fourth read starts again at byte 0.
        ReadCase{2500, 1000, {1000, 1000, 500, 1000}, 0},
        // Exact multiple: the third read finds nothing, rewinds and says so.
        ReadCase{2000, 1000, {1000, 1000, MFX_ERR_MORE_DATA, 1000}, 0},
        ReadCase{0, 1000, {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA}, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return "File" + std::to_string(info.param.fileSize) + "Bytes"; });

TEST(FileSource, CountZeroDoesNotRewind)
{
    TempDir dir;
    const std::string content = Pattern(2500);
    WriteFile(dir.File("stream"), content);
    FileSource source(Wide(dir.File("stream")));
    std::vector<uint8_t> buffer(1000);

    ASSERT_EQ(source.Read(buffer.data(), 1000), 1000);
    // A count of zero answers MFX_ERR_MORE_DATA but, unlike an empty read at the end, leaves the
    // position alone; neither FourArgOp, IntOp nor OnRunStart rewinds either, so the next read
    // returns bytes 1000 to 1999.
    EXPECT_EQ(source.Read(buffer.data(), 0), MFX_ERR_MORE_DATA);
    EXPECT_EQ(source.FourArgOp(1, 2, 3, 4), MFX_ERR_UNKNOWN);
    EXPECT_EQ(source.IntOp(), 0);
    source.OnRunStart();
    ASSERT_EQ(source.Read(buffer.data(), 1000), 1000);
    EXPECT_EQ(0, std::memcmp(buffer.data(), content.data() + 1000, 1000));
}

// The file emptied under a running pellmark: once what stdio had buffered
// is served, every read answers MFX_ERR_MORE_DATA, never 0 (the end of a
// stream), so the decode pass reports a source that has nothing.
TEST(FileSource, EmptiedWhileOpenAnswersMoreDataForGood)
{
    TempDir dir;
    WriteFile(dir.File("stream"), Pattern(2500));
    FileSource source(Wide(dir.File("stream")));
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(source.Read(buffer.data(), 1000), 1000);
    // The truncation happens while the FileSource still has the file open, after it has already
    // served the first 1000 bytes.
    ASSERT_EQ(::truncate(dir.File("stream").c_str(), 0), 0);

    std::vector<int32_t> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(source.Read(buffer.data(), 1000));
    // first counts the leading reads that still returned bytes; 1500 bytes remained, so reads of
    // 1000 can serve at most two of them (1000, then 500).
    size_t first = 0;
    while (first < answers.size() && answers[first] > 0)
        ++first;
    ASSERT_LE(first, 2u) << "more bytes than the 1500 left after the first read";
    for (size_t i = first; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], MFX_ERR_MORE_DATA) << "read " << i;
}

TEST(FileSource, RefusesWhatCannotBeOpenedForUpdate)
{
    TempDir dir;
    // A missing file and a directory are both refused with a thrown const char*, and the missing
    // case's message is checked below.
    EXPECT_THROW(FileSource{Wide(dir.File("missing"))}, const char*);
    EXPECT_THROW(FileSource{Wide(dir.Path())}, const char*);
    try
    {
        FileSource source{Wide(dir.File("missing"))};
        FAIL() << "opened a missing file";
    }
    catch (const char* e)
    {
        EXPECT_STREQ(e, "FileSource: bad open");
    }
}

TEST(FileSource, RefusesAFifoWithoutWaitingForAWriter)
{
    // Neither mode may wait in open for a writer, nor accept a file whose
    // reads can block for good.
    TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(FileSource{Wide(fifo)}, const char*);
    // A plain read-only PosixFile open refuses the FIFO as well, so the refusal does not come from
    // FileSource alone.
    Quillon::PosixFile reader;
    EXPECT_FALSE(reader.Open(Wide(fifo), Quillon::PosixFile::ReadExisting));
}

TEST(FileSource, HoldsTheFileAgainstASecondOpen)
{
    TempDir dir;
    WriteFile(dir.File("stream"), Pattern(100));
    FileSource first(Wide(dir.File("stream")));
    // While the first FileSource is alive, even a read-only PosixFile open of the same file is
    // refused.
    EXPECT_THROW(FileSource{Wide(dir.File("stream"))}, const char*);

    Quillon::PosixFile reader;
    EXPECT_FALSE(reader.Open(Wide(dir.File("stream")), Quillon::PosixFile::ReadExisting));
}

TEST(FileSource, OpensANameThatIsNotUtf8)
{
    TempDir dir;
    // The name holds the bytes 0xE9, 0xFF and 0xFE, which are not valid UTF-8; the assert below
    // proves the wide form narrows back to the same bytes before FileSource opens it.
    const std::string name = dir.File(std::string("caf\xe9-\xff\xfe.h264"));
    WriteFile(name, Pattern(10));
    const std::wstring wide = Wide(name);
    ASSERT_EQ(platform::NarrowLossless(wide), name);
    FileSource source(wide);
    uint8_t buffer[10];
    EXPECT_EQ(source.Read(buffer, 10), 10);
}

TEST(PosixFile, ModesOutsideTheTableAreRefused)
{
    TempDir dir;
    WriteFile(dir.File("f"), Pattern(10));
    // 0, 5 and -1 are mode values the open is expected to refuse.
    for (int mode : {0, 5, -1})
    {
        Quillon::PosixFile file;
        // A failed open first leaves an error in LastError, so the check can show that a refused
        // mode does not overwrite it, even though Path still records the new name.
        EXPECT_FALSE(file.Open(Wide(dir.File("missing")), Quillon::PosixFile::ReadExisting));
        const std::wstring errorBefore = file.LastError();
        EXPECT_FALSE(file.Open(Wide(dir.File("f")), mode)) << mode;
        EXPECT_EQ(file.Handle(), nullptr);
        EXPECT_EQ(file.LastError(), errorBefore) << "a refused mode keeps the last error";
        EXPECT_EQ(file.Path(), Wide(dir.File("f")));
    }
}

TEST(PosixFile, FailedOpenRecordsTheSystemMessage)
{
    TempDir dir;
    for (int mode : {Quillon::PosixFile::ReadExisting, Quillon::PosixFile::UpdateExisting})
    {
        Quillon::PosixFile file;
        EXPECT_FALSE(file.Open(Wide(dir.File("missing")), mode));
        EXPECT_EQ(file.LastError(), StrErrorWide(ENOENT));
    }
    EXPECT_EQ(Quillon::PosixFile::ErrorText(EACCES), StrErrorWide(EACCES));
}

TEST(PosixFile, ReadOnlyFileRefusesUpdateForNonRoot)
{
    // The check depends on the permission bits being enforced, which root bypasses.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may open a read-only file for update; the process tests cover this as a non-root user";
    TempDir dir;
    WriteFile(dir.File("ro"), Pattern(10));
    ::chmod(dir.File("ro").c_str(), 0444);
    Quillon::PosixFile file;
    EXPECT_FALSE(file.Open(Wide(dir.File("ro")), Quillon::PosixFile::UpdateExisting));
    EXPECT_EQ(file.LastError(), StrErrorWide(EACCES));
}

TEST(PosixFile, SecondOpenKeepsTheFirstStream)
{
    TempDir dir;
    WriteFile(dir.File("a"), "AAAA");
    WriteFile(dir.File("b"), "BBBB");
    Quillon::PosixFile file;
    ASSERT_TRUE(file.Open(Wide(dir.File("a")), Quillon::PosixFile::ReadExisting));
    FILE* first = file.Handle();
    // A second Open on an open wrapper answers true and records the new path, but keeps reading
    // from the first stream.
    EXPECT_TRUE(file.Open(Wide(dir.File("b")), Quillon::PosixFile::ReadExisting));
    EXPECT_EQ(file.Handle(), first);
    EXPECT_EQ(file.Path(), Wide(dir.File("b")));
    char buffer[4];
    ASSERT_EQ(file.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "AAAA");
}

TEST(PosixFile, ClosedWrapperDoesNothing)
{
    Quillon::PosixFile file;
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), 0);
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.Handle(), nullptr);
}

TEST(PosixFile, SeekAfterEndOfFileReadsAgain)
{
    TempDir dir;
    WriteFile(dir.File("f"), "0123456789");
    Quillon::PosixFile file;
    ASSERT_TRUE(file.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, 8), 8);
    EXPECT_EQ(file.Read(buffer, 8), 2);
    // After 8 and then 2 bytes, the third read of this 10-byte file returns 0; Seek(0) must make
    // the file readable again.
    EXPECT_EQ(file.Read(buffer, 8), 0);
    EXPECT_TRUE(file.Seek(0));
    ASSERT_EQ(file.Read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // An offset of five billion does not fit in 32 bits, so the seek must take a 64-bit position.
    EXPECT_TRUE(file.Seek(int64_t{5'000'000'000}));  // beyond 32 bits
}

TEST(PosixFile, CloseAndDestructionReleaseTheLock)
{
    TempDir dir;
    WriteFile(dir.File("f"), "x");
    {
        Quillon::PosixFile holder;
        ASSERT_TRUE(holder.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
        Quillon::PosixFile other;
        EXPECT_FALSE(other.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
        EXPECT_TRUE(holder.Close());
        // The second open succeeds only because Close released the lock; the lock taken here is in
        // turn released when other is destroyed at the end of the block, which lets after open.
        EXPECT_TRUE(other.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
    }
    Quillon::PosixFile after;
    EXPECT_TRUE(after.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
}

TEST(PosixFile, ReadersShareButExcludeWriters)
{
    TempDir dir;
    WriteFile(dir.File("f"), "shared");
    Quillon::PosixFile reader1, reader2, writer;
    ASSERT_TRUE(reader1.Open(Wide(dir.File("f")), Quillon::PosixFile::ReadExisting));
    EXPECT_TRUE(reader2.Open(Wide(dir.File("f")), Quillon::PosixFile::ReadExisting));
    EXPECT_FALSE(writer.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
}

TEST(PosixFile, TruncatingOpenLeavesAHeldFileIntact)
{
    TempDir dir;
    WriteFile(dir.File("f"), "precious");
    Quillon::PosixFile holder;
    ASSERT_TRUE(holder.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateExisting));
    Quillon::PosixFile truncating;
    // The refused truncating open leaves "precious" intact, so the truncation must not happen
    // before the hold is checked.
    EXPECT_FALSE(truncating.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateTruncate));
    EXPECT_EQ(testing_support::ReadFile(dir.File("f")), "precious");

    holder.Close();
    ASSERT_TRUE(truncating.Open(Wide(dir.File("f")), Quillon::PosixFile::UpdateTruncate));
    EXPECT_EQ(testing_support::ReadFile(dir.File("f")), "");
}

TEST(PosixFile, AppendModeCreatesAndAppends)
{
    TempDir dir;
    {
        Quillon::PosixFile file;
        // The first open creates the missing log file; each block ends its wrapper before the next
        // one opens, and the second write lands after the first, giving "onetwo".
        ASSERT_TRUE(file.Open(Wide(dir.File("log")), Quillon::PosixFile::UpdateAppend));
        std::fputs("one", file.Handle());
    }
    {
        Quillon::PosixFile file;
        ASSERT_TRUE(file.Open(Wide(dir.File("log")), Quillon::PosixFile::UpdateAppend));
        std::fputs("two", file.Handle());
    }
    EXPECT_EQ(testing_support::ReadFile(dir.File("log")), "onetwo");
}

}  // namespace
