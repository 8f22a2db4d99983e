#include "PortPlatform.h"

#include "OpenFailures.h"
#include "ZoltaExceptions.h"

#include <windows.h>

namespace PortPlatform {

PortName portName(quint16 comNumber)
{
    return {OpenFailures::windowsDeviceName(comNumber), {}, {}};
}

void reportPassedOver(quint16, const QString&, const QStringList&) {}

QString portDescription(quint16 comNumber)
{
    return QStringLiteral("Port %1: COM%1").arg(comNumber);
}

QString resolveDevice(const QString& name)
{
    return name;
}

int lastSystemError()
{
    return int(::GetLastError());
}

void clearSystemError()
{
    ::SetLastError(ERROR_SUCCESS);
}

// Windows keeps no lock files: the system refuses a second opening by itself.
std::string lockFileHolder(const QString&)
{
    return {};
}

void throwOpenFailure(QSerialPort::SerialPortError error, int systemCode, std::string)
{
    OpenFailures::throwForWindowsError(error, quint32(systemCode));
}

std::string openFailureText(quint16 comNumber, const PortName& named, const QString&,
                            const Exception& failure)
{
    return "cannot open port " + std::to_string(comNumber) + " (" +
           named.device.toLocal8Bit().toStdString() + "): " + failure.what() + ".";
}

// A windowed program has no standard error to write to; the error box is all the user sees.
void reportOpenFailure(const std::string&) {}

qint64 outputPending(DeviceHandle handle)
{
    COMSTAT status{};
    DWORD errors = 0;
    return ::ClearCommError(handle, &errors, &status) ? qint64(status.cbOutQue) : 0;
}

bool drainOutput(DeviceHandle handle)
{
    return ::FlushFileBuffers(handle) != 0;
}

// Windows opens a COM port exclusively by itself; there is nothing to add.
ExclusiveHold::~ExclusiveHold() = default;
void ExclusiveHold::acquire(const QString&, qint32) {}
void ExclusiveHold::release() noexcept {}
void ExclusiveHold::prepare(const QString&) noexcept {}
void ExclusiveHold::forget() noexcept {}
bool ExclusiveHold::isPrepared() const
{
    return true;
}
bool ExclusiveHold::isSearchAheadFinished() const
{
    return false;
}
bool ExclusiveHold::isHeldDevice(DeviceHandle) const
{
    return true;
}

} // namespace PortPlatform
