#pragma once

#include <string>

#include "io/posix_file.h"
#include "io/queue_interface.h"

// Serves one file's bytes as an endless stream: a short read rewinds to the
// first byte, so the next read starts the file again.
class FileSource : public queue_interface
{
public:
    // Opens the file for update (which also holds it exclusively), or with
    // another Quillon::PosixFile mode: ReadExisting shares the file with
    // other readers, so several sources can loop over one file. Throws
    // "FileSource: bad open" as a const char* when that fails.
    explicit FileSource(const std::wstring& path, int openMode = Quillon::PosixFile::UpdateExisting);

    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    int32_t Read(uint8_t* buffer, int32_t count) override;
    int32_t FourArgOp(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
    int32_t IntOp() override;
    void OnRunStart() override;

private:
    Quillon::PosixFile m_file;
};
