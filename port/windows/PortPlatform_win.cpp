// The Windows side of the port: port 1 chosen among the COM ports Windows lists, failures
// worded from Windows' error codes. Windows opens a COM port exclusively by itself, so nothing
// is held or locked here, and a failed opening leaves nothing behind.

#include "PortPlatform.h"

#include "FileNames.h"
#include "OpenFailures.h"
#include "PortChoice.h"
#include "ZoltaExceptions.h"

#include <windows.h>

namespace PortPlatform {

PortName portName(quint16 comNumber)
{
    // Port 1 is the one USB serial adapter when there is exactly one, as on Linux.
    if (comNumber == 1) {
        const PortChoice::Choice choice = PortChoice::windowsPortOne(PortChoice::listComPorts());
        return {choice.device, choice.passedOver, {}};
    }
    return {PortChoice::windowsDevice(QStringLiteral("COM%1").arg(comNumber)), {}, {}};
}

QString portDescription(quint16 comNumber)
{
    if (comNumber == 1)
        return PortChoice::windowsPortDescription(PortChoice::listComPorts());
    return QStringLiteral("Port %1: COM%1").arg(comNumber);
}

QString resolveDevice(const QString& name)
{
    return name;
}

void throwOpenFailure(DeviceError error, int systemCode, std::string)
{
    OpenFailures::throwForWindowsError(error, quint32(systemCode));
}

std::string openFailureText(quint16 comNumber, const PortName& named, const QString&,
                            const Exception& failure)
{
    // The system's own words for its error code; this is the only place a user of the windowed
    // program can read them.
    const int code = OpenFailures::systemCodeOf(failure);
    const std::string device = FileNames::shown(named.device).toLocal8Bit().toStdString();
    const std::string where =
        named.setBy.isEmpty() ? "port " + std::to_string(comNumber) + " (" + device + ")" : device;
    std::string reason = failure.what();
    if (code != 0) {
        QString words = qt_error_string(code).trimmed();
        while (words.endsWith(u'.'))
            words.chop(1);
        reason = words.toLocal8Bit().toStdString() + " (system error " + std::to_string(code) + ")";
    }
    std::string help;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        // Which ports there are, so the user need not look them up in Device Manager.
        QString name = named.device;
        name.remove(QStringLiteral("\\\\.\\"));
        help = " " +
               PortChoice::windowsMissingPortText(name, PortChoice::listComPorts())
                   .toLocal8Bit()
                   .toStdString() +
               ". Plug in the USB serial adapter, or check in Device Manager which COM port it is.";
    } else if (code == ERROR_ACCESS_DENIED)
        help = " Close the program that holds it, then try again.";
    return "cannot open " + where + ": " + reason + "." + help;
}

// A windowed program has no standard error to write to; the error box is all the user sees.
void report(const std::string&) {}

qint64 outputPending(DeviceHandle handle)
{
    COMSTAT status{};
    DWORD errors = 0;
    return ::ClearCommError(handle, &errors, &status) ? qint64(status.cbOutQue) : -1;
}

// Qt reports a device that went away through a failed transfer.
bool hasHungUp(DeviceHandle)
{
    return false;
}

bool drainOutput(DeviceHandle handle)
{
    return ::FlushFileBuffers(handle) != 0;
}

void checkBeforeOpening(const QString&, const QString&) {}

} // namespace PortPlatform
