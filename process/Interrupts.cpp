// Interrupts: signal handlers that wake the event loop through a pipe on Linux, the console
// control handler on Windows.

#include "Interrupts.h"

#include <QMetaObject>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> arrived{false};

#ifdef Q_OS_WIN
std::atomic<Interrupts*> installed{nullptr};

// Runs on a thread of its own that the system starts; the event loop gets the news.
BOOL WINAPI onConsoleControl(DWORD event)
{
    arrived = true;
    if (Interrupts* const receiver = installed)
        QMetaObject::invokeMethod(receiver, "interrupted", Qt::QueuedConnection);
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}
#else
// Every signal whose default ends the process and that a user, a terminal, a launcher or a
// resource limit sends to end it. Left at their defaults: the faults of the program itself
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, and SIGABRT from abort()), after which it
// cannot go on; SIGPIPE and SIGXFSZ, ignored (StandardStreams); the real-time signals, which
// are the programs' and libraries' own to use.
constexpr int Handled[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU};
// The handler runs on whichever thread the signal reaches, while the owner's thread installs
// and removes the pipe: the end it writes to, and how many handlers are between reading it and
// writing, are shared through atomics (lock-free, so a handler may touch them).
std::atomic<int> wakeWriteEnd{-1};
std::atomic<int> handlersWriting{0};
// An interrupt that may have come while no pipe was there to tell of it: before the first
// Interrupts, from the start of main on.
std::atomic<bool> untold{false};
std::atomic<void (*)()> handlerProbe{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void onSignal(int)
{
    ++handlersWriting;
    const int saved = errno;
    arrived = true;
    untold = true; // before the write end is read: an Interrupts installed meanwhile tells it
    if (const int writeEnd = wakeWriteEnd; writeEnd >= 0) {
        if (const auto probe = handlerProbe.load())
            probe();
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    }
    --handlersWriting;
    errno = saved;
}

void handleSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls go on after the handler: the opening and the save are never cut short.
    action.sa_flags = SA_RESTART;
    for (const int number : Handled)
        ::sigaction(number, &action, nullptr);
}

// Why the wake-up pipe cannot be made, in the user's words.
std::string pipeFailure(int code)
{
    rlimit open{};
    if (code == EMFILE && ::getrlimit(RLIMIT_NOFILE, &open) == 0)
        return "it ran out of file descriptors, of which it may have " +
               std::to_string(open.rlim_cur) + " open (ulimit -n)";
    return std::string("the pipe its interrupts wake it through cannot be made: ") +
           std::strerror(code);
}
#endif

} // namespace

Interrupts::Interrupts(QObject* parent) : QObject(parent)
{
#ifdef Q_OS_WIN
    installed = this;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(pipeFailure(errno));
    wakeWriteEnd = wake_[1];
    notifier_ = new QSocketNotifier(wake_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Interrupts::deliver);
    handleSignals();
    if (untold.exchange(false)) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
    }
#endif
}

Interrupts::~Interrupts()
{
#ifdef Q_OS_WIN
    // Left installed: it only notes the interrupt from now on, so one that arrives while the
    // program ends does not end it another way.
    installed = nullptr;
#else
    // Ignored from now until the process has ended, not put back to their default: an interrupt
    // while the program ends, after the lines have gone out, must not turn its status into a
    // death by signal that says nothing of the save.
    for (const int number : Handled)
        std::signal(number, SIG_IGN);
    // A handler that read the write end before it was taken away writes to it before it is
    // closed: a descriptor opened later under the same number never gets its byte.
    wakeWriteEnd = -1;
    while (handlersWriting != 0)
        std::this_thread::yield();
    untold = false;
    ::close(wake_[0]);
    ::close(wake_[1]);
#endif
}

void Interrupts::catchFromTheStart()
{
#ifndef Q_OS_WIN
    handleSignals();
    // A launcher may have blocked them: one that came meanwhile, kept pending, arrives now.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : Handled)
        sigaddset(&handled, number);
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
#endif
}

#ifndef Q_OS_WIN
void Interrupts::setHandlerProbe(void (*probe)())
{
    handlerProbe = probe;
}
#endif

bool Interrupts::received() const
{
    return arrived;
}

void Interrupts::deliver()
{
#ifndef Q_OS_WIN
    char bytes[16];
    while (::read(wake_[0], bytes, sizeof bytes) > 0) {
    }
#endif
    emit interrupted();
}
