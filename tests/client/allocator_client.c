/* An application built on the frame-allocator model, written against the
 * media SDK headers alone and linked with the system dispatcher (-lmfx): its
 * allocator hands out system-memory frames by MemId, its surfaces carry
 * nothing else, and it locks them itself only to read the pictures. It
 * decodes an H.264 stream, converts every picture to RGB4 and compares both
 * with FFmpeg's decode of the same stream.
 *
 *   allocator_client STREAM REFERENCE.nv12 REFERENCE.bgra
 *
 * REFERENCE.nv12 is FFmpeg's decode as raw NV12, REFERENCE.bgra the same
 * converted BT.601 limited range to full range. Exit 0 when every picture
 * matches (NV12 byte for byte, BGRA within 8 levels a byte, the bound the
 * conformance pictures keep against FFmpeg's conversion) and every Alloc
 * and Lock was undone; 1 with a line saying what went wrong otherwise. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mfxvideo.h>

#include "client_io.h"

/* Runs an H.264 decode and an NV12-to-RGB4 conversion whose frames all come from the application's
   own system-memory allocator, and checks each picture against FFmpeg's reference files. The four
   allocator callbacks share one AllocatorLog through pthis and count every Alloc, Free, Lock and
   Unlock, including rejected ones. main parses the header and sizes the references from the crop.
   It sizes and allocates both surface pools, then loops: decode, sync, convert, sync, then
   CheckPicture, which locks both surfaces through the same allocator. After closing, the log's
   counts must balance. */
const char* const kClientName = "allocator_client";

/* Rounds up to a multiple of 32, e.g. 1080 becomes 1088 and 1000 becomes 1024. */
#define ALIGN32(x) (((x) + 31u) & ~31u)

/* ---- the application's allocator -------------------------------------- */

typedef struct
{
    /* Frame is what each MemId points to; width and height are the requested size, before the
       32-alignment used for pitch and rows. */
    mfxU32 fourcc;
    mfxU16 width, height; /* of the allocation */
    mfxU32 pitch;
    mfxU8* pixels;
    /* Set while locked, so a second Lock or an Unlock without a Lock is counted as bad instead of
       succeeding. */
    int locked;
} Frame;

typedef struct
{
    /* Every callback increments one of these, and main compares them at the end. */
    int allocs, frees, locks, unlocks, badLocks, badUnlocks;
    int appAllocs; /* the calls the application made itself */
} AllocatorLog;

static mfxStatus FrameAlloc(mfxHDL self, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response)
{
    AllocatorLog* log = self;
    const mfxFrameInfo* info = &request->Info;
    /* Counted before the checks, so rejected requests still need a matching Free for allocs and
       frees to balance. */
    log->allocs++;
    if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    if (info->FourCC != MFX_FOURCC_NV12 && info->FourCC != MFX_FOURCC_RGB4)
        return MFX_ERR_UNSUPPORTED;
    const mfxU16 count = request->NumFrameSuggested;
    /* All frames of one response live in one array, so mids[0] is its start; FrameFree relies on
       that to free the whole array. */
    Frame* frames = calloc(count, sizeof *frames);
    mfxMemId* ids = calloc(count, sizeof *ids);
    if (frames == NULL || ids == NULL)
    {
        free(frames);
        free(ids);
        return MFX_ERR_MEMORY_ALLOC;
    }
    for (mfxU16 i = 0; i < count; ++i)
    {
        Frame* f = &frames[i];
        f->fourcc = info->FourCC;
        f->width = info->Width;
        f->height = info->Height;
        const size_t rows = ALIGN32(info->Height);
        f->pitch = info->FourCC == MFX_FOURCC_NV12 ? ALIGN32(info->Width) : 4u * ALIGN32(info->Width);
        /* For 1920x1080 NV12 the pitch is 1920 and 1920*1088*3/2 = 3,133,440 bytes. RGB4 has pitch
           7680 and 7680*1088 = 8,355,840 bytes. */
        const size_t bytes = info->FourCC == MFX_FOURCC_NV12 ? f->pitch * rows * 3 / 2 : f->pitch * rows;
        f->pixels = malloc(bytes);
        if (f->pixels == NULL)
        {
            /* Undoes only the frames already filled, so a failed Alloc leaves nothing behind. */
            for (mfxU16 j = 0; j < i; ++j)
                free(frames[j].pixels);
            free(frames);
            free(ids);
            return MFX_ERR_MEMORY_ALLOC;
        }
        /* The MemId is the Frame's own address, which Lock and Unlock cast back. */
        ids[i] = f;
    }
    response->mids = ids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

static mfxStatus FrameFree(mfxHDL self, mfxFrameAllocResponse* response)
{
    AllocatorLog* log = self;
    log->frees++;
    if (response->mids == NULL)
        return MFX_ERR_NULL_PTR;
    /* mids[0] is the address of the first Frame, which is the calloc'd array itself. */
    Frame* frames = response->mids[0];
    for (mfxU16 i = 0; i < response->NumFrameActual; ++i)
        free(frames[i].pixels);
    free(frames);
    free(response->mids);
    response->mids = NULL;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
}

static mfxStatus FrameLock(mfxHDL self, mfxMemId id, mfxFrameData* data)
{
    AllocatorLog* log = self;
    Frame* f = id;
    if (f == NULL || data == NULL || f->locked)
    {
        log->badLocks++;
        return MFX_ERR_LOCK_MEMORY;
    }
    f->locked = 1;
    log->locks++;
    /* The pitch is split across two 16-bit fields; 7680 fits wholly in PitchLow, leaving PitchHigh
       0. */
    data->PitchHigh = (mfxU16)(f->pitch >> 16);
    data->PitchLow = (mfxU16)(f->pitch & 0xFFFF);
    if (f->fourcc == MFX_FOURCC_NV12)
    {
        data->Y = f->pixels;
        /* The UV plane starts after the aligned luma rows, e.g. 1920*1088 = 2,088,960 bytes in. */
        data->UV = f->pixels + (size_t)f->pitch * ALIGN32(f->height);
        data->V = data->UV + 1;
    }
    else
    {
        /* RGB4 is stored B, G, R, A per pixel, so all four pointers sit one byte apart within the
           first pixel. */
        data->B = f->pixels;
        data->G = f->pixels + 1;
        data->R = f->pixels + 2;
        data->A = f->pixels + 3;
    }
    return MFX_ERR_NONE;
}

static mfxStatus FrameUnlock(mfxHDL self, mfxMemId id, mfxFrameData* data)
{
    AllocatorLog* log = self;
    Frame* f = id;
    if (f == NULL || !f->locked)
    {
        log->badUnlocks++;
        return MFX_ERR_LOCK_MEMORY;
    }
    f->locked = 0;
    log->unlocks++;
    if (data != NULL)
    {
        /* In the SDK's mfxFrameData, R, G and B share storage with Y, U and V, so clearing these
           also clears the RGB pointers; main relies on Y and UV being NULL after the runtime
           unlocks. */
        data->Y = data->U = data->V = data->A = NULL;
        data->PitchHigh = data->PitchLow = 0;
    }
    return MFX_ERR_NONE;
}

static mfxStatus FrameGetHdl(mfxHDL self, mfxMemId id, mfxHDL* handle)
{
    (void)self, (void)id, (void)handle;
    /* Only system memory is allocated, so there is no native handle to give. */
    return MFX_ERR_UNSUPPORTED;
}

/* ---- input and references ---------------------------------------------- */

typedef struct
{
    /* Both point to consecutive pictures of width*height; frames is how many there are. */
    const unsigned char* nv12;
    const unsigned char* bgra;
    size_t frames;
    mfxU16 width, height;
} Reference;

/* The application reads a picture through its own allocator. */
static int CheckPicture(mfxFrameAllocator* allocator, mfxFrameSurface1* decoded, mfxFrameSurface1* converted,
                        const Reference* ref, size_t index)
{
    if (index >= ref->frames)
        return fail("more pictures than FFmpeg decodes", (long)index);
    const size_t w = ref->width, h = ref->height;
    const mfxFrameInfo* info = &decoded->Info;
    /* The reference holds only the visible picture, so the crop must match it exactly and start at
       the origin. */
    if (info->CropW != w || info->CropH != h || info->CropX != 0 || info->CropY != 0)
        return fail("decoded crop differs from FFmpeg's picture size", info->CropW);
    /* Locks a copy of Data, so the pointers Lock fills never reach the runtime's surface. */
    mfxFrameData data = decoded->Data;
    if (allocator->Lock(allocator->pthis, data.MemId, &data) != MFX_ERR_NONE)
        return fail("the application could not lock a decoded surface: still locked by the runtime?", (long)index);
    /* The surface as the application sees it while it holds the lock. */
    mfxFrameSurface1 mapped = *decoded;
    mapped.Data = data;
    /* Reference pictures are tightly packed, e.g. 1920x1080 gives 3,110,400 bytes each. */
    const size_t nv12Bytes = w * h * 3 / 2;
    Nv12Reference picture = {ref->nv12 + index * nv12Bytes, nv12Bytes, 0, index};
    const int mismatch = CheckNv12(&picture, &mapped);
    /* Unlocked before the result is acted on, so a mismatch leaves no lock outstanding. */
    allocator->Unlock(allocator->pthis, data.MemId, &data);
    if (mismatch)
        return 1;

    data = converted->Data;
    if (allocator->Lock(allocator->pthis, data.MemId, &data) != MFX_ERR_NONE)
        return fail("the application could not lock a converted surface", (long)index);
    const size_t rgbPitch = ((size_t)data.PitchHigh << 16) | data.PitchLow;
    const unsigned char* wantBgra = ref->bgra + index * w * h * 4;
    int worst = 0;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < 4 * w; ++x)
        {
            /* data.B is the first byte of the first pixel, so source rows step by the pitch and
               reference rows by 4*w. */
            const int d = abs((int)data.B[y * rgbPitch + x] - (int)wantBgra[y * 4 * w + x]);
            if (d > worst)
                worst = d;
        }
    allocator->Unlock(allocator->pthis, data.MemId, &data);
    /* The bound is the worst difference over every byte, alpha included. */
    if (worst > 8)
        return fail("converted picture differs from FFmpeg's conversion by more than 8 levels", worst);
    return 0;
}

/* ---- the application ------------------------------------------------------ */

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: allocator_client STREAM REFERENCE.nv12 REFERENCE.bgra\n");
        return 2;
    }
    size_t streamSize = 0, nv12Size = 0, bgraSize = 0;
    unsigned char* stream = ReadFile(argv[1], &streamSize);
    unsigned char* nv12 = ReadFile(argv[2], &nv12Size);
    unsigned char* bgra = ReadFile(argv[3], &bgraSize);
    if (stream == NULL || nv12 == NULL || bgra == NULL || streamSize == 0)
        return fail("cannot read the stream or its references", 0);

    AllocatorLog log = {0};
    /* The order follows mfxFrameAllocator's fields: reserved, pthis, Alloc, Lock, Unlock, GetHDL,
       Free. */
    mfxFrameAllocator allocator = {{0}, &log, FrameAlloc, FrameLock, FrameUnlock, FrameGetHdl, FrameFree};

    /* mfxVersion's struct holds Minor then Major, so this asks for API 1.0. */
    mfxVersion version = {{0, 1}};
    mfxSession session = NULL;
    mfxStatus sts = MFXInit(MFX_IMPL_AUTO_ANY, &version, &session);
    if (sts != MFX_ERR_NONE)
        return fail("MFXInit", sts);
    if ((sts = MFXVideoCORE_SetFrameAllocator(session, &allocator)) != MFX_ERR_NONE)
        return fail("SetFrameAllocator", sts);

    mfxBitstream bs = {0};
    bs.MaxLength = 1 << 20;
    bs.Data = malloc(bs.MaxLength);
    size_t fed = 0;
    mfxVideoParam decodeParams = {0};
    decodeParams.mfx.CodecId = MFX_CODEC_AVC;
    decodeParams.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    /* Keeps feeding stream data until DecodeHeader stops asking for more or the whole stream has
       been fed. */
    do
    {
        fed = Refill(&bs, stream, streamSize, fed, 64 * 1024);
        sts = MFXVideoDECODE_DecodeHeader(session, &bs, &decodeParams);
    } while (sts == MFX_ERR_MORE_DATA && fed < streamSize);
    if (sts != MFX_ERR_NONE)
        return fail("DecodeHeader", sts);

    Reference ref = {nv12, bgra, 0, decodeParams.mfx.FrameInfo.CropW, decodeParams.mfx.FrameInfo.CropH};
    const size_t nv12Frame = (size_t)ref.width * ref.height * 3 / 2, bgraFrame = (size_t)ref.width * ref.height * 4;
    /* The count comes from the NV12 file; the BGRA file must then hold exactly as many pictures. */
    ref.frames = nv12Size / nv12Frame;
    if (ref.frames == 0 || nv12Size % nv12Frame != 0 || bgraSize != ref.frames * bgraFrame)
        return fail("the references do not hold whole pictures of the stream's size", (long)nv12Size);

    mfxVideoParam vppParams = {0};
    vppParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    vppParams.vpp.In = decodeParams.mfx.FrameInfo;
    vppParams.vpp.Out = decodeParams.mfx.FrameInfo;
    vppParams.vpp.Out.FourCC = MFX_FOURCC_RGB4;
    vppParams.vpp.Out.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
    vppParams.vpp.Out.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    /* VPP needs a frame rate, so 25/1 is used when the stream carries none. */
    if (vppParams.vpp.In.FrameRateExtN == 0 || vppParams.vpp.In.FrameRateExtD == 0)
    {
        vppParams.vpp.In.FrameRateExtN = vppParams.vpp.Out.FrameRateExtN = 25;
        vppParams.vpp.In.FrameRateExtD = vppParams.vpp.Out.FrameRateExtD = 1;
    }

    mfxFrameAllocRequest decodeRequest = {0}, vppRequest[2];
    memset(vppRequest, 0, sizeof vppRequest);
    if ((sts = MFXVideoDECODE_QueryIOSurf(session, &decodeParams, &decodeRequest)) < MFX_ERR_NONE)
        return fail("decoder QueryIOSurf", sts);
    if ((sts = MFXVideoVPP_QueryIOSurf(session, &vppParams, vppRequest)) < MFX_ERR_NONE)
        return fail("VPP QueryIOSurf", sts);
    /* The decoder's surfaces are also the conversion's input; a few more
     * than the minimum, as applications keep some in flight. */
    decodeRequest.NumFrameSuggested = (mfxU16)(decodeRequest.NumFrameSuggested + vppRequest[0].NumFrameSuggested);
    /* vppRequest[1] is VPP's output request; its input surfaces are the decoder's, already counted
       in decodeRequest. */
    mfxFrameAllocResponse decodeFrames = {0}, vppFrames = {0};
    /* Counted in advance so allocs minus appAllocs is what the runtime requested. */
    log.appAllocs += 2;
    if ((sts = allocator.Alloc(allocator.pthis, &decodeRequest, &decodeFrames)) != MFX_ERR_NONE)
        return fail("allocating the decoder's surfaces", sts);
    if ((sts = allocator.Alloc(allocator.pthis, &vppRequest[1], &vppFrames)) != MFX_ERR_NONE)
        return fail("allocating the conversion's surfaces", sts);

    const int decodeCount = decodeFrames.NumFrameActual, vppCount = vppFrames.NumFrameActual;
    mfxFrameSurface1* decodeSurfaces = calloc(decodeCount, sizeof *decodeSurfaces);
    mfxFrameSurface1* vppSurfaces = calloc(vppCount, sizeof *vppSurfaces);
    for (int i = 0; i < decodeCount; ++i)
    {
        /* Surfaces carry only Info and a MemId, never plane pointers, so the runtime must go
           through Lock to reach pixels. */
        decodeSurfaces[i].Info = decodeParams.mfx.FrameInfo;
        decodeSurfaces[i].Data.MemId = decodeFrames.mids[i];
    }
    for (int i = 0; i < vppCount; ++i)
    {
        vppSurfaces[i].Info = vppParams.vpp.Out;
        vppSurfaces[i].Data.MemId = vppFrames.mids[i];
    }

    if ((sts = MFXVideoDECODE_Init(session, &decodeParams)) < MFX_ERR_NONE)
        return fail("decoder Init", sts);
    if ((sts = MFXVideoVPP_Init(session, &vppParams)) < MFX_ERR_NONE)
        return fail("VPP Init", sts);

    size_t pictures = 0;
    int draining = 0;
    for (;;)
    {
        /* A fresh free surface is chosen each pass; a negative index means every one is in use. */
        const int work = FreeSurface(decodeSurfaces, decodeCount);
        if (work < 0)
            return fail("no free decoder surface", 0);
        mfxFrameSurface1* out = NULL;
        mfxSyncPoint sync = NULL;
        /* A NULL bitstream while draining makes the decoder return the pictures it still holds. */
        sts = MFXVideoDECODE_DecodeFrameAsync(session, draining ? NULL : &bs, &decodeSurfaces[work], &out, &sync);
        if (sts == MFX_ERR_MORE_DATA)
        {
            /* Once draining and the decoder still wants data, every buffered picture has been
               returned. */
            if (draining)
                break;
            if (fed < streamSize)
                fed = Refill(&bs, stream, streamSize, fed, 64 * 1024);
            else
                draining = 1;
            continue;
        }
        /* The decoder kept the surface it was given; the next pass picks another. */
        if (sts == MFX_ERR_MORE_SURFACE)
            continue;
        if (sts == MFX_WRN_VIDEO_PARAM_CHANGED && out == NULL)
            continue;
        if (sts < MFX_ERR_NONE || out == NULL || sync == NULL)
            return fail("DecodeFrameAsync", sts);
        if ((sts = MFXVideoCORE_SyncOperation(session, sync, 60000)) != MFX_ERR_NONE)
            return fail("SyncOperation after decoding", sts);
        /* Data is still the runtime's view, so pointers here mean a lock was left open or pixels
           were attached directly. */
        if (out->Data.Y != NULL || out->Data.UV != NULL)
            return fail("the decoded surface came back with plane pointers", (long)pictures);

        const int target = FreeSurface(vppSurfaces, vppCount);
        if (target < 0)
            return fail("no free output surface", 0);
        sts = MFXVideoVPP_RunFrameVPPAsync(session, out, &vppSurfaces[target], NULL, &sync);
        if (sts != MFX_ERR_NONE)
            return fail("RunFrameVPPAsync", sts);
        if ((sts = MFXVideoCORE_SyncOperation(session, sync, 60000)) != MFX_ERR_NONE)
            return fail("SyncOperation after converting", sts);
        /* Both operations have completed, so every lock the runtime took must already be undone. */
        if (log.locks != log.unlocks)
            return fail("a surface stayed locked after a call returned", log.locks - log.unlocks);
        if (CheckPicture(&allocator, out, &vppSurfaces[target], &ref, pictures) != 0)
            return 1;
        ++pictures;
    }
    if (pictures != ref.frames)
        return fail("pictures decoded differ from FFmpeg's count", (long)pictures);

    /* The components are closed before the frames they use are freed, and the session is closed
       last. */
    MFXVideoVPP_Close(session);
    MFXVideoDECODE_Close(session);
    allocator.Free(allocator.pthis, &decodeFrames);
    allocator.Free(allocator.pthis, &vppFrames);
    MFXClose(session);

    printf("allocator_client: %zu pictures match FFmpeg's; allocator: %d Alloc (%d by the runtime), %d Free, "
           "%d Lock, %d Unlock\n",
           pictures, log.allocs, log.allocs - log.appAllocs, log.frees, log.locks, log.unlocks);
    if (log.badLocks || log.badUnlocks)
        return fail("Lock of a locked frame or Unlock of an unlocked one", log.badLocks + log.badUnlocks);
    if (log.allocs != log.frees || log.locks != log.unlocks)
        return fail("an Alloc or Lock was never undone", log.allocs - log.frees + log.locks - log.unlocks);
    /* CheckPicture takes two locks per picture, so fewer than three in total means the runtime
       locked less than once per picture. */
    if (log.locks < (int)pictures * 3)
        return fail("fewer locks than the pictures need: were the MemIds used at all?", log.locks);

    free(decodeSurfaces);
    free(vppSurfaces);
    free(bs.Data);
    free(stream);
    free(nv12);
    free(bgra);
    return 0;
}
