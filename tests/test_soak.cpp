// Many rounds of Connect, link check and Save through the real port against a talking peer on
// a pseudo-terminal, on a timer the test ticks: every save arrives whole, and descriptors and
// memory stay flat.

#include "support/OpenDescriptors.h"
#include "support/RealPortRig.h"
#include "support/SignalWait.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTest>

namespace {

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();

// Under AddressSanitizer, resident memory mostly counts the sanitizer's own allocator, which
// touches fresh pages as freed blocks pass through its quarantine, more or fewer depending on
// how much each round frees. What the program holds is what it allocated and has not freed.
qint64 heldKiB()
{
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
}
#else
// Resident memory.
qint64 heldKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}
#endif

} // namespace

class SoakTest : public QObject {
    Q_OBJECT

private slots:
    void manyRoundsOfConnectCheckAndSave()
    {
        constexpr int rounds = 300;
        constexpr int warmUp = 30;
        const QByteArray save = "Xw\r\nR38=8007\r\n";
        const QByteArray status = "#230.0 229.5 050.0 013.6 025 00001001\r";

        RealPortRig rig;
        QVERIFY(rig.peer.isValid());
        Pty& peer = rig.peer;
        ComPort& port = rig.port;
        FakeTimer& timer = rig.timer;
        FakeView& view = rig.view;
        ZoltaController& controller = rig.controller;
        qsizetype taken = 0;
        QObject::connect(&port, &ComPort::triggerAvail, [&](quint16 count) {
            controller.ComPort1TriggerAvail(count);
            taken += count;
        });
        // What the port writes reaches the UPS's end while the event loop runs; this wakes the
        // wait for it as soon as it does.
        QSocketNotifier atTheUps(peer.master(), QSocketNotifier::Read);

        int descriptorsAfterWarmUp = 0;
        qint64 memoryAfterWarmUp = 0;
        for (int round = 1; round <= rounds; ++round) {
            controller.LMDButton1Click();
            QVERIFY2(controller.connected(), qPrintable(view.boxes.join('\n')));
            // The UPS talks before each check, so none ever fails.
            QVERIFY(peer.send(status));
            QVERIFY(waitForSignalled(&port, &ComPort::triggerAvail,
                                     [&] { return taken >= status.size() * round; }));
            QCOMPARE(taken, status.size() * round);
            QCOMPARE(controller.noReplyCount(), quint8(0));
            QVERIFY(timer.isEnabled());
            controller.Timer1Timer();
            QVERIFY(view.saveEnabled);
            controller.LMDButton2Click();
            QVERIFY(!view.saveEnabled);
            controller.Timer1Timer();
            QVERIFY(waitForSignalled(&atTheUps, &QSocketNotifier::activated, [&] {
                return peer.received().size() >= save.size() * round;
            }));
            QCOMPARE(peer.received().size(), save.size() * round);
            if (round == warmUp) {
                descriptorsAfterWarmUp = openDescriptors();
                memoryAfterWarmUp = heldKiB();
            }
        }
        QCOMPARE(peer.received(), save.repeated(rounds));
        // One status text a save, and not one failed check in any round.
        QCOMPARE(view.statuses, QStringList(rounds, QStringLiteral(" Saving configuration")));
        QVERIFY(view.boxes.isEmpty());
        QCOMPARE(openDescriptors(), descriptorsAfterWarmUp);
        const qint64 grown = heldKiB() - memoryAfterWarmUp;
        qInfo("%d rounds; memory grew %lld KiB after the first %d", rounds, grown, warmUp);
        QVERIFY2(grown < 1024, qPrintable(QString::number(grown)));
    }
};

QTEST_GUILESS_MAIN(SoakTest)
#include "test_soak.moc"
