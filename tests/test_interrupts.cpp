// The console's interrupts: a signal becomes the interrupted() signal on the event loop, and a
// handler running on another thread while the handling is taken away never writes into a
// descriptor that was opened later under the same number.

#include "Interrupts.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

class InterruptsTest : public QObject {
    Q_OBJECT

private slots:
    void aSignalBecomesOneInterruptOnTheEventLoop()
    {
        Interrupts interrupts;
        QSignalSpy interrupted(&interrupts, &Interrupts::interrupted);
        QVERIFY(!interrupts.received());
        ::kill(::getpid(), SIGTERM);
        QVERIFY(interrupted.wait(5000));
        QVERIFY(interrupts.received());
        QTest::qWait(50); // nothing to wait on: a second announcement would come meanwhile
        QCOMPARE(interrupted.size(), 1);
    }

    void aLateHandlerNeverWritesIntoALaterDescriptor()
    {
        // Signals are taken by one thread that does nothing else, so that one often finds its
        // handler under way while this thread takes the handling away, closes the wake-up pipe
        // and opens another pipe that gets the same numbers.
        sigset_t hangUp;
        sigemptyset(&hangUp);
        sigaddset(&hangUp, SIGHUP);
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &hangUp, nullptr), 0);
        std::signal(SIGHUP, SIG_IGN); // as between two Interrupts
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            ::pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
            while (!stop) {
            }
        });
        std::thread sender([&] {
            while (!stop)
                ::pthread_kill(receiver.native_handle(), SIGHUP);
        });

        struct Pipe {
            int read = -1;
            int write = -1;
        };
        std::vector<Pipe> later; // the pipes opened after each Interrupts, looked at in turn
        int stray = 0;
        auto lookAtOldest = [&] {
            char byte;
            if (::read(later.front().read, &byte, 1) == 1)
                ++stray;
            ::close(later.front().read);
            ::close(later.front().write);
            later.erase(later.begin());
        };
        QElapsedTimer running;
        running.start();
        while (running.elapsed() < 1000) {
            {
                Interrupts interrupts;
            }
            int ends[2];
            QCOMPARE(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
            later.push_back({ends[0], ends[1]});
            if (later.size() > 64)
                lookAtOldest();
        }
        stop = true;
        sender.join();
        receiver.join();
        while (!later.empty())
            lookAtOldest();
        ::pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr);
        QCOMPARE(stray, 0);
    }
};

QTEST_GUILESS_MAIN(InterruptsTest)
#include "test_interrupts.moc"
