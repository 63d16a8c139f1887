#include "bench/input/media_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct InputCloser
{
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

struct FilterFree
{
    void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
using FilterPtr = std::unique_ptr<AVBSFContext, FilterFree>;

struct PacketFree
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// libavformat's complaints about a file it is only asked to identify are not
// the user's business; the level is process-wide, so it is put back after.
class QuietLibav
{
public:
    QuietLibav() : m_level(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLibav() { av_log_set_level(m_level); }
    QuietLibav(const QuietLibav&) = delete;
    QuietLibav& operator=(const QuietLibav&) = delete;

private:
    int m_level;
};

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The first `limit` bytes of a file; empty when it cannot be read.
std::string ReadHead(const std::string& path, size_t limit)
{
    std::ifstream file(path, std::ios::binary);
    std::string head(limit, '\0');
    file.read(head.data(), static_cast<std::streamsize>(limit));
    head.resize(file ? limit : static_cast<size_t>(file.gcount()));
    return head;
}

// libavformat identifies nothing: a raw H.264 stream it cannot place (cut in
// the middle of a unit, leading junk) still begins with zero bytes or shows
// a start code early on; a text file or a document does neither. The bench's
// own header search then judges such a stream as it always has.
bool MayBeRawAnnexB(const std::string& path)
{
    const std::string head = ReadHead(path, 64 * 1024);
    if (head.find_first_not_of('\0') == std::string::npos)
        return true;  // empty, or zero padding so far
    return head.find(std::string("\0\0\1", 3)) != std::string::npos;
}

// libavformat's demuxers of bare elementary streams: no container, no index.
bool IsRawElementary(const AVInputFormat& format)
{
    static const char* const kRaw[] = {"h264", "hevc", "m4v", "mpegvideo", "cavsvideo", "vc1", "obu", "avs2", "avs3"};
    return std::any_of(std::begin(kRaw), std::end(kRaw),
                       [&format](const char* name) { return std::strcmp(format.name, name) == 0; });
}

// The pixel format of a raw H.264 stream's first pictures, as libavcodec's
// parser reads it from their parameter sets: nothing is decoded, and at most
// the first 4 MiB are read.
int RawH264PixelFormat(const std::string& path)
{
    struct ParserClose
    {
        void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
    };
    struct ContextFree
    {
        void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    };
    const std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(AV_CODEC_ID_H264));
    const std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(nullptr));
    if (!parser || !context)
        return AV_PIX_FMT_NONE;
    std::ifstream file(path, std::ios::binary);
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kLimit = 4 << 20;
    std::string chunk(kChunk, '\0');
    for (size_t read = 0; read < kLimit && parser->format < 0 && file; read += kChunk)
    {
        file.read(chunk.data(), static_cast<std::streamsize>(kChunk));
        const auto* data = reinterpret_cast<const uint8_t*>(chunk.data());
        int left = static_cast<int>(file.gcount());
        while (left > 0 && parser->format < 0)
        {
            uint8_t* unit = nullptr;
            int unitSize = 0;
            const int used = av_parser_parse2(parser.get(), context.get(), &unit, &unitSize, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used <= 0)
                break;
            data += used;
            left -= used;
        }
    }
    return parser->format;
}

std::string PixelFormatProblem(const AVCodecParameters& video)
{
    const auto format = static_cast<AVPixelFormat>(video.format);
    if (format == AV_PIX_FMT_NONE)
        return {};  // unknown until decoded: the runtime judges it
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc)
        return {};
    const int depth = desc->comp[0].depth;
    const bool gray = desc->nb_components == 1;
    const bool subsampled420 = desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1;
    if (depth == 8 && (gray || subsampled420))
        return {};
    std::string sampling = gray ? "monochrome"
                           : subsampled420 ? "4:2:0"
                           : desc->log2_chroma_w == 1 ? "4:2:2"
                                                      : "4:4:4";
    return std::to_string(depth) + "-bit " + sampling + " (" + desc->name + ")";
}

// The turn the container's display matrix asks a player to give the
// pictures, in whole degrees counterclockwise as FFmpeg reports it (-180
// to 180); 0 without one.
long MarkedRotation(const AVStream& stream)
{
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* side = av_packet_side_data_get(stream.codecpar->coded_side_data,
                                                           stream.codecpar->nb_coded_side_data,
                                                           AV_PKT_DATA_DISPLAYMATRIX);
    const uint8_t* matrix = side && side->size >= 9 * sizeof(int32_t) ? side->data : nullptr;
#else
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (size < 9 * sizeof(int32_t))
        matrix = nullptr;
#endif
    if (!matrix)
        return 0;
    const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    return std::isnan(degrees) ? 0 : std::lround(degrees);
}

std::string FormatWords(const AVInputFormat& format)
{
    return std::string(format.long_name ? format.long_name : format.name) + " (" + format.name + ")";
}

bool ExtractAnnexB(AVFormatContext& input, int streamIndex, const std::string& copyPath,
                   const std::function<bool()>& stopAsked, std::string& error)
{
    const AVBitStreamFilter* toAnnexB = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext* rawFilter = nullptr;
    if (!toAnnexB || av_bsf_alloc(toAnnexB, &rawFilter) < 0)
    {
        error = "libavcodec has no h264_mp4toannexb filter";
        return false;
    }
    FilterPtr filter(rawFilter);
    const AVStream& stream = *input.streams[streamIndex];
    int status = avcodec_parameters_copy(filter->par_in, stream.codecpar);
    if (status >= 0)
    {
        filter->time_base_in = stream.time_base;
        status = av_bsf_init(filter.get());
    }
    if (status < 0)
    {
        error = "cannot convert its H.264 to Annex B: " + AvError(status);
        return false;
    }
    FilePtr out(std::fopen(copyPath.c_str(), "wb"));
    if (!out)
    {
        error = "cannot write " + copyPath + ": " + std::strerror(errno);
        return false;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet)
    {
        error = "out of memory";
        return false;
    }
    auto drainFilter = [&]() -> bool {
        for (;;)
        {
            const int got = av_bsf_receive_packet(filter.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
            {
                error = "cannot convert its H.264 to Annex B: " + AvError(got);
                return false;
            }
            const bool written = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), out.get()) ==
                                 static_cast<size_t>(packet->size);
            av_packet_unref(packet.get());
            if (!written)
            {
                error = "cannot write " + copyPath + ": " + std::strerror(errno);
                return false;
            }
        }
    };
    for (;;)
    {
        if (stopAsked())
        {
            error = "stopped during the extraction";
            return false;
        }
        const int read = av_read_frame(&input, packet.get());
        if (read == AVERROR_EOF)
            break;
        if (read < 0)
        {
            error = "cannot read it to the end: " + AvError(read);
            return false;
        }
        if (packet->stream_index != streamIndex)
        {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = av_bsf_send_packet(filter.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0)
        {
            error = "cannot convert its H.264 to Annex B: " + AvError(sent);
            return false;
        }
        if (!drainFilter())
            return false;
    }
    av_bsf_send_packet(filter.get(), nullptr);
    if (!drainFilter())
        return false;
    if (std::fflush(out.get()) != 0)
    {
        error = "cannot write " + copyPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The folders made and not yet removed, for RemoveScratchFoldersNow.
// Never destroyed: a SIGTERM's thread may read it while the process exits.
std::mutex g_madeFoldersMutex;
std::vector<std::string>& g_madeFolders = *new std::vector<std::string>;

void ForgetFolder(const std::string& path)
{
    const std::lock_guard<std::mutex> lock(g_madeFoldersMutex);
    g_madeFolders.erase(std::remove(g_madeFolders.begin(), g_madeFolders.end(), path), g_madeFolders.end());
}

}  // namespace

ScratchFolder::~ScratchFolder()
{
    if (!m_path.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        ForgetFolder(m_path);
    }
}

void RemoveScratchFoldersNow()
{
    const std::lock_guard<std::mutex> lock(g_madeFoldersMutex);
    for (const std::string& path : g_madeFolders)
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    g_madeFolders.clear();
}

const std::string& ScratchFolder::Path(std::string& error)
{
    if (m_path.empty())
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellmark-bench-XXXXXX";
        // Made and listed under one lock: a SIGTERM's removal never misses it.
        const std::lock_guard<std::mutex> lock(g_madeFoldersMutex);
        if (mkdtemp(pattern.data()))
        {
            m_path = pattern;
            g_madeFolders.push_back(m_path);
        }
        else
            error = "cannot make a private folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                    std::strerror(errno);
    }
    return m_path;
}

std::optional<PreparedInput> PrepareInput(const std::string& path, ScratchFolder& scratch,
                                          const std::string& copyName, const std::function<bool()>& stopAsked,
                                          std::string& refusal)
{
    PreparedInput prepared{path, path, {}};
    // A path that is no regular file (missing, a folder, a device) is left to
    // the bench's own open, which says why.
    std::error_code statError;
    if (!std::filesystem::is_regular_file(path, statError))
        return prepared;

    const QuietLibav quiet;
    AVFormatContext* rawInput = nullptr;
    if (avformat_open_input(&rawInput, path.c_str(), nullptr, nullptr) < 0)
    {
        if (MayBeRawAnnexB(path))
            return prepared;
        refusal = path +
                  ": not a media file: libavformat knows no format in it and it holds no H.264 start code; "
                  "give a raw H.264 stream or a video file (MP4, MKV, MOV, MPEG-TS)";
        return std::nullopt;
    }
    InputPtr input(rawInput);
    const AVInputFormat& format = *input->iformat;
    const bool rawH264 = std::string(format.name) == "h264";
    // A raw elementary stream has no index, and libavformat's parser reads
    // one without start codes (a sparse file of zero bytes) to its end for a
    // single access unit; probing decodes pictures, whose memory would count
    // in the run's peak. Its codec is the demuxer's, its sampling what its
    // first sequence parameter set says.
    const bool rawElementary = IsRawElementary(format);
    if (!rawElementary)
    {
        // A picture or two decoded for the pixel format, on this thread alone.
        std::vector<AVDictionary*> oneThread(input->nb_streams, nullptr);
        for (AVDictionary*& options : oneThread)
            av_dict_set(&options, "threads", "1", 0);
        avformat_find_stream_info(input.get(), oneThread.data());  // best effort
        for (AVDictionary*& options : oneThread)
            av_dict_free(&options);
    }
    AVFormatContext& probed = *input;
    const int videoIndex = av_find_best_stream(&probed, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0)
    {
        refusal = path + ": " + FormatWords(format) +
                  " with no video stream: nothing to decode; give a file with H.264 video";
        return std::nullopt;
    }
    AVCodecParameters& video = *probed.streams[videoIndex]->codecpar;
    if (rawElementary && video.codec_id == AV_CODEC_ID_H264)
        video.format = RawH264PixelFormat(path);
    if (video.codec_id != AV_CODEC_ID_H264)
    {
        const AVCodecDescriptor* codec = avcodec_descriptor_get(video.codec_id);
        const std::string codecName = codec ? std::string(codec->long_name) + " (" + codec->name + ")" : "unknown";
        refusal = path + ": its video is " + codecName + " in " + FormatWords(format) +
                  ", not H.264: Pellmark decodes H.264 only; convert it first, e.g. ffmpeg -i " + path +
                  " -c:v libx264 -an out.mp4";
        return std::nullopt;
    }
    const std::string sampling = PixelFormatProblem(video);
    if (!sampling.empty())
    {
        refusal = path + ": its H.264 video is " + sampling +
                  ": the runtime converts only 8-bit 4:2:0 and monochrome; convert it first, e.g. ffmpeg -i " +
                  path + " -c:v libx264 -pix_fmt yuv420p -an out.mp4";
        return std::nullopt;
    }
    if (rawH264)
        return prepared;

    std::string error;
    const std::string& folder = scratch.Path(error);
    if (folder.empty())
    {
        refusal = path + ": " + error;
        return std::nullopt;
    }
    prepared.decodePath = folder + "/" + copyName;
    if (!ExtractAnnexB(*input, videoIndex, prepared.decodePath, stopAsked, error))
    {
        refusal = path + ": " + FormatWords(format) + ": " + error;
        return std::nullopt;
    }
    prepared.note = path + ": H.264 video in " + FormatWords(format) + ", extracted to a private raw copy";
    // A phone stores a portrait video landscape and marks it: FFmpeg, and
    // players, turn the pictures, the pipeline does not. Said here, a PNG
    // or another decoder's list of another shape surprises no one.
    if (const long rotation = MarkedRotation(*probed.streams[videoIndex]); rotation % 360 != 0)
        prepared.note += "; its container marks it as rotated by " + std::to_string(rotation)
            + " degrees, which the pipeline does not apply: it decodes the " + std::to_string(video.width) + "x"
            + std::to_string(video.height) + " pictures as stored (FFmpeg turns them; -noautorotate keeps them as "
            + "stored)";
    return prepared;
}
