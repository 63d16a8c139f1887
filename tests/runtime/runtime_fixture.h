#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mfxvideo.h>

#include "mfx_session.h"

namespace runtime_test {

// The sample stream, copied into the running test's scratch directory (its
// path answered in `copy` when asked) and read into memory.
std::vector<uint8_t> ReadSampleCopy(std::string* copy = nullptr);

// Frames of a file as FFmpeg's own probe counts them; -1 when it cannot run.
int ProbeFrameCount(const std::string& path);

// An NV12 surface in a buffer with guard bytes on both sides, laid out as
// the decode pass lays out its pool: Pitch aligned to 32, chroma after luma.
class Nv12Surface
{
public:
    Nv12Surface(const mfxFrameInfo& info, size_t extraPitch = 0);
    mfxFrameSurface1 surface{};
    bool GuardsIntact() const;
    uint8_t* Y() { return surface.Data.Y; }
    uint8_t* UV() { return surface.Data.UV; }
    size_t Pitch() const { return surface.Data.Pitch; }
    size_t Rows() const { return m_rows; }

private:
    std::vector<uint8_t> m_storage;
    size_t m_rows = 0;
};

// An RGB4 surface with guard bytes, its channels laid out as the pass lays
// them out.
class Rgb4Surface
{
public:
    Rgb4Surface(const mfxFrameInfo& info, size_t pitch);
    mfxFrameSurface1 surface{};
    bool GuardsIntact() const;
    const uint8_t* Pixel(size_t x, size_t y) const { return surface.Data.B + y * surface.Data.Pitch + 4 * x; }
    size_t Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_storage;
    size_t m_bytes = 0;
};

constexpr size_t kGuardBytes = 4096;
constexpr uint8_t kGuardValue = 0xA5;

// A session opened through the system dispatcher, as the application opens
// it, and closed without an error at the end of the test.
class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    testing_support::MfxSession opened;
    mfxSession session = nullptr;
};

// Describes a bitstream over a caller's buffer.
mfxBitstream BitstreamOver(std::vector<uint8_t>& buffer, size_t length);

// Parses the header of `stream` into `par` (decoder description for NV12
// system-memory output). Fails the test if none is found.
mfxVideoParam DecodeParamsFor(mfxSession session, std::vector<uint8_t> stream);

struct DecodeRun
{
    int frames = 0;
    int corrupted = 0;                  // pictures delivered with Data.Corrupted set
    std::vector<mfxStatus> failures;   // every status that was not a plain success or MORE_DATA
    mfxStatus endStatus = MFX_ERR_NONE;
};

// Decodes a whole stream feeding it in chunks of `chunk` bytes through an
// application buffer of `bufferSize` bytes, then drains.
DecodeRun DecodeStream(mfxSession session, const std::vector<uint8_t>& stream, size_t chunk, size_t bufferSize);

}  // namespace runtime_test
