#pragma once

// The serial device under ComPort: SerialPort, of this system's own kind.
#ifdef Q_OS_WIN
#include "windows/SerialPort_win.h"
#else
#include "unix/SerialPort_unix.h"
#endif
