/*
 * Compares a looping decode with its reference picture by picture. Add places each digest at the
 * next position of the current pass and records the run's first mismatch. When the pass reaches
 * the reference's length, it answers that pass's PassEnd and starts the next.
 */
#include "bench/pass_check.h"

#include <utility>

#include "bench/picture_digest.h"

PassCheck::PassCheck(std::vector<uint64_t> reference) : m_reference(std::move(reference))
{
    m_current.reserve(m_reference.size());
}

std::optional<PassCheck::PassEnd> PassCheck::Add(uint64_t pictureDigest)
{
    // Below the reference's size, since a full pass is cleared before Add returns.
    const size_t index = m_current.size();
    m_current.push_back(pictureDigest);
    if (pictureDigest != m_reference[index])
    {
        m_currentIdentical = false;
        if (!m_firstDifference)
            m_firstDifference = Difference{m_completedPasses + 1, index + 1, pictureDigest, m_reference[index]};
    }
    if (m_current.size() < m_reference.size())
        return std::nullopt;

    // Pre-increment: passes count from 1.
    PassEnd ended{++m_completedPasses, m_current.size(), DigestOfPass(m_current), m_currentIdentical};
    m_current.clear();
    m_currentIdentical = true;
    return ended;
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
