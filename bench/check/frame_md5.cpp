/*
 * Reads FFmpeg framemd5 lists into per-picture sizes and lower-case digests, and hashes a decoded
 * NV12 surface's crop rectangle the same way so that the two can be compared. Both public readers,
 * from text or from a file, feed one line parser. It reads bounded lines, takes '#' lines for the
 * format, hash, stream kinds and dimensions, and checks each picture line's six fields.
 * Nv12CropMd5 splits the interleaved chroma into a U plane and a V plane and hashes Y, U and V in
 * that order through libavutil's MD5.
 */
#include "bench/check/frame_md5.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace {

// Strips leading and trailing whitespace; an empty or all-space string gives an empty one.
std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Accepts only a non-empty string that is wholly an unsigned decimal: "12" passes, while "12a",
// "-3", " 12" and a value past 2^64-1 fail.
bool Whole(const std::string& text, uint64_t& value)
{
    const char* end = text.data() + text.size();
    const std::from_chars_result parsed = std::from_chars(text.data(), end, value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

// Either case of hex digit passes; the caller folds the digest to lower case afterwards.
bool IsMd5(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "#name: value" header lines the list is judged by.
bool Header(const std::string& line, const std::string& name, std::string& value)
{
    // The lead must match exactly at the line's start, so "# format:" is no format header; the
    // value is the rest of the line, trimmed.
    const std::string lead = "#" + name + ":";
    if (line.compare(0, lead.size(), lead) != 0)
        return false;
    value = Trim(line.substr(lead.size()));
    return true;
}

// Frees the context av_md5_alloc gives, so the unique_ptr releases it on every early return.
struct Md5Deleter
{
    void operator()(AVMD5* md5) const { av_free(md5); }
};

// No line of a framemd5 list comes near this.
constexpr size_t kMaxLineBytes = 4096;

// Reads the next line into `line`, at most kMaxLineBytes of it: answers
// false at the end, and sets `tooLong` for a line that goes on beyond that
// (read no further: a device or a huge file of one line never ends).
bool ReadBoundedLine(std::istream& in, std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    // Reads byte by byte, so at most one byte past kMaxLineBytes of any line is ever taken.
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
    {
        if (c == '\n')
            return true;
        // A 4097th byte before the newline marks the line too long; exactly 4096 bytes followed by
        // a newline still pass.
        if (line.size() == kMaxLineBytes)
        {
            tooLong = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts; at the end of input with nothing gathered, the
    // loop ends.
    return !line.empty();
}

bool ParseFrameMd5Stream(std::istream& in, FrameMd5List& list, std::string& problem)
{
    // Starts from an empty list, so nothing of an earlier list is kept.
    list = FrameMd5List{};
    std::string raw;
    size_t number = 0;
    bool sawFormat = false;
    bool tooLong = false;
    // FFmpeg lists every stream of a container, a phone's sound included;
    // the lines of streams its header calls other than video are no pictures.
    std::vector<uint64_t> otherThanVideo;
    auto refuse = [&problem, &number](const std::string& why) {
        problem = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (ReadBoundedLine(in, raw, tooLong))
    {
        ++number;
        if (tooLong)
            return refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes: not a framemd5 list");
        // Trimming also drops a trailing carriage return, so lists with CRLF endings parse the
        // same.
        const std::string line = Trim(raw);
        if (line.empty())
            continue;
        if (line[0] == '#')
        {
            std::string value;
            // A '#' line that none of these branches matches is passed over. Only a format other
            // than frame checksums, a hash other than MD5 or a stream 0 that is not video is
            // refused.
            if (Header(line, "format", value))
            {
                if (value != "frame checksums")
                    return refuse("format \"" + value + "\", not \"frame checksums\"");
                sawFormat = true;
            }
            else if (Header(line, "hash", value) && value != "MD5")
                return refuse("hash " + value + ", not MD5");
            else if (Header(line, "media_type 0", value) && value != "video")
                return refuse("stream 0 is " + value + ", not video");
            else if (line.compare(0, 12, "#media_type ") == 0)
            {
                // "#media_type 1: audio" notes stream 1, so its picture lines are skipped later; a
                // stream number that is not a whole number is ignored.
                const size_t colon = line.find(':');
                uint64_t stream = 0;
                if (colon != std::string::npos && Whole(Trim(line.substr(12, colon - 12)), stream)
                    && Trim(line.substr(colon + 1)) != "video")
                    otherThanVideo.push_back(stream);
            }
            else if (line.compare(0, 13, "#dimensions 0") == 0 && Header(line, "dimensions 0", value))
            {
                // Parses "WxH", such as "1920x1080"; each side must be from 1 to 65535.
                uint64_t w = 0;
                uint64_t h = 0;
                const size_t x = value.find('x');
                if (x == std::string::npos || !Whole(value.substr(0, x), w) || !Whole(value.substr(x + 1), h)
                    || w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF)
                    return refuse("dimensions \"" + value + "\" are not WIDTHxHEIGHT");
                list.width = static_cast<uint32_t>(w);
                list.height = static_cast<uint32_t>(h);
            }
            continue;
        }
        // The format header may follow other '#' lines, but it must come before the first picture
        // line.
        if (!sawFormat)
            return refuse("a picture before the \"#format: frame checksums\" header: not a framemd5 list");
        // A trailing comma adds no empty field: "a,b," splits into two fields.
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');)
            fields.push_back(Trim(cell));
        uint64_t stream = 0;
        uint64_t unused = 0;
        FrameMd5Line entry;
        if (fields.size() != 6)
            return refuse("has " + std::to_string(fields.size())
                          + " fields; a picture's line has six: stream#, dts, pts, duration, size, hash");
        if (!Whole(fields[0], stream))
            return refuse("stream number \"" + fields[0] + "\" is not a number");
        // Only streams that a media_type header named as other than video are skipped; stream 0
        // never is, and any other stream is refused.
        if (stream != 0 && std::find(otherThanVideo.begin(), otherThanVideo.end(), stream) != otherThanVideo.end())
            continue;
        if (stream != 0)
            return refuse("a picture of stream " + fields[0]
                          + "; the list must hold one video stream, 0 (make it with ffmpeg's -map 0:v:0)");
        // dts, pts and duration are only checked as numbers, with a leading minus allowed, and are
        // then dropped; only the size and the hash are kept.
        for (size_t i = 1; i < 4; ++i)
            if (!Whole(fields[i], unused) && !(fields[i][0] == '-' && Whole(fields[i].substr(1), unused)))
                return refuse("\"" + fields[i] + "\" is not a number");
        if (!Whole(fields[4], entry.size))
            return refuse("size \"" + fields[4] + "\" is not a number");
        if (!IsMd5(fields[5]))
            return refuse("\"" + fields[5] + "\" is not an MD5 digest (32 hex digits)");
        entry.md5 = fields[5];
        // Folding to lower case makes the digest compare equal to the text Nv12CropMd5 writes.
        for (char& c : entry.md5)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        list.lines.push_back(std::move(entry));
    }
    if (!sawFormat)
    {
        problem = "no \"#format: frame checksums\" header: not a framemd5 list";
        return false;
    }
    if (list.lines.empty())
    {
        problem = "no picture in the list";
        return false;
    }
    // bad() is set only by a failed read, not by reaching the end of the stream.
    if (in.bad())
    {
        problem = "cannot be read";
        return false;
    }
    return true;
}

}  // namespace

bool ParseFrameMd5List(const std::string& text, FrameMd5List& list, std::string& problem)
{
    std::istringstream in(text);
    return ParseFrameMd5Stream(in, list, problem);
}

bool LoadFrameMd5List(const std::string& path, FrameMd5List& list, std::string& problem)
{
    // A device or a FIFO is no list, and reading one may never end.
    std::error_code error;
    // A path that does not exist falls through to the open, which reports it as unreadable;
    // passing the error code keeps these checks from throwing.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
    {
        problem = "is not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        problem = "cannot be read";
        return false;
    }
    return ParseFrameMd5Stream(file, list, problem);
}

std::string Nv12CropMd5(const mfxFrameSurface1& surface, uint64_t& size)
{
    const mfxFrameInfo& info = surface.Info;
    const mfxFrameData& data = surface.Data;
    size = 0;
    // An empty digest with size 0 marks a surface that cannot be hashed.
    if (info.FourCC != MFX_FOURCC_NV12 || !data.Y || !data.UV || info.CropW == 0 || info.CropH == 0)
        return "";
    // The pitch is split over two 16-bit fields: PitchHigh 1 with PitchLow 0 gives 65536.
    const size_t pitch = (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
    const size_t x = info.CropX;
    const size_t y = info.CropY;
    const size_t w = info.CropW;
    const size_t h = info.CropH;
    // The crop must fit inside one row of the pitch, or the bytes hashed would run into the next
    // row.
    if (pitch < x + w)
        return "";
    // FFmpeg's chroma of a cropped picture: from the luma origin halved,
    // rounded down, and half the size, rounded up.
    const size_t cx = x / 2;
    const size_t cy = y / 2;
    // For a 1919x1079 crop at (1,1), chroma starts at (0,0) and spans 960x540.
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    // Each chroma sample is a U,V byte pair, so a chroma row takes twice its width in bytes.
    if (pitch < 2 * (cx + cw))
        return "";

    std::unique_ptr<AVMD5, Md5Deleter> md5(av_md5_alloc());
    if (!md5)
        return "";
    av_md5_init(md5.get());
    // Luma rows are hashed straight from the surface, leaving out the padding past the crop.
    for (size_t row = 0; row < h; ++row)
        av_md5_update(md5.get(), data.Y + (y + row) * pitch + x, w);
    std::vector<uint8_t> u(cw);
    std::vector<uint8_t> v(cw);
    std::vector<uint8_t> vPlane;
    vPlane.reserve(cw * ch);
    // Each U row is hashed as it is split off, while the V rows are gathered, so the whole V plane
    // is hashed after the whole U plane.
    for (size_t row = 0; row < ch; ++row)
    {
        const uint8_t* pairs = data.UV + (cy + row) * pitch + 2 * cx;
        for (size_t i = 0; i < cw; ++i)
        {
            u[i] = pairs[2 * i];
            v[i] = pairs[2 * i + 1];
        }
        av_md5_update(md5.get(), u.data(), cw);
        vPlane.insert(vPlane.end(), v.begin(), v.end());
    }
    av_md5_update(md5.get(), vPlane.data(), vPlane.size());
    uint8_t digest[16];
    av_md5_final(md5.get(), digest);
    // Lower-case hex matches the digests that the list parser stores.
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest)
    {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    // The planar bytes hashed: a 1920x1080 crop gives 2073600 + 2*960*540 = 3110400.
    size = w * h + 2 * cw * ch;
    return text;
}
