/* An application that follows the media SDK's re-initialisation path over a
 * stream whose second sequence is larger than the first. Written against
 * the SDK headers alone and linked with the system dispatcher (-lmfx).
 *
 *   reinit_client STREAM SEAM FIRST_PICTURES REFERENCE.nv12 [READ_BYTES]
 *
 * SEAM is the byte offset where the larger sequence begins (its sequence
 * parameter set's start code), FIRST_PICTURES the number of pictures of the
 * sequence before it, REFERENCE.nv12 FFmpeg's decode of the whole stream as
 * raw NV12, every picture at its own size (-autoscale 0). READ_BYTES (4096
 * unless given) is how much the client reads at a time: a small read puts
 * the seam in the middle of one, a read of the whole file hands the decoder
 * both sequences in one buffer.
 *
 * On MFX_ERR_INCOMPATIBLE_VIDEO_PARAM the client drains the decoder (null
 * bitstream), calls Close, DecodeHeader on the bytes it still holds,
 * QueryIOSurf, makes new surfaces, Init, and decodes on. Exit 0 when the
 * answer came once, with DataOffset at the seam; every picture of the first
 * sequence came out before the re-init; and every picture of both sequences
 * equals FFmpeg's. 1 with a line saying what went wrong otherwise. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mfxvideo.h>

#include "client_io.h"

const char* const kClientName = "reinit_client";

#define ALIGN32(x) (((x) + 31u) & ~31u)

/* How much the client reads at a time. */
static size_t readBytes = 4096;

typedef struct
{
    mfxFrameSurface1* surfaces;
    unsigned char* planes;
    int count;
} SurfacePool;

static void FreePool(SurfacePool* pool)
{
    free(pool->surfaces);
    free(pool->planes);
    memset(pool, 0, sizeof *pool);
}

/* System-memory NV12 surfaces with their own planes. */
static int MakePool(SurfacePool* pool, const mfxFrameInfo* info, int count)
{
    const size_t pitch = ALIGN32(info->Width), rows = ALIGN32(info->Height);
    const size_t bytes = pitch * rows * 3 / 2;
    pool->surfaces = calloc((size_t)count, sizeof *pool->surfaces);
    pool->planes = malloc(bytes * (size_t)count);
    pool->count = count;
    if (pool->surfaces == NULL || pool->planes == NULL)
        return fail("no memory for surfaces", count);
    for (int i = 0; i < count; ++i)
    {
        mfxFrameSurface1* s = &pool->surfaces[i];
        s->Info = *info;
        s->Data.Y = pool->planes + (size_t)i * bytes;
        s->Data.UV = s->Data.Y + pitch * rows;
        s->Data.V = s->Data.UV + 1;
        s->Data.PitchLow = (mfxU16)pitch;
    }
    return 0;
}

/* DecodeHeader, reading more of the stream while it asks for more. */
static mfxStatus ReadHeader(mfxSession session, mfxBitstream* bs, const unsigned char* stream, size_t size,
                            size_t* fed, mfxVideoParam* params)
{
    memset(params, 0, sizeof *params);
    params->mfx.CodecId = MFX_CODEC_AVC;
    params->IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    for (;;)
    {
        const mfxStatus sts = MFXVideoDECODE_DecodeHeader(session, bs, params);
        if (sts != MFX_ERR_MORE_DATA || *fed == size)
            return sts;
        *fed = Refill(bs, stream, size, *fed, readBytes);
    }
}

/* DecodeHeader done: QueryIOSurf, surfaces, Init. */
static int StartDecoder(mfxSession session, mfxVideoParam* params, SurfacePool* pool)
{
    mfxFrameAllocRequest request = {0};
    mfxStatus sts = MFXVideoDECODE_QueryIOSurf(session, params, &request);
    if (sts < MFX_ERR_NONE)
        return fail("QueryIOSurf", sts);
    /* A few more than suggested, as an application keeps some in flight. */
    if (MakePool(pool, &params->mfx.FrameInfo, request.NumFrameSuggested + 2) != 0)
        return 1;
    sts = MFXVideoDECODE_Init(session, params);
    if (sts < MFX_ERR_NONE)
        return fail("decoder Init", sts);
    return 0;
}

/* One DecodeFrameAsync and the picture it gives, if any, compared with
 * FFmpeg's; the call's status in `sts`. Answers 1 once a check failed. */
static int DecodeOne(mfxSession session, mfxBitstream* bs, SurfacePool* pool, Nv12Reference* ref, mfxStatus* sts)
{
    const int work = FreeSurface(pool->surfaces, pool->count);
    if (work < 0)
        return fail("no free decoder surface", pool->count);
    mfxFrameSurface1* out = NULL;
    mfxSyncPoint sync = NULL;
    *sts = MFXVideoDECODE_DecodeFrameAsync(session, bs, &pool->surfaces[work], &out, &sync);
    if (sync == NULL)
        return 0;
    if (*sts < MFX_ERR_NONE || out == NULL)
        return fail("a sync point with an error or no surface", *sts);
    const mfxStatus synced = MFXVideoCORE_SyncOperation(session, sync, 60000);
    if (synced != MFX_ERR_NONE)
        return fail("SyncOperation", synced);
    return CheckNv12(ref, out);
}

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        fprintf(stderr, "usage: reinit_client STREAM SEAM FIRST_PICTURES REFERENCE.nv12 [READ_BYTES]\n");
        return 2;
    }
    if (argc == 6)
        readBytes = strtoul(argv[5], NULL, 10);
    if (readBytes == 0)
        return fail("READ_BYTES must be a positive number", 0);
    size_t size = 0, refSize = 0;
    unsigned char* stream = ReadFile(argv[1], &size);
    const size_t seam = strtoul(argv[2], NULL, 10);
    const size_t firstPictures = strtoul(argv[3], NULL, 10);
    unsigned char* refBytes = ReadFile(argv[4], &refSize);
    if (stream == NULL || refBytes == NULL || size == 0 || seam == 0 || seam >= size)
        return fail("cannot read the stream or its reference, or the seam is not inside the stream", (long)seam);
    Nv12Reference ref = {refBytes, refSize, 0, 0};

    mfxVersion version = {{0, 1}};
    mfxSession session = NULL;
    mfxStatus sts = MFXInit(MFX_IMPL_AUTO_ANY, &version, &session);
    if (sts != MFX_ERR_NONE)
        return fail("MFXInit", sts);

    mfxBitstream bs = {0};
    bs.MaxLength = (mfxU32)(size > 1 << 20 ? size : 1 << 20);
    bs.Data = malloc(bs.MaxLength);
    size_t fed = 0;
    mfxVideoParam params;
    if ((sts = ReadHeader(session, &bs, stream, size, &fed, &params)) != MFX_ERR_NONE)
        return fail("DecodeHeader", sts);
    const mfxU16 firstWidth = params.mfx.FrameInfo.CropW, firstHeight = params.mfx.FrameInfo.CropH;
    SurfacePool pool = {0};
    if (StartDecoder(session, &params, &pool) != 0)
        return 1;

    int reinits = 0;
    size_t beforeReinit = 0;
    int draining = 0;
    for (;;)
    {
        if (DecodeOne(session, draining ? NULL : &bs, &pool, &ref, &sts) != 0)
            return 1;
        if (sts == MFX_ERR_MORE_DATA)
        {
            if (draining)
                break;
            if (fed < size)
                fed = Refill(&bs, stream, size, fed, readBytes);
            else
                draining = 1;
            continue;
        }
        if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM)
        {
            /* Where the decoder stopped, in the stream's own bytes. */
            const size_t at = fed - bs.DataLength;
            const unsigned char* next = bs.Data + bs.DataOffset;
            if (++reinits > 1)
                return fail("MFX_ERR_INCOMPATIBLE_VIDEO_PARAM a second time, at byte", (long)at);
            if (at != seam)
                return fail("MFX_ERR_INCOMPATIBLE_VIDEO_PARAM left DataOffset away from the new sequence's start, "
                            "at byte", (long)at);
            if (bs.DataLength < 5 || next[0] != 0 || next[1] != 0 || next[2] != 0 || next[3] != 1 ||
                (next[4] & 0x1F) != 7)
                return fail("the bytes left at DataOffset do not begin with a sequence parameter set's start code",
                            (long)bs.DataLength);
            /* The documented path: drain, Close, DecodeHeader on what is
             * held, new surfaces, Init. */
            do
            {
                if (DecodeOne(session, NULL, &pool, &ref, &sts) != 0)
                    return 1;
                if (sts < MFX_ERR_NONE && sts != MFX_ERR_MORE_DATA && sts != MFX_ERR_MORE_SURFACE)
                    return fail("draining before the re-init", sts);
            } while (sts != MFX_ERR_MORE_DATA);
            beforeReinit = ref.pictures;
            if (beforeReinit != firstPictures)
                return fail("pictures of the first sequence delivered before the re-init", (long)beforeReinit);
            MFXVideoDECODE_Close(session);
            FreePool(&pool);
            if ((sts = ReadHeader(session, &bs, stream, size, &fed, &params)) != MFX_ERR_NONE)
                return fail("DecodeHeader after MFX_ERR_INCOMPATIBLE_VIDEO_PARAM", sts);
            if (params.mfx.FrameInfo.CropW <= firstWidth || params.mfx.FrameInfo.CropH <= firstHeight)
                return fail("DecodeHeader after the answer did not find the larger sequence; width",
                            params.mfx.FrameInfo.CropW);
            if (StartDecoder(session, &params, &pool) != 0)
                return 1;
            continue;
        }
        if (sts == MFX_ERR_MORE_SURFACE || sts == MFX_WRN_VIDEO_PARAM_CHANGED || sts == MFX_ERR_NONE)
            continue;
        return fail("DecodeFrameAsync", sts);
    }

    MFXVideoDECODE_Close(session);
    MFXClose(session);
    printf("reinit_client (reads of %zu bytes): %zu pictures before the re-init at byte %zu, %zu after it, all equal "
           "to FFmpeg's\n",
           readBytes, beforeReinit, seam, ref.pictures - beforeReinit);
    int status = 0;
    if (reinits != 1)
        status = fail("MFX_ERR_INCOMPATIBLE_VIDEO_PARAM answers (want 1)", reinits);
    else if (ref.used != ref.size)
        status = fail("pictures FFmpeg decodes that never came out; bytes of them", (long)(ref.size - ref.used));
    FreePool(&pool);
    free(bs.Data);
    free(stream);
    free(refBytes);
    return status;
}
