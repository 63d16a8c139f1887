// Preloaded into pellmark-bench by the stall tests (LD_PRELOAD) to make its
// pipeline really stop delivering, the way a hung device or a source that
// stops sending does: the worker blocks for good inside the call, and only
// the bench's own watch can end the run.
//
//   PELLMARK_STALL_SYNC_AFTER=N    the synchronisation after the first N
//                                  never returns (a device that never
//                                  signals its sync point)
//   PELLMARK_STALL_READ_PATH=FILE  reads of FILE (any of its names) block
//   PELLMARK_STALL_READ_AFTER=B    once B bytes of it have been read
//   PELLMARK_DELAY_SYNC_AT=N       the synchronisation after the first N
//   PELLMARK_DELAY_SYNC_MS=D       returns D milliseconds late, once (a
//                                  pipeline held up, that then goes on)
//   PELLMARK_DELAY_EVERY_SYNC_MS=D every synchronisation returns D
//                                  milliseconds late (a pipeline slower
//                                  than the rate, whatever its CPUs)
//   PELLMARK_FAIL_SYNC_AT=N        the synchronisation after the first N
//                                  fails (a device that fails once), and
//                                  the pipeline that made it stops

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>

#include <mfxvideo.h>

namespace {

[[noreturn]] void BlockForGood()
{
    for (;;)
        pause();
}

long long Setting(const char* name)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoll(text) : -1;
}

std::atomic<long long> g_syncs{0};
std::atomic<long long> g_bytesRead{0};

bool IsStalledFile(FILE* stream)
{
    const char* path = std::getenv("PELLMARK_STALL_READ_PATH");
    struct stat wanted {};
    struct stat open {};
    return path && ::stat(path, &wanted) == 0 && ::fstat(fileno(stream), &open) == 0
        && wanted.st_dev == open.st_dev && wanted.st_ino == open.st_ino;
}

}  // namespace

extern "C" {

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait)
{
    using Real = mfxStatus (*)(mfxSession, mfxSyncPoint, mfxU32);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "MFXVideoCORE_SyncOperation"));
    const long long after = Setting("PELLMARK_STALL_SYNC_AFTER");
    const long long delayAt = Setting("PELLMARK_DELAY_SYNC_AT");
    const long long call = g_syncs.fetch_add(1);
    if (after >= 0 && call >= after)
        BlockForGood();
    const mfxStatus status = real(session, syncp, wait);
    if (call == Setting("PELLMARK_FAIL_SYNC_AT"))
        return MFX_ERR_DEVICE_FAILED;
    if (delayAt >= 0 && call == delayAt)
        std::this_thread::sleep_for(std::chrono::milliseconds(Setting("PELLMARK_DELAY_SYNC_MS")));
    const long long delayEvery = Setting("PELLMARK_DELAY_EVERY_SYNC_MS");
    if (delayEvery > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayEvery));
    return status;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    using Real = size_t (*)(void*, size_t, size_t, FILE*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fread"));
    const long long after = Setting("PELLMARK_STALL_READ_AFTER");
    if (after < 0 || size == 0 || !IsStalledFile(stream))
        return real(buffer, size, count, stream);
    if (g_bytesRead.load() >= after)
        BlockForGood();
    const size_t got = real(buffer, size, count, stream);
    g_bytesRead.fetch_add(static_cast<long long>(got * size));
    return got;
}

}  // extern "C"
