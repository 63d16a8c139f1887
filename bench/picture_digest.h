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

// The digest of the visible part of an RGB4 surface in system memory: XXH64
// of its crop rectangle's B, G, R, A bytes, row after row without padding.
// Answers false for a surface without pixels or of another format.
bool DigestRgb4Surface(const mfxFrameSurface1& surface, uint64_t& digest);
