#pragma once

// The lock files of serial tools, LCK..<name> in /var/lock, under every name other tools give
// a device: this program's own, and the judgement of every other program's. Only the system's
// lock folder is read or written (owned by root, and writable by others only with the sticky
// bit); nothing in it is followed, waited on or trusted.

#include "UnixDescriptors.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace PortPlatform {

// What a lock file says of the device: nobody holds it, another program holds it, or the file
// cannot be judged (a link, a pipe, a file that names no process). With the last two, text says
// so for the user, naming the file.
struct LockVerdict {
    enum class Outcome { Free, Held, Unusable };
    Outcome outcome = Outcome::Free;
    std::string text;
};

// Throws the open failure class for a verdict that refuses the device.
[[noreturn]] void refuse(const LockVerdict& verdict);

// This program's lock files for one device, in the FHS form (the process id as ten ASCII digits
// and a newline, mode 0644), one file under each name in /var/lock that a serial tool would give
// the device: made whole before it has a name and then linked into place, so no other program
// ever reads a half-written file and no name can be planted in its way. They go with the
// object. A stale file is taken over only if it is still the very file that was judged.
class LockFile {
public:
    LockFile() = default;
    LockFile(LockFile&& other) noexcept = default;
    LockFile& operator=(LockFile&& other) noexcept;
    ~LockFile() { remove(); }

    // Takes the device's locks; a lock file under the name the user gave (named) is judged
    // too. Throws the open failure
    // class, holding nothing, while another program's lock file holds the device, when a lock file
    // cannot be judged, or when this program's own cannot be made; EAbort once stop is set while a
    // file is waited on.
    static LockFile take(const QString& device, const std::atomic<bool>& stop,
                         const QString& named = {});
    // Judges every lock file of the device without making one (a stale file stays): why one
    // refuses the device, or Free. named is the name the user gave, which a tool may have used.
    static LockVerdict judgeOthers(const QString& device, const std::atomic<bool>& stop,
                                   const QString& named = {});

private:
    void remove() noexcept;

    Descriptor folder_{-1};
    std::vector<QByteArray> names_;
    dev_t fileSystem_ = 0;
    ino_t node_ = 0;
};

// LCK..<name under /dev, '/' as '_'>: /dev/pts/3 is LCK..pts_3. The first of the device's lock
// names, this program's main one.
QByteArray lockFileName(const QString& device);

// Every name of the device's lock file: for the device, each of its names in /dev and the name
// the user gave, LCK.. and the path under /dev with '/' as '_' (the FHS's and minicom's form),
// and LCK.. and its last part (cu's, microcom's and apcupsd's).
std::vector<QByteArray> lockFileNames(const QString& device, const QString& named = {});

// For tests: called once this program's lock files are in place, before the device is opened.
void setLockTakenProbe(std::function<void()> probe);

} // namespace PortPlatform
