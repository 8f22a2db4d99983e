// Opening a COM port through Qt Serial Port, worded from the error code Windows gave the call
// that failed. A failed opening leaves the port closed.

#include "SerialPort_win.h"

#include "OpenFailures.h"

#include <QSignalBlocker>

#include <windows.h>

// The port's words for a device's failures are Qt Serial Port's own numbers.
static_assert(int(DeviceError::DeviceNotFoundError) == QSerialPort::DeviceNotFoundError &&
              int(DeviceError::WriteError) == QSerialPort::WriteError &&
              int(DeviceError::ResourceError) == QSerialPort::ResourceError &&
              int(DeviceError::NotOpenError) == QSerialPort::NotOpenError &&
              int(DeviceQueues::Both) == QSerialPort::AllDirections);

SerialPort::SerialPort(QObject* parent) : QSerialPort(parent)
{
    connect(this, &QSerialPort::errorOccurred, this,
            [this](SerialPortError error) { emit deviceFailed(DeviceError(int(error))); });
}

void SerialPort::openAt(const QString& device, qint32 baud, const QString&)
{
    setPortName(device);
    setBaudRate(baud);
    setDataBits(QSerialPort::Data8);
    setParity(QSerialPort::NoParity);
    setStopBits(QSerialPort::OneStop);
    setFlowControl(QSerialPort::NoFlowControl);

    // Qt reports a failing system call right after making it, before open() returns and before
    // any further call of its own: the nearest point to read the system's error code. The last
    // report is the one that ended the opening.
    struct Failure {
        SerialPortError error = NoError;
        quint32 systemCode = 0;
        QString text; // Qt's words for it
    } failure;
    const QMetaObject::Connection watch =
        connect(this, &QSerialPort::errorOccurred, this, [&](SerialPortError error) {
            if (error != NoError)
                failure = {error, quint32(::GetLastError()), errorString()};
        });
    ::SetLastError(ERROR_SUCCESS);
    const bool opened = open(QIODevice::ReadWrite);
    disconnect(watch);
    if (!opened) {
        if (failure.error == NoError)
            failure = {error(), quint32(::GetLastError()), errorString()};
        // Qt words a system call's failure as the system does; a failure of Qt's own made no
        // such call, and the code read then says nothing about it.
        if (failure.systemCode != 0 && failure.text != qt_error_string(int(failure.systemCode)))
            failure.systemCode = 0;
        clearError();
        OpenFailures::throwForWindowsError(DeviceError(int(failure.error)), failure.systemCode);
    }
    // Some USB adapters have no modem lines; such a device is still usable, and the error its
    // refusal raises says nothing about it having gone.
    const QSignalBlocker quiet(this);
    setDataTerminalReady(true);
    setRequestToSend(true);
    clearError();
}

void SerialPort::close()
{
    QSerialPort::close();
    clearError();
}
