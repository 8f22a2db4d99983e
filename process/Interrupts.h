#pragma once

// The interrupts both programs end on, delivered on the event loop (in the zoltaprocess
// library).

#include <QObject>

class QSocketNotifier;

// Ctrl-C, SIGTERM, a hang-up (an SSH session that went away), Ctrl-\ and every other signal
// that would end the process by default and is sent to end it (SIGUSR1, SIGALRM, a CPU time
// limit, ...), turned into a signal on the event loop: the program ends at a point of its
// choosing, never in the middle of a save. Installed with the object, one at a time; once it
// is gone they are ignored until the process ends.
class Interrupts : public QObject {
    Q_OBJECT

public:
    // Throws std::runtime_error, in the user's words, when the interrupts cannot reach the
    // event loop (no descriptor left for the wake-up pipe).
    explicit Interrupts(QObject* parent = nullptr);
    ~Interrupts() override;

    // Linux: catches the interrupts from the start of main on, before the event loop is there,
    // and takes them off the signals a launcher blocked: one that comes meanwhile is told by the
    // first Interrupts made, rather than ending the process by the signal. Before main nothing
    // can catch them: the system is still loading the program's libraries.
    static void catchFromTheStart();

    // Whether an interrupt has arrived since the start.
    bool received() const;
#ifndef Q_OS_WIN
    // Readable once an interrupt has arrived: lets a blocking wait (the question) end on it.
    int wakeHandle() const
    {
        return wake_[0];
    }
    // For tests: run by a signal handler after it has read the wake-up pipe's write end and
    // before it writes to it, on the thread the signal reached, so a test can hold a handler
    // there. Null, the default, runs nothing.
    static void setHandlerProbe(void (*probe)());
#endif

signals:
    void interrupted();

private:
    void deliver();

#ifndef Q_OS_WIN
    int wake_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
#endif
};
