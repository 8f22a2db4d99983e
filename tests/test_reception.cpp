// Data from the UPS: every announcement resets the no-reply count and takes exactly the
// announced bytes off the input; the reply line keeps what it may and never overruns.

#include "ComPort.h"
#include "ZoltaController.h"
#include "support/ControllerFakes.h"
#include "support/RealPortRig.h"

#include <QSignalSpy>
#include <QTest>

// Puts bytes on a port's input, tells the controller how many have arrived and looks at what its
// reply line, no-reply count and view hold afterwards. Most tests use the nested rig, which calls
// the controller's handlers directly on fakes, so no event loop is needed. The last one uses a
// real port, whose own signal supplies the counts. The tabled test compares the whole reply
// buffer, padding included.
class ReceptionTest : public QObject {
    Q_OBJECT

    struct Rig : ControllerRig<> {
        // Leaves the no-reply count above zero, since a reset could not be seen from a count
        // already at 0.
        Rig()
        {
            port.deviceAvailable = true;
            controller.LMDButton1Click();
            controller.Timer1Timer();
            controller.LMDButton1Click();
            controller.Timer1Timer(); // two silent checks: the count stands at 2
        }
        // The bytes must be on the input before the call, because the controller reads them during
        // it. The count is 16 bits wide, so one call can announce at most 65535 bytes.
        void announce(const QByteArray& bytes)
        {
            port.incoming += bytes;
            controller.ComPort1TriggerAvail(quint16(bytes.size()));
        }
    };

private slots:
    void replyLine_data()
    {
        QTest::addColumn<QByteArrayList>("announcements");
        QTest::addColumn<QByteArray>("kept");
        // The full size of the buffer, not of the text in it: 42 until a line has been completed,
        // 35 from then on.
        QTest::addColumn<int>("length");

        const QByteArray longLine(1000, 'x');
        QTest::newRow("nothing yet") << QByteArrayList{} << QByteArray() << 42;
        QTest::newRow("many bytes in one announcement")
            << QByteArrayList{"#230.0 50.0"} << QByteArray("#230.0 50.0") << 42;
        QTest::newRow("a line split over announcements")
            << QByteArrayList{"#23", "0.0", " 50"} << QByteArray("#230.0 50") << 42;
        QTest::newRow("LF last completes the line")
            << QByteArrayList{"#230.0\r\n"} << QByteArray() << 35;
        // The LF itself is not kept, and the length stays 42 because no new line was begun.
        QTest::newRow("LF in the middle completes nothing")
            << QByteArrayList{"AB\nCD"} << QByteArray("ABCD") << 42;
        QTest::newRow("after a completed line the count starts again")
            << QByteArrayList{"AB\r\n", "CD"} << QByteArray("CD") << 35;
        // The size 11 is given because the data starts with a NUL, where a plain C string would
        // end. DEL and 0xff are kept.
        QTest::newRow("control bytes and ! $ * @ are dropped")
            << QByteArrayList{QByteArray("\x00\x01!A$*@\tB\x7f\xff", 11)}
            << QByteArray("AB\x7f\xff") << 42;
        QTest::newRow("an over-long first line stops at 42")
            << QByteArrayList{longLine} << QByteArray(42, 'x') << 42;
        QTest::newRow("later lines stop at 35")
            << QByteArrayList{"a\n", longLine} << QByteArray(35, 'x') << 35;
        QTest::newRow("an empty announcement changes nothing")
            << QByteArrayList{"AB", ""} << QByteArray("AB") << 42;
    }
    void replyLine()
    {
        QFETCH(QByteArrayList, announcements);
        QFETCH(QByteArray, kept);
        QFETCH(int, length);
        Rig rig;
        for (const QByteArray& announcement : announcements)
            rig.announce(announcement);
        const ReplyLine& line = rig.controller.replyLine();
        QCOMPARE(int(line.RxCount()), kept.size());
        QCOMPARE(line.RxBuffer().size(), length);
        QCOMPARE(line.RxBuffer().left(kept.size()), kept);
        // What follows the kept bytes must be spaces: 11 kept bytes in a buffer of 42 leave 31 of
        // them.
        QCOMPARE(line.RxBuffer().mid(kept.size()), QByteArray(length - kept.size(), ' '));
    }

    void everyAnnouncementResetsTheCountAndNothingElse()
    {
        Rig rig;
        QCOMPARE(rig.controller.noReplyCount(), quint8(2));
        const bool saveEnabled = rig.view.saveEnabled;
        rig.controller.ComPort1TriggerAvail(0); // even an empty one
        QCOMPARE(rig.controller.noReplyCount(), quint8(0));
        rig.announce("status\r\n");
        QCOMPARE(rig.controller.noReplyCount(), quint8(0));
        QVERIFY(rig.port.sent.isEmpty());
        QVERIFY(rig.view.boxes.isEmpty());
        QVERIFY(rig.view.status.isEmpty());
        QCOMPARE(rig.view.saveEnabled, saveEnabled);
        QVERIFY(!rig.timer.enabled);
    }

    void exactlyTheAnnouncedBytesAreRead()
    {
        Rig rig;
        // Set directly, not through announce(), so that more bytes wait (6) than are announced
        // (4).
        rig.port.incoming = "ABCDEF";
        rig.controller.ComPort1TriggerAvail(4);
        QCOMPARE(rig.port.incoming, QByteArray("EF"));
        QCOMPARE(rig.controller.replyLine().RxBuffer().left(4), QByteArray("ABCD"));
    }

    void eachAnnouncementOnARealPortCountsOnlyUnreadBytes()
    {
        RealPortRig rig;
        QVERIFY(rig.peer.isValid());
        ComPort& port = rig.port;
        ZoltaController& controller = rig.controller;
        controller.LMDButton1Click();
        QVERIFY(port.isOpen());
        QList<quint16> counts;
        // The controller reads the bytes inside the signal, so a later count that included them
        // again would push the total past 13.
        connect(&port, &ComPort::triggerAvail, this, [&](quint16 count) {
            counts << count;
            controller.ComPort1TriggerAvail(count);
        });

        QVERIFY(rig.peer.send("#230.0"));
        // Waiting here splits the line over at least two announcements: 6 bytes now, 7 with the
        // rest.
        QTRY_COMPARE(int(controller.replyLine().RxCount()), 6);
        QVERIFY(rig.peer.send(" 50.0\r\n"));
        // The buffer's size shows the completed line; RxCount is back at 0 by then, as before the
        // first byte.
        QTRY_COMPARE(controller.replyLine().RxBuffer().size(), ReplyLine::NextLength);
        int total = 0;
        for (quint16 count : counts)
            total += count;
        QCOMPARE(total, 13); // no byte announced twice, none missed
        QVERIFY_THROWS_EXCEPTION(EBufferIsEmpty, port.getChar());
    }
};

QTEST_GUILESS_MAIN(ReceptionTest)
#include "test_reception.moc"
