// The controller's whole state table on fakes: every step is a click, a tick of a timer the
// test controls, data from the UPS or a failing device, and each row checks what the user and
// the line end up seeing.

#include "ZoltaController.h"
#include "support/ControllerFakes.h"

#include <QTest>

#include <functional>

// Drives a controller on a fake port, timer and view through sequences of events, then compares
// what was sent, shown, armed and counted. Rig adds a step language to ControllerRig: run turns
// each letter into a handler call or a change to a fake, and gathers escaping exceptions so that a
// sequence goes on after one. The state table feeds whole sequences to run; tests that expect a
// particular exception use run to reach a state, then call the handler themselves. Special ports
// override one FakePort method to fail or report at a chosen moment. Each test and each table row
// builds a fresh rig.
class ControllerTest : public QObject {
    Q_OBJECT

    template <typename Port = FakePort> struct Rig : ControllerRig<Port> {
        using ControllerRig<Port>::port;
        using ControllerRig<Port>::timer;
        using ControllerRig<Port>::view;
        using ControllerRig<Port>::controller;
        // Filled in the order thrown. An exception counts here only if the controller let it out;
        // one it turned into a message box appears in view.boxes instead.
        QStringList failures; // exceptions that escaped a handler, by message

        // Steps: C connect, F connect while the device is missing, S a click on Save, T a tick
        // if the timer is armed, D one byte from the UPS, L the device lost (the port closes
        // itself), A everything written has left the port, H what was written has not left it in
        // time (the far end holds the line back).
        void run(const QString& steps)
        {
            for (const QChar step : steps) {
                // The try is inside the loop, so a handler that throws ends its own step only and
                // the following letters still run.
                try {
                    switch (step.toLatin1()) {
                    case 'C':
                        port.deviceAvailable = true;
                        controller.LMDButton1Click();
                        break;
                    case 'F':
                        // The device stays missing until a later C brings it back.
                        port.deviceAvailable = false;
                        controller.LMDButton1Click();
                        break;
                    case 'S': // a disabled button takes no click
                        // The fake view does not block clicks, so the rule is kept here. An S with
                        // the button disabled is silently skipped, which some rows rely on.
                        if (view.saveEnabled)
                            controller.LMDButton2Click();
                        break;
                    case 'T':
                        // The fake timer never fires by itself, and a T while it is disarmed does
                        // nothing. Extra T's therefore show that a handler has disarmed it.
                        if (timer.enabled)
                            controller.Timer1Timer();
                        break;
                    case 'D':
                        port.incoming += 'x';
                        // The count passed is everything still unread, not just the new byte, so
                        // it grows if the controller leaves bytes in the port.
                        controller.ComPort1TriggerAvail(quint16(port.incoming.size()));
                        break;
                    case 'L':
                        // The port closes before the controller is told, so the handler already
                        // meets a closed port. Closing also discards unread input.
                        port.setOpen(false);
                        controller.ComPort1DeviceLost();
                        break;
                    case 'A':
                        controller.ComPort1BytesSettled(BytesFate::Sent);
                        break;
                    case 'H':
                        controller.ComPort1BytesSettled(BytesFate::HeldBack);
                        break;
                    default:
                        // QFAIL returns from run alone: the remaining steps are dropped, and the
                        // calling test goes on to its own comparisons.
                        QFAIL("unknown step");
                    }
                } catch (const std::exception& e) {
                    failures << QString::fromUtf8(e.what());
                }
            }
        }
    };

private slots:
    void startsIdleWithNothingShown()
    {
        Rig<> rig;
        QCOMPARE(rig.view.caption, QStringLiteral("Reset Vantrel UPS Zolta Signal v1.0"));
        QVERIFY(rig.view.status.isEmpty());
        QVERIFY(!rig.view.saveEnabled);
        QVERIFY(!rig.timer.enabled);
        QVERIFY(!rig.port.open);
        QCOMPARE(rig.controller.noReplyCount(), quint8(0));
        QVERIFY(!rig.controller.connected());
        // The reply buffer starts filled with 42 spaces rather than empty.
        QCOMPARE(rig.controller.replyLine().RxBuffer(), QByteArray(42, ' '));
    }

    void stateTable_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("saveEnabled");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<bool>("armed");
        QTest::addColumn<int>("noReplyCount");
        QTest::addColumn<bool>("connected");

        // The exact bytes of one complete save: two lines in this order, each with its own CR LF.
        // A row expecting them also proves that they were sent just once.
        const QByteArray save = "Xw\r\nR38=8007\r\n";
        const QString cannot = "Cannot initialize COM port";
        const QString commError = "Communication error !";
        const QString saving = " Saving configuration";
        const QString notOpen = "ie_NOpen - device not open";
        const QString saved = ZoltaTexts::Saved;
        const QString nothingSent = ZoltaTexts::NothingSent;
        const QString lost = ZoltaTexts::DeviceLost;
        const QString incomplete = ZoltaTexts::MaybeIncomplete;
        using L = QStringList;

        // clang-format off
        QTest::newRow("connect arms a check")
            << "C" << QByteArray() << "" << false << L{} << L{} << true << 0 << true;
        QTest::newRow("first check passes")
            << "CT" << QByteArray() << "" << true << L{} << L{} << false << 1 << true;
        QTest::newRow("a silent UPS passes two checks of three")
            << "CTCT" << QByteArray() << "" << true << L{} << L{} << false << 2 << true;
        // The count goes 1, 2, and the third check brings the error and sets it back to 0.
        QTest::newRow("third silent check fails, Save stays enabled")
            << "CTCTCT" << QByteArray() << commError << true << L{} << L{} << false << 0 << true;
        // Five checks: the third fails and resets the count, and the last two bring it to 2. The
        // error text remains because a passing check writes no status.
        QTest::newRow("the count starts anew after a failed check")
            << "CTCTCTCTCT" << QByteArray() << commError << true << L{} << L{} << false << 2
            << true;
        // Each D clears the count, so each check takes it from 0 to 1 and five checks never reach
        // the third silent one.
        QTest::newRow("a UPS that talks between checks never fails")
            << "CTDCTDCTDCTDCT" << QByteArray() << "" << true << L{} << L{} << false << 1 << true;
        QTest::newRow("two connects before the tick count once")
            << "CCT" << QByteArray() << "" << true << L{} << L{} << false << 1 << true;
        QTest::newRow("save sends both lines after one tick")
            << "CTST" << save << saving << false << L{} << L{} << false << 1 << true;
        QTest::newRow("save click disables the button at once")
            << "CTS" << QByteArray() << "" << false << L{} << L{} << true << 1 << true;
        // The second check never happens: the save takes over its tick, so the count stays at the
        // 1 left by the first.
        QTest::newRow("save while a check is pending takes that tick")
            << "CTCST" << save << saving << false << L{} << L{} << false << 1 << true;
        // The reverse case: nothing is sent, the tick counts as a second check, and passing it
        // enables the button that the click had disabled.
        QTest::newRow("connect turns a pending save into a check")
            << "CTSCT" << QByteArray() << "" << true << L{} << L{} << false << 2 << true;
        QTest::newRow("save cannot be clicked before a check passed")
            << "S" << QByteArray() << "" << false << L{} << L{} << false << 0 << false;
        QTest::newRow("a failing connect reports and leaves nothing armed")
            << "F" << QByteArray() << "" << false << L{cannot} << L{} << false << 0 << false;
        // The button is still enabled from the earlier check, so the click gets through and it is
        // the controller that refuses it, with a box and a status text.
        QTest::newRow("a failing connect after a good one disconnects, button stays")
            << "CTFS" << QByteArray() << " Connect COM port first !" << true
            << L{cannot, "Connect to the UPS before save config!"} << L{} << false << 1
            << false;
        // The failed connect does not disarm the timer, and the check passes by its count alone,
        // enabling Save though connected is false.
        QTest::newRow("a pending check still runs after a failing connect")
            << "CFT" << QByteArray() << "" << true << L{cannot} << L{} << false << 1 << false;
        // The first T throws and disarms the timer, so the second is skipped and only one failure
        // is listed.
        QTest::newRow("a pending save on a closed port fails once and disarms")
            << "CTSFTT" << QByteArray() << nothingSent << false << L{cannot} << L{notOpen}
            << false << 1 << false;
        QTest::newRow("the lines having left the port, the save is said")
            << "CTSTA" << save << saved << false << L{} << L{} << false << 1 << true;
        QTest::newRow("lines held back are no longer claimed")
            << "CTSTH" << save << incomplete << false << L{} << L{} << false << 1 << true;
        // The first report settles the save, so the later A finds nothing pending and the text
        // stays.
        QTest::newRow("lines held back, then gone out, stay unclaimed")
            << "CTSTHA" << save << incomplete << false << L{} << L{} << false << 1 << true;
        QTest::newRow("a save said to have left is not taken back")
            << "CTSTAH" << save << saved << false << L{} << L{} << false << 1 << true;
        QTest::newRow("output held back after a check says nothing")
            << "CTH" << QByteArray() << "" << true << L{} << L{} << false << 1 << true;
        QTest::newRow("output leaving after a check says nothing")
            << "CTA" << QByteArray() << "" << true << L{} << L{} << false << 1 << true;
        // The loss changes the status only: the timer stays armed and connected stays true until
        // something else changes them.
        QTest::newRow("a lost device is said at once")
            << "CL" << QByteArray() << lost << false << L{} << L{} << true << 0 << true;
        // The tick disarms the timer but neither counts nor enables Save.
        QTest::newRow("a check after the device was lost does not pass")
            << "CLT" << QByteArray() << lost << false << L{} << L{} << false << 0 << true;
        QTest::newRow("a lost device leaves Save as an earlier check left it")
            << "CTCLT" << QByteArray() << lost << true << L{} << L{} << false << 1 << true;
        // Because connected is still true after the loss, the click is accepted, and the failure
        // comes only when the tick writes to the closed port.
        QTest::newRow("a save after a lost device fails as on a closed port")
            << "CTLST" << QByteArray() << nothingSent << false << L{} << L{notOpen} << false << 1
            << true;
        // Only the second tick counts, giving 1. The loss text outlives the new connect because
        // neither connecting nor passing a check writes a status.
        QTest::newRow("a connect after a lost device checks again")
            << "CLTCT" << QByteArray() << lost << true << L{} << L{} << false << 1 << true;
        QTest::newRow("a failed check does not prevent a save")
            << "CTCTCTST" << save << saving << false << L{} << L{} << false << 0 << true;
        QTest::newRow("status texts stay until replaced")
            << "CTCTCTCT" << QByteArray() << commError << true << L{} << L{} << false << 1
            << true;
        // The first save leaves the button disabled, so the second S is skipped, nothing arms the
        // timer and the last T is skipped too. The lines go out once.
        QTest::newRow("a second save needs a passing check")
            << "CTSTST" << save << saving << false << L{} << L{} << false << 1 << true;
        QTest::newRow("a save after a refused save works once connected again")
            << "CTFSCTST" << save << saving << false
            << L{cannot, "Connect to the UPS before save config!"} << L{} << false << 2 << true;
        // clang-format on
    }
    void stateTable()
    {
        QFETCH(QString, steps);
        QFETCH(QByteArray, sent);
        QFETCH(QString, status);
        QFETCH(bool, saveEnabled);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, failures);
        QFETCH(bool, armed);
        QFETCH(int, noReplyCount);
        QFETCH(bool, connected);

        // A fresh rig for each row, so counts and texts start from nothing.
        Rig<> rig;
        rig.run(steps);
        QCOMPARE(rig.port.sent, sent);
        QCOMPARE(rig.view.status, status);
        QCOMPARE(rig.view.saveEnabled, saveEnabled);
        QCOMPARE(rig.view.boxes, boxes);
        QCOMPARE(rig.failures, failures);
        QCOMPARE(rig.timer.enabled, armed);
        QCOMPARE(int(rig.controller.noReplyCount()), noReplyCount);
        QCOMPARE(rig.controller.connected(), connected);
    }

    void aSecondConnectDoesNotRestartThePendingTick()
    {
        Rig<> rig;
        rig.run("CC");
        QCOMPARE(rig.timer.starts, 1);
        // FakePort counts an opening only when it was closed, so 2 also proves that the controller
        // closed the port in between.
        QCOMPARE(rig.port.openings, 2); // every Connect reopens the port
        QVERIFY(rig.controller.checkMode());
    }

    void everyConnectOpensPortOne()
    {
        Rig<> rig;
        rig.run("CF");
        QCOMPARE(rig.controller.portNumber(), qint8(1));
        // The fake starts at 0, so the 1 must have come from the controller, and the failed second
        // connect leaves it in place.
        QCOMPARE(rig.port.comNumber, quint16(1));
    }

    void anUnexpectedOpeningFailureLeavesTheControllerAsItWas()
    {
        // Throws the base failure class instead of the EBadId that a missing device gives, which
        // the controller turns into a box. The switch lets the first connect succeed, and closing
        // still works.
        struct UnclassifiedPort : FakePort {
            bool failHard = false;
            void setOpen(bool wanted) override
            {
                if (wanted && failHard)
                    throw EAPDException();
                FakePort::setOpen(wanted);
            }
        };
        Rig<UnclassifiedPort> rig;
        rig.run("CT");
        rig.port.failHard = true;
        // Called directly because run would catch the exception and only note its message.
        QVERIFY_THROWS_EXCEPTION(EAPDException, rig.controller.LMDButton1Click());
        QVERIFY(rig.controller.connected()); // the handler ended before storing a result
        QVERIFY(rig.view.boxes.isEmpty());
        QVERIFY(!rig.timer.enabled);
    }

    void whenXwFailsNothingElseIsSent()
    {
        // Throws before recording anything, so the save fails on its first line.
        struct FirstWriteFails : FakePort {
            void putString(const QByteArray&) override { throw EOutputBufferTooSmall(); }
        };
        Rig<FirstWriteFails> rig;
        // Stops with the save armed but not yet ticked; the tick is the call under test.
        rig.run("CTS");
        QVERIFY_THROWS_EXCEPTION(EOutputBufferTooSmall, rig.controller.Timer1Timer());
        QVERIFY(rig.port.sent.isEmpty());
        QCOMPARE(rig.view.status, ZoltaTexts::NothingSent);
        QVERIFY(!rig.timer.enabled);
    }

    // The port tells from inside its close what became of a save still on its way: it left
    // (the wait let it go) or it was dropped. A Connect's reopening still says it.
    void aConnectSaysWhatItsCloseDidWithTheSave_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("status");
        QTest::newRow("the lines left during the close") << false << ZoltaTexts::Saved;
        QTest::newRow("the close dropped the lines") << true << ZoltaTexts::MaybeIncomplete;
    }
    void aConnectSaysWhatItsCloseDidWithTheSave()
    {
        QFETCH(bool, dropped);
        QFETCH(QString, status);
        // Reports from within setOpen while the port is still open, as the controller is in the
        // middle of reopening it. With no atClose set, it behaves as a plain FakePort.
        struct SaysAtItsClose : FakePort {
            std::function<void()> atClose;
            void setOpen(bool wanted) override
            {
                if (!wanted && open && atClose)
                    atClose();
                FakePort::setOpen(wanted);
            }
        };
        Rig<SaysAtItsClose> rig;
        // Leaves both lines written but their fate unreported, so the save is still waiting to be
        // settled.
        rig.run("CTST");
        rig.port.atClose = [&] {
            if (dropped)
                rig.controller.ComPort1BytesSettled(BytesFate::Dropped);
            else
                rig.controller.ComPort1BytesSettled(BytesFate::Sent);
        };
        // Connect closes the open port first, which runs atClose, and then opens it again. The
        // text set during the close must survive the rest of the handler.
        rig.run("C");
        QCOMPARE(rig.view.status, status);
        rig.run("AH"); // the save was settled by the close: nothing more is said of it
        QCOMPARE(rig.view.status, status);
        QVERIFY(rig.controller.connected());
    }

    void whenTheSecondLineFailsTheSaveMayBeIncomplete()
    {
        struct SecondWriteFails : FakePort {
            void putString(const QByteArray& bytes) override
            {
                // Uses what was already sent as its memory: the first line goes through, and the
                // second finds sent filled and throws.
                if (!sent.isEmpty())
                    throw EOutputBufferTooSmall();
                FakePort::putString(bytes);
            }
        };
        Rig<SecondWriteFails> rig;
        rig.run("CTS");
        QVERIFY_THROWS_EXCEPTION(EOutputBufferTooSmall, rig.controller.Timer1Timer());
        QCOMPARE(rig.port.sent, QByteArray("Xw\r\n"));
        // One line has left, so the status may not claim that nothing was sent, as it does when
        // the first write fails.
        QCOMPARE(rig.view.status, ZoltaTexts::MaybeIncomplete);
        // Lines lost with the device after the tick: the same, behind the loss's report.
        Rig<> lostAfterTheTick;
        // Here both lines were written without failure, and only their fate is still open.
        lostAfterTheTick.run("CTST");
        // A loss does both: it sets the status and throws. Run has no letter for it, so the
        // handler is called directly.
        QVERIFY_THROWS_EXCEPTION(ECommNotOpen,
                                 lostAfterTheTick.controller.ComPort1BytesSettled(BytesFate::Lost));
        QCOMPARE(lostAfterTheTick.view.status, ZoltaTexts::MaybeIncomplete);
    }
};

// Creates a core application without a GUI, which is enough because the view is a fake and no
// widget exists.
QTEST_GUILESS_MAIN(ControllerTest)
#include "test_controller.moc"
