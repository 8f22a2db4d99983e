// Which device port 1 is: on Linux the variable, a lone USB adapter or the built-in port; on
// Windows the lone USB adapter or COM1. The rules are fed with made-up lists and a made-up sysfs
// folder; no device of the machine is touched.

#include "FileNames.h"
#include "PortChoice.h"
#include "PortPlatform.h"
#include "support/SysfsTty.h"

#include <QFile>
#include <QTest>

#include <algorithm>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

using PortChoice::Tty;
using TtyList = QList<Tty>;
// QTest keeps table values by their meta-type, so the list must be known to Qt before addColumn
// and QFETCH can use it. The alias gives the macros one plain name to work with.
Q_DECLARE_METATYPE(TtyList)
using PortChoice::ComPortInfo;
using ComPortList = QList<ComPortInfo>;
Q_DECLARE_METATYPE(ComPortList)

class PortChoiceTest : public QObject {
    Q_OBJECT

private slots:
    // A name comes as bytes: text goes back to the system as the same bytes, as Qt hands names
    // over; bytes that are no UTF-8 are no text. Shown, either stays on one line and sends the
    // terminal or a screen reader nothing but text.
    void namesAreReadAsTextAndShownOnOneLine_data()
    {
        // Each row gives the raw bytes, whether they are valid text as a whole, and what a user
        // gets to see. The expected strings double each backslash, so "\\r" stands for two visible
        // characters.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("isText");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a plain device") << QByteArray("/dev/ttyUSB0") << true << "/dev/ttyUSB0";
        QTest::newRow("UTF-8 letters and a space")
            << QByteArray("/dev/serial/by-id/usb-Caf\xc3\xa9 \xf0\x9f\x94\x8c") << true
            << QString::fromUtf8("/dev/serial/by-id/usb-Caf\xc3\xa9 \xf0\x9f\x94\x8c");
        // Held in UTF-16 as a pair of surrogates, shown as the one character.
        QTest::newRow("a character beyond U+FFFF") << QByteArray("tty\xf0\x90\x82\x80") << true
                                                   << QString::fromUtf8("tty\xf0\x90\x82\x80");
        QTest::newRow("line ends and a tab")
            << QByteArray("ttyUSB0\r\n\t") << true << "ttyUSB0\\r\\n\\t";
        // Only the control bytes are replaced; the printable rest of each sequence stays. Without
        // its ESC, "[2J" is harmless text.
        QTest::newRow("an escape sequence, a bell and DEL")
            << QByteArray("\x1b]0;x\x07\x1b[2Jtty\x7f") << true << "\\x1b]0;x\\x07\\x1b[2Jtty\\x7f";
        QTest::newRow("C1 controls, a line separator, a direction override")
            << QByteArray("a\xc2\x85\xc2\x9b b\xe2\x80\xa8"
                          "c\xe2\x80\xae")
            << true << "a\\x85\\x9b b\\u2028c\\u202e";
        // One case for each way to break UTF-8: a byte that never occurs, a lead byte followed by
        // a bracket, a character cut short, an encoded surrogate, an overlong slash, and a value
        // above U+10FFFF. The bracket is valid by itself and stays readable.
        QTest::newRow("bytes that are no UTF-8")
            << QByteArray("ups\xff\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80") << false
            << "ups\\xff\\xc3(\\xe2\\x82\\xed\\xa0\\x80\\xc0\\xaf\\xf4\\x90\\x80\\x80";
        // Not text as a whole: shown as the bytes it is.
        QTest::newRow("a letter beside a byte that is no UTF-8")
            << QByteArray("Caf\xc3\xa9\xff\r") << false << "Caf\\xc3\\xa9\\xff\\r";
    }
    void namesAreReadAsTextAndShownOnOneLine()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, isText);
        QFETCH(QString, shown);
        // Starts as the opposite of what is expected, so the comparison also fails if fromSystem
        // never sets the flag.
        bool readAsText = !isText;
        const QString name = FileNames::fromSystem(bytes, &readAsText);
        QCOMPARE(readAsText, isText);
#ifndef Q_OS_WIN // Windows hands names over in UTF-16, never as these bytes
        // Only text has to survive the way back to bytes; for other names the flag tells the
        // caller not to rely on it.
        if (isText)
            QCOMPARE(QFile::encodeName(name), bytes);
#endif
        // shown gets nothing but the converted name. For bytes that are no text, the name must
        // therefore still carry them, or \xff could not be shown here.
        QCOMPARE(FileNames::shown(name), shown);
    }

    // The order of the rules: the variable, then a lone ttyUSB adapter, then ttyS0 whatever its
    // state. passedOver lists the usable devices that were not taken, so the user can be told
    // about them.
    void portOneFindsTheAdapter_data()
    {
        QTest::addColumn<QString>("mapped");
        QTest::addColumn<TtyList>("ttys");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("passedOver");
        // The second member says whether a UART answers behind the node. The adapters leave it at
        // its default, since their node exists only while they are plugged in.
        const Tty uart{"ttyS0", true};
        const Tty noUart{"ttyS0", false};
        const Tty usb0{"ttyUSB0"};
        const Tty usb1{"ttyUSB1"};
        const Tty acm0{"ttyACM0"};
        const QStringList none;
        QTest::newRow("built-in port with a UART, no adapter")
            << "" << TtyList{uart, {"ttyS1", true}} << "/dev/ttyS0" << none;
        // The ttyS0 without a UART is not reported as passed over: it was never a usable choice.
        // Compare the row with a real UART beside the adapter, where it is.
        QTest::newRow("laptop: no UART, one adapter")
            << "" << TtyList{noUart, usb0} << "/dev/ttyUSB0" << none;
        QTest::newRow("no ttyS0 at all, one adapter")
            << "" << TtyList{usb1} << "/dev/ttyUSB1" << none;
        // The adapter comes first in this list and the UART second, while other rows have it the
        // other way round: the place in the list must not decide.
        QTest::newRow("the adapter beside a UART with no connector")
            << "" << TtyList{usb0, uart} << "/dev/ttyUSB0" << QStringList{"/dev/ttyS0"};
        // With two adapters either guess could talk to the wrong device, so the choice falls back
        // to ttyS0 even though no UART is there. Both adapters are reported, which lets the user
        // pick one by the variable.
        QTest::newRow("two adapters: no guess") << "" << TtyList{noUart, usb0, usb1} << "/dev/ttyS0"
                                                << QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"};
        QTest::newRow("no adapter") << "" << TtyList{noUart} << "/dev/ttyS0" << none;
        QTest::newRow("nothing at all") << "" << TtyList{} << "/dev/ttyS0" << none;
        // It is left out of passedOver too, so the user is not pointed to it.
        QTest::newRow("a board on ttyACM is never taken")
            << "" << TtyList{noUart, acm0} << "/dev/ttyS0" << none;
        // Once the variable is set, the list plays no part: neither the UART nor the adapter is
        // reported as passed over.
        QTest::newRow("the variable wins over a UART and an adapter")
            << "/dev/ttyUSB7" << TtyList{uart, usb0} << "/dev/ttyUSB7" << none;
        // The path is handed on unchecked. Falling back to the adapter would hide a typing
        // mistake; this way the opening fails and can name the path.
        QTest::newRow("the variable names a missing path")
            << "/nonexistent/zolta" << TtyList{noUart, usb0} << "/nonexistent/zolta" << none;
    }
    void portOneFindsTheAdapter()
    {
        QFETCH(QString, mapped);
        QFETCH(TtyList, ttys);
        QFETCH(QString, device);
        QFETCH(QStringList, passedOver);
        // The extra brackets around the expected Choice are needed: the preprocessor does not
        // count braces, so the comma inside would split the macro's argument.
        QCOMPARE(PortChoice::portOne(mapped, ttys), (PortChoice::Choice{device, passedOver}));
    }

    // Windows: a USB serial adapter is told by the bus its COM port was found on, not by a
    // vendor id, which PCI devices have as well.
    void windowsAdaptersAreThePortsOnUsb_data()
    {
        // An instance id starts with the name of the bus, up to the first backslash. That first
        // part decides, compared as a whole and without regard to case.
        QTest::addColumn<QString>("instanceId");
        QTest::addColumn<bool>("adapter");
        QTest::newRow("USB: a Prolific adapter")
            << "USB\\VID_067B&PID_2303\\5&1A2B3C4D&0&1" << true;
        QTest::newRow("USB: one interface of a two-port adapter")
            << "USB\\VID_10C4&PID_EA70&MI_00\\6&2A3B4C5D&0&0000" << true;
        // FTDI's driver puts its ports on a bus of its own, so a test for USB alone would miss
        // these common adapters.
        QTest::newRow("FTDI's own bus") << "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000" << true;
        QTest::newRow("USB in lower case") << "usb\\vid_1a86&pid_7523\\5&2c1a3b8&0&2" << true;
        QTest::newRow("PCI: Intel AMT serial-over-LAN")
            << "PCI\\VEN_8086&DEV_43E3&SUBSYS_0A541028&REV_11\\3&11583659&0&B3" << false;
        QTest::newRow("PCI: a PCIe serial card")
            << "PCI\\VEN_1C00&DEV_3253&SUBSYS_32531C00&REV_10\\4&1F2E3D4C&0&00E4" << false;
        QTest::newRow("the board's UART") << "ACPI\\PNP0501\\0" << false;
        QTest::newRow("Bluetooth, whose radio may sit on USB")
            << "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&2A1B3C4D&0&"
               "000000000000_00000006"
            << false;
        // Shows why the whole first part must match: a test for a leading "USB" would take
        // USBPRINT for an adapter.
        QTest::newRow("a bus whose name only begins with USB")
            << "USBPRINT\\HPLASERJET_P1005\\7&3A4B5C6D&0&USB001" << false;
        QTest::newRow("a virtual port") << "ROOT\\PORTS\\0000" << false;
        QTest::newRow("a name with no device behind it") << "" << false;
    }
    void windowsAdaptersAreThePortsOnUsb()
    {
        QFETCH(QString, instanceId);
        QFETCH(bool, adapter);
        // The port name and description are the same in every row, so only the instance id can
        // make the difference.
        QCOMPARE(PortChoice::isUsbAdapter({"COM3", "Some Port", instanceId}), adapter);
    }

    // Port 1 on Windows: the lone adapter, else COM1, as on Linux.
    void windowsPortOneIsTheLoneAdapter_data()
    {
        QTest::addColumn<ComPortList>("ports");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("passedOver");
        QTest::addColumn<QString>("description");
        // The ports are named after their kind and number. ftdi3 and amt3 both claim COM3 and so
        // never stand in the same list.
        const ComPortInfo com1{"COM1", "Communications Port", "ACPI\\PNP0501\\0"};
        const ComPortInfo ftdi3{"COM3", "USB Serial Port",
                                "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"};
        const ComPortInfo ch340_4{"COM4", "USB-SERIAL CH340",
                                  "USB\\VID_1A86&PID_7523\\5&2C1A3B8&0&2"};
        const ComPortInfo bluetooth5{
            "COM5", "Standard Serial over Bluetooth link",
            "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&2A1B3C4D&0&"
            "000000000000_00000006"};
        const ComPortInfo amt3{"COM3", "Intel(R) Active Management Technology - SOL",
                               "PCI\\VEN_8086&DEV_43E3&SUBSYS_0A541028&REV_11\\3&11583659&0&B3"};
        const ComPortInfo pcieCard2{
            "COM2", "PCIe to High Speed Serial Port",
            "PCI\\VEN_1C00&DEV_3253&SUBSYS_32531C00&REV_10\\4&1F2E3D4C&0&00E4"};
        // A port known by name only: no description and no instance id, so nothing tells what is
        // behind it.
        const ComPortInfo announcedOnly1{"COM1", "", ""};
        const QString onCom1 = "Port 1: COM1";
        QTest::newRow("one adapter beside COM1")
            << ComPortList{com1, ftdi3} << "\\\\.\\COM3" << QStringList{"\\\\.\\COM1"}
            << "Port 1: COM3, the USB serial adapter (USB Serial Port)";
        QTest::newRow("one adapter alone")
            << ComPortList{ch340_4} << "\\\\.\\COM4" << QStringList{}
            << "Port 1: COM4, the USB serial adapter (USB-SERIAL CH340)";
        // As on Linux, two adapters mean no guess: COM1 is taken and both adapters are reported.
        // The description then names COM1 alone.
        QTest::newRow("two adapters: no guess")
            << ComPortList{com1, ftdi3, ch340_4} << "\\\\.\\COM1"
            << QStringList{"\\\\.\\COM3", "\\\\.\\COM4"} << onCom1;
        QTest::newRow("Bluetooth is no adapter")
            << ComPortList{com1, bluetooth5} << "\\\\.\\COM1" << QStringList{} << onCom1;
        QTest::newRow("a vPro desktop: serial-over-LAN is no adapter")
            << ComPortList{com1, amt3} << "\\\\.\\COM1" << QStringList{} << onCom1;
        // Serial-over-LAN neither counts as a second adapter, which would force COM1, nor appears
        // among the ports passed over. Only COM1 is reported.
        QTest::newRow("the adapter beside serial-over-LAN")
            << ComPortList{com1, amt3, ch340_4} << "\\\\.\\COM4" << QStringList{"\\\\.\\COM1"}
            << "Port 1: COM4, the USB serial adapter (USB-SERIAL CH340)";
        // COM1 is chosen although the list does not have it, and COM2 is not offered in its place.
        // The opening can then fail with the text that lists the ports there are.
        QTest::newRow("a PCIe serial card is no adapter")
            << ComPortList{pcieCard2} << "\\\\.\\COM1" << QStringList{} << onCom1;
        // No COM1 in the list, so nothing is reported as passed over; the adapter beside a listed
        // COM1 does report it.
        QTest::newRow("the adapter beside a PCIe serial card")
            << ComPortList{pcieCard2, ftdi3} << "\\\\.\\COM3" << QStringList{}
            << "Port 1: COM3, the USB serial adapter (USB Serial Port)";
        // Being listed is enough for COM1 to count as passed over, even with no device known
        // behind it.
        QTest::newRow("the adapter beside a COM1 with no device behind it")
            << ComPortList{announcedOnly1, ch340_4} << "\\\\.\\COM4" << QStringList{"\\\\.\\COM1"}
            << "Port 1: COM4, the USB serial adapter (USB-SERIAL CH340)";
        QTest::newRow("nothing at all")
            << ComPortList{} << "\\\\.\\COM1" << QStringList{} << onCom1;
    }
    void windowsPortOneIsTheLoneAdapter()
    {
        QFETCH(ComPortList, ports);
        QFETCH(QString, device);
        QFETCH(QStringList, passedOver);
        QFETCH(QString, description);
        QCOMPARE(PortChoice::windowsPortOne(ports), (PortChoice::Choice{device, passedOver}));
        // The description is worked out from the same list by a separate call. Checking both in
        // each row keeps the text from naming a port other than the one that is opened.
        QCOMPARE(PortChoice::windowsPortDescription(ports), description);
    }

    void aMissingWindowsPortSaysWhichPortsThereAre_data()
    {
        QTest::addColumn<ComPortList>("ports");
        QTest::addColumn<QString>("text");
        // Two ports are joined by "and" alone; the next row has three and puts a comma between the
        // first two. The ports keep the order of the list.
        QTest::newRow("two others")
            << ComPortList{{"COM3", "USB Serial Port", "USB\\VID_067B&PID_2303\\5&1A2B3C4D&0&1"},
                           {"COM5", "Standard Serial over Bluetooth link", "BTHENUM\\X\\0"}}
            << "COM1 does not exist; this computer has COM3 (USB Serial Port) and COM5 (Standard "
               "Serial over Bluetooth link)";
        // A port without a description is named bare, with no empty brackets after it.
        QTest::newRow("three, one without a description")
            << ComPortList{{"COM2", "", ""},
                           {"COM3", "USB Serial Port", "USB\\VID_067B&PID_2303\\5&1A2B3C4D&0&1"},
                           {"COM7", "", ""}}
            << "COM1 does not exist; this computer has COM2, COM3 (USB Serial Port) and COM7";
        // The empty list has a sentence of its own, as there is nothing to join.
        QTest::newRow("none") << ComPortList{}
                              << "COM1 does not exist; this computer has no COM port";
    }
    void aMissingWindowsPortSaysWhichPortsThereAre()
    {
        QFETCH(ComPortList, ports);
        QFETCH(QString, text);
        QCOMPARE(PortChoice::windowsMissingPortText(QStringLiteral("COM1"), ports), text);
    }

#ifdef Q_OS_WIN
    void theRealListTakesCom1WithoutAnAdapter()
    {
        // Under Wine, which reports no USB adapters: the real enumeration runs, opens nothing,
        // and port 1 is COM1.
        const ComPortList ports = PortChoice::listComPorts();
        // ntdll is loaded in every Windows process, so its handle can be asked for without loading
        // anything. Wine's copy exports wine_get_version and the real one does not, which tells
        // the two apart.
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) {
            // Wine has no device behind its ports and names each one it maps in SERIALCOMM alone;
            // the Wine stage maps COM1.
            QVERIFY2(std::any_of(ports.cbegin(), ports.cend(),
                                 [](const ComPortInfo& port) { return port.name == "COM1"; }),
                     "COM1 is not in the list of COM ports");
        }
        // A machine with an adapter would rightly give another answer than COM1, so the test is
        // skipped there instead of failing. QSKIP leaves the test at once.
        for (const ComPortInfo& port : ports) {
            if (PortChoice::isUsbAdapter(port))
                QSKIP("this machine has a USB serial adapter");
        }
        QCOMPARE(PortChoice::windowsPortOne(ports).device, QStringLiteral("\\\\.\\COM1"));
        // What the tooltip and the accessible description of Connect say.
        QCOMPARE(PortPlatform::portDescription(1), QStringLiteral("Port 1: COM1"));
        // Unlike the calls above, this one and portDescription get only the port number, not the
        // list read here. They must arrive at the same answer by themselves.
        QCOMPARE(PortPlatform::portName(1).device, QStringLiteral("\\\\.\\COM1"));
    }
#endif

#ifndef Q_OS_WIN // the fixture's links would be Windows shortcuts there
    void theKernelsListIsReadWithoutOpeningADevice()
    {
        // A sysfs tty folder as a laptop with one adapter shows it.
        SysfsTty sysfs;
        QVERIFY(sysfs.isValid());
        // The content is the port's type as sysfs gives it, line end included: "0" means that no
        // UART was found, another number such as the "4" below that there is one. Reading must
        // cope with the line end.
        QVERIFY(sysfs.add("ttyS0", "0\n"));
        QVERIFY(sysfs.add("ttyS1", "4\n"));
        QVERIFY(sysfs.add("ttyS2")); // no type attribute: no UART known
        QVERIFY(sysfs.add("ttyUSB0"));
        // This entry and the two after it must be dropped: a ttyACM board, a virtual console, and
        // a name that starts like an adapter's but has no number.
        QVERIFY(sysfs.add("ttyACM0"));
        QVERIFY(sysfs.add("tty1"));
        QVERIFY(sysfs.add("ttyUSBx"));
        // The order counts in this comparison. ttyUSB0 is expected with the default second member,
        // just as the tables for portOne write it, so both tests describe an adapter in the same
        // way.
        QCOMPARE(PortChoice::listTtys(sysfs.ttyFolder()),
                 (TtyList{{"ttyS0", false}, {"ttyS1", true}, {"ttyS2", false}, {"ttyUSB0"}}));
        // A folder that is not there gives an empty list and no failure. portOne then falls back
        // to /dev/ttyS0, as its row for an empty list shows.
        QVERIFY(PortChoice::listTtys(sysfs.ttyFolder() + "/missing").isEmpty());
    }
#endif
};

// The rules work on values and folders alone, so no application object or event loop is set up.
QTEST_APPLESS_MAIN(PortChoiceTest)
#include "test_port_choice.moc"
