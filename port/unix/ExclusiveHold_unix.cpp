// Holding the serial device against other programs: the lock file first, then the device opened,
// flocked and made exclusive, and only then the search for other holders, so a program that
// opened it meanwhile is seen. Nothing of the line is touched before the flock is this
// program's; a refusal leaves nothing held and the line's settings as they were found (only its
// echo is off while the search runs).
// The work runs on a thread that lives only while it does; a look that does not come back in
// time is left to itself, holding nothing of the device.

#include "HeldDevice.h"

#include "HolderSearch.h"
#include "PortPlatform.h"
#include "ZoltaExceptions.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace PortPlatform {

namespace {

constexpr const char* NotSerial = "not a serial port";

// How long the calling thread waits for the hold beyond the search's own limit: time for
// another program's lock file to be written and for the device to open.
constexpr std::chrono::milliseconds HoldMargin{2000};

// The node a device name stands for, judged before it is opened: opening a file, a directory or
// a device that is no serial port (some act on being opened) does nothing useful, and it is
// never written to. Throws the open failure class for a node that is no serial port.
struct stat judgedNode(const QString& device)
{
    const QByteArray path = QFile::encodeName(device);
    struct stat named {};
    if (::stat(path.constData(), &named) != 0)
        throwOpenFailure(DeviceError::UnknownError, errno);
    if (S_ISDIR(named.st_mode))
        throwOpenFailure(DeviceError::UnknownError, EISDIR);
    if (!S_ISCHR(named.st_mode) || !isSerialDeviceNumber(named.st_rdev))
        throwOpenFailure(DeviceError::UnknownError, ENOTTY, NotSerial);
    return named;
}

// Refuses a device that another process has open, or whose holders cannot be told.
void refuseIfHeld(const HolderSearchResult& found)
{
    switch (found.outcome) {
    case HolderSearchResult::Outcome::Held:
        throwOpenFailure(DeviceError::UnknownError, EBUSY, heldBy(found.holder));
    case HolderSearchResult::Outcome::Unknown:
        throwOpenFailure(DeviceError::UnknownError, EBUSY,
                         "it may be held by another program: " + found.unknown);
    case HolderSearchResult::Outcome::Free:
        break;
    }
}

// Refuses a device made exclusive (TIOCEXCL): by the program that holds it when the search
// finds one, and otherwise says what keeps it so. opened: this program could open it anyway,
// as a privileged one can, and the search looked at every process.
[[noreturn]] void refuseExclusive(const HolderSearchResult& found, bool opened)
{
    refuseIfHeld(found);
    throwOpenFailure(
        DeviceError::UnknownError, EBUSY,
        std::string("it is set for exclusive use (TIOCEXCL), ") +
            (opened ? "but no program has it open: one that ended without undoing that left it "
                      "so"
                    : "and no program of this user's has it open: another user's program holds "
                      "it, or one that ended without undoing that left it so") +
            ". It stays so until the device is closed everywhere; a pseudo-terminal, until the "
            "program at its other end closes it");
}

// What the worker and the waiting thread share. The worker hands over what it holds as soon
// as it holds it, so a thread that stops waiting can let go of it.
struct Work {
    std::mutex mutex;
    std::condition_variable changed; // done, or what is held handed over
    bool done = false;
    bool taking = false; // between the start of the hold and its handing over
    std::atomic<bool> abandoned{false};
    std::exception_ptr failure;
    HeldDevice held;
    SearchProgress progress;
    Descriptor finished{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void finish(std::exception_ptr failed)
    {
        const std::lock_guard guard(mutex);
        done = true;
        failure = std::move(failed);
        changed.notify_all();
        const eventfd_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(finished.get(), &one, sizeof one);
    }
};

// Ends the worker's taking of the hold: what it holds goes to the waiting thread when kept and
// still wanted, and is let go otherwise, before the waiting thread hears of it. Whether it was
// kept.
bool handOver(Work& work, HeldDevice&& held, bool keep)
{
    const std::lock_guard guard(work.mutex);
    keep = keep && !work.abandoned;
    if (keep)
        work.held = std::move(held);
    else
        held.release();
    work.taking = false;
    work.changed.notify_all();
    return keep;
}

// While it lives, the user's input to the application goes nowhere: during a hold no control
// takes a click or a key, and none is kept back to be taken after it. Closing a window is no
// such input (Qt counts it as user input and would keep it back too).
class InputDropped : public QObject {
public:
    InputDropped()
    {
        if (QCoreApplication* const application = QCoreApplication::instance())
            application->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
        }
    }
};

// Runs job on a thread of its own and waits for it on this thread's event loop, at most limit.
// Returns what the job held; throws its failure, EAbort when stopped, or the open failure for a
// job that did not come back in time, saying what it was looking at.
HeldDevice runHeld(const std::function<void(Work&)>& job, std::chrono::milliseconds limit,
                   OpeningStop& stop)
{
    const auto work = std::make_shared<Work>();
    if (work->finished.get() < 0)
        throwOpenFailure(DeviceError::UnknownError, errno);
    const Descriptor alarm(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (alarm.get() < 0)
        throwOpenFailure(DeviceError::UnknownError, errno);
    std::thread worker;
    try {
        worker = std::thread([work, job] {
            try {
                job(*work);
                work->finish({});
            } catch (...) {
                work->finish(std::current_exception());
            }
        });
    } catch (const std::system_error& failure) {
        throw EOutOfMemory("no thread can be started to look for programs that hold it (" +
                           std::string(std::strerror(failure.code().value())) +
                           "): this user or the system runs as many processes as it may "
                           "(ulimit -u). Close some programs, then try again");
    }
    // Whatever leaves this early (an exception out of the event loop) leaves the worker to end
    // by itself, unwanted.
    const auto leave = qScopeGuard([&] {
        stop.wait = nullptr;
        if (worker.joinable()) {
            work->abandoned = true;
            worker.detach();
        }
    });

    QEventLoop wait;
    QSocketNotifier finished(work->finished.get(), QSocketNotifier::Read);
    QObject::connect(&finished, &QSocketNotifier::activated, &wait, &QEventLoop::quit);
    itimerspec due{};
    due.it_value.tv_sec = limit.count() / 1000;
    due.it_value.tv_nsec = long(limit.count() % 1000) * 1000000;
    ::timerfd_settime(alarm.get(), 0, &due, nullptr);
    QSocketNotifier timeUp(alarm.get(), QSocketNotifier::Read);
    QObject::connect(&timeUp, &QSocketNotifier::activated, &wait, &QEventLoop::quit);
    stop.wait = &wait;
    // Every event but the timers' is handled meanwhile: the window repaints and closes, and
    // its handlers, which timers and input start, wait for the hold. A loop that cannot run at
    // all (the application is on its way out) is a stop too.
    if (!stop.requested) {
        const InputDropped dropped;
        if (wait.exec(QEventLoop::X11ExcludeTimers) < 0)
            stop.requested = true;
    }
    stop.wait = nullptr;

    HeldDevice held;
    std::exception_ptr failure;
    long lookingAt = 0;
    {
        // A worker stopped before it has handed over what it holds lets go of it itself, soon:
        // it is waited for, so nothing of it outlives the program.
        std::unique_lock guard(work->mutex);
        if (!work->done) {
            work->abandoned = true;
            work->changed.wait_for(guard, HoldMargin, [&] { return work->done || !work->taking; });
        }
        held = std::move(work->held);
        failure = work->failure;
        lookingAt = work->progress.lookingAt;
    }
    if (work->abandoned) {
        worker.detach();
        held.release();
        if (stop.requested)
            throw EAbort();
        throwOpenFailure(
            DeviceError::UnknownError, EBUSY,
            "it may be held by another program: the search for programs using it did not finish "
            "in " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s" +
                (lookingAt > 0 ? ": " + holderOf(lookingAt).shown() + " did not answer"
                               : std::string()));
    }
    worker.join();
    if (stop.requested)
        throw EAbort(); // a close that came as the hold was ready: what it holds goes
    if (failure)
        std::rethrow_exception(failure);
    return held;
}

} // namespace

HeldDevice::HeldDevice(HeldDevice&& other) noexcept
{
    *this = std::move(other);
}

HeldDevice& HeldDevice::operator=(HeldDevice&& other) noexcept
{
    if (this != &other) {
        release();
        lock = std::move(other.lock);
        device = std::move(other.device);
        exclusive = std::exchange(other.exclusive, false);
        found = std::exchange(other.found, std::nullopt);
    }
    return *this;
}

HeldDevice::~HeldDevice()
{
    release();
}

void HeldDevice::release() noexcept
{
    // Only the echo is put back, and only on a line as this program left it: a line that
    // another program has set since stays as that program set it.
    const tcflag_t echo = ECHO | ECHONL;
    termios line{};
    const bool asLeft = found && device.get() >= 0 && ::tcgetattr(device.get(), &line) == 0 &&
                        line.c_lflag == (found->c_lflag & ~echo) &&
                        line.c_iflag == found->c_iflag && line.c_oflag == found->c_oflag;
    if (asLeft) {
        line.c_lflag = found->c_lflag;
        ::tcsetattr(device.get(), TCSANOW, &line);
    }
    found.reset();
    if (exclusive && device.get() >= 0)
        ::ioctl(device.get(), TIOCNXCL);
    exclusive = false;
    device = Descriptor(-1); // closing the descriptor drops the flock
    lock = LockFile();
}

void OpeningStop::request()
{
    requested = true;
    if (wait)
        wait->quit();
}

HeldDevice holdDevice(const QString& device, dev_t number, OpeningStop& stop, const QString& named)
{
    const QByteArray path = QFile::encodeName(device);
    const auto job = [device, path, number, named](Work& work) {
        {
            const std::lock_guard guard(work.mutex);
            if (work.abandoned)
                return;
            work.taking = true;
        }
        HeldDevice held;
        held.lock = LockFile::take(device, work.abandoned, named);
        held.device =
            Descriptor(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        const int handle = held.device.get();
        if (handle < 0) {
            // A terminal made exclusive refuses every opening but a privileged one.
            const int code = errno;
            handOver(work, std::move(held), false);
            if (code == EBUSY)
                refuseExclusive(otherHolder(number, HolderSearchLimit, &work.progress), false);
            throwOpenFailure(DeviceError::UnknownError, code);
        }
        struct stat opened {};
        if (::fstat(handle, &opened) != 0)
            throwOpenFailure(DeviceError::UnknownError, errno);
        // A device that is no terminal, or a name re-pointed since it was judged.
        if (!S_ISCHR(opened.st_mode) || opened.st_rdev != number || !::isatty(handle))
            throwOpenFailure(DeviceError::UnknownError, ENOTTY, NotSerial);
        // Locked, or made exclusive, by another program: refused before any of the line's
        // settings is touched, so the line stays exactly as its holder keeps it.
        int exclusive = 0;
        if (::flock(handle, LOCK_EX | LOCK_NB) != 0 ||
            (::ioctl(handle, TIOCGEXCL, &exclusive) == 0 && exclusive)) {
            const int code = exclusive || errno == EWOULDBLOCK ? EBUSY : errno;
            handOver(work, std::move(held), false);
            if (code == EBUSY) {
                const HolderSearchResult found =
                    otherHolder(number, HolderSearchLimit, &work.progress);
                if (exclusive)
                    refuseExclusive(found, true);
                refuseIfHeld(found);
            }
            throwOpenFailure(DeviceError::UnknownError, code,
                             code == EBUSY ? "held by another program" : std::string());
        }
        held.exclusive = ::ioctl(handle, TIOCEXCL) == 0;
        // Echo off as soon as the line is this program's to touch, nothing else: while the
        // search runs, the far end's bytes are not sent back to it, and a program that turns
        // out to hold the line loses no more than their echo.
        if (termios line{}; ::tcgetattr(handle, &line) == 0) {
            held.found = line;
            line.c_lflag &= ~tcflag_t(ECHO | ECHONL);
            ::tcsetattr(handle, TCSANOW, &line);
        }
        if (handOver(work, std::move(held), true))
            refuseIfHeld(otherHolder(number, HolderSearchLimit, &work.progress));
    };
    return runHeld(job, HolderSearchLimit + HoldMargin, stop);
}

void checkBeforeOpening(const QString& device, const QString& named)
{
    const dev_t number = judgedNode(device).st_rdev;
    OpeningStop stop;
    runHeld(
        [device, number, named](Work& work) {
            refuseIfHeld(otherHolder(number, HolderSearchLimit, &work.progress));
            if (const LockVerdict locked = LockFile::judgeOthers(device, work.abandoned, named);
                locked.outcome != LockVerdict::Outcome::Free)
                refuse(locked);
        },
        HolderSearchLimit + HoldMargin, stop);
}

dev_t judgedDevice(const QString& device)
{
    return judgedNode(device).st_rdev;
}

} // namespace PortPlatform
