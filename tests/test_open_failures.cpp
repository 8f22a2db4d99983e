// How failed openings become failure classes on Windows and on Linux, the Windows device name,
// and the line that explains a failed Connect on Linux. Pure functions: no device is opened.

#include "OpenFailures.h"
#include "PortChoice.h"
#include "PortPlatform.h"
#include "ZoltaExceptions.h"
#include "support/FailureClass.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#ifndef Q_OS_WIN
#include <sys/sysmacros.h>
#endif

// Checks the code that turns a failed opening into one of a few failure classes and, on Linux,
// into a line telling the user what to do. Most tests are pairs: a _data method fills a table, and
// the method of the same name runs once per row on the values it fetches. The Windows mapping and
// the errno mapping are both tested on either platform, since they take plain numbers. The Linux
// tests after them go one step further: they feed the thrown exception to the text builder, or
// build a small folder tree to stand for sysfs. No test leaves state that another one needs.
class OpenFailuresTest : public QObject {
    Q_OBJECT

private slots:
    // The table pins three rules: a nonzero Windows code picks the class, codes outside the
    // classified range fall to EAPDException, and with code 0 the Qt error decides instead.
    void windowsCodesMapToFailureClasses_data()
    {
        // The values streamed into a row must have exactly the column's type, so the codes below
        // are written as 2u and not 2: a plain int would trip QTest's type check.
        QTest::addColumn<quint32>("code");
        QTest::addColumn<int>("qtError");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("detail"); // "code: message", where it matters
        // The enum travels through the table as an int, so it needs no meta-type of its own; the
        // test casts it back. UnknownError says nothing by itself, which leaves the result to the
        // code.
        const int unknown = int(DeviceError::UnknownError);
        QTest::newRow("2 file not found") << 2u << unknown << "EBadId" << QString();
        QTest::newRow("3 path not found") << 3u << unknown << "EBadId" << QString();
        QTest::newRow("5 access denied") << 5u << unknown << "EAlreadyOpen" << QString();
        QTest::newRow("8 not enough memory") << 8u << unknown << "EOutOfMemory" << QString();
        // Running out of file handles counts as an input/output error here, while the errno table
        // puts its counterpart, EMFILE, under EOutOfMemory.
        QTest::newRow("4 too many open files") << 4u << unknown << "EInOutError" << QString();
        // The detail is the code, a colon and the message. For this class the code is kept, so 31
        // shows up in both halves.
        QTest::newRow("31 device not functioning") << 31u << unknown << "EInOutError"
                                                   << "31: System error 31";
        QTest::newRow("87 invalid parameter") << 87u << unknown << "EInOutError" << QString();
        // 162 and 163 are the two sides of the upper limit: 162 still gives EInOutError, 163 gives
        // EAPDException. Moving the limit by one makes one of the two rows fail.
        QTest::newRow("162 last classified") << 162u << unknown << "EInOutError" << QString();
        // An unclassified code does not survive: code 1 goes in, but the detail reads 0 with the
        // general message.
        QTest::newRow("1 invalid function") << 1u << unknown << "EAPDException"
                                            << "0: Apro exception";
        QTest::newRow("163 first unclassified") << 163u << unknown << "EAPDException" << QString();
        QTest::newRow("1167 device not connected")
            << 1167u << unknown << "EAPDException" << QString();
        // The largest 32-bit code. Taken as a signed number it would be -1 and pass a check for
        // "at most 162", so the row also guards the unsigned comparison.
        QTest::newRow("0xFFFFFFFF") << 0xFFFFFFFFu << unknown << "EAPDException" << QString();
        // Code 0 means that the system gave no reason. The class then comes from Qt's error: not
        // found becomes EBadId, a permission error EAlreadyOpen, and anything as vague as
        // UnknownError the general EAPDException.
        QTest::newRow("no code, device not found")
            << 0u << int(DeviceError::DeviceNotFoundError) << "EBadId" << QString();
        QTest::newRow("no code, permission")
            << 0u << int(DeviceError::PermissionError) << "EAlreadyOpen" << QString();
        QTest::newRow("no code, unknown") << 0u << unknown << "EAPDException" << QString();
    }
    void windowsCodesMapToFailureClasses()
    {
        QFETCH(quint32, code);
        QFETCH(int, qtError);
        QFETCH(QString, expected);
        QFETCH(QString, detail);
        const auto error = DeviceError(qtError);
        // failureOf runs the call and hands back what was thrown as a name and a detail, so one
        // table can expect different exception types by their names.
        const Failure failure = failureOf([=] { OpenFailures::throwForWindowsError(error, code); });
        // The class is compared in every row, the detail only where the row gives one. An empty
        // detail in the table means "not checked", not "expected to be empty".
        QCOMPARE(failure.name, expected);
        if (!detail.isEmpty())
            QCOMPARE(failure.detail(), detail);
    }

    // The raw strings hold the device path as Windows sees it. Windows opens COM1 to COM9 by their
    // bare names too, but from COM10 on it needs the prefix, so the rule is to add it to every
    // number: 9 and 10 sit on the two sides of that border.
    void windowsNamesPortsAsComDevices_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("device");
        QTest::newRow("1") << 1 << R"(\\.\COM1)";
        QTest::newRow("9") << 9 << R"(\\.\COM9)";
        QTest::newRow("10, which only the \\\\.\\ form reaches") << 10 << R"(\\.\COM10)";
        QTest::newRow("256") << 256 << R"(\\.\COM256)";
    }
    void windowsNamesPortsAsComDevices()
    {
        QFETCH(int, port);
        QFETCH(QString, device);
        QCOMPARE(PortChoice::windowsDevice(QStringLiteral("COM%1").arg(port)), device);
    }

    // The same three steps as for Windows codes, fed with errno values: the code decides if there
    // is one, then Qt's error, then the general class. The macros are used instead of numbers
    // because their values differ between systems.
    void systemErrorsMapToFailureClasses_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("qtError");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("detail"); // "code: message", where it matters
        const int unknown = int(DeviceError::UnknownError);
        QTest::newRow("no such file") << ENOENT << unknown << "EBadId" << QString();
        QTest::newRow("not a directory on the way") << ENOTDIR << unknown << "EBadId" << QString();
        QTest::newRow("links loop") << ELOOP << unknown << "EBadId" << QString();
        QTest::newRow("name too long") << ENAMETOOLONG << unknown << "EBadId" << QString();
        QTest::newRow("no such device") << ENODEV << unknown << "EBadId" << QString();
        QTest::newRow("no such device or address") << ENXIO << unknown << "EBadId" << QString();
        // On Linux a ttyS node can exist with no hardware behind it, and opening it then fails
        // with EIO. It is therefore classed with the missing devices, not with the input/output
        // errors.
        QTest::newRow("no UART behind the node") << EIO << unknown << "EBadId" << QString();
        QTest::newRow("a directory") << EISDIR << unknown << "EBadId" << QString();
        QTest::newRow("not a terminal") << ENOTTY << unknown << "EBadId" << QString();
        QTest::newRow("busy") << EBUSY << unknown << "EAlreadyOpen" << QString();
        QTest::newRow("denied") << EACCES << unknown << "EAlreadyOpen" << QString();
        QTest::newRow("not permitted") << EPERM << unknown << "EAlreadyOpen" << QString();
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so this row covers both names. A lock
        // held elsewhere means that the port is in use, as EBUSY does.
        QTest::newRow("locked") << EWOULDBLOCK << unknown << "EAlreadyOpen" << QString();
        QTest::newRow("no memory") << ENOMEM << unknown << "EOutOfMemory" << QString();
        QTest::newRow("no space") << ENOSPC << unknown << "EOutOfMemory" << QString();
        QTest::newRow("no descriptors") << EMFILE << unknown << "EOutOfMemory" << QString();
        QTest::newRow("none left in the system")
            << ENFILE << unknown << "EOutOfMemory" << QString();
        // The expected text is put together from the macro, so it follows the platform's number:
        // with EINVAL at 22 it reads "22: Invalid argument".
        QTest::newRow("invalid argument, in the system's words")
            << EINVAL << unknown << "EInOutError"
            << QString::number(EINVAL) + QStringLiteral(": Invalid argument");
        QTest::newRow("read-only file system") << EROFS << unknown << "EInOutError" << QString();
        // The code and Qt's error disagree about the kind of failure here, and the code must win.
        // The other rows with a code pass UnknownError, so they could not show which of the two is
        // asked first.
        QTest::newRow("a code Qt's class would not know")
            << EINVAL << int(DeviceError::UnsupportedOperationError) << "EInOutError" << QString();
        QTest::newRow("no code, device not found")
            << 0 << int(DeviceError::DeviceNotFoundError) << "EBadId" << QString();
        // A lock file can refuse the port before any system call fails, so there is a permission
        // error but no errno. It must still read as a port already in use.
        QTest::newRow("no code, lock file")
            << 0 << int(DeviceError::PermissionError) << "EAlreadyOpen" << QString();
        QTest::newRow("no code, unknown") << 0 << unknown << "EAPDException"
                                          << "0: Apro exception";
    }
    void systemErrorsMapToFailureClasses()
    {
        QFETCH(int, code);
        QFETCH(int, qtError);
        QFETCH(QString, expected);
        QFETCH(QString, detail);
        const auto error = DeviceError(qtError);
        const Failure failure = failureOf([=] { OpenFailures::throwForErrno(error, code); });
        QCOMPARE(failure.name, expected);
        if (!detail.isEmpty())
            QCOMPARE(failure.detail(), detail);
    }

#ifndef Q_OS_WIN
    // Each row describes one failed Connect: the errno, a reason that may replace the system's
    // message, the name the user gave, and what set that name. The expected line is built as
    // "cannot open", the name, the device in brackets, the reason, and a hint that depends on the
    // code and on setBy.
    void aFailedConnectIsExplainedOnOneLine_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("named"); // the name as given; the device is /dev/ttyS0
        QTest::addColumn<QString>("setBy");
        QTest::addColumn<QString>("text");
        const QString ttyS0 = QStringLiteral("/dev/ttyS0");
        // With setBy empty nobody chose the device, so the hint is to plug in an adapter or choose
        // one. EIO in the next row gets the same hint, in line with both being EBadId.
        QTest::newRow("no serial port here")
            << ENOENT << QString() << ttyS0 << QString()
            << "cannot open port 1 (/dev/ttyS0): No such file or directory. Plug in the USB "
               "serial adapter, or set ZOLTA_COM1 to the device (see man SetZolta2Dry).";
        QTest::newRow("no UART behind the node")
            << EIO << QString() << ttyS0 << QString()
            << "cannot open port 1 (/dev/ttyS0): Input/output error. Plug in the USB serial "
               "adapter, or set ZOLTA_COM1 to the device (see man SetZolta2Dry).";
        // The same error as in the first row, but now a variable chose the device. Advice to plug
        // something in would miss the likely mistake, so the hint names the setting to check.
        QTest::newRow("variable names a missing device")
            << ENOENT << QString() << ttyS0 << "ZOLTA_COM1"
            << "cannot open port 1 (/dev/ttyS0): No such file or directory. Check that "
               "ZOLTA_COM1 names the serial device.";
        // The name given is not the device itself, so the line starts with that name instead of
        // "port 1" and keeps the device in brackets.
        QTest::newRow("an option names a link to it")
            << ENOENT << QString() << "/dev/serial/by-id/usb-ups"
            << "--port"
            << "cannot open /dev/serial/by-id/usb-ups (/dev/ttyS0): No such file or directory. "
               "Check that --port names the serial device.";
        // A name can hold any byte but a slash or a NUL, line ends and terminal escapes included.
        // They must come out as visible text such as \r, \n and \x1b, or the message would break
        // over lines or drive the terminal.
        QTest::newRow("a name that would break the line")
            << ENOENT << QString() << "/dev/serial/by-id/usb-\r\nups\x1b[2J"
            << "--port"
            << "cannot open /dev/serial/by-id/usb-\\r\\nups\\x1b[2J (/dev/ttyS0): No such file "
               "or directory. Check that --port names the serial device.";
        QTest::newRow("not in dialout")
            << EACCES << QString() << ttyS0 << QString()
            << "cannot open port 1 (/dev/ttyS0): Permission denied. Join the dialout group "
               "(sudo adduser $USER dialout) and log in again.";
        // The reason takes the place of the system's own words for EBUSY, and the hint follows
        // from the code.
        QTest::newRow("held") << EBUSY << "held by another program (minicom, pid 42)" << ttyS0
                              << QString()
                              << "cannot open port 1 (/dev/ttyS0): held by another program "
                                 "(minicom, pid 42). Close the program that holds it, then try "
                                 "again.";
        // The service name is passed in nowhere but inside the reason, so the stop command in the
        // hint depends on the wording "of apcupsd.service". Changing how the holder is described
        // can silently bring back the general hint.
        QTest::newRow("held by a service")
            << EBUSY << "held by another program (apcupsd, pid 812, of apcupsd.service)" << ttyS0
            << QString()
            << "cannot open port 1 (/dev/ttyS0): held by another program (apcupsd, pid 812, of "
               "apcupsd.service). Stop that service (sudo systemctl stop apcupsd.service), then "
               "try again.";
        // A code without advice ends after the reason, with a full stop and no empty hint behind
        // it.
        QTest::newRow("no hint known") << EINVAL << QString() << ttyS0 << QString()
                                       << "cannot open port 1 (/dev/ttyS0): Invalid argument.";
    }
    void aFailedConnectIsExplainedOnOneLine()
    {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(QString, named);
        QFETCH(QString, setBy);
        QFETCH(QString, text);
        // The two halves are tested as a chain: throwForErrno makes the exception, and
        // openFailureText reads the code and message back out of it. Catching the base class by
        // reference keeps whichever class was thrown intact.
        try {
            OpenFailures::throwForErrno(DeviceError::UnknownError, code, reason.toStdString());
        } catch (const Exception& thrown) {
            QCOMPARE(QString::fromStdString(PortPlatform::openFailureText(
                         1, {named, {}, setBy}, QStringLiteral("/dev/ttyS0"), thrown)),
                     text);
            return;
        }
        // Reached only if nothing was thrown. Without it such a row would pass without having
        // compared anything.
        QFAIL("no failure thrown");
    }

    // The device number alone settles the aliases; for the rest the class the kernel lists
    // decides. A number that is not listed at all is let through, which pseudo-terminals rely on.
    void onlyTerminalsOfTheTtyClassMayBeOpened_data()
    {
        QTest::addColumn<uint>("major");
        QTest::addColumn<uint>("minor");
        QTest::addColumn<QString>("kernelClass"); // empty: the kernel lists no class for it
        QTest::addColumn<bool>("serial");
        QTest::newRow("/dev/tty, the process's own terminal") << 5u << 0u << "tty" << false;
        QTest::newRow("/dev/console") << 5u << 1u << "tty" << false;
        QTest::newRow("/dev/ptmx") << 5u << 2u << "tty" << false;
        QTest::newRow("/dev/tty0, the current virtual console") << 4u << 0u << "tty" << false;
        QTest::newRow("a watchdog") << 10u << 130u << "misc" << false;
        QTest::newRow("a camera") << 81u << 0u << "video4linux" << false;
        // Shares major 4 with /dev/tty0 above. Only the minor tells them apart, so a rule that
        // refused the whole major would lose the built-in ports.
        QTest::newRow("a UART") << 4u << 64u << "tty" << true;
        QTest::newRow("a USB serial adapter") << 188u << 0u << "tty" << true;
        QTest::newRow("a pseudo-terminal, which the kernel lists nowhere")
            << 136u << 3u << "" << true;
    }
    void onlyTerminalsOfTheTtyClassMayBeOpened()
    {
        // The system header also defines major and minor as macros with an argument. The variables
        // can share the names as long as no opening bracket follows them directly.
        QFETCH(uint, major);
        QFETCH(uint, minor);
        QFETCH(QString, kernelClass);
        QFETCH(bool, serial);
        // A made-up /sys/dev/char, laid out as the kernel lays it out.
        QTemporaryDir sys;
        QVERIFY(sys.isValid());
        QDir root(sys.path());
        // For a UART this gives dev/char/4:64, the form in which the kernel names its entries.
        const QString entry = QStringLiteral("dev/char/%1:%2").arg(major).arg(minor);
        if (!kernelClass.isEmpty()) {
            // Both ends of the link must exist. With an empty class neither is made, which is how
            // the pseudo-terminal stays unlisted.
            QVERIFY(root.mkpath(entry) && root.mkpath("class/" + kernelClass));
            QVERIFY(
                QFile::link("../../../class/" + kernelClass, root.filePath(entry + "/subsystem")));
        }
        const dev_t device = makedev(major, minor);
        QCOMPARE(PortPlatform::isSerialDeviceNumber(device, root.filePath("dev/char")), serial);
        // Where /sys is missing the class is not known: only the aliases are refused.
        const bool alias = major == 5 || (major == 4 && minor == 0);
        // A watchdog shows the difference: refused above because its class is misc, it passes
        // here, since nothing says what it is. A refusal for want of /sys would shut out real
        // ports as well.
        QCOMPARE(PortPlatform::isSerialDeviceNumber(device, root.filePath("missing")), !alias);
    }

    void aChoiceThatPassedDevicesOverSaysSoOnOneLine()
    {
        // Names as they are, with a control character escaped: the line stays one line.
        QCOMPARE(PortPlatform::passedOverLine(
                     1, QStringLiteral("/dev/ttyUSB0"),
                     {QStringLiteral("/dev/ttyUSB1"), QStringLiteral("/dev/ttyUSB\n2")}),
                 QStringLiteral("port 1 is /dev/ttyUSB0; passed over: /dev/ttyUSB1, "
                                "/dev/ttyUSB\\n2. Set ZOLTA_COM1 to use another device."));
    }
#endif
};

// Runs without an application object. On Unix, creating one would load the user's locale, and the
// system messages expected above in English could then come out translated.
QTEST_APPLESS_MAIN(OpenFailuresTest)
#include "test_open_failures.moc"
