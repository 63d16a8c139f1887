#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Quillon {

// An owning wrapper around one stdio stream opened from a wide path.
class PosixFile
{
public:
    enum OpenMode : int
    {
        ReadExisting = 1,    // "rb"
        UpdateExisting = 2,  // "r+b"
        UpdateAppend = 3,    // "a+b"
        UpdateTruncate = 4,  // "w+b"
    };

    PosixFile() = default;
    virtual ~PosixFile();

    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    // True when a stream is open afterwards. On an open wrapper it opens
    // nothing and keeps the old stream, but still records the new path.
    bool Open(const std::wstring& path, int mode);
    bool Open(const wchar_t* path, int mode);
    bool Close();

    // Bytes stored at `buffer` (0..count); short at end of file or on error.
    int32_t Read(void* buffer, int32_t count);
    bool Seek(int64_t offset);
    FILE* Handle() const { return m_stream; }

    const std::wstring& Path() const { return m_path; }
    const std::wstring& LastError() const { return m_lastError; }

    static std::wstring ErrorText(int errnum);

private:
    FILE* m_stream = nullptr;
    std::wstring m_path;
    std::wstring m_lastError;
};

}  // namespace Quillon
