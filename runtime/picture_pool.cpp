#include "runtime/picture_pool.h"

#include <sys/mman.h>

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

namespace mfx_cpu {
namespace {

// The widest SIMD loads libavcodec makes; planes start on this boundary
// and keep this much slack after their last row, as in its own pool.
constexpr size_t kPlaneAlign = 64;
constexpr size_t kPlaneSlack = 16 + kPlaneAlign - 1;
constexpr size_t kHugePage = size_t{2} << 20;

size_t AlignUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

bool IsPooledFormat(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_GRAY8;
}

void Unmap(void* opaque, uint8_t* data) { ::munmap(data, reinterpret_cast<size_t>(opaque)); }

// Whole huge pages, so that no picture shares one with another mapping and
// each can be backed by huge pages from its first touch.
AVBufferRef* MapPicture(void*, size_t size)
{
    const size_t mapped = AlignUp(size, kHugePage);
    void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        return nullptr;
    // Advice only: without transparent huge pages the mapping works the same.
    ::madvise(data, mapped, MADV_HUGEPAGE);
    AVBufferRef* buffer =
        av_buffer_create(static_cast<uint8_t*>(data), size, Unmap, reinterpret_cast<void*>(mapped), 0);
    if (buffer == nullptr)
        ::munmap(data, mapped);
    return buffer;
}

// Below half a huge page a picture is better off on the heap: a whole huge
// page for it would be mostly waste, and mapping, zeroing and unmapping 2 MiB
// for each picture of a small stream costs more than decoding it. Zeroed,
// as libavcodec's own pool does, so that no picture shows stale memory.
constexpr size_t kSmallPicture = kHugePage / 2;

AVBufferRef* AllocatePicture(void*, size_t size) { return av_buffer_allocz(size); }

}  // namespace

void PicturePool::PoolDeleter::operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }

PicturePool::PicturePool() = default;

PicturePool::~PicturePool() = default;

void PicturePool::Attach(AVCodecContext& codec)
{
    codec.opaque = this;
    codec.get_buffer2 = &PicturePool::GetBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Without this, libavcodec 59 hands every request from a frame thread
    // to the thread that feeds the decoder and waits for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    codec.thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int PicturePool::GetBuffer(AVCodecContext* codec, AVFrame* frame, int flags)
{
    PicturePool& pool = *static_cast<PicturePool*>(codec->opaque);
    const int result = (codec->codec->capabilities & AV_CODEC_CAP_DR1) && IsPooledFormat(frame->format)
                           ? pool.Fill(*codec, *frame)
                           : avcodec_default_get_buffer2(codec, frame, flags);
    if (result == AVERROR(ENOMEM))
        pool.m_allocationFailed = true;
    return result;
}

int PicturePool::Fill(AVCodecContext& codec, AVFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pool || frame.format != m_layout.format || frame.width != m_layout.width ||
        frame.height != m_layout.height)
    {
        Layout layout;
        layout.format = frame.format;
        layout.width = frame.width;
        layout.height = frame.height;

        // The padded size and row alignment the decoder expects, found as
        // libavcodec's default allocator finds them.
        int width = frame.width;
        int height = frame.height;
        int rowAlign[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(&codec, &width, &height, rowAlign);
        for (;;)
        {
            if (av_image_fill_linesizes(layout.linesize, static_cast<AVPixelFormat>(frame.format), width) < 0)
                return AVERROR(EINVAL);
            bool aligned = true;
            for (int i = 0; i < 4; ++i)
                aligned = aligned && (rowAlign[i] == 0 || layout.linesize[i] % rowAlign[i] == 0);
            if (aligned)
                break;
            width += width & ~(width - 1);
        }
        size_t planeBytes[4] = {};
        const ptrdiff_t linesizes[4] = {layout.linesize[0], layout.linesize[1], layout.linesize[2],
                                        layout.linesize[3]};
        if (av_image_fill_plane_sizes(planeBytes, static_cast<AVPixelFormat>(frame.format), height, linesizes) < 0)
            return AVERROR(EINVAL);
        size_t end = 0;
        for (int i = 0; i < 4 && planeBytes[i] > 0; ++i)
        {
            layout.offset[i] = AlignUp(end, kPlaneAlign);
            end = layout.offset[i] + planeBytes[i] + kPlaneSlack;
            layout.planes = i + 1;
        }
        layout.bytes = end;

        AVBufferPool* pool = av_buffer_pool_init2(layout.bytes, nullptr,
                                                  layout.bytes < kSmallPicture ? AllocatePicture : MapPicture, nullptr);
        if (pool == nullptr)
            return AVERROR(ENOMEM);
        // Pictures still out keep the old pool alive until they come back.
        m_pool.reset(pool);
        m_layout = layout;
    }

    AVBufferRef* buffer = av_buffer_pool_get(m_pool.get());
    if (buffer == nullptr)
        return AVERROR(ENOMEM);
    frame.buf[0] = buffer;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
    {
        const bool used = i < m_layout.planes;
        frame.data[i] = used ? buffer->data + m_layout.offset[i] : nullptr;
        frame.linesize[i] = used ? m_layout.linesize[i] : 0;
    }
    frame.extended_data = frame.data;
    return 0;
}

}  // namespace mfx_cpu
