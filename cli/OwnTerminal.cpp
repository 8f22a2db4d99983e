// The console's own terminals, by device number: descriptors 0 to 2 when they are terminals, and
// the controlling terminal. Nothing is opened.

#include "OwnTerminal.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#endif

namespace OwnTerminal {

#ifndef Q_OS_WIN
namespace {

// The controlling terminal's device number, as the kernel gives it in /proc (opening /dev/tty
// would open the terminal itself); none when the process has no controlling terminal.
std::optional<dev_t> controllingTerminal()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold spaces and brackets.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    bool valid = false;
    const uint number = fields.size() > 4 ? fields.at(4).toUInt(&valid) : 0;
    if (!valid || number == 0)
        return std::nullopt;
    const uint majorNumber = (number >> 8) & 0xfff;
    const uint minorNumber = (number & 0xff) | ((number >> 12) & 0xfff00);
    return makedev(majorNumber, minorNumber);
}

} // namespace
#endif

QStringList roles(const QString& device)
{
    QStringList roles;
#ifdef Q_OS_WIN
    Q_UNUSED(device); // a console window is never a COM port
#else
    struct stat named {};
    if (::stat(QFile::encodeName(device).constData(), &named) != 0 || !S_ISCHR(named.st_mode))
        return roles;
    auto isTheDevice = [&named](int descriptor) {
        struct stat opened {};
        // Only a terminal: /dev/null and other character devices are no terminal to run in.
        return ::isatty(descriptor) == 1 && ::fstat(descriptor, &opened) == 0 &&
               opened.st_rdev == named.st_rdev;
    };
    const std::pair<int, const char*> standard[] = {{STDIN_FILENO, "standard input"},
                                                    {STDOUT_FILENO, "standard output"},
                                                    {STDERR_FILENO, "standard error"}};
    for (const auto& [descriptor, role] : standard) {
        if (isTheDevice(descriptor))
            roles << QLatin1String(role);
    }
    if (const std::optional<dev_t> controlling = controllingTerminal();
        controlling && *controlling == named.st_rdev)
        roles << QStringLiteral("controlling terminal");
#endif
    return roles;
}

} // namespace OwnTerminal
