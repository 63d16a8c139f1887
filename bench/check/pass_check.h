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
//
// A file decoded once need not decode as it does inside the loop: pictures
// before its first IDR decode from the previous pass's pictures there, an
// open GOP's leading pictures find their references, an incomplete last
// access unit runs into the first. When the loop departs from the reference
// within its first two passes, the check looks for the loop's steady state
// instead: two consecutive runs of the same P pictures (P from N / 2 to 4 N),
// found within the loop's first kSettlePasses passes. That run becomes the
// reference from then on, and a later change still shows against it; a
// loop that does not settle, or whose steady pass is as long as the file's
// and differs from it away from its first and last pictures, is reported
// against the file decoded once.
//
// A picture the decoder marked as damaged (it concealed a loss) may come
// out differently from pass to pass when frames decode in parallel. A
// difference against a reference picture so marked is counted apart: the
// check says whether the differences were confined to such pictures. A
// picture damaged in the loop but clean in the reference is a change.
class PassCheck
{
public:
    static constexpr size_t kSettlePasses = 10;
    // How far into a pass, from either end, the loop may settle differently
    // from the file decoded once (an open GOP's leading pictures, a cut last
    // access unit and the pictures that show around it).
    static constexpr size_t kPassEdgePictures = 16;

    struct PassEnd
    {
        uint64_t pass = 0;
        size_t pictures = 0;
        uint64_t digest = 0;  // of the pass's picture digests, see DigestOfPass
        bool identical = true;           // no difference outside damaged pictures
        size_t damagedDifferences = 0;   // pictures that differ, all marked damaged
    };
    struct Difference
    {
        uint64_t pass = 0;
        size_t picture = 0;  // from 1, in the order the decoder delivers
        uint64_t digest = 0;
        uint64_t expected = 0;
    };
    // The loop's steady state, when the reference was taken from it.
    struct SteadyState
    {
        size_t picturesPerPass = 0;
        uint64_t firstPicture = 0;  // of the loop (from 1) where its first steady pass began
        uint64_t digest = 0;        // DigestOfPass of the steady pass
        Difference fromFileOnce;    // where the loop first departed from the file decoded once
    };

    // `reference` holds at least one picture digest; `damaged`, when not
    // empty, says for each one whether the decoder marked it as damaged.
    explicit PassCheck(std::vector<uint64_t> reference, std::vector<bool> damaged = {});

    // Takes the next picture's digest. Answers the pass it completes, if any.
    std::optional<PassEnd> Add(uint64_t pictureDigest, bool damaged = false);

    // A difference outside pictures marked as damaged.
    const std::optional<Difference>& FirstDifference() const { return m_firstDifference; }
    // The first difference in a picture marked as damaged.
    const std::optional<Difference>& FirstDamagedDifference() const { return m_firstDamagedDifference; }
    // Set once, by the Add that found it.
    const std::optional<SteadyState>& Steady() const { return m_steady; }
    uint64_t CompletedPasses() const { return m_completedPasses; }
    size_t PicturesOfCurrentPass() const { return m_current.size(); }
    // The loop departed from the file decoded once and has not repeated
    // itself yet; the departure is PendingDifference.
    bool Settling() const { return m_settling; }
    const std::optional<Difference>& PendingDifference() const { return m_pendingDifference; }
    size_t PicturesPerPass() const { return m_reference.size(); }
    size_t FileOncePictures() const { return m_fileOncePictures; }

    // XXH64 of the picture digests as 8-byte little-endian values: two
    // passes have the same digest when they have the same pictures in the
    // same order.
    static uint64_t DigestOfPass(const std::vector<uint64_t>& pictures);

private:
    std::optional<PassEnd> Compare(uint64_t pictureDigest);
    bool FindSteadyState();
    bool DiffersOnlyAtPassEdges(std::vector<uint64_t>::const_iterator pass,
                                std::vector<uint64_t>::const_iterator end) const;
    void GiveUpSettling();

    std::vector<uint64_t> m_reference;
    std::vector<bool> m_referenceDamaged;
    size_t m_fileOncePictures = 0;
    std::vector<uint64_t> m_current;
    uint64_t m_completedPasses = 0;
    bool m_currentIdentical = true;
    size_t m_currentDamaged = 0;
    std::optional<Difference> m_firstDifference;
    std::optional<Difference> m_firstDamagedDifference;

    // The loop's pictures from its first one, kept while it may still be
    // settling: not at all once a steady state was taken or ruled out.
    bool m_mayResettle = true;
    bool m_settling = false;
    std::vector<uint64_t> m_loop;
    std::vector<bool> m_loopDamaged;
    std::optional<Difference> m_pendingDifference;
    std::optional<SteadyState> m_steady;
};
