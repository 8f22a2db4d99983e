#pragma once

// How a failed opening of the serial port becomes one of the failure classes. Both systems'
// tables are plain functions compiled everywhere, so each is tested wherever the tests run.

#include "DeviceError.h"
#include <QString>

#include <string>

class Exception;

namespace OpenFailures {

// Windows: the system error code that the device open, the sizing of its queues or the setting
// of its line reported (0 when none could be had), and Qt's error class as a fall-back.
//   2, 3: EBadId;  5: EAlreadyOpen;  8: EOutOfMemory;  other codes 2..162: EInOutError;
//   1 or above 162: EAPDException "Apro exception";  0: by Qt's class.
[[noreturn]] void throwForWindowsError(DeviceError qtError, quint32 systemCode);

// Linux and other Unix systems: an errno value (0 when none could be had) and Qt's error class
// as a fall-back. Every system error is a classified failure; only a failure that comes with no
// system error and no known Qt class is unclassified. reason, when given, becomes the message.
[[noreturn]] void throwForErrno(DeviceError qtError, int code, std::string reason = {});

// The system's error code a failure of the opening carries (EAPDException's or EInOutError's);
// 0 when it carries none.
int systemCodeOf(const Exception& failure);

// An errno value that says there is no serial port at that name (missing, a directory, a file,
// a node with no UART behind it).
bool meansNoSerialPort(int code);

} // namespace OpenFailures
