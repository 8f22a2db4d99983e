#pragma once

// The serial device held against every other program: this program's lock file, then the device
// opened, locked with flock and made exclusive (TIOCEXCL), then a search for any other process
// that has it open. Everything that may take a while runs on a thread of its own while the
// calling thread's event loop goes on (timers held back until the end, the user's clicks and
// keys dropped), so a window repaints and its close box works meanwhile, and Ctrl-C reaches the
// console.

#include "LockFile.h"
#include "UnixDescriptors.h"

#include <QString>

#include <optional>
#include <termios.h>

class QEventLoop;

namespace PortPlatform {

struct HeldDevice {
    HeldDevice() = default;
    HeldDevice(HeldDevice&& other) noexcept;
    HeldDevice& operator=(HeldDevice&& other) noexcept;
    ~HeldDevice();

    // Lets go of everything: the exclusive mode, the descriptor (and with it the flock), the
    // lock file.
    void release() noexcept;

    LockFile lock;
    Descriptor device{-1};
    bool exclusive = false; // this program set TIOCEXCL and takes it off again
    // The line as it was found, while only its echo is off: from the flock until the line is
    // the port's own, the kernel must not send the far end's bytes back to it. A refusal puts
    // the echo back as it was found, on a line no other program has set since, and touches
    // nothing else.
    std::optional<termios> found;
};

// What stops a hold under way: a close of the port while it is being opened.
struct OpeningStop {
    QEventLoop* wait = nullptr;
    bool requested = false;
    void request();
};

// Holds the device, whose node has been judged a serial port (its device number given), named
// by the user as named. Throws the open failure class, or EAbort once stop was requested,
// holding nothing. A device flocked or made exclusive by another program is refused with its
// line untouched; otherwise only the echo is turned off, at once, so that nothing arriving is
// sent back, and a refusal turns it back on.
HeldDevice holdDevice(const QString& device, dev_t number, OpeningStop& stop,
                      const QString& named = {});

} // namespace PortPlatform
