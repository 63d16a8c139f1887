// The digests and the pass-by-pass check behind pellmark-bench
// --check-passes. A pass's digest is XXH64: the expected values are
// xxhsum's (Debian package xxhash, `xxhsum -H1`) for the same bytes. A
// picture's digest is our own, judged by what it must catch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <mfxstructures.h>

#include "bench/check/pass_check.h"
#include "bench/check/picture_digest.h"

namespace {

// The bytes the expected digests were computed for.
std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    return bytes;
}

constexpr size_t kPictureBytes = 352 * 4 * 288;
constexpr uint64_t kXxh64OfPicture = 0xd593824d448693a3ULL;  // Pattern(kPictureBytes)

template <typename Hash>
uint64_t DigestInPieces(const std::vector<uint8_t>& bytes, size_t piece)
{
    Hash hash;
    for (size_t at = 0; at < bytes.size(); at += piece)
        hash.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return hash.Digest();
}

// Each length takes another path through the tail (none, bytes, a word,
// words), before and after whole 32-byte stripes; the digest does not
// depend on how the bytes are cut into pieces.
TEST(Xxh64, IsXxhsumsDigestOfTheBytesHoweverTheyArrive)
{
    struct Case
    {
        size_t size;
        uint64_t expected;
    };
    const Case cases[] = {
        {0, 0xef46db3751d8e999ULL},  {1, 0xe934a84adb052768ULL},   {3, 0x9ff70a635a6209abULL},
        {4, 0xae5acdc00a55ac41ULL},  {13, 0x92e7ac00fd9ce667ULL},  {31, 0x0f187c62b1e722b7ULL},
        {32, 0x91b0cb0931a8c629ULL}, {45, 0xf5e83e3cd781e080ULL},  {1000, 0xe2e6758f1bef7435ULL},
        {kPictureBytes, kXxh64OfPicture},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> bytes = Pattern(c.size);
        for (size_t piece : {size_t(1), size_t(5), size_t(31), size_t(33), size_t(1408), bytes.size() + 1})
            EXPECT_EQ(DigestInPieces<Xxh64>(bytes, piece), c.expected) << c.size << " bytes in pieces of " << piece;
    }
}

TEST(PictureHash, DoesNotDependOnHowTheBytesArrive)
{
    for (size_t size : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(1023), size_t(1024),
                        size_t(1100), kPictureBytes})
    {
        const std::vector<uint8_t> bytes = Pattern(size);
        const uint64_t whole = DigestInPieces<PictureHash>(bytes, size + 1);
        for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(100), size_t(1408)})
            EXPECT_EQ(DigestInPieces<PictureHash>(bytes, piece), whole) << size << " bytes in pieces of " << piece;
    }
}

// What a soak must catch: any flipped bit, anywhere (within the first
// blocks, across a block's end, in the zero-padded last stripe), pictures
// whose stripes changed places, and a length that differs by zeros only.
TEST(PictureHash, ChangesWithAnyChangeOfThePicture)
{
    const std::vector<uint8_t> bytes = Pattern(2 * 1024 + 37);
    const uint64_t original = DigestInPieces<PictureHash>(bytes, bytes.size());
    std::vector<uint64_t> seen = {original};
    for (size_t at = 0; at < bytes.size(); ++at)
        for (int bit = 0; bit < 8; ++bit)
        {
            std::vector<uint8_t> changed = bytes;
            changed[at] ^= static_cast<uint8_t>(1 << bit);
            const uint64_t digest = DigestInPieces<PictureHash>(changed, changed.size());
            ASSERT_NE(digest, original) << "bit " << bit << " of byte " << at;
            seen.push_back(digest);
        }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "two one-bit changes gave the same digest";

    for (auto [first, second] : {std::pair<size_t, size_t>{0, 1}, {3, 15}, {15, 16}, {2, 30}, {0, 16}})
    {
        std::vector<uint8_t> swapped = bytes;
        std::swap_ranges(swapped.begin() + first * 64, swapped.begin() + first * 64 + 64, swapped.begin() + second * 64);
        EXPECT_NE(DigestInPieces<PictureHash>(swapped, swapped.size()), original)
            << "stripes " << first << " and " << second << " swapped";
    }

    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_NE(DigestInPieces<PictureHash>(longer, longer.size()), original);
}

// Only the crop rectangle counts: the pitch's padding and the pixels
// around the rectangle may hold anything.
TEST(PictureDigest, CoversTheCropRectangleOnly)
{
    const size_t width = 352, height = 288, cropX = 8, cropY = 4, pitch = (width + 24) * 4;
    const std::vector<uint8_t> visible = Pattern(kPictureBytes);
    std::vector<uint8_t> memory((height + 10) * pitch, 0xA5);
    for (size_t y = 0; y < height; ++y)
        std::copy_n(&visible[y * width * 4], width * 4, &memory[(y + cropY) * pitch + cropX * 4]);

    mfxFrameSurface1 surface{};
    surface.Info.FourCC = MFX_FOURCC_RGB4;
    surface.Info.CropX = cropX;
    surface.Info.CropY = cropY;
    surface.Info.CropW = width;
    surface.Info.CropH = height;
    surface.Data.PitchLow = static_cast<mfxU16>(pitch);
    surface.Data.B = memory.data();
    uint64_t digest = 0;
    ASSERT_TRUE(DigestRgb4Surface(surface, digest));
    EXPECT_EQ(digest, DigestInPieces<PictureHash>(visible, visible.size()));

    surface.Info.FourCC = MFX_FOURCC_NV12;
    EXPECT_FALSE(DigestRgb4Surface(surface, digest));
    surface.Info.FourCC = MFX_FOURCC_RGB4;
    surface.Data.PitchLow = static_cast<mfxU16>(width * 4);  // cannot hold the rectangle at CropX
    EXPECT_FALSE(DigestRgb4Surface(surface, digest));
}

TEST(PassCheck, PassDigestIsXxh64OfThePictureDigestsInOrder)
{
    // printf '\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0' | xxhsum -H1
    EXPECT_EQ(PassCheck::DigestOfPass({1, 2}), 0x4b180fec3ef3d4acULL);
    EXPECT_NE(PassCheck::DigestOfPass({2, 1}), PassCheck::DigestOfPass({1, 2}));
}

struct Delivery
{
    const char* what;
    std::vector<uint64_t> pictures;
    std::vector<bool> passesIdentical;  // one entry per completed pass
    uint64_t differingPass;             // 0: none
    size_t differingPicture;
};

// Pictures are given to passes by count alone, so a changed picture is
// found in its pass and place, and a lost or extra picture shows where it
// shifted the rest; the first difference is kept for good. The loop's
// first two passes match the file decoded once here: a change after them
// is a change, not the loop settling.
TEST(PassCheck, FindsTheFirstPassAndPictureThatDiffer)
{
    const std::vector<uint64_t> reference = {11, 12, 13};
    const Delivery deliveries[] = {
        {"all alike", {11, 12, 13, 11, 12}, {true}, 0, 0},
        {"one changed", {11, 99, 13, 11, 12, 13}, {false, true}, 3, 2},
        {"changed in a partial pass", {11, 12, 99}, {false}, 3, 3},
        {"changed in the last picture seen", {11, 99}, {}, 3, 2},
        {"one lost", {11, 13, 11, 12, 13}, {false}, 3, 2},
        {"one extra", {11, 12, 12, 13, 11, 12}, {false, false}, 3, 3},
        {"first changed, later ones too", {11, 12, 98, 11, 99, 13}, {false, false}, 3, 3},
    };
    for (const Delivery& d : deliveries)
    {
        PassCheck check(reference);
        std::vector<uint64_t> pictures = {11, 12, 13, 11, 12, 13};
        pictures.insert(pictures.end(), d.pictures.begin(), d.pictures.end());
        std::vector<bool> identical;
        for (uint64_t picture : pictures)
        {
            if (std::optional<PassCheck::PassEnd> ended = check.Add(picture))
            {
                EXPECT_EQ(ended->pass, identical.size() + 1) << d.what;
                EXPECT_EQ(ended->pictures, reference.size()) << d.what;
                if (ended->identical)
                    EXPECT_EQ(ended->digest, PassCheck::DigestOfPass(reference)) << d.what;
                else
                    EXPECT_NE(ended->digest, PassCheck::DigestOfPass(reference)) << d.what;
                identical.push_back(ended->identical);
            }
        }
        std::vector<bool> expected = {true, true};
        expected.insert(expected.end(), d.passesIdentical.begin(), d.passesIdentical.end());
        EXPECT_EQ(identical, expected) << d.what;
        EXPECT_EQ(check.CompletedPasses(), expected.size()) << d.what;
        EXPECT_FALSE(check.Steady()) << d.what;
        const std::optional<PassCheck::Difference>& first = check.FirstDifference();
        if (d.differingPass == 0)
        {
            EXPECT_FALSE(first) << d.what;
            continue;
        }
        ASSERT_TRUE(first) << d.what;
        EXPECT_EQ(first->pass, d.differingPass) << d.what;
        EXPECT_EQ(first->picture, d.differingPicture) << d.what;
        EXPECT_EQ(first->expected, reference[d.differingPicture - 1]) << d.what;
        EXPECT_NE(first->digest, first->expected) << d.what;
    }
}

// Loops that depart from the file decoded once within their first two
// passes and then repeat themselves (pictures before the first IDR decoding
// from the previous pass: 3 leading pictures more a pass; an incomplete
// last access unit running into the first) take their steady pass as the
// reference and say so; a change after that still shows, and a loop that
// never repeats itself is reported against the file decoded once.
TEST(PassCheck, TakesTheLoopsSteadyStateAsTheReference)
{
    const std::vector<uint64_t> once = {1, 2, 3, 4, 5, 6};
    struct Case
    {
        const char* what;
        std::vector<uint64_t> pictures;
        size_t steadyPictures;     // 0: no steady state
        uint64_t differingPass;    // 0: none
        size_t differingPicture;
    };
    auto repeat = [](std::vector<uint64_t> head, const std::vector<uint64_t>& pass, int times) {
        for (int i = 0; i < times; ++i)
            head.insert(head.end(), pass.begin(), pass.end());
        return head;
    };
    std::vector<uint64_t> changedLater = repeat({1, 2, 3, 4, 5, 6}, {20, 21, 22, 1, 2, 3, 4, 5, 6}, 4);
    changedLater.back() = 99;
    std::vector<uint64_t> wandering;
    for (uint64_t i = 0; i < 200; ++i)
        wandering.push_back(100 + i);
    const Case cases[] = {
        {"leading pictures decode in the loop", repeat({1, 2, 3, 4, 5, 6}, {20, 21, 22, 1, 2, 3, 4, 5, 6}, 6), 9, 0, 0},
        {"last picture runs into the first", repeat({1, 2, 3, 4, 5}, {7, 1, 2, 3, 4, 5}, 6), 6, 0, 0},
        // The loop repeats 1..6, 20, 21, 22 from its start: 6 is picture 6.
        {"a change after the loop settled", changedLater, 9, 0, 6},
        {"a loop that never repeats itself", wandering, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        PassCheck check(once);
        size_t passesEnded = 0;
        for (uint64_t picture : c.pictures)
            if (check.Add(picture))
                ++passesEnded;
        EXPECT_FALSE(check.Settling()) << c.what;
        EXPECT_EQ(check.FileOncePictures(), once.size()) << c.what;
        if (c.steadyPictures == 0)
            EXPECT_FALSE(check.Steady()) << c.what;
        else
        {
            ASSERT_TRUE(check.Steady()) << c.what;
            EXPECT_EQ(check.Steady()->picturesPerPass, c.steadyPictures) << c.what;
            EXPECT_EQ(check.PicturesPerPass(), c.steadyPictures) << c.what;
            EXPECT_NE(check.Steady()->fromFileOnce.digest, check.Steady()->fromFileOnce.expected) << c.what;
            EXPECT_GE(passesEnded, 2u) << "later passes are checked and reported: " << c.what;
        }
        const std::optional<PassCheck::Difference>& first = check.FirstDifference();
        if (c.differingPicture == 0)
        {
            EXPECT_FALSE(first) << c.what;
            continue;
        }
        ASSERT_TRUE(first) << c.what;
        if (c.differingPass != 0)
        {
            EXPECT_EQ(first->pass, c.differingPass) << c.what;
        }
        EXPECT_EQ(first->picture, c.differingPicture) << c.what;
        if (c.steadyPictures != 0)
        {
            EXPECT_EQ(first->digest, 99u) << c.what;
        }
    }
}

// A difference against a reference picture the decoder marked as damaged
// is counted apart; a picture damaged anew in the loop (clean in the
// reference) is a change of the stream, as is any other difference.
TEST(PassCheck, TellsDifferencesInDamagedPicturesApart)
{
    const std::vector<uint64_t> reference = {11, 12, 13};
    PassCheck check(reference, {false, true, false});
    // Pass 1: picture 2 differs against its marked reference picture.
    EXPECT_FALSE(check.Add(11, false));
    EXPECT_FALSE(check.Add(77, true));
    std::optional<PassCheck::PassEnd> ended = check.Add(13, false);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->identical);
    EXPECT_EQ(ended->damagedDifferences, 1u);
    EXPECT_FALSE(check.FirstDifference());
    ASSERT_TRUE(check.FirstDamagedDifference());
    EXPECT_EQ(check.FirstDamagedDifference()->pass, 1u);
    EXPECT_EQ(check.FirstDamagedDifference()->picture, 2u);
    // Passes 2 and 3 as the reference, then picture 3 damaged anew.
    for (uint64_t picture : {11, 12, 13, 11, 12, 13, 11, 12})
        check.Add(picture, false);
    check.Add(55, true);
    ASSERT_TRUE(check.FirstDifference());
    EXPECT_EQ(check.FirstDifference()->pass, 4u);
    EXPECT_EQ(check.FirstDifference()->picture, 3u);
}

// A change inside the pictures of a pass as long as the file's, within the
// loop's first two passes and repeated from then on, is what a byte changed
// in the stream looks like, not a loop settling: it stays a difference.
TEST(PassCheck, ASteadyPassOfTheFilesLengthThatDiffersInsideIsAChange)
{
    std::vector<uint64_t> once;
    for (uint64_t i = 1; i <= 40; ++i)
        once.push_back(i);
    std::vector<uint64_t> changed = once;
    changed[19] = 999;
    PassCheck check(once);
    for (uint64_t picture : once)
        check.Add(picture);
    for (int pass = 0; pass < 4; ++pass)
        for (uint64_t picture : changed)
            check.Add(picture);
    EXPECT_FALSE(check.Settling());
    EXPECT_FALSE(check.Steady());
    ASSERT_TRUE(check.FirstDifference());
    EXPECT_EQ(check.FirstDifference()->pass, 2u);
    EXPECT_EQ(check.FirstDifference()->picture, 20u);
}

}  // namespace
