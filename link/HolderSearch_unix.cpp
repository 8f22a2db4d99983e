// Finds another process that holds the serial device: every process whose descriptors this
// user may read is looked into, and the first that has the device open is named. Nothing is
// changed by a search; a failure throws and leaves no descriptor open.

#include "HolderSearch.h"

#include "PortPlatform.h"
#include "UnixDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace PortPlatform {

namespace {

// The test seam: set on the test's thread, called from the search's threads, one at a time.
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
std::string processName(int processFolder)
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

// Threads that take their share of a holder search: started at the first search and kept,
// blocked and without wake-ups, until the program ends, so a Connect starts no thread.
class SearchHelpers {
public:
    static SearchHelpers& instance()
    {
        static SearchHelpers helpers;
        return helpers;
    }

    unsigned count() const { return unsigned(threads_.size()); }

    // Runs part(0) here and part(1) to part(count()) on the helpers; returns when all are done.
    // part must not throw.
    void run(const std::function<void(unsigned)>& part)
    {
        const std::lock_guard<std::mutex> oneSearch(searching_);
        std::unique_lock<std::mutex> lock(mutex_);
        part_ = &part;
        pending_ = count();
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        part(0);
        lock.lock();
        done_.wait(lock, [this] { return pending_ == 0; });
        part_ = nullptr;
    }

private:
    SearchHelpers()
    {
        const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1;
        for (unsigned part = 1; part <= helpers; ++part) {
            try {
                threads_.emplace_back([this, part] { serve(part); });
            } catch (const std::system_error&) {
                break; // no thread to be had: fewer parts, each searched all the same
            }
        }
    }
    ~SearchHelpers()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    void serve(unsigned part)
    {
        unsigned long served = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != served; });
            if (stopping_)
                return;
            served = generation_;
            const std::function<void(unsigned)>* work = part_;
            lock.unlock();
            (*work)(part);
            lock.lock();
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex searching_; // one search at a time
    std::mutex mutex_;     // guards what follows
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(unsigned)>* part_ = nullptr;
    unsigned long generation_ = 0;
    unsigned pending_ = 0;
    bool stopping_ = false;
};

SearchHelpers& searchHelpers()
{
    return SearchHelpers::instance();
}

// Another process that has the character device open, as the kernel shows it in /proc (what
// fuser reads). Only processes whose descriptors this user may read are looked into. The kernel
// spends a few microseconds on each descriptor, which adds up on a busy desktop, so the
// processes are shared out among the machine's cores, when there are helpers. A search ahead
// can be given up (cancelled), and then finds none; one made for an opening (no cancelled) runs
// to the end, and only it calls the test seam.
std::optional<Holder> otherHolder(dev_t device, SearchHelpers* helpers,
                                  const std::atomic<bool>* cancelled)
{
    const Folder processes(::opendir("/proc"));
    if (!processes)
        return std::nullopt;
    const int proc = ::dirfd(processes.get());
    const long self = long(::getpid());
    std::vector<long> pids;
    while (const dirent* process = ::readdir(processes.get())) {
        const std::string name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (const long pid = std::stol(name); pid != self)
            pids.push_back(pid);
    }

    const unsigned parts = 1 + (helpers ? helpers->count() : 0);
    std::atomic<bool> over{false};
    std::vector<std::optional<Holder>> found(parts);
    std::vector<std::exception_ptr> failures(parts);
    auto search = [&](unsigned part) {
        try {
            PathIsDevice pathIsDevice;
            for (size_t i = part; i < pids.size() && !over && !(cancelled && *cancelled);
                 i += parts) {
                if (!cancelled)
                    holderSearchProbe()(pids[i]);
                const std::string pid = std::to_string(pids[i]);
                const Descriptor processFolder(
                    ::openat(proc, pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (processFolder.get() >= 0 &&
                    holdsDevice(processFolder.get(), device, pathIsDevice)) {
                    found[part] = Holder{pids[i], processName(processFolder.get())};
                    over = true;
                }
            }
        } catch (...) {
            failures[part] = std::current_exception();
            over = true;
        }
    };
    if (helpers)
        helpers->run(search);
    else
        search(0);
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    for (const std::optional<Holder>& holder : found) {
        if (holder)
            return holder;
    }
    return std::nullopt;
}

void setHolderSearchProbe(std::function<void(long)> probe)
{
    HolderSearchProbe& seam = holderSearchProbe();
    const std::lock_guard<std::mutex> lock(seam.mutex);
    seam.set = bool(probe);
    seam.probe = std::move(probe);
}

} // namespace PortPlatform
