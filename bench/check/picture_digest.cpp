/*
 * Two streaming 64-bit digests share one way of taking input. Update passes bytes through
 * FeedStripes, so only whole stripes reach Consume, and a partial stripe waits in m_pending.
 * Digest folds that tail in from a copy or a read-only walk without touching the running state, so
 * a digest can be taken at any time and Update may go on afterwards. Xxh64 takes 32-byte stripes
 * into four lanes. PictureHash takes 64-byte stripes into eight lanes and scrambles them at each
 * 16-stripe block boundary. DigestRgb4Surface feeds a surface's visible rows to PictureHash one at
 * a time.
 */
#include "bench/check/picture_digest.h"

#include <algorithm>
#include <cstring>

#include "bench/check/rgb4_frame.h"

namespace {

// Hands `data` to `consume` in whole stripes of N bytes, keeping what is
// left of a partial stripe in `pending` for the next call.
template <size_t N, class Consume>
void FeedStripes(uint8_t (&pending)[N], size_t& pendingSize, const uint8_t* data, size_t size, Consume consume)
{
    // A stripe begun by an earlier call is completed first. When this call cannot fill it, all its
    // bytes stay buffered: with N 32, 20 pending and size 5, pendingSize becomes 25 and nothing is
    // consumed.
    if (pendingSize > 0)
    {
        const size_t take = std::min(size, N - pendingSize);
        std::memcpy(pending + pendingSize, data, take);
        pendingSize += take;
        data += take;
        size -= take;
        if (pendingSize < N)
            return;
        consume(pending, 1);
        pendingSize = 0;
    }
    // The remaining whole stripes are consumed in place without copying, and only the tail is
    // kept: with N 64 and size 150, two stripes (128 bytes) go to consume and 22 bytes stay
    // pending.
    const size_t whole = size / N;
    if (whole > 0)
        consume(data, whole);
    data += whole * N;
    size -= whole * N;
    std::memcpy(pending, data, size);
    pendingSize = size;
}

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// `bits` must be from 1 to 63, since a shift by 64 is undefined; every call here passes a constant
// in that range.
inline uint64_t RotateLeft(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

// The format is defined on little-endian words.
inline uint64_t Load64(const uint8_t* p)
{
    // The value is built from the highest address down, so the same bytes give the same word on
    // any host byte order.
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

inline uint32_t Load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

// One lane absorbs one 8-byte word. MergeRound and the tail steps in Digest also call it with a
// zero lane to mix a single word.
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

constexpr size_t kStripeBytes = 64;
constexpr size_t kStripesPerBlock = 16;
constexpr uint64_t kStripeStep = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kLaneKeys[8] = {0xBE4BA423396CFEB8ULL, 0x1CAD21F72C81017CULL, 0xDB979083E96DD4DEULL,
                                   0x1F67B3B7A4A44072ULL, 0x78E5C0CC4EE679CBULL, 0x2172FFCC7DD05A82ULL,
                                   0x8E2443F7744608B8ULL, 0x4C263A81E69035E0ULL};

// The hot loop, built for AVX2 too where the compiler can pick it at run
// time: 32x32-bit multiplies are what vector units do well.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PICTURE_HASH_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PICTURE_HASH_CLONES
#endif

PICTURE_HASH_CLONES
void AccumulateStripes(uint64_t* __restrict lanes, const uint8_t* __restrict data, size_t count, size_t firstIndex)
{
    for (size_t s = 0; s < count; ++s)
    {
        const uint8_t* stripe = data + s * kStripeBytes;
        // The key depends on the stripe's index within its block, so equal stripes at different
        // places in a block add different amounts. The index restarts at each block, and the
        // scramble between blocks keeps whole blocks in order.
        const uint64_t step = static_cast<uint64_t>(firstIndex + s) * kStripeStep;
        for (int lane = 0; lane < 8; ++lane)
        {
            uint64_t own;
            uint64_t neighbour;
            std::memcpy(&own, stripe + 8 * lane, 8);
            // `lane ^ 1` pairs lanes 0 and 1, 2 and 3, and so on: each lane adds its partner's raw
            // word. All sums and products wrap modulo 2^64.
            std::memcpy(&neighbour, stripe + 8 * (lane ^ 1), 8);
            const uint64_t keyed = own ^ (kLaneKeys[lane] + step);
            lanes[lane] += neighbour + (keyed & 0xFFFFFFFFu) * (keyed >> 32);
        }
    }
}

// This runs after each sixteenth stripe and once more in Digest. Lane i is mixed with key 7 - i.
void ScrambleLanes(uint64_t* lanes)
{
    for (int lane = 0; lane < 8; ++lane)
        lanes[lane] = (lanes[lane] ^ (lanes[lane] >> 47) ^ kLaneKeys[7 - lane]) * kPrime1;
}

inline uint64_t Avalanche(uint64_t hash)
{
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

}  // namespace

// With seed 0 the four lanes start from these sums, and `0 - kPrime1` wraps modulo 2^64.
Xxh64::Xxh64() : m_lanes{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1}
{
}

void Xxh64::Consume(const uint8_t* stripe)
{
    for (int i = 0; i < 4; ++i)
        m_lanes[i] = Round(m_lanes[i], Load64(stripe + 8 * i));
}

// m_total counts every byte, including those still pending. Digest adds it to the hash and uses it
// to choose the short-input path.
void Xxh64::Update(const uint8_t* data, size_t size)
{
    m_total += size;
    FeedStripes(m_pending, m_pendingSize, data, size, [this](const uint8_t* stripes, size_t count) {
        // Each stripe is sizeof m_pending (32) bytes, the same N that FeedStripes cut.
        for (; count > 0; --count, stripes += sizeof m_pending)
            Consume(stripes);
    });
}

uint64_t Xxh64::Digest() const
{
    uint64_t hash;
    // Below 32 bytes no stripe was consumed, so the lanes are unused. A 20-byte input starts from
    // kPrime5 + 20, then takes two 8-byte steps and one 4-byte step.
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

    return Avalanche(hash);
}

PictureHash::PictureHash() : m_lanes{kPrime3, kPrime1, kPrime2, kPrime4, kPrime5, kPrime1, kPrime2, kPrime3}
{
}

// A run of stripes is split where a block ends: with m_stripeInBlock 14 and count 5, two stripes
// finish the block and the lanes are scrambled, then three more start the next block from index 0.
void PictureHash::Consume(const uint8_t* stripes, size_t count)
{
    while (count > 0)
    {
        const size_t take = std::min(count, kStripesPerBlock - m_stripeInBlock);
        AccumulateStripes(m_lanes, stripes, take, m_stripeInBlock);
        stripes += take * kStripeBytes;
        count -= take;
        m_stripeInBlock += take;
        if (m_stripeInBlock == kStripesPerBlock)
        {
            ScrambleLanes(m_lanes);
            m_stripeInBlock = 0;
        }
    }
}

void PictureHash::Update(const uint8_t* data, size_t size)
{
    m_total += size;
    FeedStripes(m_pending, m_pendingSize, data, size,
                [this](const uint8_t* stripes, size_t count) { Consume(stripes, count); });
}

uint64_t PictureHash::Digest() const
{
    // Digest works on a copy, so the object can keep taking input afterwards.
    uint64_t lanes[8];
    std::memcpy(lanes, m_lanes, sizeof lanes);
    // The last, partial stripe is padded with zeros; the length tells it
    // from a stripe that ends in zeros.
    if (m_pendingSize > 0)
    {
        uint8_t last[kStripeBytes] = {};
        std::memcpy(last, m_pending, m_pendingSize);
        // The padded stripe takes the next index in the block. m_stripeInBlock is always below 16
        // here, because Consume resets it on reaching 16.
        AccumulateStripes(lanes, last, 1, m_stripeInBlock);
    }
    ScrambleLanes(lanes);
    // Only the length separates inputs that pad to the same stripes: 60 zero bytes and 64 zero
    // bytes fill the lanes alike, but m_total is 60 in one and 64 in the other.
    uint64_t hash = m_total * kPrime1;
    for (uint64_t lane : lanes)
        hash = RotateLeft(hash ^ Avalanche(lane), 27) * kPrime1 + kPrime4;
    return Avalanche(hash);
}

// Only rowBytes of each row are hashed and the pitch padding is skipped, so the same visible
// pixels give the same digest at any pitch. On false, `digest` is not written.
bool DigestRgb4Surface(const mfxFrameSurface1& surface, uint64_t& digest)
{
    Rgb4Rows rows;
    if (!FindRgb4Rows(surface, rows))
        return false;
    PictureHash hash;
    for (size_t y = 0; y < rows.height; ++y)
        hash.Update(rows.first + y * rows.pitch, rows.rowBytes);
    digest = hash.Digest();
    return true;
}
