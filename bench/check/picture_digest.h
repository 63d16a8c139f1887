#pragma once

#include <cstddef>
#include <cstdint>

#include <mfxstructures.h>

// XXH64 (seed 0), fed in pieces: a picture's rows arrive one at a time, and
// the digest is the one `xxhsum -H1` gives for the same bytes in one file.
class Xxh64
{
public:
    Xxh64();
    void Update(const uint8_t* data, size_t size);
    uint64_t Digest() const;

private:
    void Consume(const uint8_t* stripe);

    uint64_t m_lanes[4];
    uint8_t m_pending[32];
    size_t m_pendingSize = 0;
    uint64_t m_total = 0;
};

// A 64-bit digest made for whole pictures at memory speed, fed in pieces.
// Eight 64-bit lanes take a 64-byte stripe at a time, each adding its
// neighbour's word and the product of its own word's halves (keyed by the
// stripe's place), which compilers turn into vector code; every 16 stripes
// the lanes are scrambled, so that order counts across blocks too. Any one
// changed word changes its neighbour lane by exactly the change, and the
// scrambles are bijective, so a single changed byte always changes the
// digest; two different pictures collide by chance alone. Not a standard
// format: compare digests made by this code only.
class PictureHash
{
public:
    PictureHash();
    void Update(const uint8_t* data, size_t size);
    uint64_t Digest() const;

private:
    void Consume(const uint8_t* stripes, size_t count);

    uint64_t m_lanes[8];
    uint8_t m_pending[64];
    size_t m_pendingSize = 0;
    size_t m_stripeInBlock = 0;
    uint64_t m_total = 0;
};

// The digest of the visible part of an RGB4 surface in system memory: the
// PictureHash of its crop rectangle's B, G, R, A bytes, row after row
// without padding. Answers false for a surface without pixels or of
// another format.
bool DigestRgb4Surface(const mfxFrameSurface1& surface, uint64_t& digest);
