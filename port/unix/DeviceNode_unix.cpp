// Whether a device node may be a serial port, judged from its device number and the kernel's
// class for it, without opening it.

#include "PortPlatform.h"

#include <QFile>

#include <climits>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace PortPlatform {

bool isSerialDeviceNumber(dev_t device, const QString& sysfsCharFolder)
{
    // Terminals that stand for another one (the process's own, the console, the multiplexer
    // that makes pseudo-terminals, the current virtual console) are never the UPS's port.
    struct Alias {
        unsigned major, minor;
    };
    for (const Alias alias : {Alias{5, 0}, Alias{5, 1}, Alias{5, 2}, Alias{4, 0}}) {
        if (major(device) == alias.major && minor(device) == alias.minor)
            return false;
    }
    // The kernel's class of the device, where it lists one (pseudo-terminals it does not).
    const QByteArray subsystem = QFile::encodeName(
        sysfsCharFolder + QStringLiteral("/%1:%2/subsystem").arg(major(device)).arg(minor(device)));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(subsystem.constData(), target, sizeof target - 1);
    if (length <= 0)
        return true;
    const std::string classPath(target, size_t(length));
    return classPath.size() >= 4 && classPath.compare(classPath.size() - 4, 4, "/tty") == 0;
}

} // namespace PortPlatform
