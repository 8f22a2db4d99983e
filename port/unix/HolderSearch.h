#pragma once

// The search for another process that has the serial device open, through /proc, as fuser
// makes it. A search that fails or is given up leaves nothing behind: every descriptor and
// folder it opened is closed again.

#include <atomic>
#include <optional>
#include <string>
#include <sys/types.h>

namespace PortPlatform {

struct Holder {
    long pid = 0;
    std::string name;

    // "NAME, pid N"; "pid N" where the name could not be read.
    std::string shown() const
    {
        return (name.empty() ? std::string() : name + ", ") + "pid " + std::to_string(pid);
    }
};

// "held by another program (NAME, pid N)", without the name where it cannot be read.
std::string heldBy(const Holder& holder);

// The name of a running process, shown printable; empty when it cannot be read.
std::string processName(long pid);

// Another process that has the character device open. A search ahead can be given up
// (cancelled), and then finds none; one made for an opening (no cancelled) runs to the end,
// and only it calls the test seam (setHolderSearchProbe) with each process it looks at.
std::optional<Holder> otherHolder(dev_t device, const std::atomic<bool>* cancelled = nullptr);

} // namespace PortPlatform
