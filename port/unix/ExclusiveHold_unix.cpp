// Holds the serial device against other programs while the port is open: the device is judged
// and searched for other holders before it is opened, then opened, locked with flock and given
// the port's line settings at once. A refusal leaves nothing held and the device's line
// settings untouched.

#include "PortPlatform.h"

#include "HolderSearch.h"
#include "SearchAhead.h"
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

[[noreturn]] void refuseHeld(const Holder& holder)
{
    throwOpenFailure(QSerialPort::UnknownError, EBUSY, heldBy(holder));
}

} // namespace

void checkBeforeOpening(const QString& device)
{
    const struct stat named = judgedNode(QFile::encodeName(device));
    if (const std::optional<Holder> holder = otherHolder(named.st_rdev))
        refuseHeld(*holder);
    if (const std::string locked = lockFileHolder(device); !locked.empty())
        throwOpenFailure(QSerialPort::PermissionError, 0, locked);
}

void ExclusiveHold::acquire(const QString& device, qint32 baud)
{
    release();
    const QByteArray path = QFile::encodeName(device);
    const struct stat named = judgedNode(path);

    // Another holder is looked for before the device is opened, so that the line of a busy
    // port is never touched, and so that the line is made the port's own the moment it is
    // opened: until then the kernel echoes whatever the far end sends. A search made ahead
    // stands in when it found the device free and no opening of the node was reported since
    // (asked before this program's own opening, which the watch would report too).
    std::shared_ptr<FreeDevice> known = std::exchange(free_, nullptr);
    const bool knownFree = known && stillFree(*known, path, named);
    retire(std::move(known));
    if (!knownFree) {
        if (const std::optional<Holder> holder = otherHolder(named.st_rdev))
            refuseHeld(*holder);
    }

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
        // A holder that the search ahead could not see: named when this user may look at it.
        if (const std::optional<Holder> holder = otherHolder(named.st_rdev))
            refuseHeld(*holder);
        refuse(code, "held by another program");
    }
    if (!setLine(handle.get(), baud))
        refuse(errno);
    handle_ = handle.release();
}

ExclusiveHold::~ExclusiveHold()
{
    release();
    forget();
}

void ExclusiveHold::prepare(const QString& device) noexcept
{
    forget();
    free_ = watchForOpenings(device);
    if (free_)
        searchAhead(free_);
}

bool ExclusiveHold::isPrepared() const
{
    return free_ && stillFree(*free_);
}

void ExclusiveHold::forget() noexcept
{
    retire(std::move(free_));
    free_ = nullptr;
}

bool ExclusiveHold::isSearchAheadFinished() const
{
    return free_ && free_->outcome() != FreeDevice::State::Searching;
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