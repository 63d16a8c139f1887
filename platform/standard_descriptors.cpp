#include "platform/standard_descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

void OpenClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the closed one being looked at,
        // since the ones below it are open by now.
        int opened;
        do
            opened = ::open("/dev/null", O_RDWR);
        while (opened < 0 && errno == EINTR);
        if (opened != fd)
            std::abort();
    }
}

}  // namespace platform
