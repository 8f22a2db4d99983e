// The words of a failed opening: the failure class for a system error, the sentence that says
// what happened and what helps, and where that sentence goes outside the window. Nothing here
// touches the device.

#include "PortPlatform.h"

#include "HolderSearch.h"
#include "OpenFailures.h"
#include "ZoltaExceptions.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/resource.h>

namespace PortPlatform {

namespace {

// "COM1" for COM1 or com1 (taken as /dev/com1): what a Windows user would type for a serial
// port; empty for any other name.
std::string windowsName(const QString& name)
{
    static const QRegularExpression windowsName(QStringLiteral("^(?:/dev/)?COM([0-9]+)$"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = windowsName.match(name);
    return match.hasMatch() ? "COM" + match.captured(1).toStdString() : std::string();
}

// The systemd service a refusal names as the holder's ("(apcupsd, pid 812, of apcupsd.service)"):
// stopping it, not the process, is what frees the port for good.
std::string serviceNamed(const char* refusal)
{
    static const QRegularExpression service(QStringLiteral(", of ([^ ,()]+\\.service)\\)"));
    return service.match(QString::fromUtf8(refusal)).captured(1).toStdString();
}

} // namespace

void throwOpenFailure(DeviceError error, int systemCode, std::string reason)
{
    OpenFailures::throwForErrno(error, systemCode, std::move(reason));
}

std::string openFailureText(quint16 comNumber, const PortName& named, const QString& device,
                            const Exception& failure)
{
    const std::string variable = portVariable(comNumber).toStdString();
    // A device the user named is called by that name (and what it resolved to); the rule's
    // choice is port 1.
    QString where = named.device == device
                        ? FileNames::shown(device)
                        : FileNames::shown(named.device) + " (" + FileNames::shown(device) + u')';
    if (named.setBy != QStringLiteral("--port"))
        where =
            QStringLiteral("port %1 (%2)").arg(comNumber).arg(shownDevice(named.device, device));
    std::string line = "cannot open " + where.toStdString() + ": " + failure.what() + ".";
    const int code = OpenFailures::systemCodeOf(failure);
    const std::string windowsPort = windowsName(named.device);
    std::string help;
    if (code == EACCES || code == EPERM)
        help = "Join the dialout group (sudo adduser $USER dialout) and log in again.";
    else if (code == EBUSY && !serviceNamed(failure.what()).empty())
        help = "Stop that service (sudo systemctl stop " + serviceNamed(failure.what()) +
               "), then try again.";
    else if (code == EBUSY && !std::string_view(failure.what()).starts_with("it is set for"))
        help = "Close the program that holds it, then try again."; // an exclusive device says why
    else if (code == EEXIST)
        help = "Remove that file if no program uses the port, then try again.";
    else if (OpenFailures::meansNoSerialPort(code) && !windowsPort.empty())
        help = windowsPort +
               " is a Windows name; on Linux a serial port is a device such as /dev/ttyS0 or "
               "/dev/ttyUSB0 (or set " +
               variable + ").";
    else if (OpenFailures::meansNoSerialPort(code))
        help = !named.setBy.isEmpty()
                   ? "Check that " + named.setBy.toStdString() + " names the serial device."
                   : "Plug in the USB serial adapter, or set " + variable +
                         " to the device (see man SetZolta2Dry).";
    return help.empty() ? line : line + " " + help;
}

std::string systemReason(int code)
{
    if (code != EMFILE)
        return std::strerror(code);
    rlimit limit{};
    const std::string most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0
                                 ? " (at most " + std::to_string(limit.rlim_cur) + ")"
                                 : std::string();
    return "the program has run out of file descriptors" + most;
}

void report(const std::string& text)
{
    const std::string line = "SetZolta2Dry: " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

} // namespace PortPlatform
