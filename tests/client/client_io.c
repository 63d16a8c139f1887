/*
 * Helpers shared by the decoding clients: reading a whole file, feeding stream bytes into an
 * mfxBitstream, picking an unlocked surface, and comparing a decoded picture's crop window with
 * FFmpeg's packed NV12 output. CheckNv12 walks the reference in order and advances its offset and
 * picture count only on a match.
 */
#include "client_io.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int fail(const char* what, long detail)
{
    fprintf(stderr, "%s: %s (%ld)\n", kClientName, what, detail);
    return 1;
}

unsigned char* ReadFile(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return NULL;
    unsigned char* bytes = NULL;
    size_t used = 0, room = 0;
    for (;;)
    {
        if (used == room)
        {
            /* Starts at 1 MiB and doubles each time the buffer fills. */
            room = room ? room * 2 : 1 << 20;
            unsigned char* grown = realloc(bytes, room);
            if (grown == NULL)
                break;
            bytes = grown;
        }
        const size_t n = fread(bytes + used, 1, room - used, file);
        if (n == 0)
            break;
        used += n;
    }
    fclose(file);
    *size = used;
    return bytes;
}

size_t Refill(mfxBitstream* bs, const unsigned char* stream, size_t size, size_t fed, size_t chunk)
{
    /* memmove, as unread bytes may overlap their new place at the front. */
    memmove(bs->Data, bs->Data + bs->DataOffset, bs->DataLength);
    bs->DataOffset = 0;
    /* n is bounded by free room, by chunk and by stream left; e.g. room 3000, chunk 4096, 100 left
       gives 100. */
    size_t n = bs->MaxLength - bs->DataLength;
    if (n > chunk)
        n = chunk;
    if (n > size - fed)
        n = size - fed;
    memcpy(bs->Data + bs->DataLength, stream + fed, n);
    bs->DataLength += (mfxU32)n;
    return fed + n;
}

int FreeSurface(const mfxFrameSurface1* surfaces, int count)
{
    for (int i = 0; i < count; ++i)
        if (surfaces[i].Data.Locked == 0)
            return i;
    return -1;
}

int CheckNv12(Nv12Reference* ref, const mfxFrameSurface1* decoded)
{
    const mfxFrameInfo* info = &decoded->Info;
    const mfxFrameData* data = &decoded->Data;
    const size_t w = info->CropW, h = info->CropH;
    /* NV12 holds w*h luma bytes plus w*h/2 interleaved chroma bytes; 640x480 gives 460800. */
    const size_t bytes = w * h * 3 / 2;
    if (w == 0 || h == 0 || (w | h) & 1)
        return fail("a decoded picture with an empty or odd crop window", (long)ref->pictures);
    if (ref->size - ref->used < bytes)
        return fail("more pictures, or larger ones, than FFmpeg decodes; picture", (long)ref->pictures);
    /* The pitch is split into a high and a low 16-bit half. */
    const size_t pitch = ((size_t)data->PitchHigh << 16) | data->PitchLow;
    const unsigned char* want = ref->bytes + ref->used;
    const mfxU8* y = data->Y + info->CropY * pitch + info->CropX;
    /* Chroma has half the rows, so CropY is halved; CropX stays, as U and V alternate byte by
       byte. */
    const mfxU8* uv = data->UV + info->CropY / 2 * pitch + info->CropX;
    /* Rows below h are luma and the rest chroma; each is w bytes, packed with no padding in the
       reference. */
    for (size_t row = 0; row < h + h / 2; ++row)
    {
        const mfxU8* got = row < h ? y + row * pitch : uv + (row - h) * pitch;
        if (memcmp(got, want + row * w, w) != 0)
        {
            fprintf(stderr, "%s: picture %zu (%zux%zu) differs from FFmpeg's at row %zu\n", kClientName,
                    ref->pictures, w, h, row);
            return 1;
        }
    }
    ref->used += bytes;
    ref->pictures++;
    return 0;
}
