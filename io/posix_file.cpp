/*
 * Implements PosixFile on top of platform::wfopen_s: Open maps the mode number to a stdio mode
 * string, the stream is owned until Close or destruction, and Read and Seek act on it directly.
 * When opening fails, the errno value is kept as text in LastError.
 */
#include "io/posix_file.h"

#include <cerrno>

#include "platform/wide_stdio.h"

namespace Quillon {
namespace {

const wchar_t* ModeString(int mode)
{
    switch (mode)
    {
    case PosixFile::ReadExisting: return L"rb";
    case PosixFile::UpdateExisting: return L"r+b";
    case PosixFile::UpdateAppend: return L"a+b";
    case PosixFile::UpdateTruncate: return L"w+b";
    // An unknown mode gives null, so Open tries nothing and answers whether a stream was already
    // open.
    default: return nullptr;
    }
}

}  // namespace

PosixFile::~PosixFile()
{
    Close();
}

bool PosixFile::Open(const std::wstring& path, int mode)
{
    return Open(path.c_str(), mode);
}

bool PosixFile::Open(const wchar_t* path, int mode)
{
    m_path = path ? path : L"";
    const wchar_t* modeString = ModeString(mode);
    if (!m_stream && modeString)
    {
        int error = platform::wfopen_s(&m_stream, path, modeString);
        // Only a failed open writes LastError; success leaves the text of an earlier failure in
        // place.
        if (error != 0)
            m_lastError = ErrorText(error);
    }
    return m_stream != nullptr;
}

bool PosixFile::Close()
{
    if (!m_stream)
        return false;
    std::fclose(m_stream);
    m_stream = nullptr;
    return true;
}

int32_t PosixFile::Read(void* buffer, int32_t count)
{
    if (!m_stream || count <= 0)
        return 0;
    // With an element size of 1, fread answers the bytes stored, so the count is short at end of
    // file or on error.
    return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), m_stream));
}

bool PosixFile::Seek(int64_t offset)
{
    if (!m_stream)
        return false;
    return platform::fseeki64(m_stream, offset, SEEK_SET) == 0;
}

std::wstring PosixFile::ErrorText(int errnum)
{
    wchar_t buffer[512] = {};
    platform::wcserror_s(buffer, 512, errnum);
    return buffer;
}

}  // namespace Quillon
