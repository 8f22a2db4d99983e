#include "PortPlatform.h"

#include "OpenFailures.h"
#include "PortChoice.h"
#include "ZoltaExceptions.h"

#include <QByteArray>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace PortPlatform {

namespace {

QByteArray portVariable(quint16 comNumber)
{
    return "ZOLTA_COM" + QByteArray::number(comNumber);
}

// Descriptors and folder handles, closed on every way out, an exception's included.
class Descriptor {
public:
    explicit Descriptor(int handle) : handle_(handle) {}
    ~Descriptor()
    {
        if (handle_ >= 0)
            ::close(handle_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return handle_; }
    int release() { return std::exchange(handle_, -1); }

private:
    int handle_;
};

struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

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

struct Holder {
    long pid = 0;
    std::string name;
};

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

// Lets every other thread of the machine run first: for work that nobody waits for.
void yieldToEverything() noexcept
{
#ifdef SCHED_IDLE
    const sched_param none{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
#endif
}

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

// Openings of the node that the kernel reports: an opening by anyone but this program while it
// holds the device, or by anyone at all while it does not, can make a new holder. Closings
// cannot; a node removed, renamed or re-linked is another device's, perhaps.
constexpr uint32_t OpeningEvents = IN_OPEN | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

struct FreeDevice {
    enum class State { Searching, Free, Unknown };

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

namespace {

// A watch for openings of the device node; null where the kernel gives none (no inotify, or the
// user's instances used up), which only means searching at the next opening.
std::shared_ptr<FreeDevice> watchForOpenings(const QString& device)
{
    try {
        const QByteArray path = QFile::encodeName(device);
        Descriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        struct stat node {};
        // Watched first and then looked at: a node replaced in between is reported (IN_ATTRIB).
        if (watch.get() < 0 ||
            ::inotify_add_watch(watch.get(), path.constData(), OpeningEvents) < 0 ||
            ::stat(path.constData(), &node) != 0 || !S_ISCHR(node.st_mode))
            return nullptr;
        auto known = std::make_shared<FreeDevice>(path.toStdString(), watch.get(), node);
        watch.release(); // known owns it now
        return known;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Whether the device named is still known to have no holder besides this program: found free,
// the very node that was watched, and no opening reported since. A search ahead that has not
// finished yet, perhaps held back by a busy machine, is not waited for.
bool stillFree(FreeDevice& known)
{
    int queued = 0;
    return known.outcome() == FreeDevice::State::Free &&
           ::ioctl(known.watch.get(), FIONREAD, &queued) == 0 && queued == 0;
}
bool stillFree(FreeDevice& known, const QByteArray& path, const struct stat& named)
{
    return known.path == path.toStdString() && known.node.st_dev == named.st_dev &&
           known.node.st_ino == named.st_ino && known.node.st_rdev == named.st_rdev &&
           stillFree(known);
}

// The thread that searches ahead of an opening, alone and yielding to everything, so a busy
// desktop's search takes a core for a while but never from anything else: started at the first
// preparation and then blocked, without wake-ups, between searches. A newer preparation
// replaces one not yet begun.
class Preparer {
public:
    static Preparer& instance()
    {
        static Preparer preparer;
        return preparer;
    }

    void post(const std::shared_ptr<FreeDevice>& known)
    {
        if (!thread_.joinable()) {
            known->settle(FreeDevice::State::Unknown);
            return;
        }
        std::shared_ptr<FreeDevice> replaced;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            replaced = std::exchange(next_, known);
        }
        if (replaced)
            replaced->settle(FreeDevice::State::Unknown);
        wake_.notify_one();
    }

private:
    Preparer()
    {
        try {
            thread_ = std::thread([this] {
                yieldToEverything();
                serve();
            });
        } catch (const std::system_error&) {
            // no thread to be had: every opening searches for itself
        }
    }
    ~Preparer()
    {
        std::shared_ptr<FreeDevice> waiting;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            waiting = std::move(next_);
            if (current_)
                current_->cancelled = true;
        }
        if (waiting)
            waiting->settle(FreeDevice::State::Unknown);
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || next_; });
            if (stopping_)
                return;
            const std::shared_ptr<FreeDevice> known = std::move(next_);
            current_ = known.get();
            lock.unlock();
            search(*known);
            lock.lock();
            current_ = nullptr;
        }
    }

    static void search(FreeDevice& known)
    {
        FreeDevice::State outcome = FreeDevice::State::Unknown;
        try {
            if (!otherHolder(known.node.st_rdev, nullptr, &known.cancelled) && !known.cancelled)
                outcome = FreeDevice::State::Free;
        } catch (...) {
            // a search that failed knows nothing; the opening searches for itself
        }
        known.settle(outcome);
    }

    std::thread thread_;
    std::mutex mutex_; // guards what follows
    std::condition_variable wake_;
    std::shared_ptr<FreeDevice> next_;
    FreeDevice* current_ = nullptr;
    bool stopping_ = false;
};

int systemCodeOf(const Exception& failure)
{
    if (const auto* own = dynamic_cast<const EAPDException*>(&failure))
        return own->errorCode();
    if (const auto* system = dynamic_cast<const EInOutError*>(&failure))
        return system->errorCode();
    return 0;
}

} // namespace

PortName portName(quint16 comNumber)
{
    const QString mapped = qEnvironmentVariable(portVariable(comNumber).constData());
    const QString setBy =
        mapped.isEmpty() ? QString() : QString::fromLatin1(portVariable(comNumber));
    if (comNumber == 1) {
        const PortChoice::Choice choice = PortChoice::portOne(
            mapped, mapped.isEmpty() ? PortChoice::listTtys() : QList<PortChoice::Tty>{});
        return {choice.device, choice.passedOver, setBy};
    }
    if (!mapped.isEmpty())
        return {mapped, {}, setBy};
    return {QStringLiteral("/dev/ttyS%1").arg(int(comNumber) - 1), {}, {}};
}

QString portDescription(quint16 comNumber)
{
    const PortName named = portName(comNumber);
    const QString& device = named.device;
    QString what;
    if (!named.setBy.isEmpty())
        what = QStringLiteral("set by ") + named.setBy;
    else if (device.startsWith(QStringLiteral("/dev/ttyUSB")))
        what = QStringLiteral("the USB serial adapter");
    else
        what = QStringLiteral("the built-in serial port");
    return QStringLiteral("Port %1: %2, %3").arg(comNumber).arg(device, what);
}

std::string passedOverLine(quint16 comNumber, const QString& device, const QStringList& passedOver)
{
    return "SetZolta2Dry: port " + std::to_string(comNumber) + " is " +
           QFile::encodeName(device).toStdString() + "; passed over: " +
           QFile::encodeName(passedOver.join(QStringLiteral(", "))).toStdString() + ". Set " +
           portVariable(comNumber).toStdString() + " to use another device.";
}

void reportPassedOver(quint16 comNumber, const QString& device, const QStringList& passedOver)
{
    if (passedOver.isEmpty())
        return;
    const std::string line = passedOverLine(comNumber, device, passedOver) + "\n";
    std::fputs(line.c_str(), stderr);
}

QString resolveDevice(const QString& name)
{
    const bool isPath = name.startsWith(u'/') || name.startsWith(QStringLiteral("./")) ||
                        name.startsWith(QStringLiteral("../"));
    const QString path = isPath ? name : QStringLiteral("/dev/") + name;
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved))
        return QFile::decodeName(resolved);
    return path; // missing or unreadable: the hold says why
}

int lastSystemError()
{
    return errno;
}

void clearSystemError()
{
    errno = 0;
}

bool isSerialDeviceNumber(dev_t device, const QString& sysfsCharFolder)
{
    // Terminals that stand for another one (the process's own, the console, the multiplexer
    // that makes pseudo-terminals, the current virtual console) are never the UPS's port.
    struct Alias {
        unsigned major, minor;
    };
    for (const Alias alias : {Alias{5, 0}, Alias{5, 1}, Alias{5, 2}, Alias{4, 0}}) {
        if (major(device) == alias.major && minor(device) == alias.minor)
            return false;
    }
    // The kernel's class of the device, where it lists one (pseudo-terminals it does not).
    const QByteArray subsystem = QFile::encodeName(
        sysfsCharFolder + QStringLiteral("/%1:%2/subsystem").arg(major(device)).arg(minor(device)));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(subsystem.constData(), target, sizeof target - 1);
    if (length <= 0)
        return true;
    const std::string classPath(target, size_t(length));
    return classPath.size() >= 4 && classPath.compare(classPath.size() - 4, 4, "/tty") == 0;
}

void setHolderSearchProbe(std::function<void(long)> probe)
{
    HolderSearchProbe& seam = holderSearchProbe();
    const std::lock_guard<std::mutex> lock(seam.mutex);
    seam.set = bool(probe);
    seam.probe = std::move(probe);
}

std::string lockFileHolder(const QString& device)
{
    // Where Qt Serial Port looks for its lock file, in its order, and the file's name: the
    // device's name under /dev with every '/' as '_'.
    static const QStringList folders = {
        QStringLiteral("/var/lock"),
        QStringLiteral("/etc/locks"),
        QStringLiteral("/var/spool/locks"),
        QStringLiteral("/var/spool/uucp"),
        QStringLiteral("/tmp"),
        QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"),
        QStringLiteral("/run/lock"),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = device.startsWith(QStringLiteral("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    for (const QString& folder : folders) {
        qint64 pid = 0;
        QString host, application;
        QLockFile lock(folder + QStringLiteral("/LCK..") + name);
        if (lock.getLockInfo(&pid, &host, &application))
            return "locked by another program (pid " + std::to_string(pid) + ")";
    }
    return {};
}

void throwOpenFailure(QSerialPort::SerialPortError error, int systemCode, std::string reason)
{
    OpenFailures::throwForErrno(error, systemCode, std::move(reason));
}

std::string openFailureText(quint16 comNumber, const PortName& named, const QString& device,
                            const Exception& failure)
{
    const std::string variable = portVariable(comNumber).toStdString();
    const QString shown = shownDevice(named.device, device);
    std::string line = "cannot open port " + std::to_string(comNumber) + " (" +
                       QFile::encodeName(shown).toStdString() + "): " + failure.what() + ".";
    const int code = systemCodeOf(failure);
    std::string help;
    if (code == EACCES || code == EPERM)
        help = "Join the dialout group (sudo adduser $USER dialout) and log in again.";
    else if (code == EBUSY || code == EWOULDBLOCK)
        help = "Close the program that holds it, then try again.";
    else if (OpenFailures::meansNoSerialPort(code))
        help = !named.setBy.isEmpty()
                   ? "Check that " + named.setBy.toStdString() + " names the serial device."
                   : "Plug in the USB serial adapter, or set " + variable +
                         " to the device (see man SetZolta2Dry).";
    return help.empty() ? line : line + " " + help;
}

void reportOpenFailure(const std::string& text)
{
    const std::string line = "SetZolta2Dry: " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

bool drainOutput(DeviceHandle handle)
{
    int result;
    do
        result = ::tcdrain(handle);
    while (result != 0 && errno == EINTR); // an interrupt must not cut the lines short
    return result == 0;
}

void ExclusiveHold::acquire(const QString& device)
{
    release();
    const QByteArray path = QFile::encodeName(device);
    // Looked at before it is opened: opening a file, a directory or a device that is no
    // serial port (some act on being opened) does nothing useful, and it is never written to.
    struct stat named {};
    if (::stat(path.constData(), &named) != 0)
        throwOpenFailure(QSerialPort::UnknownError, errno);
    if (S_ISDIR(named.st_mode))
        throwOpenFailure(QSerialPort::UnknownError, EISDIR);
    const std::string notSerial = "not a serial port";
    if (!S_ISCHR(named.st_mode) || !isSerialDeviceNumber(named.st_rdev))
        throwOpenFailure(QSerialPort::UnknownError, ENOTTY, notSerial);

    // Asked before this program's own opening, which the watch would report too.
    const bool knownFree = free_ && stillFree(*free_, path, named);
    forget();

    Descriptor handle(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (handle.get() < 0)
        throwOpenFailure(QSerialPort::UnknownError, errno);
    auto refuse = [](int code, std::string reason = {}) {
        throwOpenFailure(QSerialPort::UnknownError, code, std::move(reason));
    };
    struct stat opened {};
    if (::fstat(handle.get(), &opened) != 0)
        refuse(errno);
    if (!S_ISCHR(opened.st_mode) || opened.st_rdev != named.st_rdev || !::isatty(handle.get()))
        refuse(ENOTTY, notSerial); // a device that is no terminal, or the name changed under us
    if (::flock(handle.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        refuse(code, code == EWOULDBLOCK ? "held by another program" : std::string());
    }
    if (!knownFree) {
        if (const std::optional<Holder> holder =
                otherHolder(opened.st_rdev, &SearchHelpers::instance(), nullptr))
            refuse(EBUSY,
                   "held by another program (" +
                       (holder->name.empty() ? std::string("pid ") : holder->name + ", pid ") +
                       std::to_string(holder->pid) + ")");
    }
    handle_ = handle.release();
}

ExclusiveHold::~ExclusiveHold()
{
    release();
    forget();
}

void ExclusiveHold::prepare(const QString& device) noexcept
{
    forget();
    free_ = watchForOpenings(device);
    if (free_)
        Preparer::instance().post(free_);
}

bool ExclusiveHold::isPrepared() const
{
    return free_ && stillFree(*free_);
}

void ExclusiveHold::forget() noexcept
{
    if (free_)
        free_->cancelled = true; // a search still under way is of no more use
    free_.reset();
}

bool ExclusiveHold::isHeldDevice(DeviceHandle handle) const
{
    struct stat held {};
    struct stat opened {};
    return handle_ >= 0 && ::fstat(handle_, &held) == 0 && ::fstat(handle, &opened) == 0 &&
           S_ISCHR(opened.st_mode) && opened.st_rdev == held.st_rdev;
}

void ExclusiveHold::release() noexcept
{
    if (handle_ >= 0) {
        ::close(handle_); // closing the descriptor drops the flock
        handle_ = -1;
    }
}

} // namespace PortPlatform
