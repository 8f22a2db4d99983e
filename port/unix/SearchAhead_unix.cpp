// The search made ahead of an opening, by one thread that gives way to the desktop, and the
// inotify watch that reports openings of the device node meanwhile. A failure here only makes
// the next opening search for itself.

#include "SearchAhead.h"

#include "HolderSearch.h"

#include <QFile>

#include <condition_variable>
#include <optional>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace PortPlatform {

namespace {

// Lets the desktop go first: the search ahead is work nobody waits for. The thread stays in
// the normal scheduling class, so it still gets the processor within a few milliseconds when
// the program ends; a thread in the idle class could wait seconds for it on a busy machine, and
// the program's end waits for every thread to go.
void giveWay() noexcept
{
    constexpr int Niceness = 10;
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), Niceness);
}

// Openings of the node that the kernel reports: an opening by anyone but this program while it
// holds the device, or by anyone at all while it does not, can make a new holder. Closings
// cannot; a node removed, renamed or re-linked is another device's, perhaps.
constexpr uint32_t OpeningEvents = IN_OPEN | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The thread that searches ahead of an opening, alone and giving way to the desktop: started at
// the first preparation and then blocked, without wake-ups, between searches. A newer
// preparation replaces one not yet begun. It also closes the watches that are no longer wanted:
// the kernel takes a while to close one.
//
// It is never joined and its state is never destroyed: the program's end neither waits for a
// search under way nor pulls its state from under it.
class Preparer {
public:
    static Preparer& instance()
    {
        static Preparer* const preparer = new Preparer;
        return *preparer;
    }

    void post(const std::shared_ptr<FreeDevice>& known)
    {
        std::shared_ptr<FreeDevice> replaced;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                known->settle(FreeDevice::State::Unknown);
                return;
            }
            replaced = std::exchange(next_, known);
            if (replaced)
                retired_.push_back(replaced);
        }
        if (replaced)
            replaced->settle(FreeDevice::State::Unknown);
        wake_.notify_one();
    }

    void retire(std::shared_ptr<FreeDevice> known) noexcept
    {
        known->cancelled = true; // a search still under way is of no more use
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                retired_.push_back(std::move(known));
                wake_.notify_one();
                return;
            }
        } catch (const std::bad_alloc&) {
        }
        // No thread to hand it to: it is closed here when known goes.
    }

private:
    Preparer()
    {
        try {
            std::thread([this] {
                giveWay();
                serve();
            }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // no thread to be had: every opening searches for itself
        }
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return next_ || !retired_.empty(); });
            std::vector<std::shared_ptr<FreeDevice>> closing = std::move(retired_);
            retired_.clear();
            std::shared_ptr<FreeDevice> known = std::move(next_);
            lock.unlock();
            closing.clear(); // closes their watches, outside the lock
            if (known) {
                search(*known);
                known.reset(); // perhaps the last holder: its watch closes outside the lock
            }
            lock.lock();
        }
    }

    static void search(FreeDevice& known)
    {
        FreeDevice::State outcome = FreeDevice::State::Unknown;
        try {
            if (const std::optional<Holder> holder =
                    otherHolder(known.node.st_rdev, &known.cancelled))
                outcome = FreeDevice::State::Held;
            else if (!known.cancelled)
                outcome = FreeDevice::State::Free;
        } catch (...) {
            // a search that failed knows nothing; the opening searches for itself
        }
        known.settle(outcome);
    }

    std::mutex mutex_; // guards what follows
    std::condition_variable wake_;
    std::shared_ptr<FreeDevice> next_;
    std::vector<std::shared_ptr<FreeDevice>> retired_;
    bool running_ = false;
};

} // namespace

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

void searchAhead(const std::shared_ptr<FreeDevice>& known)
{
    Preparer::instance().post(known);
}

void retire(std::shared_ptr<FreeDevice> known) noexcept
{
    if (known)
        Preparer::instance().retire(std::move(known));
}

} // namespace PortPlatform
