/*
 * Picks the device for port one from a given mapping or, failing that, from the serial ttys listed
 * in sysfs. The choice works on the list alone and reads no files. The listed folder is one
 * process-wide value without a lock, swapped for a scope's lifetime.
 */
#include "PortChoice.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace PortChoice {

namespace {

QString& ttyFolder()
{
    static QString folder = QStringLiteral("/sys/class/tty");
    return folder;
}

} // namespace

// Nested scopes must end in reverse order, as each puts back the folder it found.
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

Choice portOne(const QString& mapped, const QList<Tty>& ttys)
{
    const QString dev = QStringLiteral("/dev/");
    if (!mapped.isEmpty())
        return {mapped, {}};
    QStringList adapters;
    bool uart = false;
    for (const Tty& tty : ttys) {
        if (tty.name.startsWith(QStringLiteral("ttyUSB")))
            adapters << dev + tty.name;
        else if (tty.name == QStringLiteral("ttyS0"))
            uart = tty.hasUart;
    }
    const QString builtIn = dev + QStringLiteral("ttyS0");
    // Only a lone adapter wins: ttyUSB0 beside a real ttyS0 gives ttyUSB0 with ttyS0 as the
    // alternative; two adapters, or none, give ttyS0.
    if (adapters.size() == 1)
        return {adapters.first(), uart ? QStringList{builtIn} : QStringList{}};
    return {builtIn, adapters};
}

QList<Tty> listTtys(const QString& sysfsTtyFolder)
{
    static const QRegularExpression serialName(QStringLiteral("^tty(S|USB)[0-9]+$"));
    QList<Tty> ttys;
    const QDir folder(sysfsTtyFolder);
    for (const QString& name :
         folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (!serialName.match(name).hasMatch())
            continue;
        Tty tty{name};
        if (name.startsWith(QStringLiteral("ttyS"))) {
            QFile type(folder.filePath(name + QStringLiteral("/type")));
            bool isNumber = false;
            // A missing, unreadable or non-numeric type leaves isNumber false, so it counts as no
            // UART, like 0.
            const int uartType =
                type.open(QIODevice::ReadOnly) ? type.readAll().trimmed().toInt(&isNumber) : 0;
            tty.hasUart = isNumber && uartType != 0;
        }
        ttys << tty;
    }
    return ttys;
}

} // namespace PortChoice
