#pragma once

// Which device port 1 is on Linux, where a laptop usually has no serial port of its own and
// the technician brings a USB adapter. The choice reads what the kernel reports and opens no
// device, and it is made afresh at every Connect, so an adapter plugged in later counts.

#include <QList>
#include <QString>

namespace PortChoice {

// A serial device as the kernel lists it under /sys/class/tty.
struct Tty {
    QString name;         // "ttyS0", "ttyUSB0"
    bool hasUart = false; // for ttyS*: a UART answers behind the node
    bool operator==(const Tty&) const = default;
};

// The device for port 1:
//   1. mapped (the ZOLTA_COM1 variable) when not empty, and nothing else is tried;
//   2. /dev/ttyS0 when it has a UART;
//   3. the one USB serial adapter (ttyUSB*), when exactly one is plugged in;
//   4. /dev/ttyS0, so the failure is the usual one.
// ttyACM* devices are never taken: many are boards that reset when opened.
QString portOneDevice(const QString& mapped, const QList<Tty>& ttys);

// The ttyS* and ttyUSB* devices listed under a sysfs tty folder, by default the kernel's
// (/sys/class/tty). A ttyS* has a UART when its "type" attribute is not 0 (no UART).
QList<Tty> listTtys(const QString& sysfsTtyFolder);
QList<Tty> listTtys();

// For tests: while one lives, listTtys() reads the given folder in place of the kernel's.
class ScopedTtyFolder {
public:
    explicit ScopedTtyFolder(const QString& folder);
    ~ScopedTtyFolder();
    ScopedTtyFolder(const ScopedTtyFolder&) = delete;
    ScopedTtyFolder& operator=(const ScopedTtyFolder&) = delete;

private:
    QString previous_;
};

} // namespace PortChoice
