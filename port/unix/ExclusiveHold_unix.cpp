// Holds the serial device against other programs while the port is open: the device is judged,
// searched for other holders and its lock file judged before it is opened, then it is opened,
// locked with flock and given the port's line settings at once. A refusal leaves nothing held
// and the device's line settings untouched.

#include "PortPlatform.h"

#include "HolderSearch.h"
#include "UnixDescriptors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PortPlatform {

namespace {
constexpr const char* NotSerial = "not a serial port";
} // namespace

namespace {

// The node a device name stands for, judged before it is opened: opening a file, a directory or
// a device that is no serial port (some act on being opened) does nothing useful, and it is
// never written to. Throws the open failure class for a node that is no serial port.
struct stat judgedNode(const QByteArray& path)
{
    struct stat named {};
    if (::stat(path.constData(), &named) != 0)
        throwOpenFailure(QSerialPort::UnknownError, errno);
    if (S_ISDIR(named.st_mode))
        throwOpenFailure(QSerialPort::UnknownError, EISDIR);
    if (!S_ISCHR(named.st_mode) || !isSerialDeviceNumber(named.st_rdev))
        throwOpenFailure(QSerialPort::UnknownError, ENOTTY, NotSerial);
    return named;
}

// Refuses a device that another process has open, or whose holders cannot be told.
void refuseIfHeld(dev_t device)
{
    const HolderSearchResult found = otherHolder(device);
    switch (found.outcome) {
    case HolderSearchResult::Outcome::Held:
        throwOpenFailure(QSerialPort::UnknownError, EBUSY, heldBy(found.holder));
    case HolderSearchResult::Outcome::Unknown:
        throwOpenFailure(QSerialPort::UnknownError, EBUSY,
                         "it may be held by another program: " + found.unknown);
    case HolderSearchResult::Outcome::Free:
        break;
    }
}

// Refuses a device whose lock file another program holds.
void refuseIfLocked(const QString& device)
{
    if (const std::string locked = lockedBy(device); !locked.empty())
        throwOpenFailure(QSerialPort::PermissionError, 0, locked);
}

} // namespace

void checkBeforeOpening(const QString& device)
{
    const struct stat named = judgedNode(QFile::encodeName(device));
    refuseIfHeld(named.st_rdev);
    refuseIfLocked(device);
}

void ExclusiveHold::acquire(const QString& device, qint32 baud)
{
    release();
    const QByteArray path = QFile::encodeName(device);
    const struct stat named = judgedNode(path);

    // Everything that can refuse comes before the line is set: another holder's settings stay
    // as they are. The line is made the port's own the moment the device is opened, since until
    // then the kernel echoes whatever the far end sends.
    refuseIfHeld(named.st_rdev);
    refuseIfLocked(device);

    Descriptor handle(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (handle.get() < 0)
        throwOpenFailure(QSerialPort::UnknownError, errno);
    auto refuse = [](int code, std::string reason = {}) {
        throwOpenFailure(QSerialPort::UnknownError, code, std::move(reason));
    };
    struct stat opened {};
    if (::fstat(handle.get(), &opened) != 0)
        refuse(errno);
    if (!S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev || !::isatty(handle.get()))
        refuse(ENOTTY, NotSerial); // a device that is no terminal, or the name changed under us
    if (::flock(handle.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code != EWOULDBLOCK)
            refuse(code);
        // A holder that the search could not see: named when this user may look at it.
        refuseIfHeld(named.st_rdev);
        refuse(code, "held by another program");
    }
    if (!setLine(handle.get(), baud))
        refuse(errno);
    handle_ = handle.release();
}

ExclusiveHold::~ExclusiveHold()
{
    release();
}

bool ExclusiveHold::isHeldDevice(DeviceHandle handle) const
{
    struct stat held {};
    struct stat opened {};
    return handle_ >= 0 && ::fstat(handle_, &held) == 0 && ::fstat(handle, &opened) == 0 &&
           S_ISCHR(opened.st_mode) && opened.st_rdev == held.st_rdev;
}

void ExclusiveHold::release() noexcept
{
    if (handle_ >= 0) {
        ::close(handle_); // closing the descriptor drops the flock
        handle_ = -1;
    }
}

} // namespace PortPlatform