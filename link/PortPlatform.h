#pragma once

// Everything about the serial port that differs between Windows and Unix lives behind this
// header: how a port number names a device, how the device is held against other programs,
// and how a system error code becomes one of the failure classes.

#include <QSerialPort>
#include <QString>

namespace PortPlatform {

// Windows: \\.\COM<n>. Unix: $ZOLTA_COM<n> when set, else /dev/ttyS<n-1>.
QString deviceName(quint16 comNumber);

// The error code of the last failed system call on this thread.
int lastSystemError();

// Throws the failure class for an opening that failed with the given Qt error and system code.
[[noreturn]] void throwOpenFailure(QSerialPort::SerialPortError error, int systemCode);

// An advisory hold on the device for as long as the port is open, honoured by other serial
// tools and by a second copy of this program even when run as root. Taken before the device
// is configured, so a busy port's line settings are never touched.
class ExclusiveHold {
public:
    ExclusiveHold() = default;
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    ~ExclusiveHold() { release(); }

    // Throws the open failure class when the device is missing, busy or not permitted.
    void acquire(const QString& device);
    void release() noexcept;

private:
    int handle_ = -1;
};

} // namespace PortPlatform
