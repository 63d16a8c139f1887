/* A video-call style application: it feeds the decoder one access unit a
 * call and wants each picture back from the call that brings it. Written
 * against the media SDK headers alone and linked with the system
 * dispatcher (-lmfx).
 *
 *   low_latency_client MODE STREAM REFERENCE.nv12
 *   low_latency_client MODE STREAM -
 *
 * MODE "low": AsyncDepth 1 and MFX_BITSTREAM_COMPLETE_FRAME on every unit;
 * exit 0 only when every call given a unit takes it whole and gives that
 * unit's picture (a delay of 0 pictures), nothing comes out of the drain,
 * and every picture equals FFmpeg's decode (REFERENCE.nv12, raw NV12).
 * MODE "default": what an application gets without asking (AsyncDepth 0, no
 * flag); the pictures are checked the same way and the delay only printed.
 * Both print the delay: after how many units the first picture came out,
 * and the most units taken and not yet given back as pictures. With "-" for
 * the reference the pictures are counted, not compared: the client then
 * times the decode (under /usr/bin/time) and measures the delay. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mfxvideo.h>

#include "client_io.h"

const char* const kClientName = "low_latency_client";

#define ALIGN32(x) (((x) + 31u) & ~31u)

/* The byte after the next start code (00 00 01) at or after `from`, or
 * `size`. */
static size_t NextNal(const unsigned char* s, size_t size, size_t from)
{
    for (size_t i = from; i + 3 <= size; ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            return i + 3;
    return size;
}

/* Where the access unit starting at `begin` ends: at the first NAL unit that
 * opens a new one after a picture's slices (an access unit delimiter,
 * parameter set or SEI, or a slice with first_mb_in_slice 0), start code and
 * its leading zero byte included in the next unit. */
static size_t AccessUnitEnd(const unsigned char* s, size_t size, size_t begin)
{
    int sawSlice = 0;
    for (size_t nal = NextNal(s, size, begin); nal < size; nal = NextNal(s, size, nal))
    {
        const int type = s[nal] & 0x1F;
        const int isSlice = type == 1 || type == 5;
        const int opensUnit = type == 6 || type == 7 || type == 8 || type == 9 ||
                              (isSlice && nal + 1 < size && (s[nal + 1] & 0x80));
        if (sawSlice && opensUnit)
        {
            size_t start = nal - 3;
            if (start > begin && s[start - 1] == 0)
                --start;
            return start;
        }
        sawSlice |= isSlice;
    }
    return size;
}

int main(int argc, char** argv)
{
    if (argc != 4 || (strcmp(argv[1], "low") != 0 && strcmp(argv[1], "default") != 0))
    {
        fprintf(stderr, "usage: low_latency_client low|default STREAM REFERENCE.nv12\n");
        return 2;
    }
    const int low = strcmp(argv[1], "low") == 0;
    size_t size = 0, refSize = 0;
    unsigned char* stream = ReadFile(argv[2], &size);
    const int compare = strcmp(argv[3], "-") != 0;
    unsigned char* refBytes = compare ? ReadFile(argv[3], &refSize) : NULL;
    if (stream == NULL || (compare && refBytes == NULL) || size == 0)
        return fail("cannot read the stream or its reference", 0);
    Nv12Reference ref = {refBytes, refSize, 0, 0};

    mfxVersion version = {{0, 1}};
    mfxSession session = NULL;
    mfxStatus sts = MFXInit(MFX_IMPL_AUTO_ANY, &version, &session);
    if (sts != MFX_ERR_NONE)
        return fail("MFXInit", sts);

    /* The header from the first unit alone, as a receiver has nothing more
     * when the first picture arrives. */
    mfxBitstream bs = {0};
    bs.MaxLength = (mfxU32)size;
    bs.Data = malloc(size);
    size_t unitEnd = AccessUnitEnd(stream, size, 0);
    memcpy(bs.Data, stream, unitEnd);
    bs.DataLength = (mfxU32)unitEnd;
    mfxVideoParam params = {0};
    params.mfx.CodecId = MFX_CODEC_AVC;
    params.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    if ((sts = MFXVideoDECODE_DecodeHeader(session, &bs, &params)) != MFX_ERR_NONE)
        return fail("DecodeHeader on the first access unit", sts);
    params.AsyncDepth = low ? 1 : 0;

    mfxFrameAllocRequest request = {0};
    if ((sts = MFXVideoDECODE_QueryIOSurf(session, &params, &request)) < MFX_ERR_NONE)
        return fail("QueryIOSurf", sts);
    const int count = request.NumFrameSuggested + 2;
    const size_t pitch = ALIGN32(params.mfx.FrameInfo.Width), rows = ALIGN32(params.mfx.FrameInfo.Height);
    const size_t frameBytes = pitch * rows * 3 / 2;
    mfxFrameSurface1* surfaces = calloc((size_t)count, sizeof *surfaces);
    unsigned char* planes = malloc(frameBytes * (size_t)count);
    if (surfaces == NULL || planes == NULL)
        return fail("no memory for surfaces", count);
    for (int i = 0; i < count; ++i)
    {
        surfaces[i].Info = params.mfx.FrameInfo;
        surfaces[i].Data.Y = planes + (size_t)i * frameBytes;
        surfaces[i].Data.UV = surfaces[i].Data.Y + pitch * rows;
        surfaces[i].Data.V = surfaces[i].Data.UV + 1;
        surfaces[i].Data.PitchLow = (mfxU16)pitch;
    }
    if ((sts = MFXVideoDECODE_Init(session, &params)) < MFX_ERR_NONE)
        return fail("decoder Init", sts);

    size_t units = 0, firstPictureAfter = 0, mostHeld = 0, fromDrain = 0;
    size_t unitBegin = 0;
    int draining = 0;
    for (;;)
    {
        draining = unitBegin >= size;
        if (!draining)
        {
            unitEnd = AccessUnitEnd(stream, size, unitBegin);
            memcpy(bs.Data, stream + unitBegin, unitEnd - unitBegin);
            bs.DataOffset = 0;
            bs.DataLength = (mfxU32)(unitEnd - unitBegin);
            bs.DataFlag = low ? MFX_BITSTREAM_COMPLETE_FRAME : 0;
            unitBegin = unitEnd;
            ++units;
        }
        /* Calls until the decoder wants more; the first is the one that
         * brings the unit. */
        for (int call = 0;; ++call)
        {
            const int work = FreeSurface(surfaces, count);
            if (work < 0)
                return fail("no free decoder surface", count);
            mfxFrameSurface1* out = NULL;
            mfxSyncPoint sync = NULL;
            sts = MFXVideoDECODE_DecodeFrameAsync(session, draining ? NULL : &bs, &surfaces[work], &out, &sync);
            if (low && !draining && call == 0 && (sync == NULL || bs.DataLength != 0))
            {
                fprintf(stderr, "%s: the call bringing unit %zu answered %d with %s and %u bytes of it left\n",
                        kClientName, units, (int)sts, sync ? "a picture" : "no picture", (unsigned)bs.DataLength);
                return 1;
            }
            if (sts == MFX_ERR_MORE_DATA)
                break;
            if (sts == MFX_ERR_MORE_SURFACE || (sts == MFX_WRN_VIDEO_PARAM_CHANGED && sync == NULL))
                continue;
            if (sts < MFX_ERR_NONE || sync == NULL || out == NULL)
                return fail("DecodeFrameAsync", sts);
            if ((sts = MFXVideoCORE_SyncOperation(session, sync, 60000)) != MFX_ERR_NONE)
                return fail("SyncOperation", sts);
            if (!compare)
                ref.pictures++;
            else if (CheckNv12(&ref, out) != 0)
                return 1;
            if (draining)
                ++fromDrain;
            else if (firstPictureAfter == 0)
                firstPictureAfter = units;
        }
        if (draining)
            break;
        if (units - ref.pictures > mostHeld)
            mostHeld = units - ref.pictures;
    }

    MFXVideoDECODE_Close(session);
    MFXClose(session);
    printf("low_latency_client (%s): %zu units, %zu pictures; first picture after %zu units, "
           "at most %zu units held, %zu pictures from the drain\n",
           argv[1], units, ref.pictures, firstPictureAfter, mostHeld, fromDrain);
    int status = 0;
    if (compare && ref.used != ref.size)
        status = fail("pictures FFmpeg decodes that never came out; bytes of them", (long)(ref.size - ref.used));
    else if (low && (mostHeld != 0 || fromDrain != 0))
        status = fail("pictures held back with AsyncDepth 1 and complete frames", (long)(mostHeld + fromDrain));
    free(surfaces);
    free(planes);
    free(bs.Data);
    free(stream);
    free(refBytes);
    return status;
}
