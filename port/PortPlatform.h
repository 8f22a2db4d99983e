#pragma once

// Everything about the serial port that differs between Windows and Unix lives behind this
// header: how a port number names a device, how the device is held against other programs,
// how a failed opening becomes one of the failure classes, and how it is explained.

#include "FileNames.h"

#include "DeviceError.h"
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#ifndef Q_OS_WIN
#include <sys/types.h>
#endif

class Exception;

namespace PortPlatform {

// What the device's handle() gives.
#ifdef Q_OS_WIN
using DeviceHandle = void*;
#else
using DeviceHandle = int;
#endif

// Windows: \\.\COM<n>. Linux: $ZOLTA_COM<n> when set and not blank; for port 1 otherwise a
// lone USB adapter or the built-in port (PortChoice); for other ports /dev/ttyS<n-1>.
struct PortName {
    QString device;
    QStringList passedOver; // devices the choice did not take, which the user may have meant
    QString setBy; // what named the device ("ZOLTA_COM1", "--port"); empty when the rule chose
    // False for a name given in bytes that are no UTF-8 (FileNames::fromSystem): the opening
    // refuses it for that alone.
    bool isText = true;
};
PortName portName(quint16 comNumber);

// A short description of the device the port's next opening would use, for the user to see
// before pressing Connect: "Port 1: /dev/ttyUSB0, the USB serial adapter"; "Port 1: COM1".
QString portDescription(quint16 comNumber);

// The device a port name stands for, resolved once for each opening so that every check, the
// opening itself and every message concern one device. Unix: a name without a leading "/",
// "./" or "../" is under /dev, as serial tools take it, and symbolic links (such as
// /dev/serial/by-id/...) are followed to the device node, unless its own name is no UTF-8,
// which the port refuses: then the system follows them at the opening. Windows names stay as
// they are.
QString resolveDevice(const QString& name);

// How messages show a device given by one name and resolved to another: "NAME, which is
// DEVICE"; just the device when the two are the same. Control characters in either are shown
// escaped (FileNames::shown), so a name never breaks or rewrites the message's line.
inline QString shownDevice(const QString& named, const QString& device)
{
    const QString resolved = FileNames::shown(device);
    return named == device ? resolved
                           : FileNames::shown(named) + QStringLiteral(", which is ") + resolved;
}

// Throws the failure class for an opening that failed with the given Qt error and system code.
// reason, when given, is the system's own words for it.
[[noreturn]] void throwOpenFailure(DeviceError error, int systemCode, std::string reason = {});

// Why a port could not be opened and what helps, in one sentence or two: "cannot open port 1
// (/dev/ttyUSB0): Permission denied. Join the dialout group ...". named is the port's name as
// given, device what it resolved to.
std::string openFailureText(quint16 comNumber, const PortName& named, const QString& device,
                            const Exception& failure);

// Tells the user, outside the window, what the port has to say (why an opening failed, which
// devices the choice of port 1 passed over): on Linux one line on standard error, which a
// desktop session keeps in the user's journal; nothing on Windows, where only the window speaks.
void report(const std::string& text);

// How many bytes handed to an open device have not left it yet; -1 when it cannot tell, as a
// device that has hung up cannot.
qint64 outputPending(DeviceHandle handle);

// Throws the failure an opening of the device would meet for the reasons that can be known
// without opening it: missing, no serial port, held by another program (by its descriptors or
// its lock file, under any of its names or the one the user gave). Opens no device, holds
// nothing and removes nothing. On Windows it finds nothing.
void checkBeforeOpening(const QString& device, const QString& named);

// Whether an open device reports a hang-up or an error on its descriptor (a cable or an adapter
// pulled, the far end gone), looked at without waiting; false on Windows.
bool hasHungUp(DeviceHandle handle);

// Waits until the bytes handed to an open device have left it (on a serial line, the last stop
// bit); false when the device failed first.
bool drainOutput(DeviceHandle handle);

#ifndef Q_OS_WIN
// The environment variable that names port n's device: ZOLTA_COM<n>.
QByteArray portVariable(quint16 comNumber);

// Whether a character device's number may be a serial port, decided without opening it: not
// one of the terminal aliases (/dev/tty, /dev/console, /dev/ptmx, /dev/tty0), and of the tty
// class where the kernel lists the device (sysfsCharFolder, normally /sys/dev/char).
bool isSerialDeviceNumber(dev_t device,
                          const QString& sysfsCharFolder = QStringLiteral("/sys/dev/char"));

// The device number of a node that may be a serial port; throws the open failure class for one
// that is missing or no serial port.
dev_t judgedDevice(const QString& device);

// Puts the line of an open terminal into the port's settings at once: raw (no echo, no CR/LF
// translation, no signal characters), no flow control, 8 data bits, no parity, 1 stop bit at
// baud, receiver on, modem status ignored; then drops what the earlier settings queued for
// sending (an echo). False, with errno set, when the device refuses.
bool setLine(int handle, qint32 baud);

// The system's words for an error code, but for a process out of file descriptors, which is
// said as such with its limit: "Too many open files" reads as if some file were at fault.
std::string systemReason(int code);

// For tests: called with each process id that a holder search looks at; it may throw.
void setHolderSearchProbe(std::function<void(long)> probe);

// After an opening where the choice of the port's device passed candidates over: which device
// it is, the others, and the variable that names another.
QString passedOverLine(quint16 comNumber, const QString& device, const QStringList& passedOver);
#endif

} // namespace PortPlatform
