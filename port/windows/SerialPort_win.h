#pragma once

// The serial device on Windows: Qt Serial Port, which opens a COM port exclusively (Windows
// refuses a second opening by itself) and keeps no lock files, given the port's settings and
// opened with the failure class of Windows' own error code.

#include "DeviceError.h"

#include <QSerialPort>

class SerialPort : public QSerialPort {
    Q_OBJECT

public:
    explicit SerialPort(QObject* parent = nullptr);

    // Opens the device at the port's line: 8N1 at baud, no flow control, DTR and RTS on.
    // Throws the open failure class, leaving the port closed.
    void openAt(const QString& device, qint32 baud, const QString& named = {});
    // An opening on Windows does not wait on the event loop: there is nothing to stop.
    void abandonOpening() {}
    void close() override;
    void clear(DeviceQueues queues) { QSerialPort::clear(Directions(int(queues))); }

signals:
    // A failure Qt Serial Port reported, in the port's words.
    void deviceFailed(DeviceError error);
};
