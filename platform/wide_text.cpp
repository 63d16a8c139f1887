/*
 * Converts byte strings to wide text and back without losing a byte. WidenLossless decodes strict
 * UTF-8, one wchar_t per code point, and turns each byte that starts no valid sequence into an
 * escape code point. NarrowLossless maps escapes back to their bytes and encodes everything else
 * as UTF-8, so any byte string survives a round trip unchanged.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace platform {
namespace {

// Every byte below 0x80 decodes, so only bytes 0x80..0xFF are escaped, as 0xDC80..0xDCFF. That
// range lies among the surrogates, which strict decoding never yields, so escapes cannot collide
// with decoded text.
constexpr uint32_t kEscapeBase = 0xDC00;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one strict UTF-8 sequence at `pos` (no overlongs, no surrogates,
// nothing above U+10FFFF). Answers its length, or 0 when it is not valid.
size_t DecodeSequence(const std::string& bytes, size_t pos, uint32_t& codePoint)
{
    const unsigned char lead = static_cast<unsigned char>(bytes[pos]);
    size_t length;
    uint32_t minimum;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    // For example, 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the
    // length is 2. The overlong 0xC0 0x80 gives 0, is below the minimum, and is refused.
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    }
    else
    {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid, so only its lead byte gets escaped.
    if (pos + length > bytes.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        const unsigned char next = static_cast<unsigned char>(bytes[pos + i]);
        if (!IsContinuation(next))
            return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

void AppendUtf8(std::string& out, uint32_t codePoint)
{
    if (codePoint < 0x80)
    {
        out.push_back(static_cast<char>(codePoint));
    }
    else if (codePoint < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    else if (codePoint < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

}  // namespace

std::wstring WidenLossless(const std::string& bytes)
{
    std::wstring wide;
    wide.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size())
    {
        uint32_t codePoint = 0;
        size_t length = DecodeSequence(bytes, pos, codePoint);
        if (length == 0)
        {
            // Only the lead byte is escaped. Each byte after it is then decoded on its own, which
            // keeps a byte-for-byte round trip.
            codePoint = kEscapeBase + static_cast<unsigned char>(bytes[pos]);
            length = 1;
        }
        wide.push_back(static_cast<wchar_t>(codePoint));
        pos += length;
    }
    return wide;
}

std::string NarrowLossless(const std::wstring& wide)
{
    std::string bytes;
    bytes.reserve(wide.size());
    for (wchar_t c : wide)
    {
        const uint32_t codePoint = static_cast<uint32_t>(c);
        // Only 0xDC80..0xDCFF count as escapes. Any other surrogate or out-of-range value has no
        // byte form.
        if (codePoint >= kEscapeBase + 0x80 && codePoint <= kEscapeBase + 0xFF)
            bytes.push_back(static_cast<char>(codePoint - kEscapeBase));
        else if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            AppendUtf8(bytes, 0xFFFD);  // no byte form exists; cannot come from WidenLossless
        else
            AppendUtf8(bytes, codePoint);
    }
    return bytes;
}

}  // namespace platform
