// The console's interrupts: a signal becomes the interrupted() signal on the event loop, and a
// handler running on another thread while the handling is taken away never writes into a
// descriptor that was opened later under the same number.

#include "Interrupts.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

class InterruptsTest : public QObject {
    Q_OBJECT

    // How long a handler is held while the handling is taken away. A removal that does not wait
    // for it ends within 2.1 ms here (the worst of 200 runs, load average 7 on two cores).
    static constexpr std::chrono::milliseconds HandlerHeldFor{20};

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

    // Every signal that would end the process by default and is sent to end it (Ctrl-\\, a
    // launcher's SIGUSR1, a CPU time limit, ...) ends it as Ctrl-C does: on the event loop.
    void everySignalSentToEndTheProgramBecomesAnInterrupt_data()
    {
        QTest::addColumn<int>("number");
        for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU})
            QTest::addRow("%s", sigabbrev_np(number)) << number;
    }
    void everySignalSentToEndTheProgramBecomesAnInterrupt()
    {
        QFETCH(int, number);
        Interrupts interrupts;
        QSignalSpy interrupted(&interrupts, &Interrupts::interrupted);
        ::kill(::getpid(), number);
        QVERIFY(interrupted.wait(5000));
    }

    // Caught from the start of main, an interrupt that comes before there is an event loop to
    // tell, or while a launcher kept it blocked, is told once the first Interrupts is made.
    void anInterruptBeforeTheEventLoopIsToldOnceItIsThere_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::newRow("caught") << false;
        QTest::newRow("blocked by the launcher") << true;
    }
    void anInterruptBeforeTheEventLoopIsToldOnceItIsThere()
    {
        QFETCH(bool, blocked);
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGQUIT);
        if (blocked)
            QCOMPARE(::pthread_sigmask(SIG_BLOCK, &quit, nullptr), 0);
        const auto unblock = qScopeGuard([&] { ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr); });
        if (blocked)
            ::raise(SIGQUIT); // kept pending
        Interrupts::catchFromTheStart();
        if (!blocked)
            ::raise(SIGQUIT);
        Interrupts interrupts;
        QSignalSpy interrupted(&interrupts, &Interrupts::interrupted);
        QVERIFY(interrupted.wait(5000));
        QTest::qWait(50); // nothing to wait on: a second announcement would come meanwhile
        QCOMPARE(interrupted.size(), 1);
    }

    // A handler held after it has read the wake-up pipe's write end, before it writes: the
    // handling taken away meanwhile keeps the pipe open until the handler is through, so a pipe
    // opened in between gets other numbers and never the handler's byte.
    void aLateHandlerNeverWritesIntoALaterDescriptor()
    {
        static std::atomic<int> handler; // 1: held in the probe; 2: let go
        handler = 0;
        Interrupts::setHandlerProbe([] {
            handler = 1;
            while (handler != 2)
                std::this_thread::yield();
        });
        std::mutex removal;
        std::condition_variable removalEnded;
        bool removed = false;
        bool removedWhileHeld = false;
        int later[2] = {-1, -1};
        auto interrupts = std::make_unique<Interrupts>();
        std::thread receiver;
        std::thread meanwhile;
        const auto cleanUp = qScopeGuard([&] {
            handler = 2;
            if (receiver.joinable())
                receiver.join();
            if (meanwhile.joinable())
                meanwhile.join();
            Interrupts::setHandlerProbe(nullptr);
            ::close(later[0]);
            ::close(later[1]);
        });

        receiver = std::thread([] { ::raise(SIGHUP); }); // to that thread alone
        QTRY_COMPARE(handler.load(), 1);
        meanwhile = std::thread([&] {
            {
                // The removal, under way on the test's thread, must wait for the handler.
                std::unique_lock lock(removal);
                removedWhileHeld =
                    removalEnded.wait_for(lock, HandlerHeldFor, [&] { return removed; });
            }
            if (::pipe2(later, O_NONBLOCK | O_CLOEXEC) != 0)
                later[0] = later[1] = -1;
            handler = 2;
        });
        interrupts.reset();
        {
            const std::lock_guard lock(removal);
            removed = true;
        }
        removalEnded.notify_one();
        meanwhile.join();
        receiver.join();
        QVERIFY2(!removedWhileHeld, "the handling was taken away while a handler was writing");
        QVERIFY(later[0] >= 0);
        char byte;
        QCOMPARE(::read(later[0], &byte, 1), ssize_t(-1)); // nothing arrived in the later pipe
    }

    // The same race at full speed, for ThreadSanitizer (test_interrupts_tsan), which sees the
    // handler's write and the removal's close unordered however rarely the timing shows it. In
    // a normal build a fault here is seldom caught: signals are taken by one thread that does
    // nothing else, so that one often finds its handler under way while this thread takes the
    // handling away, closes the wake-up pipe and opens another pipe that gets the same numbers.
    void handlersRacingTheRemovalRaceNothingUnderThreadSanitizer()
    {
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
