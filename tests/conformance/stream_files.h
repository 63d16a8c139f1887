#pragma once

// The conformance streams built by make_streams.sh, their FFmpeg references,
// per-test private copies of them, and the bounds a converted frame keeps
// against FFmpeg's conversion.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "picture_compare.h"

namespace conformance {

// One converted frame as the pass delivers it.
struct RgbFrame : testing_support::BgraPicture
{
    uint32_t index = 0;  // 0-based over the whole pass
};

// Path of a generated file, e.g. StreamPath("high", ".probe").
std::string StreamPath(const std::string& name, const std::string& suffix);

// Writes `bytes` to a file of the running test's own (the file source takes
// an exclusive lock, and tests run in parallel, the same test in two
// processes among them), named after `label`, and returns its path.
std::string PrivateFile(const std::string& label, const std::vector<uint8_t>& bytes);

// Copies NAME.h264 to a private file and returns its path.
std::string PrivateCopy(const std::string& name);

// The bytes of a private copy of NAME.h264.
std::vector<uint8_t> LoadStream(const std::string& name);

// key=value lines (ffprobe -show_streams, the parameter-set dump).
using Fields = std::map<std::string, std::string>;
Fields ReadFields(const std::string& path);
long FieldInt(const Fields& fields, const std::string& key);

// FFmpeg's decode of a stream, already converted to B, G, R, A.
struct Reference
{
    uint32_t width = 0;
    uint32_t height = 0;
    size_t frames = 0;
    std::vector<uint8_t> bgra;

    const uint8_t* Frame(size_t i) const { return bgra.data() + i * FrameBytes(); }
    size_t FrameBytes() const { return size_t{width} * height * 4; }
    testing_support::BgraPicture Picture(size_t i) const { return {Frame(i), size_t{width} * 4, width, height}; }
};
Reference LoadReference(const std::string& name);

// The pictures of FFmpeg's own decode of a stream (NAME.yuv, planar 4:2:0 as
// decoded, each at its own size as NAME.sizes lists them), converted to
// B, G, R, A by libyuv's BT.601 conversion, the one the runtime's
// conversion is held to byte for byte. Empty when the files are missing.
std::vector<std::vector<uint8_t>> DecodedPictures(const std::string& name, std::vector<std::pair<uint32_t, uint32_t>>& sizes);

// How a converted frame compares with FFmpeg's conversion of the same
// decoded picture. The decode itself is bit exact (both sides are
// libavcodec); what is left is the conversion: libyuv in the runtime works
// with 6-bit fixed-point BT.601 coefficients, swscale with more precise ones
// and its own rounding.
struct Measures
{
    double psnr = 99.0;    // dB over B, G and R
    int pixel = 0;         // the largest difference of one byte
    double block = 0;      // the largest mean difference over a kBlock x kBlock square
};
Measures Measure(const RgbFrame& frame, const testing_support::BgraPicture& reference);

// Lowest PSNR accepted for a colour frame: measured 47.3 dB worst on every
// colour stream, and the faults this must catch sit far below (BT.709 in
// place of BT.601 measures 26 dB on the sample, full range in place of
// limited 26 dB, a frame early or late 18 to 20 dB).
constexpr double kColourPsnr = 42.0;
// Neutral chroma leaves only luma rounding: 51.1 dB measured.
constexpr double kGreyPsnr = 47.0;
// Per pixel and per patch, as the mean over a frame hides a small region
// gone wrong (a 16x16 square 17 levels off keeps a 352x288 frame above
// 42 dB). Measured on every stream: at most 4 levels in one byte, 2.3 on
// average over an 8x8 square; the bounds leave twice that, and a square 17
// levels off is three times over them.
constexpr int kMaxPixelDifference = 8;
constexpr uint32_t kBlock = 8;
constexpr double kMaxBlockDifference = 5.0;

// Whether measures keep every bound: the PSNR (kColourPsnr or kGreyPsnr),
// the byte and the square.
bool WithinBounds(const Measures& measures, double minPsnr);

// The frames of a pass judged against FFmpeg's reference, one by one.
struct FrameTally
{
    size_t frames = 0;
    size_t badSize = 0;      // not of the reference's size
    size_t badAlpha = 0;     // an alpha byte other than 255
    size_t outOfBounds = 0;  // below the PSNR bound, or beyond the byte or square bound
    double worstPsnr = 99.0;
    uint32_t worstIndex = 0;
    int worstPixel = 0;
    double worstBlock = 0;

    // Judges `frame` against picture `i` of `reference`: its size, its alpha,
    // the PSNR bound `minPsnr` and, unless `psnrOnly` (a concealed picture,
    // judged by its PSNR alone), the byte and square bounds. Answers what was
    // wrong, empty when nothing was.
    std::string Add(const RgbFrame& frame, const Reference& reference, size_t i, double minPsnr,
                    bool psnrOnly = false);
    bool Clean() const { return badSize == 0 && badAlpha == 0 && outOfBounds == 0; }
    std::string Summary() const;
};

// Deterministic bytes 1..255 (no zero byte, so no start code can appear).
std::vector<uint8_t> Garbage(size_t count, uint32_t seed);

// `bytes` `copies` times in a row, as the looping file source serves a file.
std::vector<uint8_t> Repeated(const std::vector<uint8_t>& bytes, int copies);

} // namespace conformance
