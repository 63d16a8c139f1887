#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <mfxstructures.h>

// Per-picture MD5 lists in FFmpeg's framemd5 format (`ffmpeg -flags
// unaligned -i STREAM -f framemd5 FILE`): the cropped picture as planar
// 4:2:0, Y then U then V, each row without padding.

struct FrameMd5Line
{
    uint64_t size = 0;  // the picture's bytes, as the list gives them
    std::string md5;    // 32 lower-case hex digits
};

struct FrameMd5List
{
    std::vector<FrameMd5Line> lines;
    uint32_t width = 0;  // from "#dimensions", 0 when the list has none
    uint32_t height = 0;
};

// Reads a list; the lines of a container's sound or other streams that are
// not video are skipped. Answers false with what is wrong and on which line in
// `problem`: a list that is not framemd5, hashes other than MD5, more than
// one video stream, a line without six fields or a digest that is not 32 hex
// digits, or no picture at all.
bool LoadFrameMd5List(const std::string& path, FrameMd5List& list, std::string& problem);
bool ParseFrameMd5List(const std::string& text, FrameMd5List& list, std::string& problem);

// The MD5 of an NV12 surface's crop rectangle laid out as planar 4:2:0
// (the U samples, then the V samples); the size in bytes in `size`. Empty
// when the surface is not NV12 in system memory.
std::string Nv12CropMd5(const mfxFrameSurface1& surface, uint64_t& size);
