// The serial line of an open device: waiting for what was written to leave it.

#include "PortPlatform.h"

#include <cerrno>
#include <termios.h>

namespace PortPlatform {

bool drainOutput(DeviceHandle handle)
{
    int result;
    do
        result = ::tcdrain(handle);
    while (result != 0 && errno == EINTR); // an interrupt must not cut the lines short
    return result == 0;
}

} // namespace PortPlatform
