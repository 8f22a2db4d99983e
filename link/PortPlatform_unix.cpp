#include "PortPlatform.h"

#include "ZoltaExceptions.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace PortPlatform {

QString deviceName(quint16 comNumber)
{
    const QByteArray variable = "ZOLTA_COM" + QByteArray::number(comNumber);
    const QString mapped = qEnvironmentVariable(variable.constData());
    if (!mapped.isEmpty())
        return mapped;
    return QStringLiteral("/dev/ttyS%1").arg(int(comNumber) - 1);
}

int lastSystemError()
{
    return errno;
}

void throwOpenFailure(QSerialPort::SerialPortError error, int systemCode)
{
    const std::string text = std::strerror(systemCode);
    switch (systemCode) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case EIO: // a /dev/ttyS node with no UART behind it answers with EIO
        throw EBadId();
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
        throw EAlreadyOpen();
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
        throw EOutOfMemory();
    default:
        break;
    }
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        throw EBadId();
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        throw EAlreadyOpen();
    case QSerialPort::UnknownError:
    case QSerialPort::NoError:
        throw EAPDException();
    default:
        if (systemCode > 0)
            throw EInOutError(text, systemCode);
        throw EAPDException();
    }
}

void ExclusiveHold::acquire(const QString& device)
{
    release();
    const QByteArray path = QFile::encodeName(device);
    const int handle = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0)
        throwOpenFailure(QSerialPort::UnknownError, errno);
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(handle);
        throwOpenFailure(QSerialPort::UnknownError, code);
    }
    handle_ = handle;
}

void ExclusiveHold::release() noexcept
{
    if (handle_ >= 0) {
        ::close(handle_); // closing the descriptor drops the flock
        handle_ = -1;
    }
}

} // namespace PortPlatform
