// The search made ahead of an opening, by one thread that yields to everything else on the
// machine, and the inotify watch that reports openings of the device node meanwhile.

#include "SearchAhead.h"

#include "HolderSearch.h"

#include <QFile>

#include <condition_variable>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>

namespace PortPlatform {

namespace {

// Lets every other thread of the machine run first: for work that nobody waits for.
void yieldToEverything() noexcept
{
#ifdef SCHED_IDLE
    const sched_param none{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
#endif
}

// Openings of the node that the kernel reports: an opening by anyone but this program while it
// holds the device, or by anyone at all while it does not, can make a new holder. Closings
// cannot; a node removed, renamed or re-linked is another device's, perhaps.
constexpr uint32_t OpeningEvents = IN_OPEN | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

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

} // namespace PortPlatform
