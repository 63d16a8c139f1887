/*
 * Computes XXH64 in pieces: Update gathers bytes into 32-byte stripes and folds each into four
 * lanes, keeping any short tail in m_pending. Digest finishes from the lanes, the total length and
 * that tail without changing the state. DigestRgb4Surface feeds a surface's visible rows, one at a
 * time, to a single Xxh64.
 */
#include "bench/picture_digest.h"

#include <algorithm>
#include <cstring>

#include "bench/rgb4_frame.h"

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

inline uint64_t RotateLeft(uint64_t value, int bits)
{
    // Callers pass 1 to 31 bits, so neither shift is by 64.
    return (value << bits) | (value >> (64 - bits));
}

// The format is defined on little-endian words.
inline uint64_t Load64(const uint8_t* p)
{
    uint64_t value = 0;
    // Byte 7 comes first and each step shifts up eight bits, so p[0] lands lowest whatever the
    // host's byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t Round(uint64_t lane, uint64_t input)
{
    lane += input * kPrime2;
    return RotateLeft(lane, 31) * kPrime1;
}

inline uint64_t MergeRound(uint64_t hash, uint64_t lane)
{
    hash ^= Round(0, lane);
    return hash * kPrime1 + kPrime4;
}

}  // namespace

// The lanes for seed 0; 0 - kPrime1 wraps modulo 2^64.
Xxh64::Xxh64() : m_lanes{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}
{
}

void Xxh64::Consume(const uint8_t* stripe)
{
    for (int i = 0; i < 4; ++i)
        m_lanes[i] = Round(m_lanes[i], Load64(stripe + 8 * i));
}

void Xxh64::Update(const uint8_t* data, size_t size)
{
    m_total += size;
    // A held tail is filled up first so stripes stay contiguous: with 20 bytes held and 20 given,
    // 12 complete the stripe, it is consumed, and the other 8 become the new tail.
    if (m_pendingSize > 0)
    {
        const size_t take = std::min(size, sizeof m_pending - m_pendingSize);
        std::memcpy(m_pending + m_pendingSize, data, take);
        m_pendingSize += take;
        data += take;
        size -= take;
        if (m_pendingSize < sizeof m_pending)
            return;
        Consume(m_pending);
        m_pendingSize = 0;
    }
    for (; size >= 32; data += 32, size -= 32)
        Consume(data);
    std::memcpy(m_pending, data, size);
    m_pendingSize = size;
}

uint64_t Xxh64::Digest() const
{
    uint64_t hash;
    // Under 32 bytes in all, no stripe was consumed, so the lanes are unused and the hash starts
    // from kPrime5.
    if (m_total >= 32)
    {
        hash = RotateLeft(m_lanes[0], 1) + RotateLeft(m_lanes[1], 7) + RotateLeft(m_lanes[2], 12)
            + RotateLeft(m_lanes[3], 18);
        for (uint64_t lane : m_lanes)
            hash = MergeRound(hash, lane);
    }
    else
        hash = kPrime5;
    hash += m_total;

    const uint8_t* p = m_pending;
    size_t left = m_pendingSize;
    for (; left >= 8; p += 8, left -= 8)
        hash = RotateLeft(hash ^ Round(0, Load64(p)), 27) * kPrime1 + kPrime4;
    if (left >= 4)
    {
        hash = RotateLeft(hash ^ (static_cast<uint64_t>(Load32(p)) * kPrime1), 23) * kPrime2 + kPrime3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; ++p, --left)
        hash = RotateLeft(hash ^ (*p * kPrime5), 11) * kPrime1;

    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

bool DigestRgb4Surface(const mfxFrameSurface1& surface, uint64_t& digest)
{
    Rgb4Rows rows;
    if (!FindRgb4Rows(surface, rows))
        return false;
    Xxh64 hash;
    for (size_t y = 0; y < rows.height; ++y)
        hash.Update(rows.first + y * rows.pitch, rows.rowBytes);
    digest = hash.Digest();
    return true;
}
