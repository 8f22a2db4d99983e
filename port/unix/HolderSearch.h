#pragma once

// The search for another process that has the serial device open, through /proc, as fuser
// makes it. A search that fails leaves nothing behind: every descriptor and folder it opened is
// closed again.

#include <atomic>
#include <chrono>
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

// Whether another process has the character device open, as the kernel shows it in /proc (what
// fuser reads). Only processes whose descriptors this user may read are looked into, and a
// search that runs out of time cannot say the device is free. Calls the test seam
// (setHolderSearchProbe) with each process it looks at.
HolderSearchResult otherHolder(dev_t device, std::chrono::milliseconds limit = HolderSearchLimit,
                               SearchProgress* progress = nullptr);

} // namespace PortPlatform
