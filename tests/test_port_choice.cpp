// Which device port 1 is on Linux: the variable, a lone USB adapter, the built-in port. The rule
// is fed with made-up lists and a made-up sysfs folder; no device of the machine is touched.

#include "PortChoice.h"
#include "support/SysfsTty.h"

#include <QTest>

using PortChoice::Tty;
using TtyList = QList<Tty>;
Q_DECLARE_METATYPE(TtyList)

class PortChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void portOneFindsTheAdapter_data()
    {
        QTest::addColumn<QString>("mapped");
        QTest::addColumn<TtyList>("ttys");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("passedOver");
        const Tty uart{"ttyS0", true};
        const Tty noUart{"ttyS0", false};
        const Tty usb0{"ttyUSB0"};
        const Tty usb1{"ttyUSB1"};
        const Tty acm0{"ttyACM0"};
        const QStringList none;
        QTest::newRow("built-in port with a UART, no adapter")
            << "" << TtyList{uart, {"ttyS1", true}} << "/dev/ttyS0" << none;
        QTest::newRow("laptop: no UART, one adapter")
            << "" << TtyList{noUart, usb0} << "/dev/ttyUSB0" << none;
        QTest::newRow("no ttyS0 at all, one adapter")
            << "" << TtyList{usb1} << "/dev/ttyUSB1" << none;
        QTest::newRow("the adapter beside a UART with no connector")
            << "" << TtyList{usb0, uart} << "/dev/ttyUSB0" << QStringList{"/dev/ttyS0"};
        QTest::newRow("two adapters: no guess") << "" << TtyList{noUart, usb0, usb1} << "/dev/ttyS0"
                                                << QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"};
        QTest::newRow("no adapter") << "" << TtyList{noUart} << "/dev/ttyS0" << none;
        QTest::newRow("nothing at all") << "" << TtyList{} << "/dev/ttyS0" << none;
        QTest::newRow("a board on ttyACM is never taken")
            << "" << TtyList{noUart, acm0} << "/dev/ttyS0" << none;
        QTest::newRow("the variable wins over a UART and an adapter")
            << "/dev/ttyUSB7" << TtyList{uart, usb0} << "/dev/ttyUSB7" << none;
        QTest::newRow("the variable names a missing path")
            << "/nonexistent/zolta" << TtyList{noUart, usb0} << "/nonexistent/zolta" << none;
    }
    void portOneFindsTheAdapter()
    {
        QFETCH(QString, mapped);
        QFETCH(TtyList, ttys);
        QFETCH(QString, device);
        QFETCH(QStringList, passedOver);
        QCOMPARE(PortChoice::portOne(mapped, ttys), (PortChoice::Choice{device, passedOver}));
    }

#ifndef Q_OS_WIN // the fixture's links would be Windows shortcuts there
    void theKernelsListIsReadWithoutOpeningADevice()
    {
        // A sysfs tty folder as a laptop with one adapter shows it.
        SysfsTty sysfs;
        QVERIFY(sysfs.isValid());
        QVERIFY(sysfs.add("ttyS0", "0\n"));
        QVERIFY(sysfs.add("ttyS1", "4\n"));
        QVERIFY(sysfs.add("ttyS2")); // no type attribute: no UART known
        QVERIFY(sysfs.add("ttyUSB0"));
        QVERIFY(sysfs.add("ttyACM0"));
        QVERIFY(sysfs.add("tty1"));
        QVERIFY(sysfs.add("ttyUSBx"));
        QCOMPARE(PortChoice::listTtys(sysfs.ttyFolder()),
                 (TtyList{{"ttyS0", false}, {"ttyS1", true}, {"ttyS2", false}, {"ttyUSB0"}}));
        QVERIFY(PortChoice::listTtys(sysfs.ttyFolder() + "/missing").isEmpty());
    }
#endif
};

QTEST_APPLESS_MAIN(PortChoiceTest)
#include "test_port_choice.moc"
