#pragma once

#include <cstddef>
#include <cstdint>

#include <mfxstructures.h>

namespace mfx_cpu {

// What the frame description needs from an H.264 sequence parameter set.
struct AvcSequence
{
    uint32_t id = 0;  // seq_parameter_set_id
    uint8_t profileIdc = 0;
    uint8_t constraintFlags = 0;  // constraint_set0_flag in the top bit
    uint8_t levelIdc = 0;
    uint32_t chromaFormatIdc = 1;
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    uint32_t widthInMbs = 0;
    uint32_t heightInMbs = 0;  // of the frame, both fields counted
    bool frameMbsOnly = true;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in samples
    uint16_t sarWidth = 0, sarHeight = 0;
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;
    int32_t maxNumReorderFrames = -1;  // -1 without a bitstream restriction
    // The VUI's video signal type, with the values the standard infers when
    // it is absent: format 5, limited range, and primaries, transfer and
    // matrix 2, all of them meaning "not said".
    uint8_t videoFormat = 5;
    bool videoFullRange = false;
    bool colourDescriptionPresent = false;
    uint8_t colourPrimaries = 2;
    uint8_t transferCharacteristics = 2;
    uint8_t matrixCoefficients = 2;
};

enum class SpsResult
{
    Ok,
    Invalid,      // not a usable parameter set: treated as garbage
    Unsupported,  // valid, but its pictures do not fit 8-bit 4:2:0 NV12
};

// Parses the escaped payload of a sequence parameter set NAL unit (the bytes
// after its one-byte NAL header).
SpsResult ParseSequenceParameterSet(const uint8_t* payload, size_t size, AvcSequence& sequence);

// Fills the codec and frame description that DecodeHeader reports.
void DescribeSequence(const AvcSequence& sequence, mfxInfoMFX& mfx);

// Bytes [begin, end) of a buffer: one NAL unit with its start code, as the
// stream carries it (a leading zero_byte included, trailing zeros not).
struct ByteSpan
{
    size_t begin = 0;
    size_t end = 0;
    size_t Size() const { return end - begin; }
};

struct HeaderScan
{
    enum Result
    {
        Found,        // parameter sets complete; `start` is where they begin
        NeedMore,     // nothing usable yet; bytes before `start` may go
        Unsupported,  // a sequence the runtime cannot decode begins at `start`
    };
    Result result = NeedMore;
    size_t start = 0;
    AvcSequence sequence;
    // With Found: the sequence and picture parameter sets the description
    // comes from, relative to the buffer scanned, and the picture set's id.
    ByteSpan sequenceUnit;
    ByteSpan pictureUnit;
    uint32_t pictureSetId = 0;
};

// What the caller can still give before it has an answer.
struct HeaderInputEnd
{
    bool markedComplete = false;  // the client says its data is complete (a whole frame, or the stream's end)
    bool bufferFull = false;      // no byte can be added until some are taken
};

// Looks for the parameter sets of an Annex B byte stream. `start` is the
// first valid sequence parameter set (decoding begins there); the sequence
// described is the one the first picture uses, which a later set with the
// same id may have replaced. Without a picture in the buffer the search
// waits for more bytes, unless no more can come before an answer (or no
// picture follows within 64 KiB of the latest sequence parameter set): then
// the latest complete pair describes the stream. A full buffer never waits
// without letting bytes go. While nothing is found, at most the last 3
// bytes are kept, since a start code may span two refills.
HeaderScan ScanForHeader(const uint8_t* data, size_t size, HeaderInputEnd inputEnd);

// Answers what a found header says into the extension buffers the caller
// attached to `par`: the parameter set units (mfxExtCodingOptionSPSPPS, start
// codes included, MFX_ERR_NOT_ENOUGH_BUFFER when a non-null buffer cannot
// hold its unit, and then nothing is written) and the VUI's video signal type
// (mfxExtVideoSignalInfo). `data` is the buffer `scan` was made over.
mfxStatus ReportHeaderBuffers(const uint8_t* data, const HeaderScan& scan, mfxVideoParam& par);

// The same answer from the units themselves (start codes included; null
// with size 0 when none is known) and the sequence parsed from them.
struct ParameterSetUnits
{
    const uint8_t* sequence = nullptr;
    size_t sequenceSize = 0;
    const uint8_t* picture = nullptr;
    size_t pictureSize = 0;
    uint32_t pictureSetId = 0;
};
mfxStatus ReportParameterSets(const AvcSequence& sequence, const ParameterSetUnits& units, mfxVideoParam& par);

// The ids a picture parameter set begins with (the escaped payload after its
// NAL header); false when they are not all within `size` bytes or out of range.
bool ReadPictureSetIds(const uint8_t* payload, size_t size, uint32_t& pictureSet, uint32_t& sequenceSet);
// The picture parameter set a slice refers to, read the same way.
bool ReadSlicePictureSet(const uint8_t* payload, size_t size, uint32_t& pictureSet);

// Index of the next 00 00 01 at or after `from`, or `size` when there is none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from);

}  // namespace mfx_cpu
