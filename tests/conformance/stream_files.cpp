/*
 * Finds the generated conformance files under CONFORMANCE_STREAM_DIR, gives each test its own
 * scratch copy of a stream, and loads FFmpeg's references: the probed size plus packed B, G, R, A
 * frames, or the planar .yuv pictures converted here with libyuv. A test loads a Reference, then
 * passes each delivered frame to FrameTally::Add, which compares it with the reference picture of
 * the same file frame through Measure and WithinBounds. Add also updates the tally's counters and
 * worst values, which Summary later prints.
 */
#include "stream_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include <libyuv/convert_argb.h>

#include "scratch.h"

namespace conformance {

using testing_support::ReadBytes;

// Joins the directory, the name and the suffix, e.g. ("high", ".probe") gives
// CONFORMANCE_STREAM_DIR/high.probe.
std::string StreamPath(const std::string& name, const std::string& suffix)
{
    return std::string(CONFORMANCE_STREAM_DIR) + "/" + name + suffix;
}

std::string PrivateFile(const std::string& label, const std::vector<uint8_t>& bytes)
{
    const std::string path = testing_support::TestScratchDir() + "/" + label + ".h264";
    testing_support::WriteBytes(path, bytes);
    return path;
}

std::string PrivateCopy(const std::string& name)
{
    return PrivateFile(name, ReadBytes(StreamPath(name, ".h264")));
}

// The bytes come from the scratch copy that PrivateCopy writes, not from the generated file
// itself.
std::vector<uint8_t> LoadStream(const std::string& name)
{
    return ReadBytes(PrivateCopy(name));
}

Fields ReadFields(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    Fields fields;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Lines without '=' or with an empty key are skipped; the value is everything after the
        // first '=', so "a=b=c" gives key "a" and value "b=c".
        if (eq != std::string::npos && eq > 0)
            fields.emplace(line.substr(0, eq), line.substr(eq + 1)); // first one wins
    }
    return fields;
}

long FieldInt(const Fields& fields, const std::string& key)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        throw std::runtime_error("no field " + key);
    // std::stol throws std::invalid_argument on a value that is not a number and std::out_of_range
    // when it does not fit in a long.
    return std::stol(it->second);
}

Reference LoadReference(const std::string& name)
{
    const Fields probe = ReadFields(StreamPath(name, ".probe"));
    Reference ref;
    ref.width = static_cast<uint32_t>(FieldInt(probe, "width"));
    ref.height = static_cast<uint32_t>(FieldInt(probe, "height"));
    ref.bgra = ReadBytes(StreamPath(name, ".bgra"));
    // FrameBytes is 0 when width or height is 0, so this check also guards the division; e.g.
    // 352x288 is 405504 bytes a frame, and 10 frames make 4055040 bytes.
    if (ref.FrameBytes() == 0 || ref.bgra.size() % ref.FrameBytes() != 0)
        throw std::runtime_error("reference of " + name + " is not a whole number of frames");
    ref.frames = ref.bgra.size() / ref.FrameBytes();
    return ref;
}

std::vector<std::vector<uint8_t>> DecodedPictures(const std::string& name,
                                                  std::vector<std::pair<uint32_t, uint32_t>>& sizes)
{
    sizes.clear();
    std::ifstream list(StreamPath(name, ".sizes"));
    for (std::string line; std::getline(list, line);) {
        unsigned width = 0, height = 0;
        if (std::sscanf(line.c_str(), "%u,%u", &width, &height) != 2 || width == 0 || height == 0)
            throw std::runtime_error(name + ".sizes has a line that is no size: " + line);
        sizes.emplace_back(width, height);
    }
    const std::vector<uint8_t> yuv = ReadBytes(StreamPath(name, ".yuv"));

    std::vector<std::vector<uint8_t>> pictures;
    size_t at = 0;
    for (const auto& [w, h] : sizes) {
        // Chroma is half size rounded up, so odd sizes still fit: 202x124 gives cw 101, ch 62, and
        // 25048 + 2 * 6262 = 37572 bytes for the picture.
        const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        const size_t bytes = size_t{w} * h + 2 * cw * ch;
        if (at + bytes > yuv.size())
            throw std::runtime_error(name + ".yuv is shorter than " + name + ".sizes says");
        const uint8_t* y = yuv.data() + at;
        const uint8_t* u = y + size_t{w} * h;
        const uint8_t* v = u + cw * ch;
        // Chroma interleaved as in the surfaces the runtime converts from.
        std::vector<uint8_t> uv(2 * cw * ch);
        // U and V are interleaved into one NV12 plane, whose stride is 2 * cw bytes.
        for (size_t i = 0; i < cw * ch; ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        std::vector<uint8_t> bgra(size_t{w} * h * 4);
        // Limited-range BT.601; libyuv's ARGB is stored as B, G, R, A bytes in memory, the layout
        // of the .bgra references.
        libyuv::NV12ToARGBMatrix(y, static_cast<int>(w), uv.data(), static_cast<int>(2 * cw), bgra.data(),
                                 static_cast<int>(4 * w), &libyuv::kYuvI601Constants, static_cast<int>(w),
                                 static_cast<int>(h));
        pictures.push_back(std::move(bgra));
        at += bytes;
    }
    // Bytes left over mean the .sizes list names fewer pictures than the .yuv holds.
    if (at != yuv.size())
        throw std::runtime_error(name + ".yuv is longer than " + name + ".sizes says");
    return pictures;
}

Measures Measure(const RgbFrame& frame, const testing_support::BgraPicture& reference)
{
    Measures m;
    m.psnr = testing_support::Psnr(frame, reference);
    m.pixel = testing_support::MaxDifference(frame, reference);
    m.block = testing_support::WorstBlockDifference(frame, reference, kBlock);
    return m;
}

bool WithinBounds(const Measures& measures, double minPsnr)
{
    // All three bounds must hold; only the PSNR bound varies, since the caller passes it.
    return measures.psnr >= minPsnr && measures.pixel <= kMaxPixelDifference && measures.block <= kMaxBlockDifference;
}

std::string FrameTally::Add(const RgbFrame& frame, const Reference& reference, size_t i, double minPsnr,
                            bool psnrOnly)
{
    ++frames;
    const std::string which = "frame " + std::to_string(frame.index) + " (file frame " + std::to_string(i) + ")";
    // A frame of the wrong size is not measured at all, as the comparison needs equal dimensions,
    // so it counts only in badSize.
    if (frame.width != reference.width || frame.height != reference.height) {
        ++badSize;
        return which + " is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ", not " +
               std::to_string(reference.width) + "x" + std::to_string(reference.height);
    }
    std::string fault;
    // A bad alpha does not end the check: the PSNR fault, if any, is appended with "; it".
    if (testing_support::NonOpaquePixels(frame) != 0) {
        ++badAlpha;
        fault = which + " has an alpha byte other than 255";
    }
    const Measures m = Measure(frame, reference.Picture(i));
    // worstPsnr also follows concealed frames, while worstPixel and worstBlock follow only frames
    // judged by every bound.
    if (m.psnr < worstPsnr) {
        worstPsnr = m.psnr;
        worstIndex = frame.index;
    }
    if (!psnrOnly) {
        worstPixel = std::max(worstPixel, m.pixel);
        worstBlock = std::max(worstBlock, m.block);
    }
    // A frame counts once in outOfBounds however many bounds it breaks; a psnrOnly frame fails on
    // its PSNR alone.
    if (m.psnr < minPsnr || (!psnrOnly && !WithinBounds(m, minPsnr))) {
        ++outOfBounds;
        fault += (fault.empty() ? which : "; it") + " differs from FFmpeg's: PSNR " + std::to_string(m.psnr) +
                 " dB (bound " + std::to_string(minPsnr) + ")" +
                 (psnrOnly ? std::string()
                           : ", up to " + std::to_string(m.pixel) + " in one byte, " + std::to_string(m.block) +
                                 " on average over a " + std::to_string(kBlock) + "x" + std::to_string(kBlock) +
                                 " square");
    }
    return fault;
}

std::string FrameTally::Summary() const
{
    char text[200];
    // snprintf cuts the text at 199 characters.
    std::snprintf(text, sizeof text, "%zu frames, worst PSNR %.2f dB at frame %u, worst byte %d, worst square %.2f",
                  frames, worstPsnr, worstIndex, worstPixel, worstBlock);
    return text;
}

std::vector<uint8_t> Garbage(size_t count, uint32_t seed)
{
    // The fixed seed gives the same junk on every run.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(1, 255);
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(byte(random));
    return out;
}

std::vector<uint8_t> Repeated(const std::vector<uint8_t>& bytes, int copies)
{
    std::vector<uint8_t> out;
    // copies of 0 or less give an empty vector.
    for (int i = 0; i < copies; ++i)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

} // namespace conformance
