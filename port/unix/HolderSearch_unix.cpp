// The holder search in one pass: the device's names under /dev, then the kernel's list of
// file locks, then the process ids, then each process's descriptors whose links name the
// device, each checked through the descriptor itself. The first holder found is named. Nothing
// is changed and nothing outside /dev and /proc is looked at. An error that is neither a
// process gone nor a folder not this user's to see makes the search unable to tell.

#include "HolderSearch.h"

#include "PortPlatform.h"
#include "UnixDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <vector>

namespace PortPlatform {

namespace {

// The test seam: called with each process the search looks at.
std::function<void(long)>& holderSearchProbe()
{
    static std::function<void(long)> probe;
    return probe;
}

// A small file of /proc/<pid>, read through that folder (a pid reused meanwhile cannot lend its
// name); empty when it cannot be read.
std::string readSmall(int processFolder, const char* name)
{
    const Descriptor file(::openat(processFolder, name, O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t length = file.get() >= 0 ? ::read(file.get(), text, sizeof text) : 0;
    return std::string(text, size_t(std::max<ssize_t>(length, 0)));
}

// A name as a message shows it: anything unprintable, and the brackets and commas the message
// puts around it (a process may name itself ", of a.service)"), as '?'.
std::string printable(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e || c == '(' || c == ')' || c == ',')
            c = '?';
    }
    return text;
}

Holder holderInFolder(long pid, int processFolder)
{
    return {pid, printable(readSmall(processFolder, "comm")),
            serviceOf(readSmall(processFolder, "cgroup"))};
}

// Where a link's text leads, as a path under /dev, without asking any file system: udev's links
// are relative ("../../ttyUSB0"); /dev/fd and /dev/stdin lead into /proc and are no name of a
// device.
std::string underDev(const std::string& folder, std::string_view text)
{
    std::vector<std::string_view> parts;
    const std::string joined =
        text.starts_with('/') ? std::string(text) : folder + "/" + std::string(text);
    std::string_view rest = joined;
    while (!rest.empty()) {
        const size_t end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    if (parts.size() < 2 || parts.front() != "dev")
        return {};
    std::string path;
    for (const std::string_view part : parts)
        path += "/" + std::string(part);
    return path;
}

// Any user may mount a file system of their own under /dev/shm, and one whose server has stopped
// answering would hold up every look into it: only the kernel's devtmpfs (or whatever /dev
// itself is) and devpts are looked through.
void addDeviceNames(const std::string& folder, dev_t device, dev_t devFileSystem, int depth,
                    DeviceNames& names)
{
    const Folder entries(::opendir(folder.c_str()));
    if (!entries) {
        // A folder of a device's own that only its group may read (VirtualBox's) names no
        // serial port this user could have opened through it.
        if (errno != EACCES || depth == 4)
            names.complete = false;
        return;
    }
    const int handle = ::dirfd(entries.get());
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat node {};
        if (::fstatat(handle, entry->d_name, &node, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISCHR(node.st_mode) && node.st_rdev == device) {
            names.nodes.push_back(path);
            names.nodeFiles.emplace_back(node.st_dev, node.st_ino);
        } else if (S_ISLNK(node.st_mode)) {
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(handle, entry->d_name, text, sizeof text);
            const std::string target =
                length > 0 ? underDev(folder, std::string_view(text, size_t(length))) : "";
            struct stat led {};
            if (!target.empty() && !target.starts_with("/dev/shm/") &&
                ::stat(target.c_str(), &led) == 0 && S_ISCHR(led.st_mode) && led.st_rdev == device)
                names.links.push_back(path);
        } else if (S_ISDIR(node.st_mode) && depth > 0) {
            struct statfs fileSystem {};
            if (node.st_dev == devFileSystem || (::statfs(path.c_str(), &fileSystem) == 0 &&
                                                 fileSystem.f_type == DEVPTS_SUPER_MAGIC))
                addDeviceNames(path, device, devFileSystem, depth - 1, names);
        }
    }
}

// The holder of a flock or POSIX lock on one of the device's nodes, from /proc/locks: "1: FLOCK
// ADVISORY WRITE 812 00:05:87 0 EOF", the file as the major and minor (hex) of its file system
// and its inode. A request still waiting carries "->" and holds nothing.
long lockHolder(const DeviceNames& names, bool* readable)
{
    *readable = true;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) {
        *readable = false;
        return 0;
    }
    long holder = 0;
    char line[512];
    while (holder == 0 && std::fgets(line, sizeof line, locks)) {
        if (std::strstr(line, "->"))
            continue;
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        char kind[32], mode[32], access[32];
        if (std::sscanf(line, "%*d: %31s %31s %31s %ld %x:%x:%lu", kind, mode, access, &pid, &major,
                        &minor, &inode) != 7 ||
            pid <= 0 || pid == long(::getpid()))
            continue;
        const dev_t fileSystem = makedev(major, minor);
        if (std::any_of(names.nodeFiles.begin(), names.nodeFiles.end(), [&](const auto& file) {
                return file.first == fileSystem && file.second == inode;
            }))
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

enum class Holds { No, Yes, CannotTell };

// A failure to read a process's folder that says nothing of the device: the process has ended
// since it was listed, or its descriptors are not this user's to see.
bool endedOrNotOurs(int code)
{
    return code == ENOENT || code == ESRCH || code == EACCES || code == EPERM;
}

// Whether the process has the character device open, looked up in its /proc/<pid> folder.
// Only a descriptor whose link names the device under /dev is looked at, and then through the
// descriptor itself (the same name in another mount namespace may be another device): a path
// elsewhere may lie on a mount whose server has gone away (a network home), where a look at it
// would wait for ever.
Holds holdsDevice(int processFolder, dev_t device, const DeviceNames& names)
{
    Descriptor fdFolder(::openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdFolder.get() < 0)
        return endedOrNotOurs(errno) ? Holds::No : Holds::CannotTell;
    const Folder descriptors(::fdopendir(fdFolder.get()));
    if (!descriptors)
        return Holds::CannotTell;
    fdFolder.release(); // the folder handle owns it now
    const int folderHandle = ::dirfd(descriptors.get());
    static constexpr std::string_view Deleted = " (deleted)";
    errno = 0;
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
        if (descriptor->d_name[0] == '.')
            continue;
        // Sockets, pipes and the like, most of a desktop's descriptors, name no path at all.
        char target[PATH_MAX];
        const ssize_t length =
            ::readlinkat(folderHandle, descriptor->d_name, target, sizeof target);
        if (length <= 0) {
            if (errno == EACCES || errno == EPERM)
                return Holds::No; // the folder may be listed, but its links are not ours
            if (errno != ENOENT)
                return Holds::CannotTell;
            continue; // closed since it was listed
        }
        std::string_view named(target, size_t(length));
        if (named.ends_with(Deleted))
            named.remove_suffix(Deleted.size()); // a node removed since, such as a pulled adapter
        if (std::find(names.nodes.begin(), names.nodes.end(), named) == names.nodes.end())
            continue;
        // What the kernel already knows of the file, never asked of its file system: the same
        // name in another mount namespace may lie on a mount whose server has stopped.
        struct statx opened {};
        if (::statx(folderHandle, descriptor->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &opened) !=
            0) {
            if (errno == ENOENT)
                continue; // closed since it was listed
            if (errno == ESRCH)
                return Holds::No; // the process has ended
            return Holds::CannotTell;
        }
        if (S_ISCHR(opened.stx_mode) &&
            makedev(opened.stx_rdev_major, opened.stx_rdev_minor) == device)
            return Holds::Yes;
    }
    // A listing cut short by an error has not seen every descriptor.
    return errno == 0 || endedOrNotOurs(errno) ? Holds::No : Holds::CannotTell;
}

std::string cannotLook(const std::string& what)
{
    return what + ": " + systemReason(errno);
}

} // namespace

// Every user may read a process's control group; cgroup v2 has one line, v1 a systemd hierarchy
// among others.
std::string serviceOf(const std::string& cgroups)
{
    std::string_view rest = cgroups;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // cgroup v2's one line, or v1's systemd hierarchy.
        if (!line.starts_with("0::") && line.find(":name=systemd:") == std::string_view::npos)
            continue;
        line.remove_prefix(line.find(":/") + 1);
        if (!line.starts_with("/system.slice/"))
            return {};
        std::string_view unit;
        for (size_t at = 0; at != std::string_view::npos;) {
            const size_t next = line.find('/', at + 1);
            const std::string_view part = line.substr(at + 1, next - at - 1);
            if (part.ends_with(".service"))
                unit = part;
            at = next;
        }
        return printable(std::string(unit));
    }
    return {};
}

DeviceNames namesInDev(dev_t device)
{
    DeviceNames names;
    if (struct stat dev{}; ::stat("/dev", &dev) == 0)
        addDeviceNames("/dev", device, dev.st_dev, 4, names);
    else
        names.complete = false;
    return names;
}

HolderSearchResult otherHolder(dev_t device, std::chrono::milliseconds limit,
                               SearchProgress* progress)
{
    using Outcome = HolderSearchResult::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const DeviceNames names = namesInDev(device);
    if (!names.complete)
        return {Outcome::Unknown, {}, cannotLook("the names of the device in /dev cannot be read")};
    bool locksRead = false;
    if (const long locker = lockHolder(names, &locksRead); locker > 0)
        return {Outcome::Held, holderOf(locker), {}};
    if (!locksRead)
        return {Outcome::Unknown, {}, cannotLook("the list of locks cannot be read")};
    const Folder processes(::opendir("/proc"));
    if (!processes)
        return {Outcome::Unknown, {}, cannotLook("the list of processes cannot be read")};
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
        if (processFolder.get() < 0) {
            if (endedOrNotOurs(errno))
                continue; // ended since it was listed
            return {Outcome::Unknown, {}, cannotLook("the processes cannot be looked into")};
        }
        switch (holdsDevice(processFolder.get(), device, names)) {
        case Holds::Yes:
            return {Outcome::Held, holderInFolder(pid, processFolder.get()), {}};
        case Holds::CannotTell: {
            const int code = errno;
            // Ended while it was looked at: it holds nothing now.
            if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                break;
            const Holder looked = holderInFolder(pid, processFolder.get());
            errno = code;
            return {Outcome::Unknown,
                    {},
                    cannotLook("whether " + looked.shown() + " holds it cannot be told")};
        }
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

Holder holderOf(long pid)
{
    const Descriptor folder(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() >= 0 ? holderInFolder(pid, folder.get()) : Holder{pid, {}, {}};
}

void setHolderSearchProbe(std::function<void(long)> probe)
{
    holderSearchProbe() = std::move(probe);
}

} // namespace PortPlatform
