#pragma once

// The lock files of serial tools, LCK..<name> in /var/lock and its kin, as uucp, cu, minicom,
// lockdev and Qt write them: this program's own, and the judgement of every other program's.
// Only folders that belong to the system are read or written (owned by root, and writable by
// others only with the sticky bit); nothing in them is followed or waited on.

#include "UnixDescriptors.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>

namespace PortPlatform {

// What a lock file says of the device: nobody holds it, another program holds it, or the file
// cannot be judged (a link, a pipe, a file that cannot be read). With the last two, text says
// so for the user, naming the file.
struct LockVerdict {
    enum class Outcome { Free, Held, Unusable };
    Outcome outcome = Outcome::Free;
    std::string text;
};

// Throws the open failure class for a verdict that refuses the device.
[[noreturn]] void refuse(const LockVerdict& verdict);

// This program's lock file for one device, in the FHS form (the process id as ten ASCII digits
// and a newline, mode 0644) in /var/lock. It is made whole under a name of its own and then
// linked into place, so no other program ever reads a half-written file; it goes with the
// object. A stale file is taken over only if it is still the very file that was judged.
class LockFile {
public:
    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    ~LockFile();

    // Takes the device's lock. Throws the open failure class, holding nothing, while another
    // program's lock file holds the device, when a lock file cannot be judged, or when this
    // program's own cannot be made; EAbort once stop is set while a file is waited on.
    static LockFile take(const QString& device, const std::atomic<bool>& stop);
    // Judges every lock file of the device without making one (a stale file stays): why one
    // refuses the device, or Free.
    static LockVerdict judgeOthers(const QString& device, const std::atomic<bool>& stop);

private:
    void remove() noexcept;

    Descriptor folder_{-1};
    QByteArray name_;
    dev_t fileSystem_ = 0;
    ino_t node_ = 0;
};

// LCK..<name under /dev, '/' as '_'>: /dev/pts/3 is LCK..pts_3.
QByteArray lockFileName(const QString& device);

// For tests: called once this program's lock file is in place, before the device is opened.
void setLockTakenProbe(std::function<void()> probe);

} // namespace PortPlatform
