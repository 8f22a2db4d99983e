// The holder search in one pass: the process ids first, then each process's descriptors whose
// links name the device under /dev, each checked through the descriptor itself. The first
// holder found is named. Nothing is changed and nothing outside /dev is looked at.

#include "HolderSearch.h"

#include "PortPlatform.h"
#include "UnixDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unordered_set>
#include <vector>

namespace PortPlatform {

namespace {

// The test seam: called with each process the search looks at.
std::function<void(long)>& holderSearchProbe()
{
    static std::function<void(long)> probe;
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

enum class Holds { No, Yes, CannotTell };

// Every name the device has under /dev (device nodes only; links are followed by the kernel
// before a descriptor's link text is made). Only /dev's own file systems are looked through, the
// kernel's devtmpfs and devpts: any user may mount a file system of their own under /dev/shm,
// and one whose server has stopped answering would hold up every look into it.
using DeviceNames = std::unordered_set<std::string>;
void addDeviceNames(const std::string& folder, dev_t device, dev_t devFileSystem, int depth,
                    DeviceNames& names)
{
    const Folder entries(::opendir(folder.c_str()));
    if (!entries)
        return;
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat node {};
        if (::fstatat(::dirfd(entries.get()), entry->d_name, &node, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISCHR(node.st_mode) && node.st_rdev == device) {
            names.insert(path);
        } else if (S_ISDIR(node.st_mode) && depth > 0) {
            struct statfs fileSystem {};
            if (node.st_dev == devFileSystem || (::statfs(path.c_str(), &fileSystem) == 0 &&
                                                 fileSystem.f_type == DEVPTS_SUPER_MAGIC))
                addDeviceNames(path, device, devFileSystem, depth - 1, names);
        }
    }
}

// Whether the process has the character device open, looked up in its /proc/<pid> folder.
// Only a descriptor whose link names the device under /dev is looked at, and then through the
// descriptor itself (the same name in another mount namespace may be another device): a path
// elsewhere may lie on a mount whose server has gone away (a network home), where a look at it
// would wait for ever.
Holds holdsDevice(int processFolder, dev_t device, const DeviceNames& names)
{
    if (::faccessat(processFolder, "fd", R_OK | X_OK, 0) != 0)
        return Holds::No; // not ours to look into
    Descriptor fdFolder(::openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Folder descriptors(fdFolder.get() >= 0 ? ::fdopendir(fdFolder.get()) : nullptr);
    if (!descriptors)
        return Holds::No;
    fdFolder.release(); // the folder handle owns it now
    const int folderHandle = ::dirfd(descriptors.get());
    static constexpr std::string_view Deleted = " (deleted)";
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
        if (descriptor->d_name[0] == '.')
            continue;
        // Sockets, pipes and the like, most of a desktop's descriptors, name no path at all.
        char target[PATH_MAX];
        const ssize_t length =
            ::readlinkat(folderHandle, descriptor->d_name, target, sizeof target);
        if (length <= 0) {
            if (errno == EACCES)
                return Holds::No; // the folder may be listed, but its links are not ours
            continue;
        }
        std::string_view named(target, size_t(length));
        if (named.ends_with(Deleted))
            named.remove_suffix(Deleted.size()); // a node removed since, such as a pulled adapter
        if (!names.contains(std::string(named)))
            continue;
        // What the kernel already knows of the file, never asked of its file system: the same
        // name in another mount namespace may lie on a mount whose server has stopped.
        struct statx opened {};
        if (::statx(folderHandle, descriptor->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &opened) !=
            0) {
            if (errno == ENOENT)
                continue; // closed since it was listed
            return Holds::CannotTell;
        }
        if (S_ISCHR(opened.stx_mode) &&
            makedev(opened.stx_rdev_major, opened.stx_rdev_minor) == device)
            return Holds::Yes;
    }
    return Holds::No;
}

} // namespace

HolderSearchResult otherHolder(dev_t device, std::chrono::milliseconds limit,
                               SearchProgress* progress)
{
    using Outcome = HolderSearchResult::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    DeviceNames names;
    if (struct stat dev{}; ::stat("/dev", &dev) == 0)
        addDeviceNames("/dev", device, dev.st_dev, 4, names);
    const Folder processes(::opendir("/proc"));
    if (!processes)
        return {Outcome::Unknown, {}, "the list of processes cannot be read"};
    // Listed first, so a search that runs out of time can say how much it left.
    std::vector<long> pids;
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string_view name = process->d_name;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos)
            pids.push_back(std::stol(process->d_name));
    }
    const int proc = ::dirfd(processes.get());
    const long self = long(::getpid());
    for (size_t looked = 0; looked < pids.size(); ++looked) {
        const long pid = pids[looked];
        if (pid == self)
            continue;
        if (progress)
            progress->lookingAt = pid;
        if (holderSearchProbe())
            holderSearchProbe()(pid);
        if (std::chrono::steady_clock::now() > deadline)
            return {Outcome::Unknown,
                    {},
                    std::to_string(pids.size() - looked) + " of the " +
                        std::to_string(pids.size()) +
                        " programs running were not looked at in the " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                        " s the search may take"};
        const Descriptor processFolder(
            ::openat(proc, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (processFolder.get() < 0)
            continue; // ended since it was listed
        switch (holdsDevice(processFolder.get(), device, names)) {
        case Holds::Yes:
            return {Outcome::Held, Holder{pid, nameInFolder(processFolder.get())}, {}};
        case Holds::CannotTell:
            return {Outcome::Unknown,
                    {},
                    "whether " + Holder{pid, nameInFolder(processFolder.get())}.shown() +
                        " holds it cannot be told"};
        case Holds::No:
            break;
        }
    }
    return {};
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
    holderSearchProbe() = std::move(probe);
}

} // namespace PortPlatform
