#pragma once

// The port's test seams, each set for as long as its object lives, however the test ends.

#include "LockFile.h"
#include "PortPlatform.h"

#include <functional>

// Called with each process id the holder search looks at, on the search's own thread.
class HolderSearchProbe {
public:
    explicit HolderSearchProbe(std::function<void(long)> probe)
    {
        PortPlatform::setHolderSearchProbe(std::move(probe));
    }
    ~HolderSearchProbe() { PortPlatform::setHolderSearchProbe({}); }
    HolderSearchProbe(const HolderSearchProbe&) = delete;
    HolderSearchProbe& operator=(const HolderSearchProbe&) = delete;
};

// Called once this program's lock file is in place, before the device is opened.
class LockTakenProbe {
public:
    explicit LockTakenProbe(std::function<void()> probe)
    {
        PortPlatform::setLockTakenProbe(std::move(probe));
    }
    ~LockTakenProbe() { PortPlatform::setLockTakenProbe({}); }
    LockTakenProbe(const LockTakenProbe&) = delete;
    LockTakenProbe& operator=(const LockTakenProbe&) = delete;
};
