#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Checks a looping decode against one reference pass over the same file:
// the n-th picture of every pass must have the digest of the reference's
// n-th picture. The source feeds the end of the file straight into its
// start, so the decoder delivers the pictures of pass after pass without a
// gap, and picture k of the run (from 1) is picture (k - 1) % N + 1 of pass
// (k - 1) / N + 1, N being the reference's picture count. A pass that
// delivered a picture more or fewer shifts every later picture, and shows
// as a difference there.
class PassCheck
{
public:
    struct PassEnd
    {
        uint64_t pass = 0;
        size_t pictures = 0;
        uint64_t digest = 0;  // of the pass's picture digests, see DigestOfPass
        bool identical = true;
    };
    struct Difference
    {
        uint64_t pass = 0;
        size_t picture = 0;  // from 1, in the order the decoder delivers
        uint64_t digest = 0;
        uint64_t expected = 0;
    };

    // `reference` holds at least one picture digest.
    explicit PassCheck(std::vector<uint64_t> reference);

    // Takes the next picture's digest. Answers the pass it completes, if any.
    std::optional<PassEnd> Add(uint64_t pictureDigest);

    const std::optional<Difference>& FirstDifference() const { return m_firstDifference; }
    uint64_t CompletedPasses() const { return m_completedPasses; }
    size_t PicturesPerPass() const { return m_reference.size(); }

    // XXH64 of the picture digests as 8-byte little-endian values: two
    // passes have the same digest when they have the same pictures in the
    // same order.
    static uint64_t DigestOfPass(const std::vector<uint64_t>& pictures);

private:
    std::vector<uint64_t> m_reference;
    std::vector<uint64_t> m_current;
    uint64_t m_completedPasses = 0;
    bool m_currentIdentical = true;
    std::optional<Difference> m_firstDifference;
};
