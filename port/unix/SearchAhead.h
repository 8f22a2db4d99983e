#pragma once

// The holder search made ahead of an opening, while nobody waits for it, and the kernel's
// reports of the device node being opened from the start of that search: together they tell
// an opening whether it may skip a search of its own. A watch or a search that fails only
// means the opening searches for itself.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "UnixDescriptors.h"

namespace PortPlatform {

struct FreeDevice {
    enum class State { Searching, Free, Held, Unknown };

    FreeDevice(std::string path, int watch, const struct stat& node)
        : path(std::move(path)), watch(watch), node(node)
    {
    }

    // The search has an outcome.
    void settle(State outcome)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        state = outcome;
    }
    State outcome()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return state;
    }

    const std::string path; // a copy of its own: the search's thread shares no Qt data
    const Descriptor watch; // an inotify instance with the node's openings queued
    const struct stat node; // the node watched
    std::atomic<bool> cancelled{false};

private:
    std::mutex mutex;
    State state = State::Searching; // guarded by mutex
};

// A watch for openings of the device node; null where the kernel gives none (no inotify, or the
// user's instances used up), which only means searching at the next opening.
std::shared_ptr<FreeDevice> watchForOpenings(const QString& device);

// Whether the device is still known to have no holder besides this program: found free, no
// opening reported since, and (with a path) the very node that was watched. A search ahead that
// has not finished yet is not waited for.
bool stillFree(FreeDevice& known);
bool stillFree(FreeDevice& known, const QByteArray& path, const struct stat& named);

// Hands the device to the thread that searches ahead.
void searchAhead(const std::shared_ptr<FreeDevice>& known);
// Gives up a device no longer wanted: its search stops, and its watch is closed off the
// caller's thread.
void retire(std::shared_ptr<FreeDevice> known) noexcept;

} // namespace PortPlatform
