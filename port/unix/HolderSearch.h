#pragma once

// Who else has the serial device: the names the device has under /dev, the locks the kernel
// lists in /proc/locks (readable by every user), and the search through /proc for a process
// that has it open, as fuser makes it. A search that fails leaves nothing behind: every
// descriptor and folder it opened is closed again, and it never says free when it could not
// look.

#include <atomic>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace PortPlatform {

struct Holder {
    long pid = 0;
    std::string name;
    std::string unit; // the systemd service that runs it; empty for a program of a session

    // "NAME, pid N" or "NAME, pid N, of UNIT"; without the name where it cannot be read.
    std::string shown() const
    {
        return (name.empty() ? std::string() : name + ", ") + "pid " + std::to_string(pid) +
               (unit.empty() ? std::string() : ", of " + unit);
    }
};

// "held by another program (NAME, pid N)", without the name where it cannot be read.
std::string heldBy(const Holder& holder);

// The systemd service that runs a process, from its /proc/<pid>/cgroup ("0::/system.slice/
// apcupsd.service"); empty for a program of a user's session or of no service.
std::string serviceOf(const std::string& cgroups);

// A running process as a message names it: its name, shown printable, and its service; each
// empty when it cannot be read.
Holder holderOf(long pid);

// The names a character device has under /dev: its nodes (with the file each is) and the links
// that lead to them, udev's /dev/serial/by-id and by-path among them. Only /dev's own file
// systems are looked through, and a link only when its text leads to another name under /dev.
struct DeviceNames {
    std::vector<std::string> nodes;
    std::vector<std::pair<dev_t, ino_t>> nodeFiles;
    std::vector<std::string> links;
    bool complete = true; // false when a folder of /dev could not be read
};
DeviceNames namesInDev(dev_t device);

// What a search found: no other holder, one (named), or that it could not tell.
struct HolderSearchResult {
    enum class Outcome { Free, Held, Unknown };
    Outcome outcome = Outcome::Free;
    Holder holder;       // with Held
    std::string unknown; // with Unknown: why, in words for the user
};

// How long a search may take before it gives up, unable to say the device is free: one pass
// beside 200,000 descriptors took 2.4 s on two cores that four busy loops shared.
constexpr std::chrono::milliseconds HolderSearchLimit{10000};

// Where a search under way is, for a thread that waits on it: the process it is looking at.
struct SearchProgress {
    std::atomic<long> lookingAt{0};
};

// Whether another process holds the character device: a flock or POSIX lock on one of its nodes
// (seen by every user), or the device open, as the kernel shows it in /proc (only for processes
// whose descriptors this user may read). A search that runs out of time, or meets an error it
// cannot place, cannot say the device is free. Calls the test seam (setHolderSearchProbe) with
// each process it looks at.
HolderSearchResult otherHolder(dev_t device, std::chrono::milliseconds limit = HolderSearchLimit,
                               SearchProgress* progress = nullptr);

} // namespace PortPlatform
