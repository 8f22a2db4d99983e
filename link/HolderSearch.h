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
};

class SearchHelpers;

// The helpers that take their share of a search made for an opening.
SearchHelpers& searchHelpers();

// Another process that has the character device open. A search ahead can be given up
// (cancelled), and then finds none; one made for an opening (no cancelled) runs to the end,
// and only it calls the test seam.
std::optional<Holder> otherHolder(dev_t device, SearchHelpers* helpers,
                                  const std::atomic<bool>* cancelled);

} // namespace PortPlatform
