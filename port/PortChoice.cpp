// Both systems' rules for port 1, applied to what the system lists. Nothing is opened.

#include "PortChoice.h"

#include "FileNames.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace PortChoice {

namespace {

// A function-local static is built on first use and shared by the whole process. No lock guards
// it, so the folder must not be swapped while another thread lists devices.
QString& ttyFolder()
{
    static QString folder = QStringLiteral("/sys/class/tty");
    return folder;
}

} // namespace

// The old folder is copied before the body replaces it, so nested instances restore correctly when
// destroyed in reverse order.
ScopedTtyFolder::ScopedTtyFolder(const QString& folder) : previous_(ttyFolder())
{
    ttyFolder() = folder;
}

ScopedTtyFolder::~ScopedTtyFolder()
{
    ttyFolder() = previous_;
}

QList<Tty> listTtys()
{
    return listTtys(ttyFolder());
}

QString passedOverLine(const QString& device, const QStringList& passedOver,
                       const QString& howToChooseAnother)
{
    // All three values go into one arg() call, so a "%2" inside a device name stays text and is
    // not filled in.
    return QStringLiteral("port 1 is %1; passed over: %2. %3")
        .arg(FileNames::shown(device), FileNames::shown(passedOver).join(QStringLiteral(", ")),
             howToChooseAnother);
}

Choice portOne(const QString& mapped, const QList<Tty>& ttys)
{
    const QString dev = QStringLiteral("/dev/");
    if (!mapped.isEmpty())
        return {mapped, {}};
    QStringList adapters;
    // Stays false when ttyS0 is not listed, so a built-in port without a UART is never named as
    // passed over.
    bool uart = false;
    for (const Tty& tty : ttys) {
        if (tty.name.startsWith(QStringLiteral("ttyUSB")))
            adapters << dev + tty.name;
        else if (tty.name == QStringLiteral("ttyS0"))
            uart = tty.hasUart;
    }
    const QString builtIn = dev + QStringLiteral("ttyS0");
    if (adapters.size() == 1)
        return {adapters.first(), uart ? QStringList{builtIn} : QStringList{}};
    // Reached with no adapter or several: ttyUSB0 and ttyUSB1 give /dev/ttyS0 with both passed
    // over. ttyS0 is returned even when it was not listed or has no UART.
    return {builtIn, adapters};
}

bool isUsbAdapter(const ComPortInfo& port)
{
    // The trailing backslash ends the bus name, so an id beginning "USBSTOR\" does not match.
    for (const QStringView bus : {u"USB\\", u"FTDIBUS\\"}) {
        if (port.instanceId.startsWith(bus, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

namespace {

// The COM port the rule takes, with its description when it is the adapter.
const ComPortInfo* windowsAdapter(const QList<ComPortInfo>& ports)
{
    // The result points into the caller's list, so it holds only while that list lives unchanged.
    const ComPortInfo* adapter = nullptr;
    for (const ComPortInfo& port : ports) {
        if (!isUsbAdapter(port))
            continue;
        if (adapter)
            return nullptr; // several: no guess
        adapter = &port;
    }
    return adapter;
}

} // namespace

QString windowsDevice(const QString& name)
{
    return QStringLiteral("\\\\.\\") + name;
}

Choice windowsPortOne(const QList<ComPortInfo>& ports)
{
    const QString com1 = QStringLiteral("COM1");
    QStringList passedOver;
    if (const ComPortInfo* adapter = windowsAdapter(ports)) {
        for (const ComPortInfo& port : ports) {
            // Comparing addresses keeps an adapter that is itself COM1 from being listed as passed
            // over; this works because adapter points into this same list.
            if (port.name.compare(com1, Qt::CaseInsensitive) == 0 && &port != adapter)
                passedOver << windowsDevice(port.name);
        }
        return {windowsDevice(adapter->name), passedOver};
    }
    for (const ComPortInfo& port : ports) {
        if (isUsbAdapter(port))
            passedOver << windowsDevice(port.name);
    }
    return {windowsDevice(com1), passedOver};
}

QString windowsPortDescription(const QList<ComPortInfo>& ports)
{
    // Uses the same search as windowsPortOne, so the text shown and the device chosen agree for
    // the same list.
    if (const ComPortInfo* adapter = windowsAdapter(ports)) {
        QString text = QStringLiteral("Port 1: %1, the USB serial adapter").arg(adapter->name);
        if (!adapter->description.isEmpty())
            text += QStringLiteral(" (%1)").arg(adapter->description);
        return text;
    }
    return QStringLiteral("Port 1: COM1");
}

QString windowsMissingPortText(const QString& missing, const QList<ComPortInfo>& ports)
{
    QStringList present;
    for (const ComPortInfo& port : ports) {
        present << (port.description.isEmpty()
                        ? port.name
                        : QStringLiteral("%1 (%2)").arg(port.name, port.description));
    }
    return QStringLiteral("%1 does not exist; this computer has %2")
        .arg(missing,
             present.isEmpty() ? QStringLiteral("no COM port") : FileNames::inWords(present));
}

QList<Tty> listTtys(const QString& sysfsTtyFolder)
{
    static const QRegularExpression serialName(QStringLiteral("^tty(S|USB)[0-9]+$"));
    QList<Tty> ttys;
    const QDir folder(sysfsTtyFolder);
    // A folder that does not exist yields no names, and portOne then falls back to /dev/ttyS0.
    // Sorting is by text, so ttyUSB10 comes before ttyUSB2.
    for (const QString& name :
         folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (!serialName.match(name).hasMatch())
            continue;
        Tty tty{name};
        if (name.startsWith(QStringLiteral("ttyS"))) {
            QFile type(folder.filePath(name + QStringLiteral("/type")));
            bool isNumber = false;
            // The file's text ends in a newline, hence the trim: "4\n" becomes 4, a UART. An
            // unreadable or non-numeric type leaves isNumber false and counts as no UART.
            const int uartType =
                type.open(QIODevice::ReadOnly) ? type.readAll().trimmed().toInt(&isNumber) : 0;
            tty.hasUart = isNumber && uartType != 0;
        }
        ttys << tty;
    }
    return ttys;
}

} // namespace PortChoice
