// Descriptors 0 to 2 made open, and SIGPIPE and SIGXFSZ ignored, first thing in both programs.

#include "StandardStreams.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace StandardStreams {

void secure()
{
#ifndef Q_OS_WIN
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one just found closed: the lower ones are open.
        const int null = ::open("/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0)
            ::_exit(1);
        if (null != standard) {
            ::dup2(null, standard);
            ::close(null);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

} // namespace StandardStreams
