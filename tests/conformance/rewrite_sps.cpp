// Rewrites every sequence parameter set of an Annex B H.264 stream, for
// streams Debian's encoders do not write:
//   rewrite_sps drop-reorder-limit IN.h264 OUT.h264
//     without the VUI bitstream restriction (bitstream_restriction_flag = 0),
//     so that a decoder must take the reorder depth from the level instead
//     of from max_num_reorder_frames; the encoders always write it.
//   rewrite_sps size WIDTHxHEIGHT IN.h264 OUT.h264
//     announcing pictures of another size (multiples of 16) over the same
//     slices, as a damaged or hostile stream can.
//   rewrite_sps drop-timing IN.h264 OUT.h264
//     without the VUI timing information (timing_info_present_flag = 0): a
//     stream that states no frame rate; the encoders always write one.
// Written apart from the runtime's own parser on purpose: a test stream must
// not depend on the code it tests.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nal_units.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bit `bit` of `rbsp`, counted from the first byte's most significant bit.
uint32_t BitAt(const Bytes& rbsp, size_t bit)
{
    return (rbsp[bit / 8] >> (7 - bit % 8)) & 1;
}

class BitReader
{
public:
    explicit BitReader(const Bytes& rbsp) : m_rbsp(rbsp) {}

    uint32_t Bit()
    {
        if (m_pos >= m_rbsp.size() * 8)
            throw std::runtime_error("parameter set ends early");
        return BitAt(m_rbsp, m_pos++);
    }
    uint32_t Bits(int count)
    {
        uint32_t value = 0;
        while (count-- > 0)
            value = (value << 1) | Bit();
        return value;
    }
    uint32_t Ue()
    {
        int zeros = 0;
        while (Bit() == 0)
            if (++zeros > 31)
                throw std::runtime_error("bad Exp-Golomb code");
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    void Se() { Ue(); }
    size_t Position() const { return m_pos; }

private:
    const Bytes& m_rbsp;
    size_t m_pos = 0;
};

class BitWriter
{
public:
    void Bit(uint32_t bit)
    {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (bit)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    void Ue(uint32_t value)
    {
        const uint64_t code = uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        for (int i = 0; i < length; ++i)
            Bit(0);
        for (int i = length; i >= 0; --i)
            Bit(static_cast<uint32_t>((code >> i) & 1));
    }
    // Bits [from, to) of `rbsp`.
    void Copy(const Bytes& rbsp, size_t from, size_t to)
    {
        for (size_t bit = from; bit < to; ++bit)
            Bit(BitAt(rbsp, bit));
    }
    // rbsp_trailing_bits: the stop bit, then zeros to the byte boundary.
    Bytes Finish()
    {
        Bit(1);
        return m_bytes;
    }

private:
    Bytes m_bytes;
    size_t m_bits = 0;
};

// Position of the stop bit: the last bit set.
size_t StopBitPosition(const Bytes& rbsp)
{
    for (size_t bit = rbsp.size() * 8; bit-- > 0;)
        if (BitAt(rbsp, bit))
            return bit;
    throw std::runtime_error("parameter set without a stop bit");
}

void SkipScalingList(BitReader& in, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j)
    {
        if (next != 0)
        {
            const int32_t delta = [&] {
                const uint32_t code = in.Ue();
                return (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
            }();
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void SkipHrd(BitReader& in)
{
    const uint32_t count = in.Ue() + 1;
    in.Bits(4);
    in.Bits(4);
    for (uint32_t i = 0; i < count; ++i)
    {
        in.Ue();
        in.Ue();
        in.Bit();
    }
    in.Bits(20);
}

// Reads a parameter set up to pic_width_in_mbs_minus1.
void SkipToPictureSize(BitReader& in)
{
    in.Bits(8);  // NAL header
    const uint32_t profile = in.Bits(8);
    in.Bits(16);  // constraint flags, level
    in.Ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135)
    {
        const uint32_t chroma = in.Ue();
        if (chroma == 3)
            in.Bit();
        in.Ue();
        in.Ue();
        in.Bit();
        if (in.Bit())
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (in.Bit())
                    SkipScalingList(in, i < 6 ? 16 : 64);
    }
    in.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = in.Ue();
    if (pocType == 0)
        in.Ue();
    else if (pocType == 1)
    {
        in.Bit();
        in.Se();
        in.Se();
        const uint32_t cycle = in.Ue();
        for (uint32_t i = 0; i < cycle; ++i)
            in.Se();
    }
    in.Ue();  // max_num_ref_frames
    in.Bit();
}

// The bit positions in the RBSP (NAL header included) where the picture
// size starts and where it ends.
std::pair<size_t, size_t> PictureSizePosition(const Bytes& rbsp)
{
    BitReader in(rbsp);
    SkipToPictureSize(in);
    const size_t from = in.Position();
    in.Ue();
    in.Ue();
    return {from, in.Position()};
}

// Reads a parameter set up to timing_info_present_flag. Answers false when
// it has no VUI.
bool SkipToTimingInfo(BitReader& in)
{
    SkipToPictureSize(in);
    in.Ue();
    in.Ue();
    if (in.Bit() == 0)  // frame_mbs_only_flag
        in.Bit();
    in.Bit();
    if (in.Bit())  // frame_cropping_flag
        for (int i = 0; i < 4; ++i)
            in.Ue();
    if (in.Bit() == 0)  // vui_parameters_present_flag
        return false;
    if (in.Bit() && in.Bits(8) == 255)
        in.Bits(32);
    if (in.Bit())
        in.Bit();
    if (in.Bit())
    {
        in.Bits(4);
        if (in.Bit())
            in.Bits(24);
    }
    if (in.Bit())
    {
        in.Ue();
        in.Ue();
    }
    return true;
}

// Skips num_units_in_tick, time_scale and fixed_frame_rate_flag.
void SkipTimingInfo(BitReader& in)
{
    in.Bits(32);
    in.Bits(32);
    in.Bit();
}

// Bit position of bitstream_restriction_flag, or 0 when the parameter set
// has no VUI.
size_t RestrictionFlagPosition(const Bytes& rbsp)
{
    BitReader in(rbsp);
    if (!SkipToTimingInfo(in))
        return 0;
    if (in.Bit())
        SkipTimingInfo(in);
    const uint32_t nalHrd = in.Bit();
    if (nalHrd)
        SkipHrd(in);
    const uint32_t vclHrd = in.Bit();
    if (vclHrd)
        SkipHrd(in);
    if (nalHrd || vclHrd)
        in.Bit();
    in.Bit();  // pic_struct_present_flag
    return in.Position();
}

Bytes Unescape(const uint8_t* nal, size_t size)
{
    Bytes rbsp;
    int zeros = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (zeros >= 2 && nal[i] == 3)
        {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

Bytes Escape(const Bytes& rbsp)
{
    Bytes nal;
    int zeros = 0;
    for (uint8_t byte : rbsp)
    {
        if (zeros >= 2 && byte <= 3)
        {
            nal.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        nal.push_back(byte);
    }
    return nal;
}

// The parameter set up to the flag, the flag cleared, then the stop bit.
Bytes WithoutRestriction(const Bytes& rbsp)
{
    const size_t flagAt = RestrictionFlagPosition(rbsp);
    if (flagAt == 0)
        return rbsp;
    BitWriter out;
    out.Copy(rbsp, 0, flagAt);
    out.Bit(0);
    return out.Finish();
}

// The parameter set with its timing information left out: the flag
// cleared, the rest of the VUI as it was.
Bytes WithoutTiming(const Bytes& rbsp)
{
    BitReader in(rbsp);
    if (!SkipToTimingInfo(in))
        return rbsp;
    const size_t flagAt = in.Position();
    if (in.Bit() == 0)
        return rbsp;
    SkipTimingInfo(in);
    BitWriter out;
    out.Copy(rbsp, 0, flagAt);
    out.Bit(0);
    out.Copy(rbsp, in.Position(), StopBitPosition(rbsp));
    return out.Finish();
}

// The parameter set with another picture size; a frame_mbs_only_flag of 0
// counts the height in pairs of macroblock rows.
Bytes WithSize(const Bytes& rbsp, uint32_t width, uint32_t height)
{
    const std::pair<size_t, size_t> size = PictureSizePosition(rbsp);
    const bool frameMbsOnly = BitAt(rbsp, size.second) != 0;
    const uint32_t mapUnit = frameMbsOnly ? 16 : 32;
    if (width % 16 != 0 || height % mapUnit != 0 || width == 0 || height == 0)
        throw std::runtime_error("the size is no whole number of macroblocks");
    BitWriter out;
    out.Copy(rbsp, 0, size.first);
    out.Ue(width / 16 - 1);
    out.Ue(height / mapUnit - 1);
    out.Copy(rbsp, size.second, StopBitPosition(rbsp));
    return out.Finish();
}

using testing_support::NextStartCode;

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    uint32_t width = 0, height = 0;
    const bool resize = mode == "size" && argc == 5 && std::sscanf(argv[2], "%ux%u", &width, &height) == 2;
    if (!resize && !((mode == "drop-reorder-limit" || mode == "drop-timing") && argc == 4))
    {
        std::fprintf(stderr, "usage: rewrite_sps drop-reorder-limit IN.h264 OUT.h264\n"
                             "       rewrite_sps drop-timing IN.h264 OUT.h264\n"
                             "       rewrite_sps size WIDTHxHEIGHT IN.h264 OUT.h264\n");
        return 2;
    }
    const char* inPath = argv[argc - 2];
    const char* outPath = argv[argc - 1];
    std::ifstream file(inPath, std::ios::binary);
    const Bytes in{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    Bytes out;
    size_t rewritten = 0;
    try
    {
        size_t start = NextStartCode(in, 0);
        out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
        while (start < in.size())
        {
            const size_t payload = start + 3;
            size_t end = NextStartCode(in, payload);
            size_t next = end;
            while (end > payload && in[end - 1] == 0)  // zero_byte of the next start code
                --end;
            out.insert(out.end(), {0, 0, 1});
            if (payload < end && (in[payload] & 0x1F) == 7)
            {
                const Bytes rbsp = Unescape(&in[payload], end - payload);
                const Bytes nal = Escape(resize                  ? WithSize(rbsp, width, height)
                                         : mode == "drop-timing" ? WithoutTiming(rbsp)
                                                                 : WithoutRestriction(rbsp));
                out.insert(out.end(), nal.begin(), nal.end());
                ++rewritten;
            }
            else
            {
                out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(payload),
                           in.begin() + static_cast<std::ptrdiff_t>(end));
            }
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(end),
                       in.begin() + static_cast<std::ptrdiff_t>(next));
            start = next;
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "rewrite_sps: %s\n", e.what());
        return 1;
    }
    if (rewritten == 0)
    {
        std::fprintf(stderr, "rewrite_sps: no sequence parameter set in %s\n", inPath);
        return 1;
    }
    std::ofstream(outPath, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                   static_cast<std::streamsize>(out.size()));
    return 0;
}
