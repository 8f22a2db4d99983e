#pragma once

// The serial device on Linux, driven through its own descriptor: held against other programs
// while open (HeldDevice), bytes written handed to the device as it takes them, bytes received
// read as they come. The calls and signals are those of Windows' SerialPort, so one ComPort
// serves both systems; no library takes a lock file for it.

#include "HeldDevice.h"

#include "DeviceError.h"
#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

class SerialPort : public QObject {
    Q_OBJECT

public:
    explicit SerialPort(QObject* parent = nullptr);
    ~SerialPort() override;

    // Holds and opens the device (named by the user as named, which other tools' lock files may
    // use too), then gives it the port's line: raw, 8N1 at baud, no flow
    // control, DTR and RTS on. Throws the open failure class, or EAbort when abandonOpening is
    // called meanwhile, leaving nothing held and the line as it was.
    void openAt(const QString& device, qint32 baud, const QString& named = {});
    // Stops an opening under way; nothing otherwise.
    void abandonOpening() { stop_.request(); }
    void close();
    bool isOpen() const { return held_.device.get() >= 0; }
    int handle() const { return held_.device.get(); }

    // Queues the bytes; they are handed to the device once the event loop runs.
    qint64 write(const QByteArray& bytes);
    qint64 bytesToWrite() const { return toWrite_.size(); }
    // Hands over what the device takes within timeoutMs; false when it took nothing.
    bool waitForBytesWritten(int timeoutMs);
    // Hands over at once what the device takes; false when it took nothing.
    bool flush() { return handOver(); }
    QByteArray read(qint64 most);
    void setReadBufferSize(qint64 size) { readBufferSize_ = size; }
    void clear(DeviceQueues queues);

signals:
    void readyRead();
    void bytesWritten(qint64 bytes);
    // ReadError or WriteError: the device failed or hung up, and the port should close.
    void deviceFailed(DeviceError error);

private:
    bool handOver();
    void takeIn();

    PortPlatform::HeldDevice held_;
    PortPlatform::OpeningStop stop_;
    QByteArray toWrite_;
    QByteArray received_;
    qint64 readBufferSize_ = 4096;
    QSocketNotifier readable_{QSocketNotifier::Read};
    QSocketNotifier writable_{QSocketNotifier::Write};
};
