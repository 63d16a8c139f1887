#pragma once

#include <mfxvideo.h>

namespace mfx_cpu {

enum class Component
{
    Decoder,
    Processing,
};

// Whether `component` acts on (or, for a pure description, may be handed)
// the buffer with this id. The one list of such buffers is in the .cpp.
bool Takes(Component component, mfxU32 bufferId);

// The list attached to a description for QueryIOSurf, Init and Reset:
// MFX_ERR_NULL_PTR for a list that cannot be read, MFX_ERR_INVALID_VIDEO_PARAM
// for a buffer the component does not take, one shorter than its structure,
// or an id given twice.
mfxStatus CheckExtBuffers(const mfxVideoParam& par, Component component);

// Query's part: checks `in`'s list as above, answering MFX_ERR_UNSUPPORTED
// for what the component cannot do, and zeroes in `out`'s list the body of
// every buffer the component does not take (the caller's list stays in
// place). With `in` null only `out` is zeroed so.
mfxStatus QueryExtBuffers(const mfxVideoParam* in, mfxVideoParam& out, Component component);

}  // namespace mfx_cpu
