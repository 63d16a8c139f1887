#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace mfx_cpu {

// Picture buffers for libavcodec's decoder, one mapping per picture with
// every plane in it. libavcodec's own pool clears each new buffer with
// memset and faults it in 4 KiB pages; fresh anonymous mappings are zero
// already and may be backed by huge pages, which takes most of the start-up
// cost of a stream (a decoder holds 15-20 pictures) off its frame threads.
// Any format other than 8-bit 4:2:0 or gray goes to libavcodec's default.
class PicturePool
{
public:
    PicturePool();
    ~PicturePool();
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // Before avcodec_open2: the context and its frame threads take their
    // buffers from this pool, which must outlive the context.
    void Attach(AVCodecContext& codec);

    // Whether a picture went without a buffer since the last call. libavcodec
    // answers such a picture as if it were damaged and carries on without it.
    bool TakeAllocationFailure() { return m_allocationFailed.exchange(false); }

private:
    static int GetBuffer(AVCodecContext* codec, AVFrame* frame, int flags);
    int Fill(AVCodecContext& codec, AVFrame& frame);

    struct PoolDeleter { void operator()(AVBufferPool* pool) const; };

    struct Layout
    {
        int format = -1;
        int width = 0;
        int height = 0;
        int planes = 0;
        int linesize[4] = {};
        size_t offset[4] = {};
        size_t bytes = 0;
    };

    // Frame threads ask for buffers concurrently; the lock covers the
    // layout and the switch to a new pool when the geometry changes.
    std::mutex m_lock;
    Layout m_layout;
    std::unique_ptr<AVBufferPool, PoolDeleter> m_pool;
    std::atomic<bool> m_allocationFailed{false};
};

}  // namespace mfx_cpu
