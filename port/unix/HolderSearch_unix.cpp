// Finds another process that holds the serial device: every process whose descriptors this
// user may read is looked into, and the first that has the device open is named. Nothing is
// changed by a search; a failure throws and leaves no descriptor open.

#include "HolderSearch.h"

#include "PortPlatform.h"
#include "UnixDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace PortPlatform {

namespace {

// The test seam: set on the test's thread, called from the thread that searches for an opening.
struct HolderSearchProbe {
    std::mutex mutex;
    std::function<void(long)> probe;
    std::atomic<bool> set{false};

    void operator()(long pid)
    {
        if (!set)
            return;
        const std::lock_guard<std::mutex> one(mutex);
        if (probe)
            probe(pid);
    }
};

HolderSearchProbe& holderSearchProbe()
{
    static HolderSearchProbe probe;
    return probe;
}

// The process's name, read through the same /proc/<pid> folder its descriptors were found in
// (a pid reused meanwhile cannot lend its name), with anything unprintable shown as '?'.
std::string nameInFolder(int processFolder)
{
    const Descriptor comm(::openat(processFolder, "comm", O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    const ssize_t length = comm.get() >= 0 ? ::read(comm.get(), text, sizeof text - 1) : 0;
    std::string name(text, size_t(std::max<ssize_t>(length, 0)));
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    for (char& c : name) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return name;
}

// Most descriptors that name a path name one of a few (/dev/null, shared libraries, fonts):
// each path is looked at once, by its name, rather than once for every descriptor.
using PathIsDevice = std::unordered_map<std::string, bool>;

// Whether the process has the character device open, looked up in its /proc/<pid> folder.
bool holdsDevice(int processFolder, dev_t device, PathIsDevice& pathIsDevice)
{
    if (::faccessat(processFolder, "fd", R_OK | X_OK, 0) != 0)
        return false; // not ours to look into
    Descriptor fdFolder(::openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Folder descriptors(fdFolder.get() >= 0 ? ::fdopendir(fdFolder.get()) : nullptr);
    if (!descriptors)
        return false;
    fdFolder.release(); // the folder handle owns it now
    const int folderHandle = ::dirfd(descriptors.get());
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
        if (descriptor->d_name[0] == '.')
            continue;
        // Sockets, pipes and the like, most of a desktop's descriptors, name no path; only
        // what does is worth a look at the device behind it.
        char target[PATH_MAX];
        const ssize_t length =
            ::readlinkat(folderHandle, descriptor->d_name, target, sizeof target);
        if (length <= 0) {
            if (errno == EACCES)
                return false; // the folder may be listed, but its links are not ours to follow
            continue;
        }
        if (target[0] != '/')
            continue;
        const std::string path(target, size_t(length));
        bool isDevice = false;
        struct stat opened {};
        if (const auto known = pathIsDevice.find(path); known != pathIsDevice.end()) {
            isDevice = known->second;
        } else if (::stat(path.c_str(), &opened) == 0) {
            isDevice = S_ISCHR(opened.st_mode) && opened.st_rdev == device;
            pathIsDevice.emplace(path, isDevice);
        } else {
            // A path this process cannot see (deleted, or in another mount namespace): the
            // descriptor itself says what it is.
            isDevice = ::fstatat(folderHandle, descriptor->d_name, &opened, 0) == 0 &&
                       S_ISCHR(opened.st_mode) && opened.st_rdev == device;
        }
        if (isDevice)
            return true;
    }
    return false;
}

} // namespace

// Another process that has the character device open, as the kernel shows it in /proc (what
// fuser reads). Only processes whose descriptors this user may read are looked into. A holder
// that forks and ends while the walk goes on hands its descriptor to a process the walk never
// listed, so the processes that appeared meanwhile are walked too, until a walk finds none new.
std::optional<Holder> otherHolder(dev_t device, const std::atomic<bool>* cancelled)
{
    // Far more walks than a machine starting processes without pause needs to settle; past them
    // the search stops, as one that found nothing.
    constexpr int MostWalks = 1000;
    const long self = long(::getpid());
    std::unordered_set<long> walked;
    PathIsDevice pathIsDevice;
    for (int walk = 0; walk < MostWalks; ++walk) {
        const Folder processes(::opendir("/proc"));
        if (!processes)
            return std::nullopt;
        const int proc = ::dirfd(processes.get());
        std::vector<long> fresh;
        while (const dirent* process = ::readdir(processes.get())) {
            const std::string name = process->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            if (const long pid = std::stol(name); pid != self && walked.insert(pid).second)
                fresh.push_back(pid);
        }
        if (fresh.empty())
            return std::nullopt;
        for (const long pid : fresh) {
            if (cancelled && *cancelled)
                return std::nullopt;
            if (!cancelled)
                holderSearchProbe()(pid);
            const Descriptor processFolder(
                ::openat(proc, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (processFolder.get() >= 0 && holdsDevice(processFolder.get(), device, pathIsDevice))
                return Holder{pid, nameInFolder(processFolder.get())};
        }
    }
    return std::nullopt;
}

std::string heldBy(const Holder& holder)
{
    return "held by another program (" + holder.shown() + ")";
}

std::string processName(long pid)
{
    const Descriptor folder(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() >= 0 ? nameInFolder(folder.get()) : std::string();
}

void setHolderSearchProbe(std::function<void(long)> probe)
{
    HolderSearchProbe& seam = holderSearchProbe();
    const std::lock_guard<std::mutex> lock(seam.mutex);
    seam.set = bool(probe);
    seam.probe = std::move(probe);
}

} // namespace PortPlatform
