#include "stream_files.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "child_process.h"

namespace conformance {

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string StreamPath(const std::string& name, const std::string& suffix)
{
    return std::string(CONFORMANCE_STREAM_DIR) + "/" + name + suffix;
}

std::string PrivateFile(const std::string& label, const std::vector<uint8_t>& bytes)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : tag)
        if (c == '/')
            c = '_';
    const std::string path = testing_support::ProcessScratchDir() + "/" + tag + "." + label + ".h264";
    WriteBytes(path, bytes);
    return path;
}

std::string PrivateCopy(const std::string& name)
{
    return PrivateFile(name, ReadBytes(StreamPath(name, ".h264")));
}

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
    return std::stol(it->second);
}

Reference LoadReference(const std::string& name)
{
    const Fields probe = ReadFields(StreamPath(name, ".probe"));
    Reference ref;
    ref.width = static_cast<uint32_t>(FieldInt(probe, "width"));
    ref.height = static_cast<uint32_t>(FieldInt(probe, "height"));
    ref.bgra = ReadBytes(StreamPath(name, ".bgra"));
    if (ref.FrameBytes() == 0 || ref.bgra.size() % ref.FrameBytes() != 0)
        throw std::runtime_error("reference of " + name + " is not a whole number of frames");
    ref.frames = ref.bgra.size() / ref.FrameBytes();
    return ref;
}

double Psnr(const RgbFrame& frame, const uint8_t* reference)
{
    uint64_t sum = 0;
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* got = frame.bgra + y * frame.pitch;
        const uint8_t* want = reference + size_t{y} * frame.width * 4;
        for (uint32_t x = 0; x < frame.width * 4; ++x) {
            if (x % 4 == 3)
                continue;
            const int d = int{got[x]} - int{want[x]};
            sum += static_cast<uint64_t>(d * d);
        }
    }
    if (sum == 0)
        return 99.0;
    const double mse = static_cast<double>(sum) / (3.0 * frame.width * frame.height);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int MaxDifference(const RgbFrame& frame, const uint8_t* reference)
{
    int worst = 0;
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* got = frame.bgra + y * frame.pitch;
        const uint8_t* want = reference + size_t{y} * frame.width * 4;
        for (uint32_t x = 0; x < frame.width * 4; ++x)
            if (x % 4 != 3)
                worst = std::max(worst, std::abs(int{got[x]} - int{want[x]}));
    }
    return worst;
}

double WorstBlockDifference(const RgbFrame& frame, const uint8_t* reference, uint32_t block)
{
    double worst = 0;
    for (uint32_t by = 0; by < frame.height; by += block) {
        for (uint32_t bx = 0; bx < frame.width; bx += block) {
            const uint32_t h = std::min(block, frame.height - by);
            const uint32_t w = std::min(block, frame.width - bx);
            uint64_t sum = 0;
            for (uint32_t y = by; y < by + h; ++y) {
                const uint8_t* got = frame.bgra + y * frame.pitch;
                const uint8_t* want = reference + size_t{y} * frame.width * 4;
                for (uint32_t x = bx * 4; x < (bx + w) * 4; ++x)
                    if (x % 4 != 3)
                        sum += static_cast<uint64_t>(std::abs(int{got[x]} - int{want[x]}));
            }
            worst = std::max(worst, static_cast<double>(sum) / (3.0 * w * h));
        }
    }
    return worst;
}

size_t NonOpaquePixels(const RgbFrame& frame)
{
    size_t count = 0;
    for (uint32_t y = 0; y < frame.height; ++y) {
        const uint8_t* row = frame.bgra + y * frame.pitch;
        for (uint32_t x = 0; x < frame.width; ++x)
            count += row[x * 4 + 3] != 255;
    }
    return count;
}

size_t FindNal(const std::vector<uint8_t>& bytes, int type)
{
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == type)
            return i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
    }
    return bytes.size();
}

std::vector<uint8_t> Garbage(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(1, 255);
    std::vector<uint8_t> out(count);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(byte(random));
    return out;
}

} // namespace conformance
