#pragma once

// The conformance streams built by make_streams.sh, their FFmpeg references,
// and per-test private copies of them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace conformance {

// One converted frame: width x height pixels of B, G, R, A bytes.
struct RgbFrame
{
    uint32_t index = 0;  // 0-based over the whole pass
    const uint8_t* bgra = nullptr;
    size_t pitch = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Path of a generated file, e.g. StreamPath("high", ".probe").
std::string StreamPath(const std::string& name, const std::string& suffix);

// Writes `bytes` to a file private to the running test in this process (the
// file source takes an exclusive lock, and tests run in parallel, the same
// test in two processes among them), named after `label`, and returns its path.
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
};
Reference LoadReference(const std::string& name);

// PSNR over B, G and R of a converted frame against a reference frame of the
// same size (tightly packed); 99 when identical.
double Psnr(const RgbFrame& frame, const uint8_t* reference);

// Largest difference of one B, G or R byte from the reference.
int MaxDifference(const RgbFrame& frame, const uint8_t* reference);

// Largest mean absolute difference over B, G and R of any `block` x `block`
// square of the frame (squares on a grid, the last ones clipped): a small
// patch gone wrong shows here though it hardly moves the frame's PSNR.
double WorstBlockDifference(const RgbFrame& frame, const uint8_t* reference, uint32_t block);

// Number of pixels whose alpha byte is not 255.
size_t NonOpaquePixels(const RgbFrame& frame);

// Offset of the first start code (00 00 01, or 00 00 00 01 counted from its
// first zero) whose NAL unit type is `type`; bytes.size() when there is none.
size_t FindNal(const std::vector<uint8_t>& bytes, int type);

// Deterministic bytes 1..255 (no zero byte, so no start code can appear).
std::vector<uint8_t> Garbage(size_t count, uint32_t seed);

} // namespace conformance
