/* What the small application-style clients share: reading files, feeding a
 * bitstream as an application reading a file does, finding a free surface,
 * and comparing a decoded NV12 picture with FFmpeg's. Plain C against the
 * media SDK headers, as an application would write it. */
#ifndef PELLMARK_CLIENT_IO_H
#define PELLMARK_CLIENT_IO_H

#include <stddef.h>

#include <mfxvideo.h>

/* Each client names itself in its error lines. */
extern const char* const kClientName;

/* Prints "NAME: what (detail)" to stderr and answers 1, the exit status of a
 * failed check. */
int fail(const char* what, long detail);

/* The whole file, or NULL; its size in `size`. */
unsigned char* ReadFile(const char* path, size_t* size);

/* Moves what the decoder left to the front of `bs` and appends up to `chunk`
 * bytes of the stream from `fed` on; answers the new `fed`. */
size_t Refill(mfxBitstream* bs, const unsigned char* stream, size_t size, size_t fed, size_t chunk);

/* The first surface the runtime does not hold, or -1. */
int FreeSurface(const mfxFrameSurface1* surfaces, int count);

/* FFmpeg's decode as raw NV12 pictures one after another, each at its own
 * size (-autoscale 0), read in order. */
typedef struct
{
    const unsigned char* bytes;
    size_t size;
    size_t used;     /* bytes of the pictures already compared */
    size_t pictures; /* compared so far */
} Nv12Reference;

/* Compares the crop window of a decoded surface whose planes are mapped
 * (Y and UV set) with FFmpeg's next picture; answers 0 when they are equal,
 * else prints why and answers 1. */
int CheckNv12(Nv12Reference* ref, const mfxFrameSurface1* decoded);

#endif
