#pragma once

// A media SDK session opened through the dispatcher as Pellmark opens it
// (any implementation, API 1.0), closed when the object goes. Header only:
// the decoder tests link a stand-in in place of the dispatcher and must not
// pull it in through this library.

#include <mfxvideo.h>

namespace testing_support {

class MfxSession
{
public:
    explicit MfxSession(mfxIMPL implementation = MFX_IMPL_AUTO_ANY)
    {
        mfxVersion version{};
        version.Major = 1;
        version.Minor = 0;
        m_initStatus = MFXInit(implementation, &version, &m_session);
        if (m_initStatus != MFX_ERR_NONE)
            m_session = nullptr;
    }
    ~MfxSession() { Close(); }
    MfxSession(const MfxSession&) = delete;
    MfxSession& operator=(const MfxSession&) = delete;

    mfxStatus InitStatus() const { return m_initStatus; }
    mfxSession Get() const { return m_session; }

    // Closes the session now; answers MFXClose's status (MFX_ERR_NONE when
    // there was none to close).
    mfxStatus Close()
    {
        if (m_session == nullptr)
            return MFX_ERR_NONE;
        const mfxStatus status = MFXClose(m_session);
        m_session = nullptr;
        return status;
    }

private:
    mfxSession m_session = nullptr;
    mfxStatus m_initStatus = MFX_ERR_NOT_INITIALIZED;
};

}  // namespace testing_support
