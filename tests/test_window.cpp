// The main window offscreen: its fixed layout and texts, keyboard focus, the two modal boxes and
// the exception guard, and a whole Connect and Save against a pseudo-terminal.

#include "ArmingTimer.h"
#include "ModalBoxes.h"
#include "SerialLink.h"
#include "UnitZolta2Dry.h"
#include "ZoltaExceptions.h"
#include "support/ModalBoxWatcher.h"
#include "support/OtherProgram.h"
#include "support/PortProbes.h"
#include "support/Pty.h"
#include "support/SleepTimer.h"

#include "LockFile.h"
#include "PortPlatform.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QLockFile>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#ifdef ZOLTA_WINDOW_SYSTEM_EVENTS
#include <qpa/qwindowsysteminterface.h>
#include <qpa/qwindowsysteminterface_p.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

// The window with a port whose opening fails in a way no Connect expects, or with a start-up
// that fails: what the exception display must catch.
class FailingPort : public SerialDevice {
public:
    void setOpen(bool open) override
    {
        if (open)
            throw EAPDException();
    }
    bool isOpen() const override { return false; }
    void setComNumber(quint16) override {}
    void putString(const QByteArray&) override { throw ECommNotOpen(); }
    char getChar() override { throw EBufferIsEmpty(); }
};

class FailingWindow : public TFormZolta2Dry {
public:
    FailingWindow(SerialDevice* port, std::function<void()> duringCreate)
        : TFormZolta2Dry(port, std::move(duringCreate))
    {
    }
};

// What the process writes on standard error while this lives.
class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) == 0)
            ::dup2(pipe_[1], STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        for (const int handle : {saved_, pipe_[0], pipe_[1]})
            ::close(handle);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    QByteArray text()
    {
        std::fflush(stderr);
        char chunk[4096];
        ssize_t count;
        while ((count = ::read(pipe_[0], chunk, sizeof chunk)) > 0)
            text_.append(chunk, count);
        return text_;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    QByteArray text_;
};

// Runs whenever the widget receives an event of the given type, before the widget does.
class EventWatch : public QObject {
public:
    EventWatch(QWidget& widget, QEvent::Type type, std::function<void()> seen)
        : type_(type), seen_(std::move(seen))
    {
        widget.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type_)
            seen_();
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void()> seen_;
};

[[maybe_unused]] constexpr const char* WindowSystemEventsMissing =
    "handing input and a close over as the window system does needs Qt's private headers "
    "(qt6-base-private-dev)";

bool anyMainWindowVisible()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<TFormZolta2Dry*>(widget) && widget->isVisible())
            return true;
    return false;
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

    static QWidget* component(TFormZolta2Dry& window, const char* name)
    {
        return window.findChild<QWidget*>(QLatin1String(name));
    }

    // Shows the window and waits until the keyboard focus has settled on it.
    static void showAndActivate(TFormZolta2Dry& window)
    {
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }

    // Connect, a passing check, then a save whose lines the far end holds back (XOFF): the save
    // tick has run and its lines wait in the port.
    void saveTheLineHoldsBack(TFormZolta2Dry& window)
    {
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        QVERIFY(pty_->stopOutput());
        window.saveButton()->click();
        QTRY_COMPARE(window.statusText(), ZoltaTexts::Saving);
    }

private slots:
    void init()
    {
        pty_ = std::make_unique<Pty>();
        QVERIFY(pty_->isValid());
        qputenv("ZOLTA_COM1", pty_->slavePath().toLocal8Bit());
    }
    void cleanup() { pty_.reset(); }

    void startsAsAFixedWindowWithNothingDone()
    {
        TFormZolta2Dry window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Reset Vantrel UPS Zolta Signal v1.0"));
        QCOMPARE(window.size(), QSize(526, 363));
        QCOMPARE(window.minimumSize(), window.maximumSize()); // cannot be resized
        const Qt::WindowFlags flags = window.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(window.connectButton()->isEnabled());
        QVERIFY(!window.saveButton()->isEnabled());
        QVERIFY(window.statusText().isEmpty());
        QVERIFY(!window.port().isOpen());
        QVERIFY(!window.findChild<ArmingTimer*>(QStringLiteral("Timer1"))->isEnabled());
        window.show();
        auto* status = window.findChild<TwoPanelStatusBar*>(QStringLiteral("StatusBar1"));
        QCOMPARE(status->statusPanel()->text(), QStringLiteral("Status"));
        QCOMPARE(status->statusPanel()->width(), TwoPanelStatusBar::FirstPanelWidth);
        QCOMPARE(status->statusPanel()->alignment(), Qt::AlignCenter);
        QCOMPARE(status->textPanel()->geometry().right(), status->width() - 1);
    }

    void componentsSitWhereTheLayoutPutsThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("Panel1") << "Panel1" << QRect(0, 0, 525, 341);
        QTest::newRow("LMDSimpleLabel1") << "LMDSimpleLabel1" << QRect(8, 4, 398, 24);
        QTest::newRow("Bevel1") << "Bevel1" << QRect(1, 264, 524, 17);
        QTest::newRow("LblDry2RS") << "LblDry2RS" << QRect(268, 40, 239, 224);
        QTest::newRow("LblRS2Dry") << "LblRS2Dry" << QRect(8, 40, 239, 210);
        QTest::newRow("Bevel2") << "Bevel2" << QRect(1, 16, 520, 17);
        QTest::newRow("LMDButton1") << "LMDButton1" << QRect(56, 292, 153, 33);
        QTest::newRow("LMDButton2") << "LMDButton2" << QRect(303, 292, 154, 33);
        QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 344, 526, 19);
    }
    void componentsSitWhereTheLayoutPutsThem()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        TFormZolta2Dry window;
        QWidget* widget = component(window, name.toLatin1().constData());
        QVERIFY(widget);
        QCOMPARE(widget->geometry(), geometry);
    }

    void theFramedWindowIsCentred_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QPoint>("position");
        // 526x363 with a 4-pixel border and a 24-pixel title bar is 534x391 framed.
        QTest::newRow("framed") << QRect(0, 0, 1024, 768) << QMargins(4, 24, 4, 4)
                                << QPoint(245, 188);
        QTest::newRow("no frame known") << QRect(0, 0, 1024, 768) << QMargins() << QPoint(249, 202);
        QTest::newRow("below a top panel")
            << QRect(0, 32, 1920, 1048) << QMargins(1, 30, 1, 1) << QPoint(696, 359);
    }
    void theFramedWindowIsCentred()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QPoint, position);
        const QPoint topLeft =
            TFormZolta2Dry::centredFramePosition(available, TFormZolta2Dry::ClientSize, frame);
        QCOMPARE(topLeft, position);
        const QRect framed(topLeft, TFormZolta2Dry::ClientSize.grownBy(frame));
        QVERIFY(qAbs(framed.center().x() - available.center().x()) <= 1);
        QVERIFY(qAbs(framed.center().y() - available.center().y()) <= 1);

        // The window itself, with whatever frame the platform reports before it is shown.
        TFormZolta2Dry window;
        QCOMPARE(window.pos(), TFormZolta2Dry::centredFramePosition(
                                   window.screen()->availableGeometry(), window.size(),
                                   window.windowHandle()->frameMargins()));
    }

    void theDividerSeparatesTheTwoProcedures()
    {
        TFormZolta2Dry window;
        QList<QRect> unnamedBevels;
        for (const BevelLine* bevel : window.findChildren<BevelLine*>())
            if (bevel->objectName().isEmpty())
                unnamedBevels << bevel->geometry();
        QCOMPARE(unnamedBevels, QList<QRect>{QRect(256, 36, 25, 245)});
    }

    void fontsHaveTheirCharacterHeights()
    {
        TFormZolta2Dry window;
        const QFont heading = component(window, "LMDSimpleLabel1")->font();
        QCOMPARE(heading.pixelSize(), 19);
        QVERIFY(heading.bold());
        QCOMPARE(component(window, "LMDSimpleLabel1")->palette().color(QPalette::WindowText),
                 QColor(Qt::blue));
        QCOMPARE(window.connectButton()->font().pixelSize(), 13);
        QCOMPARE(window.saveButton()->font().pixelSize(), 13);
        QCOMPARE(component(window, "LblRS2Dry")->font().pixelSize(), 11);
    }

    void instructionTextsAreExactAndNeverWrapped_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("RS-232 to dry contact")
            << "LblRS2Dry"
            << QStringList{"Set Vantrel Zolta UPS from RS-232 to Dry-Contact",
                           "1. Connect UPS with \"RT574\" cable between",
                           "    computer comport 1  and UPS Port",
                           "2. Turn on Vantrel Zolta UPS",
                           "3. Click \"Connect to UPS\" button",
                           "4. If your communication complete is RS-232,",
                           "   \"Save to Dry-Contact\" Button will appear ",
                           "5. Click \"Save to Dry-Contact\" button",
                           "6. Turn off Vantrel Zolta UPS and ",
                           "7. Remove UPS Power cord ",
                           "     about 5 Sec. (Must Do.)",
                           "8. Connect everything Back and Turn on",
                           "9. Congratuation.....",
                           "    When you start Vantrel Zolta UPS again",
                           "    you can used UPS Dry-Contact. "};
        QTest::newRow("dry contact to RS-232")
            << "LblDry2RS"
            << QStringList{"Set Vantrel Zolta UPS from Dry Contact to RS-232",
                           "1. Prepare 1 Piece of Resistor 100 ohm,1/2 watt.",
                           "2. Shutdown Vantrel Zolta UPS",
                           "3. Remove Vantrel Zolta UPS Power cord.",
                           "4. Remove \"RT-574\" cable",
                           "5. Connect Pin 3 to Pin 6 on Vantrel Zolta UPS ",
                           "    communication Port( DB9 ) by resistor 100 ohm.",
                           "6. Turn on Vantrel Zolta UPS ",
                           "    (without any power source) until ",
                           "     Vantrel Zolta UPS beep in long times",
                           "7. Turn off Vantrel Zolta UPS ",
                           "8. Remove resistor",
                           "9. Connect everything back and Turn on",
                           "10. Congratuation.....",
                           "    When you start  UPS Zolta again",
                           "    you can used UPS RS-232 Port. "};
    }
    void instructionTextsAreExactAndNeverWrapped()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, lines);
        TFormZolta2Dry window;
        auto* label = qobject_cast<QLabel*>(component(window, name.toLatin1().constData()));
        QVERIFY(label);
        QCOMPARE(label->text(), lines.join("\r\n"));
        QVERIFY(!label->wordWrap());
        QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignTop);
        // Every line fits its label in the font actually used, so none is cut off.
        const QFontMetrics metrics(label->font());
        for (const QString& line : lines)
            QVERIFY2(metrics.horizontalAdvance(line) <= label->width(), qPrintable(line));
        QVERIFY(metrics.lineSpacing() * lines.size() <= label->height() + metrics.leading());
    }

    void focusStartsOnConnectAndSkipsADisabledSave_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Tab") << int(Qt::Key_Tab) << int(Qt::NoModifier);
        QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier);
        QTest::newRow("Right") << int(Qt::Key_Right) << int(Qt::NoModifier);
        QTest::newRow("Down") << int(Qt::Key_Down) << int(Qt::NoModifier);
        QTest::newRow("Left") << int(Qt::Key_Left) << int(Qt::NoModifier);
        QTest::newRow("Up") << int(Qt::Key_Up) << int(Qt::NoModifier);
    }
    void focusStartsOnConnectAndSkipsADisabledSave()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        TFormZolta2Dry window;
        showAndActivate(window);
        QTRY_COMPARE(QApplication::focusWidget(), window.connectButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QApplication::focusWidget(), window.connectButton());

        window.saveButton()->setEnabled(true);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QApplication::focusWidget(), window.saveButton());
    }

    void spaceAndEnterPressTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    }
    void spaceAndEnterPressTheFocusedButton()
    {
        QFETCH(int, key);
        TFormZolta2Dry window;
        showAndActivate(window);
        QSignalSpy clicks(window.connectButton(), &QPushButton::clicked);
        QTest::keyClick(window.connectButton(), Qt::Key(key));
        QCOMPARE(clicks.size(), 1);
        QVERIFY(window.port().isOpen());
    }

    // Save disables itself when pressed. A second press of the same key, or of Space after a
    // click, must not land on Connect: that would reconnect, and the pending save would become a
    // link check, with nothing sent.
    void aSecondPressOnSaveNeverCancelsTheSave_data()
    {
        QTest::addColumn<int>("firstKey"); // 0: a click of the mouse
        QTest::addColumn<int>("secondKey");
        QTest::newRow("Space, Space") << int(Qt::Key_Space) << int(Qt::Key_Space);
        QTest::newRow("Enter, Enter") << int(Qt::Key_Return) << int(Qt::Key_Return);
        QTest::newRow("Space, Enter") << int(Qt::Key_Space) << int(Qt::Key_Return);
        QTest::newRow("a click, then Space") << 0 << int(Qt::Key_Space);
    }
    void aSecondPressOnSaveNeverCancelsTheSave()
    {
        QFETCH(int, firstKey);
        QFETCH(int, secondKey);
        TFormZolta2Dry window;
        showAndActivate(window);
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        // Typed at the window, as a keyboard does: each press goes to whatever has the focus.
        QWindow* keyboard = window.windowHandle();
        if (firstKey == 0) {
            QTest::mouseClick(window.saveButton(), Qt::LeftButton);
        } else {
            QTest::keyClick(keyboard, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), window.saveButton());
            QTest::keyClick(keyboard, Qt::Key(firstKey));
        }
        QVERIFY(!window.saveButton()->isEnabled());
        QTest::keyClick(keyboard, Qt::Key(secondKey)); // well before the save tick
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\nR38=8007\r\n"));
        QTRY_COMPARE(window.statusText(), ZoltaTexts::Saved);
        QVERIFY(QApplication::focusWidget() != window.connectButton());
        // Tab goes on from where the focus rests.
        QTest::keyClick(keyboard, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), window.connectButton());
    }

    void exceptionDisplayEndsMessagesWithAFullStop_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "ie_NOpen - device not open"
                                << "ie_NOpen - device not open.";
        QTest::newRow("digit") << "code 5"
                               << "code 5.";
        QTest::newRow("bang") << "Communication error !"
                              << "Communication error !";
        QTest::newRow("paren") << "failed (x)"
                               << "failed (x)";
        QTest::newRow("stop") << "done."
                              << "done.";
        QTest::newRow("slash") << "a/"
                               << "a/.";
        QTest::newRow("empty") << ""
                               << "";
    }
    void exceptionDisplayEndsMessagesWithAFullStop()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(exceptionText(message), shown);
    }

    void theErrorBoxClosesOnEveryWayOut_data()
    {
        QTest::addColumn<int>("key"); // 0: the OK button
        QTest::newRow("OK button") << 0;
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }
    void theErrorBoxClosesOnEveryWayOut()
    {
        QFETCH(int, key);
        ModalBoxWatcher watcher;
        if (key != 0)
            watcher.close = [key](QMessageBox* box) { QTest::keyClick(box, Qt::Key(key)); };
        ModalBoxes::showErrorBox("Cannot initialize COM port");
        QCOMPARE(watcher.shown.size(), 1);
        const ShownBox& box = watcher.shown.first();
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.text, QStringLiteral("Cannot initialize COM port"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QStringList{"OK"});
    }

    void aSilentAbortShowsNothing()
    {
        ModalBoxWatcher watcher;
        ModalBoxes::showException(std::make_exception_ptr(EAbort()));
        QVERIFY(watcher.shown.isEmpty());
    }

    void theErrorBoxSaysWhyBeneathItsMessage_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("reason"); // %1 the pseudo-terminal, %2 the holder's pid
        QTest::newRow("missing device")
            << "/nonexistent/zolta-port"
            << "Cannot open port 1 (/nonexistent/zolta-port): No such file or directory. Check "
               "that ZOLTA_COM1 names the serial device.";
        QTest::newRow("a name with control characters")
            << "/nonexistent/zolta\r\n\x1b[2J"
            << "Cannot open port 1 (/nonexistent/zolta\\r\\n\\x1b[2J): No such file or directory. "
               "Check that ZOLTA_COM1 names the serial device.";
        // Shown as it is: no character is taken for markup or for an entity.
        QTest::newRow("a name with an ampersand and quotes")
            << "/nonexistent/R&D \"tool\""
            << "Cannot open port 1 (/nonexistent/R&D \"tool\"): No such file or directory. "
               "Check that ZOLTA_COM1 names the serial device.";
        QTest::newRow("a name with markup")
            << "/nonexistent/<b>R&amp;D</b>"
            << "Cannot open port 1 (/nonexistent/<b>R&amp;D</b>): No such file or directory. "
               "Check that ZOLTA_COM1 names the serial device.";
        QTest::newRow("a name that is no UTF-8") // as bytes by toLatin1 below
            << QString::fromLatin1("/nonexistent/zolta\xff")
            << "Cannot open port 1 (/nonexistent/zolta\\xff): its name is no UTF-8 text.";
        QTest::newRow("not a serial port")
            << "/dev/null"
            << "Cannot open port 1 (/dev/null): not a serial port. Check that ZOLTA_COM1 names "
               "the serial device.";
        QTest::newRow("held by a plain opener")
            << "open"
            << "Cannot open port 1 (%1): held by another program (zolta-peer, pid %2). "
               "Close the program that holds it, then try again.";
        QTest::newRow("held through flock")
            << "flock"
            << "Cannot open port 1 (%1): held by another program (zolta-peer, pid %2). "
               "Close the program that holds it, then try again.";
        QTest::newRow("held through a lock file")
            << "lock file"
            << "Cannot open port 1 (%1): locked by another program (zolta-peer, pid %2) "
               "through the lock file %3. Close the program that holds it, then try again.";
    }
    void theErrorBoxSaysWhyBeneathItsMessage()
    {
        QFETCH(QString, port);
        QFETCH(QString, reason);
        const QString device = pty_->slavePath();
        const QByteArray path = device.toLocal8Bit();
        QString lockPath = device.mid(int(qstrlen("/dev/")));
        lockPath = QStringLiteral("/var/lock/LCK..") + lockPath.replace(u'/', u'_');
        std::unique_ptr<OtherProgram> holder;
        if (port.startsWith(u'/')) {
            qputenv("ZOLTA_COM1", port.toLatin1());
        } else {
            holder = std::make_unique<OtherProgram>([&](const auto& keep) {
                ::prctl(PR_SET_NAME, "zolta-peer");
                if (port == QStringLiteral("lock file")) {
                    QLockFile held(lockPath);
                    keep(held.tryLock(0));
                    return;
                }
                const int handle = ::open(path.constData(), O_RDWR | O_NOCTTY);
                keep(handle >= 0 &&
                     (port != QStringLiteral("flock") || ::flock(handle, LOCK_EX | LOCK_NB) == 0));
            });
            QVERIFY(holder->holds());
        }
        TFormZolta2Dry window;
        ModalBoxWatcher watcher;
        window.connectButton()->click();
        QCOMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().caption, QStringLiteral("Error"));
        QCOMPARE(watcher.shown.first().text, QStringLiteral("Cannot initialize COM port"));
        QCOMPARE(watcher.shown.first().buttons, QStringList{QStringLiteral("OK")});
        QCOMPARE(watcher.shown.first().details,
                 reason.arg(device).arg(holder ? holder->pid() : 0).arg(lockPath));
    }

    void aMissingPortIsReportedInTheErrorBox()
    {
        qputenv("ZOLTA_COM1", "/nonexistent/zolta-port");
        TFormZolta2Dry window;
        ModalBoxWatcher watcher;
        window.connectButton()->click();
        QCOMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().text, QStringLiteral("Cannot initialize COM port"));
        QVERIFY(!window.controller().connected());
    }

    void connectCheckAndSaveReachTheLine()
    {
        TFormZolta2Dry window;
        showAndActivate(window);
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        window.saveButton()->click();
        QVERIFY(!window.saveButton()->isEnabled());
        QTRY_COMPARE(pty_->received(), QByteArray("Xw\r\nR38=8007\r\n"));
        // Once the lines have left the port.
        QTRY_COMPARE(window.statusText(), ZoltaTexts::Saved);
    }

    // The far end stops the port's output after the check (XOFF): the save's lines wait in the
    // port, and the window stops claiming them once the port's bound for them has passed (their
    // 30 ms on the line and the port's margin: 3,030 ms), not sooner.
    void aSaveTheLineHoldsBackIsNotClaimed()
    {
        TFormZolta2Dry window;
        const int boundMs = ComPort::lineTimeMs(14) + ComPort::SendingMarginMs;
        QElapsedTimer held;
        // A timer of the same event loop, for 50 ms past the bound: the port looks every few
        // milliseconds, and on a busy machine its overdue look still comes before this goes
        // off; a bound counted twice or from a later moment does not.
        QTimer reference;
        reference.setSingleShot(true);
        reference.setTimerType(Qt::PreciseTimer);
        bool saidBeforeTheReference = false;
        connect(&window.port(), &ComPort::bytesSettled, &reference,
                [&] { saidBeforeTheReference = reference.isActive(); });
        // Started as the save tick ends, right after the lines were queued.
        connect(window.findChild<ArmingTimer*>(QStringLiteral("Timer1")), &ArmingTimer::tick,
                &reference, [&] {
                    held.start();
                    reference.start(boundMs + 50);
                });
        saveTheLineHoldsBack(window);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusText(), ZoltaTexts::MaybeIncomplete, 2 * boundMs);
        // A millisecond for the clock's rounding.
        QVERIFY2(held.elapsed() >= boundMs - 1, qPrintable(QString::number(held.elapsed())));
        QVERIFY2(saidBeforeTheReference, qPrintable(QString::number(held.elapsed())));
        QVERIFY(window.port().isOpen());
        QVERIFY(pty_->received().isEmpty());
    }

    // A Connect, or closing the window, while the save's lines are held back waits a moment
    // for them, then drops them whole and says so.
    void aSaveHeldBackAtAConnectOrTheCloseIsDroppedWholeAndSaidToBe_data()
    {
        QTest::addColumn<bool>("closing");
        QTest::newRow("Connect") << false;
        QTest::newRow("closing the window") << true;
    }
    void aSaveHeldBackAtAConnectOrTheCloseIsDroppedWholeAndSaidToBe()
    {
        QFETCH(bool, closing);
        TFormZolta2Dry window;
        showAndActivate(window);
        saveTheLineHoldsBack(window);

        StandardErrorCapture errors;
        QElapsedTimer waited;
        SleepTimer slept; // what a busy machine adds to the wait is not sleep
        waited.start();
        slept.start();
        if (closing)
            window.close();
        else
            window.connectButton()->click();
        const qint64 waitedMs = waited.elapsed();
        const qint64 sleptMs = slept.elapsedMs();
        QVERIFY2(waitedMs >= ComPort::ClosingWaitMs && sleptMs < 1000,
                 qPrintable(QStringLiteral("%1 ms, %2 asleep").arg(waitedMs).arg(sleptMs)));
        QCOMPARE(window.statusText(), ZoltaTexts::MaybeIncomplete);
        QCOMPARE(window.port().isOpen(), !closing);
        const QByteArray said = "SetZolta2Dry: the window closed before the save had left the "
                                "port; it may be incomplete: connect to the UPS, then save again.";
        QCOMPARE(errors.text().contains(said), closing);
        QVERIFY(pty_->resumeOutput());
        QVERIFY(pty_->quietFor(100)); // not a byte of the save follows, not half a line
        QVERIFY(pty_->received().isEmpty());
    }

    // The far end stops the port's output (XOFF) before the save and lets it go again at a
    // moment around the end of the port's bound for the lines (atMs after the save tick; -1: as
    // the status bar gives its word), or 30 ms into the wait of a Connect's close made then.
    // It reads on after the word until the port holds nothing more to send (10 s at most),
    // then, the port closed, to the end. The save arrives whole or not at all, as said.
    void aSaveArrivesWholeOrNotAtAllAsTheStatusBarSays_data()
    {
        QTest::addColumn<int>("atMs");
        QTest::addColumn<bool>("duringConnect");
        const int boundMs = ComPort::lineTimeMs(14) + ComPort::SendingMarginMs;
        QTest::newRow("let go just before the bound ends") << boundMs - 30 << false;
        QTest::newRow("let go just after the bound") << boundMs + 30 << false;
        QTest::newRow("let go in a Connect's wait, before the word") << 500 << true;
        QTest::newRow("let go in a Connect's wait, after the word") << -1 << true;
    }
    void aSaveArrivesWholeOrNotAtAllAsTheStatusBarSays()
    {
        QFETCH(int, atMs);
        QFETCH(bool, duringConnect);
        auto window = std::make_unique<TFormZolta2Dry>();
        bool letGo = false;
        bool saveTicked = false;
        const auto letGoNow = [&] {
            if (duringConnect) {
                std::thread farEnd([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    pty_->resumeOutput();
                });
                window->connectButton()->click();
                farEnd.join();
            } else {
                QVERIFY(pty_->resumeOutput());
            }
            letGo = true;
        };
        QTimer moment;
        moment.setSingleShot(true);
        moment.setTimerType(Qt::PreciseTimer);
        connect(&moment, &QTimer::timeout, window.get(), letGoNow);
        connect(window->findChild<ArmingTimer*>(QStringLiteral("Timer1")), &ArmingTimer::tick,
                &moment, [&] {
                    // From the save tick on, not the link check's or a later Connect's.
                    if (atMs >= 0 && !window->controller().checkMode() && !saveTicked) {
                        saveTicked = true;
                        moment.start(atMs);
                    }
                });
        saveTheLineHoldsBack(*window);
        const int boundMs = ComPort::lineTimeMs(14) + ComPort::SendingMarginMs;
        if (atMs < 0) {
            QTRY_VERIFY_WITH_TIMEOUT(window->statusText() != ZoltaTexts::Saving, 2 * boundMs);
            letGoNow();
        }
        QTRY_VERIFY_WITH_TIMEOUT(letGo && window->statusText() != ZoltaTexts::Saving, 2 * boundMs);
        const QString word = window->statusText();
        QTRY_COMPARE_WITH_TIMEOUT(window->port().bytesNotSent(), 0, 10000);
        window.reset();
        QVERIFY(pty_->readToTheEnd(10000));
        const QByteArray arrived = pty_->received();
        QCOMPARE(word, arrived.isEmpty() ? ZoltaTexts::MaybeIncomplete : ZoltaTexts::Saved);
        if (!arrived.isEmpty())
            QCOMPARE(arrived, QByteArray("Xw\r\nR38=8007\r\n"));
    }

    // The device goes away once it has taken the save, before the port has seen the lines
    // leave it (a device that has gone can no longer tell what it still held): the status bar
    // ends on the save that may be incomplete, after the word that the port has gone.
    void aDeviceGoneWithTheSaveInItsQueueLeavesTheSaveMaybeIncomplete()
    {
        TFormZolta2Dry window;
        ModalBoxWatcher watcher;
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        auto* serial = window.findChild<SerialPort*>(QStringLiteral("serial"));
        QVERIFY(serial);
        QStringList said;
        connect(&window.port(), &ComPort::deviceLost, this, [&] { said << window.statusText(); });
        connect(
            window.findChild<ArmingTimer*>(QStringLiteral("Timer1")), &ArmingTimer::tick, this,
            [&] {
                // The device's word that it took them would have them said to have left.
                serial->blockSignals(true);
                serial->flush();
                serial->blockSignals(false);
                for (QSocketNotifier* watch : window.port().findChildren<QSocketNotifier*>())
                    watch->setEnabled(false);
                pty_->hangUp();
            },
            Qt::SingleShotConnection);
        window.saveButton()->click();
        QTRY_COMPARE(window.statusText(), ZoltaTexts::MaybeIncomplete);
        QCOMPARE(said, QStringList{ZoltaTexts::DeviceLost});
        QVERIFY(!window.port().isOpen());
        QTRY_COMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().text, QStringLiteral("ie_NOpen - device not open."));
    }

    void aFailingSaveTickIsReportedOnceThroughTheGuard()
    {
        TFormZolta2Dry window;
        ModalBoxWatcher watcher;
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        window.saveButton()->click();
        pty_->hangUp(); // the cable is pulled before the save tick
        auto* timer = window.findChild<ArmingTimer*>(QStringLiteral("Timer1"));
        QTRY_VERIFY(!timer->isEnabled());
        QTRY_COMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().caption, QApplication::applicationName());
        QCOMPARE(watcher.shown.first().text, QStringLiteral("ie_NOpen - device not open."));
        QCOMPARE(watcher.shown.first().icon, QMessageBox::Critical);
        QVERIFY(!timer->isEnabled());
        QCOMPARE(watcher.shown.size(), 1);
    }

    void closingDropsAPendingSave()
    {
        TFormZolta2Dry window;
        showAndActivate(window);
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        window.saveButton()->click();
        window.close();
        QVERIFY(!window.findChild<ArmingTimer*>(QStringLiteral("Timer1"))->isEnabled());
    }

    void destroyingTheWindowReleasesThePortAndDropsUnsentBytes()
    {
        auto window = std::make_unique<TFormZolta2Dry>();
        window->connectButton()->click();
        QVERIFY(window->port().isOpen());
        auto* port = window->findChild<ComPort*>(QStringLiteral("ComPort1"));
        SendLine(*port, "Xw"); // queued; the event loop has not run to send it
        QVERIFY(port->bytesWaitingToSend() > 0);

        window.reset();
        // Seen from here, at once: the device is free for another program ...
        const int tool = ::open(pty_->slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(tool >= 0);
        QCOMPARE(::flock(tool, LOCK_EX | LOCK_NB), 0);
        ::close(tool);
        // ... and the queued line never reaches it.
        QCoreApplication::processEvents();
        QVERIFY(pty_->quietFor(100));
        QVERIFY(pty_->received().isEmpty());
    }

    void aPendingCheckRunsInsideAnOpenErrorBox()
    {
        TFormZolta2Dry window;
        window.connectButton()->click(); // the check is pending
        QVERIFY(window.controller().connected());
        qputenv("ZOLTA_COM1", "/nonexistent/zolta-port");

        ModalBoxWatcher watcher;
        bool enabledWhileOpen = false;
        watcher.close = [&](QMessageBox* box) {
            enabledWhileOpen = QTest::qWaitFor([&] { return window.saveButton()->isEnabled(); });
            box->button(QMessageBox::Ok)->click();
        };
        window.connectButton()->click(); // fails: its box opens with the tick still due
        QCOMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().text, QStringLiteral("Cannot initialize COM port"));
        QVERIFY(enabledWhileOpen);
        QVERIFY(!window.controller().connected());
        QCOMPARE(window.controller().noReplyCount(), quint8(1));
    }

    void dataIsTakenInsideAnOpenBox()
    {
        TFormZolta2Dry window;
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled()); // one silent check counted
        QCOMPARE(window.controller().noReplyCount(), quint8(1));

        ModalBoxWatcher watcher;
        bool takenWhileOpen = false;
        watcher.close = [&](QMessageBox* box) {
            pty_->send("#230.0\r");
            takenWhileOpen =
                QTest::qWaitFor([&] { return window.controller().noReplyCount() == 0; });
            box->button(QMessageBox::Ok)->click();
        };
        ModalBoxes::showErrorBox(QStringLiteral("Connect to the UPS before save config!"));
        QVERIFY(takenWhileOpen);
        QCOMPARE(window.controller().replyLine().RxCount(), quint8(6));
    }

    void aFailureInFormCreateIsShownBeforeTheWindow()
    {
        ModalBoxWatcher watcher;
        bool windowVisibleDuringBox = true;
        watcher.close = [&](QMessageBox* box) {
            windowVisibleDuringBox = anyMainWindowVisible();
            box->button(QMessageBox::Ok)->click();
        };
        FailingWindow window(nullptr, [] { throw Exception("Start-up failed"); });
        QCOMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.first().text, QStringLiteral("Start-up failed."));
        QCOMPARE(watcher.shown.first().caption, QApplication::applicationName());
        QVERIFY(!windowVisibleDuringBox);
        // Start-up goes on: the window shows as usual.
        showAndActivate(window);
        QCOMPARE(window.windowTitle(), QStringLiteral("Reset Vantrel UPS Zolta Signal v1.0"));
        QCOMPARE(QApplication::focusWidget(), window.connectButton());
    }

    void connectAndDataHandlersGoThroughTheGuard()
    {
        ModalBoxWatcher watcher;
        FailingPort failingPort;
        FailingWindow failing(&failingPort, {});
        failing.connectButton()->click();
        QCOMPARE(watcher.shown.size(), 1);
        QCOMPARE(watcher.shown.last().text, QStringLiteral("Apro exception."));
        QCOMPARE(watcher.shown.last().caption, QApplication::applicationName());
        QVERIFY(!failing.controller().connected());

        // An announcement of more than is waiting: the read fails inside the handler.
        TFormZolta2Dry window;
        window.connectButton()->click();
        QTRY_VERIFY(window.saveButton()->isEnabled());
        emit window.findChild<ComPort*>(QStringLiteral("ComPort1"))->triggerAvail(3);
        QCOMPARE(watcher.shown.size(), 2);
        QCOMPARE(watcher.shown.last().text, QStringLiteral("Buffer is empty."));
        QCOMPARE(window.controller().noReplyCount(), quint8(0)); // reset before the reads
        QVERIFY(window.port().isOpen());
    }

    void connectTellsWhichDeviceItWillOpen_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a device") << QByteArray("/dev/ttyUSB5") << "/dev/ttyUSB5";
        // Shown on one line, and nothing in it reaches a screen reader as a command.
        QTest::newRow("control characters and a byte that is no UTF-8")
            << QByteArray("/dev/ttyUSB5\r\n\x1b[2J\xff") << "/dev/ttyUSB5\\r\\n\\x1b[2J\\xff";
        QTest::newRow("markup") << QByteArray("<b><font size=7 color=red>BIG&amp;")
                                << "<b><font size=7 color=red>BIG&amp;";
    }
    void connectTellsWhichDeviceItWillOpen()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QString, shown);
        TFormZolta2Dry window;
        QPushButton* connect = window.connectButton();
        QCOMPARE(connect->accessibleDescription(),
                 QStringLiteral("Port 1: %1, set by ZOLTA_COM1").arg(pty_->slavePath()));
        // Named anew since start-up: the tooltip works it out when it is shown.
        qputenv("ZOLTA_COM1", variable);
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), connect->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(connect, &help);
        const auto hideTip = qScopeGuard([] { QToolTip::hideText(); });
        const QString now = QStringLiteral("Port 1: %1, set by ZOLTA_COM1").arg(shown);
        // The tip's own label, read as shown: a name is never taken for markup.
        const QLabel* tip = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                tip = qobject_cast<QLabel*>(widget);
        QVERIFY(tip);
        QCOMPARE(shownText(*tip), now);
        QCOMPARE(connect->accessibleDescription(), now);
    }

    // The window starts no thread of its own. Its construction starts one, the font warm-up, that
    // ends by itself; once it has, the process runs as many threads as it did with a bare window
    // on screen, at the moment each click returns and all through a Connect and a save (looked
    // at every millisecond the event loop runs), so a thread that a click starts and that ends
    // later is seen too.
    // At rest the window runs the threads of a bare Qt window; a Connect looks for other holders
    // on one thread of its own, gone when the click returns, while the window goes on.
    void theWindowRunsNoThreadsOfItsOwnAtRest()
    {
        const qsizetype bare = bareWindowThreads();
        TFormZolta2Dry window;
        showAndActivate(window);
        QTRY_COMPARE(threads(), bare); // once the font warm-up thread has ended
        std::atomic<qsizetype> duringSearch{0};
        const HolderSearchProbe probe([&](long) { duringSearch = threads(); });
        qsizetype most = bare;
        QTimer sampling;
        sampling.setTimerType(Qt::PreciseTimer);
        sampling.setInterval(1);
        connect(&sampling, &QTimer::timeout, this, [&] { most = qMax(most, threads()); });
        sampling.start();
        window.connectButton()->click();
        QVERIFY(window.port().isOpen());
        QCOMPARE(duringSearch.load(), bare + 1);
        QCOMPARE(threads(), bare);
        QTRY_VERIFY(window.saveButton()->isEnabled());
        window.saveButton()->click();
        QCOMPARE(threads(), bare);
        QTRY_COMPARE(window.statusText(), ZoltaTexts::Saved);
        QCOMPARE(threads(), bare);
        QCOMPARE(most, bare);
    }

    void theWindowRepaintsAndItsCloseBoxWorksWhileTheSearchRuns()
    {
#ifndef ZOLTA_WINDOW_SYSTEM_EVENTS
        QSKIP(WindowSystemEventsMissing);
#else
        // A look into /proc that does not come back (a stalled file system): the window still
        // repaints, and its close box, through the window system as a title bar's is, ends the
        // Connect at once, holding nothing.
        const qsizetype bare = bareWindowThreads();
        TFormZolta2Dry window;
        showAndActivate(window);
        QTRY_COMPARE(threads(), bare);
        std::mutex mutex;
        std::condition_variable released;
        bool letGo = false;
        std::atomic<bool> stalled{false};
        bool repaintedWhileStalled = false;
        EventWatch painted(window, QEvent::Paint, [&] {
            if (stalled && !std::exchange(repaintedWhileStalled, true))
                QWindowSystemInterface::handleCloseEvent<
                    QWindowSystemInterface::AsynchronousDelivery>(window.windowHandle());
        });
        const HolderSearchProbe probe([&](long) {
            if (stalled.exchange(true))
                return;
            QMetaObject::invokeMethod(
                &window, [&] { window.update(); }, Qt::QueuedConnection);
            std::unique_lock lock(mutex);
            released.wait_for(lock, std::chrono::seconds(30), [&] { return letGo; });
        });
        const auto release = qScopeGuard([&] {
            {
                const std::lock_guard lock(mutex);
                letGo = true;
            }
            released.notify_all();
            QTRY_COMPARE(threads(), bare); // the search, let go, ends
        });
        ModalBoxWatcher watcher;
        window.connectButton()->click();
        QVERIFY(stalled);
        QVERIFY(repaintedWhileStalled);
        QVERIFY(!window.isVisible());
        QVERIFY(!window.port().isOpen());
        QCOMPARE(watcher.shown.size(), 0);
        QVERIFY(!QFileInfo::exists(ownLockPath()));
        QVERIFY(!deviceIsExclusive());
        const std::lock_guard lock(mutex);
        QVERIFY(!letGo); // all of it while the search was still stalled
#endif
    }

    // A Connect whose search takes past the time of a pending link check: neither that tick nor
    // clicks and keys made meanwhile run during it, and those clicks and keys are not taken
    // afterwards either. The tick runs once the Connect has returned.
    void noTickAndNoInputIsHandledDuringAConnect()
    {
#ifndef ZOLTA_WINDOW_SYSTEM_EVENTS
        QSKIP(WindowSystemEventsMissing);
#else
        TFormZolta2Dry window;
        showAndActivate(window);
        QTRY_COMPARE(QApplication::focusWidget(), window.connectButton());
        window.connectButton()->click(); // the link check is due in half a second
        QVERIFY(window.port().isOpen());
        auto* timer = window.findChild<ArmingTimer*>(QStringLiteral("Timer1"));
        const auto due =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timer->remainingTimeMs());
        bool connecting = false;
        int ticksDuringConnect = 0;
        connect(timer, &ArmingTimer::tick, this, [&] { ticksDuringConnect += connecting; });
        QSignalSpy connects(window.connectButton(), &QPushButton::clicked);
        QWindow* const shown = window.windowHandle();
        const QPointF connectAt = window.connectButton()->mapTo(
            &window, QPointF(window.connectButton()->rect().center()));
        std::atomic<bool> stalled{false};
        bool allTaken = false;
        const HolderSearchProbe probe([&](long) {
            if (stalled.exchange(true))
                return;
            // As the window system hands them over: a click on Connect, and Space on it, where
            // the focus is.
            QMetaObject::invokeMethod(
                &window,
                [&] {
                    using Events = QWindowSystemInterface;
                    using Later = QWindowSystemInterface::AsynchronousDelivery;
                    const QPointF global = window.mapToGlobal(connectAt);
                    Events::handleMouseEvent<Later>(shown, connectAt, global, Qt::LeftButton,
                                                    Qt::LeftButton, QEvent::MouseButtonPress);
                    Events::handleMouseEvent<Later>(shown, connectAt, global, Qt::NoButton,
                                                    Qt::LeftButton, QEvent::MouseButtonRelease);
                    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                        Events::handleKeyEvent<Later>(shown, type, Qt::Key_Space, Qt::NoModifier,
                                                      QStringLiteral(" "));
                },
                Qt::QueuedConnection);
            // Held past the tick's time, and until the window system has handed on all of it.
            std::this_thread::sleep_until(due + std::chrono::milliseconds(100));
            allTaken = QTest::qWaitFor(
                [] { return QWindowSystemInterfacePrivate::windowSystemEventsQueued() == 0; },
                5000);
        });
        ModalBoxWatcher watcher;
        connecting = true;
        window.connectButton()->click();
        connecting = false;
        QVERIFY(stalled);
        QVERIFY(allTaken);
        QVERIFY(window.port().isOpen());
        QTRY_VERIFY(window.saveButton()->isEnabled()); // the tick, after the Connect
        QCoreApplication::processEvents();
        QCOMPARE(ticksDuringConnect, 0);
        QCOMPARE(connects.size(), 1); // the Connect itself
        QCOMPARE(watcher.shown.size(), 0);
#endif
    }

    void armingAnArmedTimerKeepsItsTime()
    {
        constexpr int interval = ZoltaController::TickIntervalMs;
        ArmingTimer timer(interval);
        QSignalSpy ticks(&timer, &ArmingTimer::tick);
        QElapsedTimer clock;
        clock.start();
        timer.setEnabled(true);
        QTRY_VERIFY(timer.remainingTimeMs() < interval - 50); // into the interval
        const int remaining = timer.remainingTimeMs();
        timer.setEnabled(true); // armed again: a restart would put the tick a full interval off
        QVERIFY2(timer.remainingTimeMs() <= remaining,
                 qPrintable(QString::number(timer.remainingTimeMs())));
        QVERIFY(ticks.wait(2 * interval));
        QVERIFY2(clock.elapsed() >= interval - 1, qPrintable(QString::number(clock.elapsed())));
        timer.setEnabled(false);
        QCOMPARE(timer.remainingTimeMs(), -1);
        QVERIFY(!ticks.wait(interval + 100)); // disarmed: no further tick
        QCOMPARE(ticks.size(), 1);
    }

private:
    QString ownLockPath() const
    {
        return QStringLiteral("/var/lock/") +
               QString::fromLatin1(PortPlatform::lockFileName(pty_->slavePath()));
    }
    // Whether the test's pseudo-terminal is set for exclusive use (TIOCEXCL): an ordinary
    // user's opening is then refused, root's sees the flag.
    bool deviceIsExclusive() const
    {
        const int handle = ::open(pty_->slavePath().toLocal8Bit().constData(),
                                  O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (handle < 0)
            return errno == EBUSY;
        int exclusive = 0;
        ::ioctl(handle, TIOCGEXCL, &exclusive);
        ::close(handle);
        return exclusive != 0;
    }
    static qsizetype threads()
    {
        return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    }
    static qsizetype bareWindowThreads()
    {
        QWidget plain;
        plain.show();
        if (!QTest::qWaitForWindowExposed(&plain))
            return -1;
        return threads();
    }

    std::unique_ptr<Pty> pty_;
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
