#include "bench/check/pass_check.h"

#include <algorithm>
#include <utility>

#include "bench/check/picture_digest.h"

PassCheck::PassCheck(std::vector<uint64_t> reference, std::vector<bool> damaged)
    : m_reference(std::move(reference)), m_referenceDamaged(std::move(damaged))
{
    m_referenceDamaged.resize(m_reference.size(), false);
    m_fileOncePictures = m_reference.size();
    m_current.reserve(m_reference.size());
}

std::optional<PassCheck::PassEnd> PassCheck::Add(uint64_t pictureDigest, bool damaged)
{
    if (m_mayResettle)
    {
        m_loop.push_back(pictureDigest);
        m_loopDamaged.push_back(damaged);
    }
    if (m_settling)
    {
        if (!FindSteadyState() && m_loop.size() > kSettlePasses * m_fileOncePictures)
            GiveUpSettling();
        return std::nullopt;
    }
    std::optional<PassEnd> ended = Compare(pictureDigest);
    // Past the loop's first two passes a departure is a change, not the
    // loop settling: the pictures need not be kept any longer.
    if (m_mayResettle && !m_settling && m_loop.size() >= 2 * m_fileOncePictures)
    {
        m_mayResettle = false;
        std::vector<uint64_t>().swap(m_loop);
        std::vector<bool>().swap(m_loopDamaged);
    }
    return ended;
}

std::optional<PassCheck::PassEnd> PassCheck::Compare(uint64_t pictureDigest)
{
    const size_t index = m_current.size();
    m_current.push_back(pictureDigest);
    if (pictureDigest != m_reference[index])
    {
        const Difference difference{m_completedPasses + 1, index + 1, pictureDigest, m_reference[index]};
        // Only damage the reference pass already had excuses a difference:
        // a picture damaged anew is a change of the stream.
        if (m_referenceDamaged[index])
        {
            ++m_currentDamaged;
            if (!m_firstDamagedDifference)
                m_firstDamagedDifference = difference;
        }
        else if (m_mayResettle)
        {
            m_settling = true;
            m_pendingDifference = difference;
            return std::nullopt;
        }
        else
        {
            m_currentIdentical = false;
            if (!m_firstDifference)
                m_firstDifference = difference;
        }
    }
    if (m_current.size() < m_reference.size())
        return std::nullopt;

    PassEnd ended{++m_completedPasses, m_current.size(), DigestOfPass(m_current), m_currentIdentical,
                  m_currentDamaged};
    m_current.clear();
    m_currentIdentical = true;
    m_currentDamaged = 0;
    return ended;
}

// Two consecutive runs of the same P pictures end at the latest picture:
// the loop repeats itself with P pictures a pass.
bool PassCheck::FindSteadyState()
{
    const size_t total = m_loop.size();
    const size_t fewest = std::max<size_t>(1, m_fileOncePictures / 2);
    const size_t most = std::min(4 * m_fileOncePictures, total / 2);
    const uint64_t last = m_loop[total - 1];
    for (size_t p = fewest; p <= most; ++p)
    {
        if (m_loop[total - 1 - p] != last)
            continue;
        const auto second = m_loop.begin() + static_cast<std::ptrdiff_t>(total - p);
        if (!std::equal(second - static_cast<std::ptrdiff_t>(p), second, second))
            continue;
        // What a loop settles from changes a pass's length or its edges (a
        // lost IDR, an open GOP's leading pictures, a cut last unit); a pass
        // as long as the file's that differs inside is a change.
        if (p == m_fileOncePictures && !DiffersOnlyAtPassEdges(second, m_loop.end()))
        {
            GiveUpSettling();
            return true;
        }
        m_reference.assign(second, m_loop.end());
        m_referenceDamaged.assign(m_loopDamaged.begin() + static_cast<std::ptrdiff_t>(total - p), m_loopDamaged.end());
        m_steady = SteadyState{p, total - 2 * p + 1, DigestOfPass(m_reference), *m_pendingDifference};
        // The two runs count as passes of their own, after the passes
        // reported whole before them.
        m_completedPasses = std::min<uint64_t>(m_completedPasses, (total - 2 * p) / m_fileOncePictures) + 2;
        m_current.clear();
        m_current.reserve(p);
        m_currentIdentical = true;
        m_currentDamaged = 0;
        m_settling = false;
        m_mayResettle = false;
        std::vector<uint64_t>().swap(m_loop);
        std::vector<bool>().swap(m_loopDamaged);
        return true;
    }
    return false;
}

bool PassCheck::DiffersOnlyAtPassEdges(std::vector<uint64_t>::const_iterator pass,
                                       std::vector<uint64_t>::const_iterator end) const
{
    const size_t pictures = static_cast<size_t>(end - pass);
    for (size_t i = kPassEdgePictures; i + kPassEdgePictures < pictures; ++i)
        if (pass[static_cast<std::ptrdiff_t>(i)] != m_reference[i])
            return false;
    return true;
}

// No steady state: the departure from the file decoded once stands, and
// the loop is judged against it by count, as if it had never settled.
void PassCheck::GiveUpSettling()
{
    m_firstDifference = m_pendingDifference;
    const size_t perPass = m_reference.size();
    m_completedPasses = m_loop.size() / perPass;
    m_current.assign(m_loop.end() - static_cast<std::ptrdiff_t>(m_loop.size() % perPass), m_loop.end());
    m_currentIdentical = false;
    m_currentDamaged = 0;
    m_settling = false;
    m_mayResettle = false;
    std::vector<uint64_t>().swap(m_loop);
    std::vector<bool>().swap(m_loopDamaged);
}

uint64_t PassCheck::DigestOfPass(const std::vector<uint64_t>& pictures)
{
    Xxh64 hash;
    for (uint64_t digest : pictures)
    {
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(digest >> (8 * i));
        hash.Update(bytes, sizeof bytes);
    }
    return hash.Digest();
}
