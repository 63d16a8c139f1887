#include "platform/wide_stdio.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/wide_text.h"

namespace platform {
namespace {

struct ModeFlags
{
    int openFlags;
    bool exclusive;
    bool truncate;
    const char* stdioMode;
};

bool LookUpMode(const wchar_t* mode, ModeFlags& flags)
{
    if (std::wcscmp(mode, L"rb") == 0)
        flags = {O_RDONLY, false, false, "rb"};
    else if (std::wcscmp(mode, L"r+b") == 0)
        flags = {O_RDWR, true, false, "r+b"};
    else if (std::wcscmp(mode, L"a+b") == 0)
        flags = {O_RDWR | O_CREAT | O_APPEND, true, false, "a+b"};
    else if (std::wcscmp(mode, L"w+b") == 0)
        flags = {O_RDWR | O_CREAT, true, true, "w+b"};
    else
        return false;
    return true;
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace

int wfopen_s(FILE** stream, const wchar_t* path, const wchar_t* mode)
{
    if (!stream)
        return EINVAL;
    *stream = nullptr;
    ModeFlags flags;
    if (!path || !mode || !LookUpMode(mode, flags))
        return EINVAL;

    const std::string narrowPath = NarrowLossless(path);
    // O_NONBLOCK only so that opening a FIFO cannot wait for a writer; it is
    // cleared again once the file is known to be one that can be read and
    // rewound. A FIFO or a terminal would block a read for good, and the
    // reader could then never see a request to stop.
    Descriptor fd(::open(narrowPath.c_str(), flags.openFlags | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd.get() < 0)
        return errno;

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode))
        return ESPIPE;
    const int statusFlags = ::fcntl(fd.get(), F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
        return errno;

    if (::flock(fd.get(), (flags.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? EACCES : errno;
    if (flags.truncate && ::ftruncate(fd.get(), 0) != 0)
        return errno;

    FILE* opened = ::fdopen(fd.get(), flags.stdioMode);
    if (!opened)
        return errno;
    fd.release();
    *stream = opened;
    return 0;
}

int fseeki64(FILE* stream, int64_t offset, int origin)
{
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
    return ::fseeko(stream, static_cast<off_t>(offset), origin);
}

int wcserror_s(wchar_t* buffer, size_t size, int errnum)
{
    if (!buffer || size == 0)
        return EINVAL;
    char narrow[512];
    // The GNU strerror_r may answer a static string instead of filling ours.
    const char* message = ::strerror_r(errnum, narrow, sizeof narrow);
    std::mbstate_t state{};
    size_t written = std::mbsrtowcs(buffer, &message, size - 1, &state);
    if (written == static_cast<size_t>(-1))
    {
        // Not decodable in the current locale: fall back to bytes as-is.
        const std::wstring wide = WidenLossless(::strerror_r(errnum, narrow, sizeof narrow));
        written = wide.copy(buffer, size - 1);
    }
    buffer[written] = L'\0';
    return 0;
}

}  // namespace platform
