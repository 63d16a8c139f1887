#include "io/file_source.h"

#include <mfxdefs.h>

FileSource::FileSource(const std::wstring& path, int openMode)
{
    if (!m_file.Open(path, openMode))
        throw "FileSource: bad open";
}

int32_t FileSource::Read(uint8_t* buffer, int32_t count)
{
    if (!m_file.Handle())
        return MFX_ERR_UNKNOWN;
    const int32_t stored = m_file.Read(buffer, count);
    if (stored < count)
        m_file.Seek(0);  // a failed rewind shows at the next read; nothing to report here
    if (stored == 0)
        return MFX_ERR_MORE_DATA;
    return stored;
}

int32_t FileSource::FourArgOp(uint32_t, uint32_t, uint32_t, uint32_t)
{
    return MFX_ERR_UNKNOWN;
}

int32_t FileSource::IntOp()
{
    return 0;
}

void FileSource::OnRunStart()
{
    // A new run carries on from wherever the previous one left the file.
}
