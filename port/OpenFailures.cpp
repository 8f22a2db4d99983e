// Both systems' tables from a failed opening's error to a failure class. Nothing is opened.

#include "OpenFailures.h"

#include "ZoltaExceptions.h"

#include <cerrno>
#include <cstring>

namespace OpenFailures {

namespace {

// No system code: what Qt's own error class says is all there is.
[[noreturn]] void throwForQtClass(DeviceError qtError, std::string reason)
{
    switch (qtError) {
    case DeviceError::DeviceNotFoundError:
        throw EBadId(reason.empty() ? EBadId().message() : reason);
    case DeviceError::PermissionError:
    case DeviceError::OpenError:
        throw EAlreadyOpen(reason.empty() ? EAlreadyOpen().message() : reason);
    default:
        throw EAPDException();
    }
}

} // namespace

void throwForWindowsError(DeviceError qtError, quint32 systemCode)
{
    constexpr quint32 fileNotFound = 2, pathNotFound = 3, accessDenied = 5, notEnoughMemory = 8;
    constexpr quint32 lastClassified = 162;
    const int code = int(systemCode);
    const std::string text = "System error " + std::to_string(systemCode);
    switch (systemCode) {
    case 0:
        throwForQtClass(qtError, {});
    case fileNotFound:
    case pathNotFound:
        throw EBadId(text, code);
    case accessDenied:
        throw EAlreadyOpen(text, code);
    case notEnoughMemory:
        throw EOutOfMemory(text);
    default:
        if (systemCode >= 2 && systemCode <= lastClassified)
            throw EInOutError(text, code);
        throw EAPDException();
    }
}

int systemCodeOf(const Exception& failure)
{
    if (const auto* own = dynamic_cast<const EAPDException*>(&failure))
        return own->errorCode();
    if (const auto* system = dynamic_cast<const EInOutError*>(&failure))
        return system->errorCode();
    return 0;
}

bool meansNoSerialPort(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENODEV:
    case ENXIO:
    case EIO: // a /dev/ttyS node with no UART behind it answers with EIO
    case EISDIR:
    case ENOTTY: // a path that is there but is no serial port
        return true;
    default:
        return false;
    }
}

void throwForErrno(DeviceError qtError, int code, std::string reason)
{
    if (code <= 0)
        throwForQtClass(qtError, std::move(reason));
    if (reason.empty())
        reason = std::strerror(code);
    if (meansNoSerialPort(code))
        throw EBadId(reason, code);
    switch (code) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
        throw EAlreadyOpen(reason, code);
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
        throw EOutOfMemory(reason);
    default:
        throw EInOutError(reason, code);
    }
}

} // namespace OpenFailures
