// The serial line of an open device: its settings, waiting for what was written to leave it,
// and whether the device has hung up. A failure leaves the line as it was.

#include "PortPlatform.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace PortPlatform {

bool setLine(int handle, qint32 baud)
{
    // The one speed the port runs at.
    const speed_t speed = baud == 4800 ? B4800 : B0;
    termios line{};
    if (speed == B0) {
        errno = EINVAL;
        return false;
    }
    if (::tcgetattr(handle, &line) != 0)
        return false;
    ::cfmakeraw(&line);
    line.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    line.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, speed) != 0 || ::cfsetospeed(&line, speed) != 0 ||
        ::tcsetattr(handle, TCSANOW, &line) != 0)
        return false;
    return ::tcflush(handle, TCOFLUSH) == 0;
}

qint64 outputPending(DeviceHandle handle)
{
    int queued = 0;
    return ::ioctl(handle, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool hasHungUp(DeviceHandle handle)
{
    // Hang-ups and errors are reported whatever is asked for.
    pollfd watched{handle, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool drainOutput(DeviceHandle handle)
{
    int result;
    do
        result = ::tcdrain(handle);
    while (result != 0 && errno == EINTR); // an interrupt must not cut the lines short
    return result == 0;
}

} // namespace PortPlatform
