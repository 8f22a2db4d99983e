#include "PortPlatform.h"

#include "ZoltaExceptions.h"

#include <windows.h>

namespace PortPlatform {

QString deviceName(quint16 comNumber)
{
    return QStringLiteral("\\\\.\\COM%1").arg(comNumber);
}

int lastSystemError()
{
    return int(::GetLastError());
}

void throwOpenFailure(QSerialPort::SerialPortError error, int systemCode)
{
    switch (systemCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        throw EBadId();
    case ERROR_ACCESS_DENIED:
        throw EAlreadyOpen();
    case ERROR_NOT_ENOUGH_MEMORY:
        throw EOutOfMemory();
    default:
        break;
    }
    if (systemCode >= 2 && systemCode <= 162)
        throw EInOutError("System error " + std::to_string(systemCode), systemCode);
    if (systemCode == 0 && error == QSerialPort::DeviceNotFoundError)
        throw EBadId();
    if (systemCode == 0 && error == QSerialPort::PermissionError)
        throw EAlreadyOpen();
    throw EAPDException();
}

// Windows opens a COM port exclusively by itself; there is nothing to add.
void ExclusiveHold::acquire(const QString&) {}
void ExclusiveHold::release() noexcept {}

} // namespace PortPlatform
