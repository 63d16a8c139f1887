#include "runtime/extension_buffers.h"

#include <cstddef>
#include <cstring>

namespace mfx_cpu {
namespace {

struct TakenBuffer
{
    mfxU32 id;
    size_t size;  // of its structure; a shorter buffer is refused
    bool decoder;
    bool processing;
};

// What each component takes. The decoder's two are descriptions of the
// stream (what DecodeHeader reports); they change nothing it decodes, so an
// application may hand DecodeHeader's parameters to Init unchanged.
// runtime/README.md lists every other id as refused.
constexpr TakenBuffer kTaken[] = {
    {MFX_EXTBUFF_VIDEO_SIGNAL_INFO, sizeof(mfxExtVideoSignalInfo), true, false},
    {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof(mfxExtCodingOptionSPSPPS), true, false},
    {MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO, sizeof(mfxExtVPPVideoSignalInfo), false, true},
    // The converter runs no optional algorithm: whatever this names is not run.
    {MFX_EXTBUFF_VPP_DONOTUSE, sizeof(mfxExtVPPDoNotUse), false, true},
    // Taken only when it names nothing but buffers taken here (DoUseAsksOnlyForTaken).
    {MFX_EXTBUFF_VPP_DOUSE, sizeof(mfxExtVPPDoUse), false, true},
};

const TakenBuffer* Find(Component component, mfxU32 id)
{
    for (const TakenBuffer& taken : kTaken)
        if (taken.id == id && (component == Component::Decoder ? taken.decoder : taken.processing))
            return &taken;
    return nullptr;
}

bool DoUseAsksOnlyForTaken(const mfxExtBuffer& buffer)
{
    const auto& doUse = reinterpret_cast<const mfxExtVPPDoUse&>(buffer);
    if (doUse.NumAlg == 0)
        return true;
    if (doUse.AlgList == nullptr)
        return false;
    for (mfxU32 i = 0; i < doUse.NumAlg; ++i)
        if (doUse.AlgList[i] == MFX_EXTBUFF_VPP_DOUSE || !Takes(Component::Processing, doUse.AlgList[i]))
            return false;
    return true;
}

bool HasAlgorithmList(mfxU32 id)
{
    return id == MFX_EXTBUFF_VPP_DOUSE || id == MFX_EXTBUFF_VPP_DONOTUSE;
}

// DoUse and DoNotUse (one layout) hold a list of algorithms: a count with no
// list to read is malformed, whichever of the two it is.
bool AlgorithmListTaken(const mfxExtBuffer& buffer)
{
    if (buffer.BufferId == MFX_EXTBUFF_VPP_DOUSE)
        return DoUseAsksOnlyForTaken(buffer);
    if (buffer.BufferId == MFX_EXTBUFF_VPP_DONOTUSE)
    {
        const auto& doNotUse = reinterpret_cast<const mfxExtVPPDoNotUse&>(buffer);
        return doNotUse.NumAlg == 0 || doNotUse.AlgList != nullptr;
    }
    return true;
}

// Answers refusal as MFX_ERR_INVALID_VIDEO_PARAM; Query turns it into
// MFX_ERR_UNSUPPORTED.
mfxStatus CheckList(const mfxVideoParam& par, Component component)
{
    if (par.NumExtParam == 0)
        return MFX_ERR_NONE;
    if (par.ExtParam == nullptr)
        return MFX_ERR_NULL_PTR;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
        if (par.ExtParam[i] == nullptr)
            return MFX_ERR_NULL_PTR;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
    {
        const mfxExtBuffer& buffer = *par.ExtParam[i];
        for (mfxU16 j = 0; j < i; ++j)
            if (par.ExtParam[j]->BufferId == buffer.BufferId)
                return MFX_ERR_INVALID_VIDEO_PARAM;
        const TakenBuffer* taken = Find(component, buffer.BufferId);
        if (taken == nullptr || buffer.BufferSz < taken->size)
            return MFX_ERR_INVALID_VIDEO_PARAM;
        if (!AlgorithmListTaken(buffer))
            return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    return MFX_ERR_NONE;
}

}  // namespace

bool Takes(Component component, mfxU32 bufferId)
{
    return Find(component, bufferId) != nullptr;
}

mfxStatus CheckExtBuffers(const mfxVideoParam& par, Component component)
{
    return CheckList(par, component);
}

mfxStatus QueryExtBuffers(const mfxVideoParam* in, mfxVideoParam& out, Component component)
{
    mfxStatus status = MFX_ERR_NONE;
    if (in != nullptr)
    {
        status = CheckList(*in, component);
        if (status == MFX_ERR_INVALID_VIDEO_PARAM)
            status = MFX_ERR_UNSUPPORTED;
    }
    if (out.NumExtParam == 0 || out.ExtParam == nullptr)
        return status;
    // `out`'s buffers are for answers: their contents are not read (an
    // application may leave anything there), so a DoUse or DoNotUse is
    // judged by `in`'s.
    bool doUseTaken = true;
    bool doNotUseTaken = true;
    if (in != nullptr && status != MFX_ERR_NULL_PTR && component == Component::Processing)
        for (mfxU16 i = 0; i < in->NumExtParam; ++i)
        {
            const mfxExtBuffer& asked = *in->ExtParam[i];
            if (!HasAlgorithmList(asked.BufferId))
                continue;
            const bool taken = asked.BufferSz >= sizeof(mfxExtVPPDoUse) && AlgorithmListTaken(asked);
            (asked.BufferId == MFX_EXTBUFF_VPP_DOUSE ? doUseTaken : doNotUseTaken) = taken;
        }
    for (mfxU16 i = 0; i < out.NumExtParam; ++i)
    {
        mfxExtBuffer* buffer = out.ExtParam[i];
        if (buffer == nullptr || buffer->BufferSz <= sizeof(mfxExtBuffer))
            continue;
        // A buffer the component takes stays as the caller set it; any
        // other is zeroed: none of what it asks can be done. So is a DoUse
        // that names an algorithm the converter does not run, and a list that cannot be read.
        const TakenBuffer* taken = Find(component, buffer->BufferId);
        const bool keep = taken != nullptr && buffer->BufferSz >= taken->size &&
                          (buffer->BufferId != MFX_EXTBUFF_VPP_DOUSE || doUseTaken) &&
                          (buffer->BufferId != MFX_EXTBUFF_VPP_DONOTUSE || doNotUseTaken);
        if (!keep)
            std::memset(reinterpret_cast<mfxU8*>(buffer) + sizeof(mfxExtBuffer), 0,
                        buffer->BufferSz - sizeof(mfxExtBuffer));
    }
    return status;
}

}  // namespace mfx_cpu
