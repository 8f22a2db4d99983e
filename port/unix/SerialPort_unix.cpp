// The serial device through its descriptor. A failed opening leaves nothing held; a failed
// read or write is reported once and leaves the descriptor to the close that follows.

#include "SerialPort_unix.h"

#include "PortPlatform.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

SerialPort::SerialPort(QObject* parent) : QObject(parent)
{
    readable_.setParent(this);
    writable_.setParent(this);
    connect(&readable_, &QSocketNotifier::activated, this, &SerialPort::takeIn);
    connect(&writable_, &QSocketNotifier::activated, this, &SerialPort::handOver);
}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::openAt(const QString& device, qint32 baud, const QString& named)
{
    close();
    stop_ = {};
    PortPlatform::HeldDevice held =
        PortPlatform::holdDevice(device, PortPlatform::judgedDevice(device), stop_, named);
    // Only now that nobody else holds it is the line made the port's own.
    if (!PortPlatform::setLine(held.device.get(), baud))
        PortPlatform::throwOpenFailure(DeviceError::UnknownError, errno);
    held.found.reset(); // the line is the port's now, and stays so
    // Pseudo-terminals and some USB adapters have no modem lines; such a device is still usable.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(held.device.get(), TIOCMBIS, &lines);
    held_ = std::move(held);
    readable_.setSocket(handle());
    writable_.setSocket(handle());
    readable_.setEnabled(true);
}

void SerialPort::close()
{
    readable_.setEnabled(false);
    writable_.setEnabled(false);
    toWrite_.clear();
    received_.clear();
    held_.release();
}

qint64 SerialPort::write(const QByteArray& bytes)
{
    if (!isOpen())
        return -1;
    toWrite_.append(bytes);
    writable_.setEnabled(true);
    return bytes.size();
}

bool SerialPort::handOver()
{
    if (!isOpen() || toWrite_.isEmpty()) {
        writable_.setEnabled(false);
        return false;
    }
    const ssize_t written = ::write(handle(), toWrite_.constData(), size_t(toWrite_.size()));
    if (written < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            writable_.setEnabled(false);
            emit deviceFailed(DeviceError::WriteError);
        }
        return false;
    }
    toWrite_.remove(0, written);
    writable_.setEnabled(!toWrite_.isEmpty());
    emit bytesWritten(written);
    return written > 0;
}

bool SerialPort::waitForBytesWritten(int timeoutMs)
{
    if (!isOpen() || toWrite_.isEmpty())
        return false;
    pollfd watched{handle(), POLLOUT, 0};
    if (::poll(&watched, 1, timeoutMs) != 1)
        return false;
    return handOver();
}

void SerialPort::takeIn()
{
    const qint64 room = readBufferSize_ - received_.size();
    if (room <= 0) {
        readable_.setEnabled(false); // held back until read: the driver's buffer holds the line
        return;
    }
    char chunk[4096];
    const ssize_t length = ::read(handle(), chunk, size_t(qMin<qint64>(room, sizeof chunk)));
    if (length > 0) {
        received_.append(chunk, length);
        emit readyRead();
    } else if (length < 0 ? errno != EAGAIN && errno != EINTR : PortPlatform::hasHungUp(handle())) {
        // The device failed (a pulled USB adapter's reads fail with EIO), or the far end hung up
        // (a pseudo-terminal's reads then return nothing, and poll says so). A raw line also
        // reads nothing, without an error, when nothing has come.
        readable_.setEnabled(false);
        emit deviceFailed(DeviceError::ReadError);
    }
}

QByteArray SerialPort::read(qint64 most)
{
    const QByteArray taken = received_.left(most);
    received_.remove(0, taken.size());
    if (isOpen() && received_.size() < readBufferSize_)
        readable_.setEnabled(true);
    return taken;
}

void SerialPort::clear(DeviceQueues queues)
{
    if (int(queues) & int(DeviceQueues::Input)) {
        received_.clear();
        if (isOpen())
            ::tcflush(handle(), TCIFLUSH);
    }
    if (int(queues) & int(DeviceQueues::Output)) {
        toWrite_.clear();
        writable_.setEnabled(false);
        if (isOpen())
            ::tcflush(handle(), TCOFLUSH);
    }
}
