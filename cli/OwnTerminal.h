#pragma once

// Whether a device is a terminal the console runs in, so that it is never taken as the port.

#include <QString>
#include <QStringList>

// The console runs in a terminal, which is a serial device of its own kind: named as the port
// (--port $(tty), or a serial console at /dev/ttyS0), it would be made raw at 4800 baud and
// given the UPS's commands. Nothing here opens the device.
namespace OwnTerminal {

// What the device is to this program, compared by device number among the terminals it runs
// in: "standard input", "standard output", "standard error", "controlling terminal", in that
// order; empty when it is none of them (or cannot be looked at).
QStringList roles(const QString& device);

} // namespace OwnTerminal
